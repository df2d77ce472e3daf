#include "platform/http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/http/curl_library.hpp"
#include "platform/text/ascii.hpp"

namespace zz::platform::http {

namespace {

// CURLE_TOO_LARGE came with libcurl 8.6; earlier ones say CURLE_OUT_OF_MEMORY for the same
// refusal. The number is stable, so a build against older headers knows it too.
bool is_out_of_memory_or_too_large(CURLcode code) {
  constexpr int kTooLarge = 100;
  return code == CURLE_OUT_OF_MEMORY || static_cast<int>(code) == kTooLarge;
}

// The poll's own longest sleep. It wakes for the socket, for libcurl's own timers (connect and
// overall time-outs) and for a cancellation (curl_multi_wakeup, which a poll that has not begun
// yet also sees), so an idle stream sleeps until something happens; this only bounds a wake
// that went missing.
constexpr int kPollPeriodMs = 60'000;

// Idle multi handles kept per client; a few simultaneous turns need no more.
constexpr std::size_t kMaxIdleMultis = 4;

// After Flow::Finish, how long and how much of the body's rest is read before the connection is
// closed instead (the rest is usually only the chunked body's last line).
constexpr std::chrono::milliseconds kFinishGrace{250};
constexpr std::size_t kFinishMaxBytes = 64 * 1024;

constexpr std::array<std::string_view, 3> kSecretHeaders = {"authorization", "x-api-key",
                                                            "x-goog-api-key"};

using text::iequals;

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl().multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl().slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// Shared with the token's callback, which may run on another thread at any time; the multi
// handle is cleared under the lock before it is destroyed.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

struct Transfer {
  const Handlers* handlers = nullptr;
  const runtime::CancelToken* cancel = nullptr;
  CURL* easy = nullptr;
  std::uint16_t status = 0;
  std::vector<Header> headers;
  ResponseHead head;
  bool head_done = false;
  bool stopped = false;    // a handler answered Stop
  bool cancelled = false;  // the token fired inside a callback
  bool finishing = false;  // a handler answered Finish: the rest of the body is dropped
  std::chrono::steady_clock::time_point finish_by;
  std::size_t dropped = 0;

  // Applies a handler's answer; false when the transfer must end now.
  bool follow(Flow f) {
    if (f == Flow::Stop) {
      stopped = true;
      return false;
    }
    if (f == Flow::Finish) {
      finishing = true;
      finish_by = std::chrono::steady_clock::now() + kFinishGrace;
    }
    return true;
  }

  // Completes the head; false when the transfer must end now.
  bool finish_head() {
    head_done = true;
    head.status = status;
    head.headers = std::move(headers);
    headers.clear();
    char* ip = nullptr;
    if (curl().easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
      head.primary_ip = ip;
    }
    return !handlers->on_head || follow(handlers->on_head(head));
  }
};

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (t->cancel->is_cancelled()) {
    t->cancelled = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response's headers are forgotten.
    t->headers.clear();
    std::size_t sp = line.find(' ');
    t->status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->status = static_cast<std::uint16_t>(t->status * 10 + (line[i] - '0'));
      }
    }
    return len;
  }
  std::string_view body = text::trim_ascii_space(line);
  if (body.empty()) {
    if (t->status >= 200 && !t->head_done && !t->finish_head()) return 0;
    return len;
  }
  std::size_t colon = body.find(':');
  if (colon != std::string_view::npos) {
    t->headers.push_back({std::string(text::trim_ascii_space(body.substr(0, colon))),
                          std::string(text::trim_ascii_space(body.substr(colon + 1)))});
  }
  return len;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->cancel->is_cancelled()) {
    t->cancelled = true;
    return 0;
  }
  if (!t->head_done && !t->finish_head()) return 0;
  if (len == 0) return 0;
  if (t->finishing) {
    t->dropped += len;
    if (t->dropped <= kFinishMaxBytes) return len;
    t->stopped = true;
    return 0;
  }
  if (t->handlers->on_body && !t->follow(t->handlers->on_body(std::string_view(data, len)))) {
    return 0;
  }
  return len;
}

