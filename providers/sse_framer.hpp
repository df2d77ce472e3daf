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

// Large events (an inline image is megabytes of one data line) cost more in fresh memory than in
// scanning: every new page faults once. So a large line is handed over as the event's data
// without a copy, and large buffers are kept for the next line, event and stream.
class SseFramer {
 public:
  SseFramer() = default;
  ~SseFramer();
  SseFramer(SseFramer&&) = default;
  SseFramer& operator=(SseFramer&&) = default;

  // Appends the bytes and returns the events they complete, in order.
  std::vector<SseEvent> feed(std::string_view bytes);
  // Appends the completed events to `out` instead (no allocation of a fresh list).
  void feed_into(std::string_view bytes, std::vector<SseEvent>& out);
  // At the end of the body: the last event, from an unterminated line or pending data lines.
  std::optional<SseEvent> flush();
  // Takes back the data of a consumed event, to be reused as a buffer.
  static void recycle(std::string&& data);

 private:
  // Makes room for `more` bytes, preferring a kept buffer to growing a fresh one.
  void reserve_for(std::size_t more);
  // Turns the data line [line, end) of the buffer, ended by the line feed at `lf`, into the
  // pending event's data by handing the buffer itself over.
  void hand_over(std::size_t line, std::size_t end, std::size_t lf);
  // Takes a long incomplete data line's "data:" prefix off while the line is still short to
  // move, so the whole line can later be handed over without moving it again.
  void start_long_data_line();
  // Handles one complete line (line end already removed); an empty line dispatches.
  std::optional<SseEvent> process_line(std::string_view raw);
  // Adds one data line's value (not yet decoded) to the pending event.
  void add_data(std::string_view raw_value);
  void append_data_value(std::string_view value);
  std::optional<SseEvent> dispatch();

  std::string buffer_;     // bytes of the incomplete last line start at start_
  std::size_t start_ = 0;  // first byte not yet taken out as a line
  std::size_t scan_ = 0;   // bytes before this position hold no line feed (no rescans)
  // The incomplete line at the buffer's start is a data line without its "data:" prefix (and
  // the blank after it); long_ascii_ says whether its bytes scanned so far are all ASCII, checked
  // piece by piece as they arrive rather than once over the whole line at its end.
  bool long_data_ = false;
  bool long_ascii_ = false;
  std::string data_;  // data lines of the event being collected, joined with "\n"
  bool has_data_ = false;
  std::optional<std::string> event_;
};

}  // namespace zz::providers
