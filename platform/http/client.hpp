// HTTP client over libcurl: one easy handle per request, run on the calling thread.
//
// Connections are kept alive and reused between the requests of one Client (a run's steps go to
// the same host, and a TLS handshake per step is slow): each transfer borrows an idle multi
// handle, whose connection cache outlives the transfer, and gives it back. Requests that pin
// addresses or check them (resolve, allow_connect, no_proxy) never share connections.
//
// A transfer hands its response head and then each body chunk to callbacks as they arrive;
// a callback that blocks (a full channel downstream) slows the transfer, since nothing more is
// read meanwhile. A cancellation token stops the transfer at any point: its callback wakes the
// transfer's poll, which then aborts and closes the connection. Redirects are never followed
// (a key header must not reach another host): a 3xx is an ordinary response.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/cancel_token.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // "GET", "POST", or any other method text
  std::string url;
  std::vector<Header> headers;  // sent in this order, after the client's own
  std::optional<std::string> body;
  // Bound on the whole transfer; nullopt means none (streams). fetch() uses 60 s by default.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Ignore proxies from the environment for this request.
  bool no_proxy = false;
  // Pinned addresses in libcurl's "host:port:address" form, so the name is not resolved again.
  std::vector<std::string> resolve;
  // Asked with the numeric address and port of every connection before its socket is opened;
  // false refuses that connection (the transfer then fails to connect). Unset: all allowed.
  std::function<bool(std::string_view ip, std::uint16_t port)> allow_connect;
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // of the final response, in arrival order, values trimmed
  std::string primary_ip;       // the address actually connected to

  // The first header of that name (case-insensitive), raw bytes; nullopt when missing.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct TransportError {
  std::string message;     // libcurl's text, e.g. "Failed to connect to 127.0.0.1 port 9 ..."
  bool timed_out = false;  // the connect or total time-out ran out
  bool cancelled = false;  // the token was cancelled
  // libcurl ran out of memory, or refused a response header line past the bound it reads of
  // one (100 KiB), which libcurl before 8.6 reports with the same code.
  bool out_of_memory_or_too_large = false;
};

// What a callback answers: go on, or end the transfer now (not an error). Finish also ends it for
// the caller, who needs nothing more, but lets a body that is about to end arrive (read and
// dropped, for a short while), so that its connection stays open for the next request.
enum class Flow { Continue, Stop, Finish };

struct Handlers {
  // Once, when the final response head is complete (before any body byte).
  std::function<Flow(const ResponseHead&)> on_head;
  // Each body chunk in order; may block to slow the transfer down.
  std::function<Flow(std::string_view)> on_body;
};

struct FullResponse {
  ResponseHead head;
  std::string body;
};

struct ClientOptions {
  std::string user_agent = "ZovZuvid/0.1.0";
  std::chrono::milliseconds connect_timeout{15000};
  // When set, libcurl's trace (informational lines and headers, never bodies) goes here, with the
  // values of Authorization, x-api-key and x-goog-api-key replaced by "<redacted>".
  std::function<void(std::string_view)> debug;
};

constexpr std::chrono::milliseconds kOneShotTimeout{60000};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const { return options_; }

  // Runs one transfer to its end on the calling thread. Ok with the head once the body ended or
  // a handler answered Stop (also a head-less Stop); an error when the transfer failed, timed
  // out or was cancelled (cancelled takes precedence once the token fired).
  Result<ResponseHead, TransportError> stream(const Request& request,
                                              const runtime::CancelToken& cancel,
                                              const Handlers& handlers) const;

  // The whole response body, bounded by request.total_timeout or kOneShotTimeout.
  Result<FullResponse, TransportError> fetch(Request request,
                                             const runtime::CancelToken& cancel) const;

 public:
  class Pool;

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;  // idle multi handles, with their kept-alive connections
};

// Debug-trace masking, exposed for tests: a header line whose name is one of the key headers
// (case-insensitive) keeps its name and gets "<redacted>" as its value.
std::string redact_header_lines(std::string_view text);

}  // namespace zz::platform::http