int debug_cb(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  const auto* sink = static_cast<const std::function<void(std::string_view)>*>(user);
  switch (type) {
    case CURLINFO_TEXT:
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT:
      (*sink)(redact_header_lines(std::string_view(data, size)));
      break;
    default:
      break;  // bodies and TLS records are never traced
  }
  return 0;
}

// Opens the socket libcurl asks for, unless the request's allow_connect refuses its address.
curl_socket_t open_socket_cb(void* user, curlsocktype purpose, struct curl_sockaddr* addr) {
  const auto* request = static_cast<const Request*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || addr == nullptr) return CURL_SOCKET_BAD;
  char ip[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  const sockaddr* sa = &addr->addr;
  if (addr->family == AF_INET && addr->addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    ::inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    port = ntohs(in.sin_port);
  } else if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    port = ntohs(in6.sin6_port);
  } else {
    return CURL_SOCKET_BAD;
  }
  if (!request->allow_connect(ip, port)) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

}  // namespace

// Multi handles between transfers, each with the connections its last transfers left open.
class Client::Pool {
 public:
  ~Pool() {
    for (CURLM* m : idle_) curl().multi_cleanup(m);
  }
  MultiPtr take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return MultiPtr(m);
      }
    }
    return MultiPtr(curl().multi_init());
  }
  void give(MultiPtr m) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleMultis) idle_.push_back(m.release());
  }

 private:
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

namespace {
// Gives a multi handle back to the pool when it goes out of scope, if `keep` was set.
struct MultiLease {
  Client::Pool* pool;
  MultiPtr multi;
  bool keep = false;
  ~MultiLease() {
    if (keep && multi) pool->give(std::move(multi));
  }
};

// The request's options on the easy handle `h`: its address, method, headers and body, the time
// limits, the pinning and the callbacks that feed `t`.
void set_transfer_options(const CurlLibrary& c, CURL* h, const Request& request,
                          const ClientOptions& options, char* errbuf, curl_slist* headers,
                          curl_slist* resolve, Transfer& t) {
  c.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  c.easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (request.total_timeout) {
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  }
  if (request.no_proxy) c.easy_setopt(h, CURLOPT_PROXY, "");
  if (resolve) c.easy_setopt(h, CURLOPT_RESOLVE, resolve);
  if (request.allow_connect) {
    c.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket_cb);
    c.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &request);
  }
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (request.body) {
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    c.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (options.debug) {
    c.easy_setopt(h, CURLOPT_VERBOSE, 1L);
    c.easy_setopt(h, CURLOPT_DEBUGFUNCTION, debug_cb);
    c.easy_setopt(h, CURLOPT_DEBUGDATA, &options.debug);
  }
}

// How a transfer's loop ended: libcurl's result, a cancellation, or a failure of the multi
// handle.
struct TransferEnd {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  std::string multi_error;
};

// Drives the transfer of `h` on `multi` until it is done, the token is cancelled, or a body the
// caller finished with has had its short while to end.
TransferEnd run_transfer(const CurlLibrary& c, CURLM* multi, CURL* h, Transfer& t,
                         const runtime::CancelToken& cancel) {
  TransferEnd end;
  bool done = false;
  while (!done) {
    if (cancel.is_cancelled()) {
      end.cancelled = true;
      break;
    }
    int running = 0;
    CURLMcode mc = c.multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      end.multi_error = c.multi_strerror(mc);
      break;
    }
    int left = 0;
    while (CURLMsg* msg = c.multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        done = true;
        end.code = msg->data.result;
      }
    }
    if (done) break;
    int wait_ms = kPollPeriodMs;
    if (t.finishing) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          t.finish_by - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        t.stopped = true;  // the body goes on: close the connection instead of waiting
        break;
      }
      wait_ms = std::min<int>(wait_ms, static_cast<int>(left.count()) + 1);
    }
    mc = c.multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      end.multi_error = c.multi_strerror(mc);
      break;
    }
  }
  return end;
}
}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string redact_header_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t e = text.find('\n');
    std::string_view line = text.substr(0, e == std::string_view::npos ? text.size() : e + 1);
    text.remove_prefix(line.size());
    std::size_t colon = line.find(':');
    bool secret = false;
    if (colon != std::string_view::npos) {
      std::string_view name = text::trim_ascii_space(line.substr(0, colon));
      for (auto s : kSecretHeaders) secret = secret || iequals(name, s);
    }
    if (secret) {
      out.append(line.substr(0, colon));
      out.append(": <redacted>");
      if (line.ends_with("\r\n")) {
        out.append("\r\n");
      } else if (line.ends_with('\n')) {
        out.push_back('\n');
      }
    } else {
      out.append(line);
    }
  }
  return out;
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}

