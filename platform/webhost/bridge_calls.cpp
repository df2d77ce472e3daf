/*
 * Turns the body of one request into calls to run, or into a refusal of the whole request. The
 * media type is tested first, then the body is drained through the caller's reader up to a bound,
 * and only then is it cut into lines and parsed. Nothing is run here and no state is kept between
 * requests: the caller gets the calls back together with the status and text to send.
 */
#include "platform/webhost/bridge_calls.hpp"

#include <fmt/format.h>

namespace zz::platform::webhost {

namespace {

// The body, read up to `limit` bytes; none when it is longer.
std::optional<std::string> read_body(const BodyReader& read, std::size_t limit) {
  std::string body;
  char buffer[65536];
  for (;;) {
    const std::size_t n = read(buffer, sizeof buffer);
    if (n == 0) return body;
    // Tested before the append, so `body` never grows past the limit; exactly `limit` bytes still
    // pass.
    if (body.size() + n > limit) return std::nullopt;
    body.append(buffer, n);
  }
}

CallRequestAnswer refused(int status, std::string phrase, std::string text, std::string why) {
  CallRequestAnswer answer;
  answer.status = status;
  answer.phrase = std::move(phrase);
  answer.content_type = "text/plain";
  answer.body = std::move(text);
  answer.refused = std::move(why);
  return answer;
}

}  // namespace

CallRequestAnswer answer_call_request(std::optional<std::string_view> content_type,
                                      const BodyReader& read, std::size_t limit) {
  // A missing type compares unequal as well, so it is refused without one call of `read`.
  if (content_type != kCallContentType) {
    return refused(kUnsupportedBodyStatus, "Unsupported Media Type",
                   "the bridge refused the call: its body is not text (a Blob or form data is "
                   "never read)",
                   "its body is not text");
  }
  const auto body = read_body(read, limit);
  if (!body) {
    return refused(kTooLargeStatus, "Payload Too Large",
                   fmt::format("the bridge refused the call: its request is larger than {} MiB",
                               limit / (1024 * 1024)),
                   fmt::format("its body is larger than {} bytes", limit));
  }
  CallRequestAnswer answer;
  const auto lines = call_body_lines(*body);
  answer.calls.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    CallLine line = read_call_line(lines[i]);
    if (line.kind == CallLine::Kind::unread) {
      // The index counts the lines that call_body_lines returned, and that function leaves out
      // empty ones.
      answer.unread.emplace_back(i, std::move(line.error));
      continue;
    }
    answer.calls.push_back(std::move(line));
  }
  if (!answer.unread.empty()) {
    answer.status = 200;
    answer.phrase = "OK";
    answer.content_type = "application/json";
    answer.body = unread_answer(answer.unread);
  }
  return answer;
}

}  // namespace zz::platform::webhost
