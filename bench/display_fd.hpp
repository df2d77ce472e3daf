// The display number that `Xvfb -displayfd` writes once it accepts clients.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace zz::bench {

// Reads up to the newline, bounded by `timeout_ms`; empty when the server wrote nothing. Xvfb
// writes the number and the newline in two writes, and dies when the second one fails: a reader
// that closes the pipe after the first read kills the server it just started.
inline std::string read_display_number(int fd, int timeout_ms = 10000) {
  char buf[32] = {};
  std::size_t got = 0;
  pollfd p{fd, POLLIN, 0};
  while (got < sizeof buf - 1 && poll(&p, 1, timeout_ms) > 0) {
    const ssize_t n = read(fd, buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (std::memchr(buf, '\n', got) != nullptr) break;
  }
  buf[std::strcspn(buf, "\n")] = '\0';
  return buf;
}

}  // namespace zz::bench