Result<ResponseHead, TransportError> Client::stream(const Request& request,
                                                    const runtime::CancelToken& cancel,
                                                    const Handlers& handlers) const {
  if (cancel.is_cancelled()) return err(TransportError{"cancelled", false, true});
  const auto& loaded = curl_library();
  if (!loaded) return err(TransportError{loaded.error(), false, false});
  const CurlLibrary& c = *loaded.value();
  // Declared before the handles, so they outlive them.
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Transfer t;
  SlistPtr headers;
  SlistPtr resolve;
  // A request that pins or checks the address it connects to gets connections of its own: a
  // cached one may lead elsewhere.
  const bool shared = request.resolve.empty() && !request.allow_connect && !request.no_proxy;
  MultiLease lease{pool_.get(), shared ? pool_->take() : MultiPtr(c.multi_init())};
  MultiPtr& multi = lease.multi;
  // Declared after the lease, so the easy handle is gone before the multi handle goes back.
  EasyPtr easy(c.easy_init());
  if (!easy || !multi) return err(TransportError{"cannot create a transfer", false, false});
  CURL* h = easy.get();
  t.handlers = &handlers;
  t.cancel = &cancel;
  t.easy = h;

  bool built = true;
  for (const auto& hd : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    built = built && append(headers, hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  // No "Expect: 100-continue" round trip before a large body.
  built = built && append(headers, "Expect:");
  for (const auto& r : request.resolve) built = built && append(resolve, r);
  if (!built) return err(TransportError{"cannot build the request headers", false, false});

  set_transfer_options(c, h, request, options_, errbuf.data(), headers.get(), resolve.get(), t);

  if (c.multi_add_handle(multi.get(), h) != CURLM_OK) {
    return err(TransportError{"cannot start the transfer", false, false});
  }
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  auto registration = cancel.on_cancel([waker, wakeup = c.multi_wakeup] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) wakeup(waker->multi);
  });

  const TransferEnd end = run_transfer(c, multi.get(), h, t, cancel);
  const CURLcode code = end.code;
  const bool cancelled = end.cancelled;
  const std::string& multi_error = end.multi_error;
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  c.multi_remove_handle(multi.get(), h);
  // An unfinished transfer's connection was closed; the handle still holds the others.
  lease.keep = shared && multi_error.empty();

  if (t.stopped || t.finishing) return std::move(t.head);
  if (cancelled || t.cancelled) return err(TransportError{"cancelled", false, true});
  if (!multi_error.empty()) return err(TransportError{multi_error, false, false});
  if (code != CURLE_OK) {
    std::string message = errbuf[0] != '\0' ? std::string(errbuf.data()) : c.easy_strerror(code);
    TransportError e{std::move(message), code == CURLE_OPERATION_TIMEDOUT, false};
    e.out_of_memory_or_too_large = is_out_of_memory_or_too_large(code);
    return err(std::move(e));
  }
  if (!t.head_done) {
    long status = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.status = static_cast<std::uint16_t>(status);
    if (!t.finish_head()) return std::move(t.head);
  }
  return std::move(t.head);
}

Result<FullResponse, TransportError> Client::fetch(Request request,
                                                   const runtime::CancelToken& cancel) const {
  if (!request.total_timeout) request.total_timeout = kOneShotTimeout;
  std::string body;
  Handlers handlers;
  handlers.on_body = [&body](std::string_view chunk) {
    body.append(chunk);
    return Flow::Continue;
  };
  auto head = stream(request, cancel, handlers);
  if (!head) return err(std::move(head).error());
  return FullResponse{std::move(head).value(), std::move(body)};
}

}  // namespace zz::platform::http
