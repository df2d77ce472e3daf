/*
 * Runs a scripted HTTP/1.1 server on a loopback port, so that a client can be tested against exact
 * bytes, pauses and broken connections. A reply is built by chained calls that append steps, then
 * queued; an accepting thread starts one worker per connection, which parses a request, takes the
 * first queued reply that fits its path, records the request and plays the steps. The queue, the
 * recorded requests, the worker list and the counters are shared under one mutex, and a condition
 * variable tells waiting callers of changes. Shutdown goes through an eventfd that each blocking
 * poll also watches. Replies have to be queued before the request that should get them arrives,
 * since an unmatched request is answered with status 599 at once.
 */
#include "platform/http/testing/fake_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/text/ascii.hpp"

namespace zz::platform::http::testing {

namespace {

constexpr std::chrono::milliseconds kSseGap{2};
// Compared with the buffered bytes before each further read, so the buffer may pass 1 MiB by up to
// one read before the connection is dropped.
constexpr std::size_t kMaxRequestHead = 1 << 20;

using platform::text::iequals;

// The default covers statuses without an entry, such as the 599 sent when no reply is queued.
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// errno is read here, so this has to follow the failed call directly, with nothing between that
// could overwrite it.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "FakeServer: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

Reply::Reply(int status) : status_(status) {}

// Each piece becomes a chunk of its own, and the gap spaces them out, which makes it likely that
// the client receives them in separate reads.
Reply Reply::sse(std::vector<std::string> pieces) {
  Reply r(200);
  r.header("Content-Type", "text/event-stream").framing(Framing::Chunked).gap(kSseGap);
  for (auto& p : pieces) r.write(std::move(p));
  return r;
}

Reply Reply::json(int status, std::string body) {
  Reply r(status);
  r.header("Content-Type", "application/json").write(std::move(body));
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}
Reply& Reply::framing(Framing f) {
  framing_ = f;
  return *this;
}
// Replaces the computed Content-Length without touching the bytes sent: with 10 declared and 4
// written, the client is left waiting for 6 more.
Reply& Reply::declared_length(std::size_t n) {
  declared_length_ = n;
  return *this;
}
// Applies between consecutive writes, not before the first one; an explicit sleep step adds to it.
Reply& Reply::gap(std::chrono::milliseconds d) {
  gap_ = d;
  return *this;
}
Reply& Reply::write(std::string bytes) {
  steps_.push_back({Step::Kind::Write, std::move(bytes), {}});
  return *this;
}
Reply& Reply::sleep(std::chrono::milliseconds d) {
  steps_.push_back({Step::Kind::Sleep, {}, d});
  return *this;
}
Reply& Reply::delay_head(std::chrono::milliseconds d) {
  head_delay_ = d;
  return *this;
}
// Ends the script: steps appended after this one are not played, and the connection closes once
// the wait is over.
Reply& Reply::hold_open() {
  steps_.push_back({Step::Kind::HoldOpen, {}, {}});
  return *this;
}
Reply& Reply::close_now() {
  steps_.push_back({Step::Kind::Close, {}, {}});
  return *this;
}
Reply& Reply::for_path(std::string p) {
  path_ = std::move(p);
  return *this;
}

// The first match wins when a name is repeated, and the value is copied, so it stays valid after
// the request is gone.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

FakeServer::FakeServer() {
  // Created before the accepting thread starts, as that thread polls it from its first round.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) die("eventfd");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, so servers running in parallel don't collide;
  // getsockname below reads back which it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listen_fd_, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("getsockname");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket already listens and the port is known. A client connecting
  // before the first accept waits in the backlog.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeServer::~FakeServer() {
  std::uint64_t one = 1;
  // The eventfd is never read, so it stays readable after this one write and wakes the acceptor
  // and every worker, however many are polling.
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  // Joined before the workers are collected: once it has ended, no further worker can be added to
  // the list.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Moved out so that the joins run without the mutex; a worker locks it on its way out, and
    // joining under the lock would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string FakeServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

// The maker's result replaces this reply entirely, so a status or steps set on this one are not
// sent; a path set on it still decides which request it matches.
Reply Reply::answer(std::function<Reply(const RecordedRequest&)> make) {
  Reply r;
  r.make_ = std::move(make);
  return r;
}

void FakeServer::enqueue(Reply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

// Returns a copy, because workers may append to the list as soon as the lock is released.
std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Returns true at once if enough requests were already recorded, and false on time-out. A request
// counts before its reply is played, so the client may still be receiving then.
bool FakeServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t FakeServer::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t FakeServer::accepted_connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::size_t FakeServer::client_disconnects() const {
  std::lock_guard lock(mu_);
  return client_left_;
}

// Also true at once when nothing has connected yet, so a caller should first make sure that its
// connection was accepted.
bool FakeServer::wait_until_no_connections(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return open_ == 0; });
}

bool FakeServer::wait_for_client_disconnects(std::size_t n,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return client_left_ >= n; });
}

