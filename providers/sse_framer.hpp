// Server-sent-event framing of a streamed response body: bytes in, complete events out.
// Lines end with LF or CRLF (a lone CR does not end a line); a line is decoded only when it is
// complete, so a chunk boundary inside a line or inside a UTF-8 character changes nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::providers {

struct SseEvent {
  std::string data;                  // the event's data lines joined with "\n"
  std::optional<std::string> event;  // the last `event` field of this event, if any

  bool operator==(const SseEvent&) const = default;
};

class SseFramer {
 public:
  // Appends the bytes and returns the events they complete, in order.
  std::vector<SseEvent> feed(std::string_view bytes);
  // Appends the completed events to `out` instead (no allocation of a fresh list).
  void feed_into(std::string_view bytes, std::vector<SseEvent>& out);
  // At the end of the body: the last event, from an unterminated line or pending data lines.
  std::optional<SseEvent> flush();

 private:
  // Handles one complete line (line end already removed); an empty line dispatches.
  std::optional<SseEvent> process_line(std::string_view raw);
  std::optional<SseEvent> dispatch();

  std::string buffer_;     // bytes of the incomplete last line start at start_
  std::size_t start_ = 0;  // first byte not yet taken out as a line
  std::size_t scan_ = 0;   // bytes before this position hold no line feed (no rescans)
  std::string data_;       // data lines of the event being collected, joined with "\n"
  bool has_data_ = false;
  std::optional<std::string> event_;
};

}  // namespace zz::providers
