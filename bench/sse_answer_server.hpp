// A local model for the benchmarks: an HTTP/1.1 server on 127.0.0.1 in a child process of its
// own (its memory and threads stay out of the measured process) that answers every request at
// once with one streamed OpenAI-style chat answer: the head and the first delta in one write,
// then the rest of the answer, the usage and "[DONE]", chunked, keeping the connection open for
// the next request. Start it before the measuring process starts threads: the child forks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/loopback.hpp"

namespace zz::bench {

class SseAnswerServer {
 public:
  // `answer_bytes` of text in deltas of `delta_bytes` (the first delta is the same size).
  SseAnswerServer(std::size_t answer_bytes, std::size_t delta_bytes) {
    const int listen_fd = listen_loopback(port_);
    const std::string first = head() + chunk(event(delta(delta_bytes, 0)));
    std::string rest;
    std::size_t sent = delta_bytes;
    for (std::size_t i = 1; sent < answer_bytes; ++i, sent += delta_bytes) {
      rest += event(delta(delta_bytes, i));
    }
    rest += event(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
    rest += event(R"({"choices":[],"usage":{"prompt_tokens":900,"completion_tokens":40}})");
    rest += "data: [DONE]\n\n";
    const std::string tail = chunk(rest) + "0\r\n\r\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      serve(listen_fd, first, tail);
      ::_exit(0);
    }
    ::close(listen_fd);
  }
  ~SseAnswerServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SseAnswerServer(const SseAnswerServer&) = delete;
  SseAnswerServer& operator=(const SseAnswerServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  static std::string head() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
           "Transfer-Encoding: chunked\r\n\r\n";
  }
  static std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  }
  static std::string event(const std::string& json) { return "data: " + json + "\n\n"; }
  static std::string delta(std::size_t bytes, std::size_t n) {
    std::string text;
    while (text.size() < bytes) text += "word" + std::to_string(n % 97) + " ";
    text.resize(bytes);
    return R"({"id":"gen-1","model":"local-model","choices":[{"delta":{"content":")" + text +
           R"("}}]})";
  }

  // One request's end: its head's blank line plus the Content-Length that the head names.
  static std::size_t request_end(const std::string& in) {
    const std::size_t blank = in.find("\r\n\r\n");
    if (blank == std::string::npos) return 0;
    std::size_t length = 0;
    for (std::size_t at = 0; at < blank;) {
      std::size_t eol = in.find("\r\n", at);
      std::string_view line(in.data() + at, eol - at);
      if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
        length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
      }
      at = eol + 2;
    }
    return in.size() >= blank + 4 + length ? blank + 4 + length : 0;
  }

  static void send_all(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  [[noreturn]] static void serve(int listen_fd, const std::string& first, const std::string& tail) {
    struct Conn {
      int fd;
      std::string in;
    };
    std::vector<Conn> conns;
    std::vector<char> buf(1 << 16);
    for (;;) {
      std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns.push_back({fd, {}});
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Conn& c = conns[i - 1];
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.append(buf.data(), static_cast<std::size_t>(n));
        while (std::size_t end = request_end(c.in)) {
          c.in.erase(0, end);
          send_all(c.fd, first);
          send_all(c.fd, tail);
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
  }

  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zz::bench
