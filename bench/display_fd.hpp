// The display number that `Xvfb -displayfd` writes once it accepts clients.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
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

// Forks an Xvfb of our own with one screen of `screen` (such as "1280x720x24") and points DISPLAY
// at it once it accepts clients. `pid` gets the server's pid even when it never reports a number,
// so the caller can still reap it.
inline bool start_private_xvfb(const char* screen, pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid = fork();
  if (pid == 0) {
    dup2(fds[1], 3);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  const std::string display = read_display_number(fds[0]);
  close(fds[0]);
  if (display.empty()) return false;
  setenv("DISPLAY", (":" + display).c_str(), 1);
  return true;
}

}  // namespace zz::bench
