#include "tools/group_reaper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace zz::tools {
namespace {

// Groups the reaper keeps at once; a run has a handful of commands at a time.
constexpr int kMaxGroups = 1024;

// The reaper's whole life, between fork and _exit: only async-signal-safe calls, since the
// program may have had other threads at the fork.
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

  pid_t groups[kMaxGroups];
  int count = 0;
  int message = 0;
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(3, reinterpret_cast<char*>(&message) + have, sizeof message - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program is gone
    have += static_cast<std::size_t>(n);
    if (have < sizeof message) continue;
    have = 0;
    if (message > 0 && count < kMaxGroups) {
      groups[count++] = message;
    } else if (message < 0) {
      for (int i = 0; i < count; ++i) {
        if (groups[i] == -message) {
          groups[i] = groups[--count];
          break;
        }
      }
    }
  }
  for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

}  // namespace

GroupReaper& GroupReaper::instance() {
  static GroupReaper* reaper = new GroupReaper();  // lives until the process ends
  return *reaper;
}

GroupReaper::GroupReaper() {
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

void GroupReaper::send(int message) {
  if (write_fd_ < 0) return;
  while (::send(write_fd_, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

bool GroupReaper::watch(pid_t group) {
  if (write_fd_ < 0 || group <= 0) return false;
  send(group);
  return true;
}

void GroupReaper::forget(pid_t group) {
  if (group > 0) send(-group);
}

}  // namespace zz::tools
