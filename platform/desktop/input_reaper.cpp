#include "platform/desktop/input_reaper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

extern char** environ;

namespace zz::platform::desktop {
namespace {

struct Message {
  std::int32_t op;
  std::int32_t value;
};

// A code's place in a 256-bit set.
void mark(std::uint8_t (&set)[32], std::int32_t code, bool on) {
  if (code < 0 || code > 255) return;
  const auto bit = static_cast<std::uint8_t>(1u << (code % 8));
  if (on) {
    set[code / 8] |= bit;
  } else {
    set[code / 8] &= static_cast<std::uint8_t>(~bit);
  }
}

bool marked(const std::uint8_t (&set)[32], int code) {
  return (set[code / 8] & (1u << (code % 8))) != 0;
}

// "k38" or "b1" into `out` (at least 5 bytes).
void code_text(char* out, char kind, int code) {
  char digits[4];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + code % 10);
    code /= 10;
  } while (code > 0);
  *out++ = kind;
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

// The reaper's whole life, between fork and exec or _exit: only async-signal-safe calls, since
// the program may have had other threads at the fork.
[[noreturn]] void reaper_main(int read_fd) {
  // Out of the program's group, so a Ctrl+C meant for the program does not take it first.
  ::setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  // Hold nothing of the program's: another of its pipes kept open here would never see its end.
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  ::dup2(read_fd, 3);
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    struct rlimit rl {};
    const int top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536
                        ? static_cast<int>(rl.rlim_cur)
                        : 65536;
    for (int fd = 4; fd < top; ++fd) ::close(fd);
  }

  std::uint8_t keys[32] = {};
  std::uint8_t buttons[32] = {};
  bool by_self = false;
  Message message{};
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(3, reinterpret_cast<char*>(&message) + have, sizeof message - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program is gone
    have += static_cast<std::size_t>(n);
    if (have < sizeof message) continue;
    have = 0;
    switch (message.op) {
      case InputReaper::kKeyDown:
      case InputReaper::kKeyUp:
        mark(keys, message.value, message.op == InputReaper::kKeyDown);
        break;
      case InputReaper::kButtonDown:
      case InputReaper::kButtonUp:
        mark(buttons, message.value, message.op == InputReaper::kButtonDown);
        break;
      case InputReaper::kReleaseBySelf:
        by_self = true;
        break;
      default:
        break;
    }
  }
  if (!by_self) ::_exit(0);
  static char texts[512][6];
  static char* argv[516];
  int argc = 0;
  static char self[] = "zov-zuvid";
  argv[argc++] = self;
  argv[argc++] = const_cast<char*>(kReleaseHeldInputFlag);
  int t = 0;
  for (int code = 0; code < 256; ++code) {
    if (marked(keys, code)) {
      code_text(texts[t], 'k', code);
      argv[argc++] = texts[t++];
    }
    if (marked(buttons, code)) {
      code_text(texts[t], 'b', code);
      argv[argc++] = texts[t++];
    }
  }
  if (argc == 2) ::_exit(0);  // nothing held
  argv[argc] = nullptr;
  ::close(3);
  ::execve("/proc/self/exe", argv, environ);
  ::_exit(127);
}

}  // namespace

InputReaper& InputReaper::instance() {
  static InputReaper* reaper = new InputReaper();  // lives until the process ends
  return *reaper;
}

InputReaper::InputReaper() {
  // A socket rather than a pipe: a message to a reaper that was killed fails quietly instead of
  // raising SIGPIPE in the program.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    reaper_main(fds[0]);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  write_fd_ = fds[1];
  pid_ = pid;
}

void InputReaper::send(Op op, std::int32_t value) {
  if (write_fd_ < 0) return;
  const Message message{op, value};
  while (::send(write_fd_, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace zz::platform::desktop
