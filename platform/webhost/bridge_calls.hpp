// The answer of one call request of the page bridge, decided from the request's media type and
// body alone: refused whole (a body of another form, one over the bound), or each line read as a
// call to run, with the lines that are no call named in the answer. The host only hands the
// request over and sends the answer; nothing here knows GTK or WebKit.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/webhost/bridge_protocol.hpp"
#include "platform/webhost/bridge_wire.hpp"

namespace zz::platform::webhost {

// Reads the next piece of a request's body into `buffer` (at most `size` bytes) and returns how
// many bytes it read; 0 at the body's end or on a read error.
using BodyReader = std::function<std::size_t(char* buffer, std::size_t size)>;

struct CallRequestAnswer {
  int status = 204;
  std::string phrase = "No Content";
  std::string content_type;  // of `body`; empty when there is none
  std::string body;
  // The calls to run (kinds call and refuse), in the order the page made them; none when the
  // request was refused whole.
  std::vector<CallLine> calls;
  // Why the request was refused whole, for the log; empty when it was not.
  std::string refused;
  // The lines that are no call: index and reason, as the answer names them.
  std::vector<std::pair<std::size_t, std::string>> unread;
};

// `content_type` is the request's media type, none without one. The body is read, through
// `read`, only when that type is exactly kCallContentType: the engine hands a body of another
// form over unsafely (see the host), so such a body is never asked for.
CallRequestAnswer answer_call_request(std::optional<std::string_view> content_type,
                                      const BodyReader& read,
                                      std::size_t limit = kMaxCallBodyBytes);

}  // namespace zz::platform::webhost
