// When a streamed answer counts as stalled. A stream is alive while bytes come (keep-alive
// comments and pings included) and while it makes content (text, reasoning or a tool call);
// a stream that does neither for its bound ends as an interrupted attempt that says it stalled,
// so the fallback takes over instead of the run waiting for ever.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/runtime/clock.hpp"

namespace zz::providers {

struct StreamEvent;

struct StallBounds {
  // No byte at all: not a keep-alive comment, not a ping, not an empty delta. Counted from the
  // request until the response head, then from each byte.
  std::chrono::milliseconds no_bytes;
  // Bytes, but nothing of the answer: no text, reasoning or tool call. Counted from the
  // response head, then from each piece of content.
  std::chrono::milliseconds no_content;
};

// Every bound a provider stream waits by, with why it is what it is.
//
// No bytes, 5 min: services that think before they answer keep a quiet stream alive with
// comments or pings every few seconds (OpenRouter's processing comments, Anthropic's ping
// events), but OpenAI and Gemini send nothing at all while a model reasons unseen, and a local
// Ollama sends no head until the prompt is read in, which on a CPU takes minutes for a long
// prompt. Five minutes of total silence is beyond all of these: the connection is dead.
inline constexpr std::chrono::seconds kStreamNoBytesBound{300};
// No content, 8 min: a proxy that keeps the connection alive with comments while its upstream
// model is gone would otherwise hold the run for ever. Longer than the no-bytes bound, since
// keep-alives are the service saying it is still working on the answer.
inline constexpr std::chrono::seconds kStreamNoContentBound{480};

inline constexpr StallBounds kStallBounds{kStreamNoBytesBound, kStreamNoContentBound};

// The time a stream waits by and the pause it waits with; unset: the system clock and real
// sleeping. Borrowed; they must outlive every stream made with them.
struct StallOptions {
  StallBounds bounds = kStallBounds;
  const platform::runtime::Clock* clock = nullptr;
  platform::runtime::Sleeper* sleeper = nullptr;
};

// An item that shows the answer moving on: text, reasoning, a tool call or the end. Empty
// deltas never become items, so they are not content.
bool is_stream_progress(const StreamEvent& item);

// The bookkeeping of one stream's two bounds; a plain value, fed by the driver.
class StallWatch {
 public:
  using MonoTime = platform::runtime::MonoTime;
  StallWatch(StallBounds bounds, MonoTime start);

  void saw_head(MonoTime now);     // the response head: bytes, and the content clock starts
  void saw_bytes(MonoTime now);    // any body bytes
  void saw_content(MonoTime now);  // an item of the answer

  // The earliest instant a bound runs out.
  MonoTime deadline() const;
  // Why the stream counts as stalled at `now` ("the stream stalled: no data for 5 min");
  // nothing while both bounds hold.
  std::optional<std::string> stalled(MonoTime now) const;

 private:
  StallBounds bounds_;
  MonoTime last_bytes_;
  std::optional<MonoTime> last_content_;  // from the head on
};

// "5 min", "45 s", "1 min 30 s", "250 ms".
std::string bound_words(std::chrono::milliseconds d);

}  // namespace zz::providers
