/*
 * Two timestamps, last bytes and last content, are turned into a deadline and a worded stall
 * reason. The class takes no lock and reads no clock, so callers pass in the time and serialize
 * access.
 */
#include "providers/stall.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "providers/provider_client.hpp"

namespace zz::providers {

bool is_stream_progress(const StreamEvent& item) {
  if (const auto* t = item.get_if<StreamEvent::TextDelta>()) return !t->text.empty();
  if (const auto* r = item.get_if<StreamEvent::ReasoningDelta>()) return !r->text.empty();
  return item.get_if<StreamEvent::ToolCallDelta>() != nullptr ||
         item.get_if<StreamEvent::ToolCallDone>() != nullptr || item.is_terminal();
}

StallWatch::StallWatch(StallBounds bounds, MonoTime start) : bounds_(bounds), last_bytes_(start) {}

// The max keeps a late-arriving older `now` from moving the mark back; a repeated head does not
// restart the content clock.
void StallWatch::saw_head(MonoTime now) {
  last_bytes_ = std::max(last_bytes_, now);
  if (!last_content_) last_content_ = now;
}

void StallWatch::saw_bytes(MonoTime now) { last_bytes_ = std::max(last_bytes_, now); }

void StallWatch::saw_content(MonoTime now) {
  last_bytes_ = std::max(last_bytes_, now);
  last_content_ = last_content_ ? std::max(*last_content_, now) : now;
}

// Until a head or content is seen, only the byte bound counts. With bounds of 300 s and 480 s,
// bytes at 400 s and content at 0 s give min(700, 480) = 480 s.
StallWatch::MonoTime StallWatch::deadline() const {
  MonoTime at = last_bytes_ + bounds_.no_bytes;
  if (last_content_) at = std::min(at, *last_content_ + bounds_.no_content);
  return at;
}

std::optional<std::string> StallWatch::stalled(MonoTime now) const {
  // `>=` makes a wake exactly at deadline() count as stalled; silence is reported first when both
  // bounds have run out.
  if (now >= last_bytes_ + bounds_.no_bytes) {
    return fmt::format("the stream stalled: no data for {}", bound_words(bounds_.no_bytes));
  }
  if (last_content_ && now >= *last_content_ + bounds_.no_content) {
    return fmt::format("the stream stalled: no answer for {}, only keep-alives",
                       bound_words(bounds_.no_content));
  }
  return std::nullopt;
}

std::string bound_words(std::chrono::milliseconds d) {
  using namespace std::chrono;
  const auto ms = d.count();
  // 1500 stays "1500 ms", so no fraction is dropped; 90000 becomes 90 s, then "1 min 30 s".
  if (ms % 1000 != 0) return fmt::format("{} ms", ms);
  const auto s = ms / 1000;
  if (s < 60) return fmt::format("{} s", s);
  if (s % 60 == 0) return fmt::format("{} min", s / 60);
  return fmt::format("{} min {} s", s / 60, s % 60);
}

}  // namespace zz::providers