// Locks the mutex itself, so it must be called without holding it.
void FakeServer::note_client_left() {
  std::lock_guard lock(mu_);
  ++client_left_;
  cv_.notify_all();
}

void FakeServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    // Looked at before the listening socket, so a pending connection does not delay shutdown.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Without TCP_NODELAY the kernel could hold back a small write and merge it with the next,
    // blurring the scripted pieces.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until the worker is in the list: a worker that finishes immediately has to wait here
    // before it lowers the open count, so the count is raised first.
    std::lock_guard lock(mu_);
    ++open_;
    ++accepted_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool FakeServer::send_all(int fd, std::string_view bytes) {
  // Waits for room with the stop signal in view, so a client that stopped reading cannot keep
  // the server from shutting down.
  while (!bytes.empty()) {
    // The socket is blocking, so MSG_DONTWAIT is what turns a full send buffer into EAGAIN;
    // MSG_NOSIGNAL keeps a closed peer from killing the process with SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

bool FakeServer::pause(int fd, std::chrono::milliseconds d) {
  // A negative duration means "until the client leaves or the server stops".
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    int wait_ms = -1;
    if (d.count() >= 0) {
      // Recomputed from the fixed deadline each round, so signals and incoming bytes don't
      // lengthen the pause.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    // POLLRDHUP reports a peer that closed its sending side even while unread bytes are pending,
    // so the departure is noticed without draining them first.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLRDHUP)) {
      note_client_left();
      return false;
    }
    if (fds[0].revents & POLLIN) {
      char buf[4096];
      // The bytes have to be taken out of the socket, or poll would return immediately each time
      // and the loop would spin.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        note_client_left();
        return false;
      }
      // Bytes sent while we hold the reply are dropped; this server answers one at a time.
    }
  }
}

// Returns whether the connection may serve another request; false makes the worker close it.
bool FakeServer::play(int fd, const Reply& reply) {
  if (reply.head_delay_.count() > 0 && !pause(fd, reply.head_delay_)) return false;
  std::size_t total = 0;
  for (const auto& s : reply.steps_) {
    if (s.kind == Reply::Step::Kind::Write) total += s.bytes.size();
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status_, reason_phrase(reply.status_));
  for (const auto& [n, v] : reply.headers_) head += fmt::format("{}: {}\r\n", n, v);
  switch (reply.framing_) {
    case Framing::ContentLength:
      // Writes of 2 and 3 bytes give a length of 5, unless a declared length overrides it.
      head += fmt::format("Content-Length: {}\r\n", reply.declared_length_.value_or(total));
      break;
    case Framing::Chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::Close:
      head += "Connection: close\r\n";
      break;
  }
  head += "\r\n";
  if (!send_all(fd, head)) {
    note_client_left();
    return false;
  }
  bool wrote_before = false;
  for (const auto& s : reply.steps_) {
    switch (s.kind) {
      case Reply::Step::Kind::Write: {
        if (wrote_before && reply.gap_.count() > 0 && !pause(fd, reply.gap_)) return false;
        wrote_before = true;
        // An empty chunk would be encoded as size 0, which ends a chunked body early. The write
        // still counts for the gap before the next one.
        if (s.bytes.empty()) break;
        std::string out;
        if (reply.framing_ == Framing::Chunked) {
          // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
          out = fmt::format("{:x}\r\n", s.bytes.size());
          out += s.bytes;
          out += "\r\n";
        } else {
          out = s.bytes;
        }
        if (!send_all(fd, out)) {
          note_client_left();
          return false;
        }
        break;
      }
      case Reply::Step::Kind::Sleep:
        if (!pause(fd, s.duration)) return false;
        break;
      case Reply::Step::Kind::HoldOpen:
        // The result doesn't matter: an endless pause ends when the client leaves, the server
        // stops or poll fails, and the connection is finished in each case.
        pause(fd, std::chrono::milliseconds(-1));
        return false;
      case Reply::Step::Kind::Close:
        // Skips the final zero chunk below, so a chunked body is seen by the client as cut off.
        return false;
    }
  }
  if (reply.framing_ == Framing::Chunked && !send_all(fd, "0\r\n\r\n")) {
    note_client_left();
    return false;
  }
  // With Close framing the end of the connection is what marks the end of the body, so it can't be
  // kept.
  return reply.framing_ != Framing::Close;
}

