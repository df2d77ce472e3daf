// A loopback model for the whole-program benchmarks: an HTTP/1.1 server on 127.0.0.1 in a child
// process of its own (its memory and threads stay out of the measured process). What it answers
// and how it paces a stream are the benchmark's; it reports when each request arrived whole and
// when each connection closed. Start it before the measuring process starts threads: it forks.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/loopback.hpp"

namespace zz::bench {

inline std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One chunk of a chunked body.
inline std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

inline std::string event(const std::string& json_text) { return "data: " + json_text + "\n\n"; }

// The head of a streamed answer.
inline const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// The request that ends within `in`: its head's blank line plus the Content-Length it names.
inline std::size_t request_end(const std::string& in) {
  const std::size_t blank = in.find("\r\n\r\n");
  if (blank == std::string::npos) return 0;
  std::size_t length = 0;
  for (std::size_t at = 0; at < blank;) {
    const std::size_t eol = in.find("\r\n", at);
    const std::string_view line(in.data() + at, eol - at);
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
      length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
    at = eol + 2;
  }
  return in.size() >= blank + 4 + length ? blank + 4 + length : 0;
}

inline void send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

class ModelProcess {
 public:
  struct Conn {
    int fd = -1;
    std::string in;
    // A paced stream under way: its rate, tokens, what is sent and when it began.
    double rate = 0;
    int tokens = 0;
    int sent = 0;
    std::int64_t began = 0;
  };
  // Gets each whole request and writes the answer (it may keep the connection's pacing state in
  // the Conn).
  using Answer = void (*)(Conn& conn, const std::string& request);
  // Sends what is due on `conn`; how long until it has more to send (ns), or -1 when nothing is
  // due.
  using Pace = std::int64_t (*)(Conn& conn, std::int64_t now);

  ModelProcess(Answer answer, Pace pace) {
    const int listen_fd = listen_loopback(port_);
    int arrivals[2];
    int closes[2];
    if (::pipe2(arrivals, O_CLOEXEC) != 0 || ::pipe2(closes, O_CLOEXEC) != 0) std::abort();
    // A report nobody reads is dropped once its pipe is full rather than hold up the model.
    ::fcntl(arrivals[1], F_SETFL, O_NONBLOCK);
    ::fcntl(closes[1], F_SETFL, O_NONBLOCK);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(arrivals[0]);
      ::close(closes[0]);
      serve(listen_fd, arrivals[1], closes[1], answer, pace);
    }
    ::close(arrivals[1]);
    ::close(closes[1]);
    ::close(listen_fd);
    arrivals_ = arrivals[0];
    closes_ = closes[0];
  }
  ~ModelProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (arrivals_ >= 0) ::close(arrivals_);
    if (closes_ >= 0) ::close(closes_);
  }
  ModelProcess(const ModelProcess&) = delete;
  ModelProcess& operator=(const ModelProcess&) = delete;

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // The arrival times reported so far, waiting at most `guard` for the first.
  std::vector<std::int64_t> arrivals(std::chrono::milliseconds guard) {
    std::vector<std::int64_t> out;
    for (int wait = static_cast<int>(guard.count());; wait = 0) {
      auto at = next_time(arrivals_, std::chrono::milliseconds(wait));
      if (!at) return out;
      out.push_back(*at);
    }
  }

  // Forgets the closes reported so far.
  void drain_closes() {
    while (next_close(std::chrono::milliseconds(0))) {
    }
  }
  // The monotonic time of the next close, waiting at most `guard`.
  std::optional<std::int64_t> next_close(std::chrono::milliseconds guard) {
    return next_time(closes_, guard);
  }

 private:
  static std::optional<std::int64_t> next_time(int fd, std::chrono::milliseconds guard) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(guard.count())) <= 0) return std::nullopt;
    std::int64_t at = 0;
    if (::read(fd, &at, sizeof at) != sizeof at) return std::nullopt;
    return at;
  }

  static void report(int fd) {
    const std::int64_t at = monotonic_ns();
    (void)!::write(fd, &at, sizeof at);
  }

  [[noreturn]] static void serve(int listen_fd, int arrivals, int closes, Answer answer,
                                 Pace pace) {
    std::vector<Conn> conns;
    std::vector<char> buf(1 << 16);
    for (;;) {
      std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      std::int64_t next = -1;
      const std::int64_t now = monotonic_ns();
      for (auto& c : conns) {
        const std::int64_t due = pace(c, now);
        if (due >= 0 && (next < 0 || due < next)) next = due;
      }
      // Whole milliseconds would round 2,000 tokens/s to 1,000 wakes: poll in ns.
      timespec timeout{next / 1'000'000'000, next % 1'000'000'000};
      if (::ppoll(fds.data(), fds.size(), next >= 0 ? &timeout : nullptr, nullptr) < 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns.push_back(Conn{fd, {}});
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Conn& c = conns[i - 1];
        const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          report(closes);
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.append(buf.data(), static_cast<std::size_t>(n));
        while (const std::size_t end = request_end(c.in)) {
          report(arrivals);
          const std::string request = c.in.substr(0, end);
          c.in.erase(0, end);
          answer(c, request);
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
  }

  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int arrivals_ = -1;
  int closes_ = -1;
};

}  // namespace zz::bench