std::optional<Reply> FakeServer::take_reply(const RecordedRequest& req) {
  std::optional<Reply> r;
  {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      // A reply without a path fits any request. With replies for "/a" and for any path queued in
      // that order, a request for "/b" takes the second and leaves the first in place.
      if (!it->path_ || *it->path_ == req.path) {
        r = std::move(*it);
        queue_.erase(it);
        break;
      }
    }
  }
  // Made outside the lock: the maker may look at the server.
  if (r && r->make_) return r->make_(req);
  // Empty when nothing in the queue fits; the caller then sends its 599 answer.
  return r;
}

void FakeServer::serve(int fd) {
  // Outlives a single request: bytes read past the end of one are kept as the start of the next.
  std::string buf;
  // Reads more bytes into buf; false when the client closed or the server stops.
  auto fill = [&]() -> bool {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) return false;
      char tmp[16384];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  };

  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxRequestHead || !fill()) goto done;
    }
    RecordedRequest req;
    {
      std::string_view head(buf.data(), end);
      std::size_t line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      std::size_t sp1 = line.find(' ');
      std::size_t sp2 = line.find(' ', sp1 + 1);
      // A request line without two spaces closes the connection with no reply and no record.
      if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) goto done;
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      // "/v1/x?y=1" gives the path "/v1/x" and the query "y=1". Without a "?" the position is
      // npos, so the substr below takes the whole target.
      std::size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      std::string_view rest =
          line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
      while (!rest.empty()) {
        std::size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        std::size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(
            std::string(h.substr(0, colon)),
            std::string(platform::text::trim_ascii_space(h.substr(colon + 1))));
      }
    }
    // The views into the buffer end with the block above; what is needed from the head was copied
    // into the request before this erase shifts the bytes.
    buf.erase(0, end + 4);
    // Tested before Content-Length, so chunked framing wins when a request carries both.
    if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
      // Chunked request body: size line, data, CRLF, until the zero chunk and its trailer end.
      for (;;) {
        std::size_t le;
        while ((le = buf.find("\r\n")) == std::string::npos) {
          if (!fill()) goto done;
        }
        // Parsing stops at the first character that is not a hex digit, so a chunk extension after
        // ";" is ignored.
        std::size_t size = std::strtoull(buf.substr(0, le).c_str(), nullptr, 16);
        buf.erase(0, le + 2);
        if (size == 0) {
          while ((le = buf.find("\r\n")) == std::string::npos) {
            if (!fill()) goto done;
          }
          buf.erase(0, le + 2);
          break;
        }
        // The 2 is the CRLF after the data: for "5", then "hello", this waits for 7 bytes, keeps 5
        // and erases 7.
        while (buf.size() < size + 2) {
          if (!fill()) goto done;
        }
        req.body.append(buf, 0, size);
        buf.erase(0, size + 2);
      }
    } else if (auto cl = req.header("Content-Length")) {
      std::size_t size = std::strtoull(cl->c_str(), nullptr, 10);
      while (buf.size() < size) {
        if (!fill()) goto done;
      }
      req.body = buf.substr(0, size);
      buf.erase(0, size);
    }
    bool client_wants_close = false;
    if (auto c = req.header("Connection"); c && iequals(*c, "close")) client_wants_close = true;
    // Runs before the request is recorded, so a maker that looks at the server's requests does not
    // find the current one there.
    std::optional<Reply> reply = take_reply(req);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      cv_.notify_all();
    }
    bool keep;
    if (reply) {
      keep = play(fd, *reply);
    } else {
      // The temporary reply lives until the end of this full expression, which covers the whole of
      // play.
      keep = play(fd, Reply(599).write("no scripted reply"));
    }
    if (!keep || client_wants_close) break;
  }
done:
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::lock_guard lock(mu_);
  // Lowered after the socket is closed, so a caller told that no connections are left can rely on
  // their descriptors being gone.
  --open_;
  cv_.notify_all();
}

}  // namespace zz::platform::http::testing
