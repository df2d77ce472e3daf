#include "platform/os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace zz::platform::os {
namespace {

// The spec as the forked processes use it: only pointers into storage made before the fork.
struct CommandSpec {
  const char* path;
  char* const* argv;  // null-terminated
  char* const* envp;  // null-terminated
  const char* cwd;
  int stdout_fd;
  int stderr_fd;
};

// What the supervisor tells the program, one fixed-size record at a time.
enum Report : std::int32_t { kStarted = 1, kStartFailed = 2, kExited = 3 };
struct Message {
  std::int32_t kind;
  std::int32_t value;  // the command's pid, an errno value, or the raw wait status
};

// The supervisor's descriptors, placed where it finds them.
constexpr int kOutFd = 3;
constexpr int kErrFd = 4;
constexpr int kStatusFd = 5;
constexpr int kControlFd = 6;
constexpr int kExecFd = 7;  // the command's report of a failed exec, close-on-exec
// Bound on ending the tree: only a process stuck in the kernel takes long to die.
constexpr int kEndTreeMs = 5000;
constexpr int kStartWaitMs = 10000;

// ---- The supervisor: between fork and _exit only async-signal-safe calls, since the program
// may have had other threads at the fork. -----------------------------------------------------

void write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void report(std::int32_t kind, std::int32_t value) {
  const Message m{kind, value};
  write_all(kStatusFd, &m, sizeof m);
}

void close_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
  struct rlimit rl {};
  const int top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536
                      ? static_cast<int>(rl.rlim_cur)
                      : 65536;
  for (int fd = first; fd < top; ++fd) ::close(fd);
}

long now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// "/proc/self/task/<pid>/children" into `out`.
void children_path(char* out, std::size_t size) {
  constexpr std::string_view kHead = "/proc/self/task/";
  constexpr std::string_view kTail = "/children";
  char digits[16];
  int n = 0;
  for (pid_t p = ::getpid(); p > 0 && n < 16; p /= 10)
    digits[n++] = static_cast<char>('0' + p % 10);
  std::size_t i = 0;
  for (char c : kHead) out[i++] = c;
  while (n > 0 && i + 1 < size) out[i++] = digits[--n];
  for (char c : kTail) {
    if (i + 1 < size) out[i++] = c;
  }
  out[i] = '\0';
}

// Sends SIGKILL to every direct child (and to the group each one leads); true when any was
// listed. Grandchildren come to the supervisor once their parent is gone and are killed then.
bool kill_children(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool any = false;
  char buf[4096];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
        any = true;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    any = true;
  }
  ::close(fd);
  return any;
}

struct Supervised {
  pid_t command = -1;
  bool exited = false;
};

// Reaps whatever has ended; reports the command's own end once. False when no child is left.
bool reap(Supervised& s) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r > 0) {
      if (r == s.command && !s.exited) {
        s.exited = true;
        report(kExited, status);
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return !(r < 0 && errno == ECHILD);
  }
}

void end_tree(Supervised& s) {
  char path[64];
  children_path(path, sizeof path);
  const long until = now_ms() + kEndTreeMs;
  while (reap(s)) {
    const bool listed = kill_children(path);
    if (!reap(s)) break;
    if (now_ms() >= until) break;
    // What was killed is still on its way out; a listed child that is gone brings its own
    // children to us, which the next round finds.
    sleep_ms(listed ? 1 : 5);
  }
}

[[noreturn]] void command_main(const CommandSpec& spec) {
  // Default dispositions and an empty mask, whatever the program and the supervisor had. The
  // raw call reaches the two signals the C library keeps for itself (32 and 33), which its
  // sigaction refuses but which an ignoring parent still passes on through exec. All zeros is
  // SIG_DFL with no flags and no mask, whichever layout the kernel's record has.
  for (int sig = 1; sig < 65; ++sig) {
    const std::uint64_t dfl[4] = {0, 0, 0, 0};
    ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, sizeof(std::uint64_t));
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof(std::uint64_t));
  ::setpgid(0, 0);  // a group of its own, as a shell's job would have
  ::dup2(kOutFd, 1);
  ::dup2(kErrFd, 2);
  for (int fd = kOutFd; fd < kExecFd; ++fd) ::close(fd);
  close_from(kExecFd + 1);
  // The exec report's descriptor closes at exec, which tells the program the command runs; a
  // failure writes its errno there first.
  int e = 0;
  if (::chdir(spec.cwd) != 0) {
    e = errno;
  } else {
    ::execve(spec.path, spec.argv, spec.envp);
    e = errno;
  }
  write_all(kExecFd, &e, sizeof e);
  ::_exit(127);
}

[[noreturn]] void supervisor_main(const CommandSpec& spec, int fds[5]) {
  // Out of the program's group, so a Ctrl+C meant for the program leaves it to end the tree.
  ::setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // The descriptors it needs, at fixed places; none other of the program's.
  int high[5];
  for (int i = 0; i < 5; ++i) high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 64);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  for (int i = 0; i < 5; ++i) ::dup3(high[i], kOutFd + i, O_CLOEXEC);
  close_from(kExecFd + 1);

  Supervised s;
  const pid_t command = ::fork();
  if (command == 0) command_main(spec);
  // Only the command holds these now: its output pipes reach their end when it and its
  // descendants are done, and the exec report when it has run its program.
  ::close(kOutFd);
  ::close(kErrFd);
  ::close(kExecFd);
  if (command < 0) {
    report(kStartFailed, errno);
    ::_exit(0);
  }
  s.command = command;
  report(kStarted, command);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, command, 0));
  for (;;) {
    pollfd p[2] = {{kControlFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const nfds_t n = (!s.exited && pidfd >= 0) ? 2 : 1;
    const int r = ::poll(p, n, pidfd >= 0 || s.exited ? -1 : 50);
    if (r < 0 && errno != EINTR) break;
    (void)reap(s);
    if (r > 0 && p[0].revents != 0) break;  // the call is over, or the program is gone
  }
  end_tree(s);
  ::_exit(0);
}

int wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool read_message(int fd, Message& m) {
  std::size_t have = 0;
  while (have < sizeof m) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&m) + have, sizeof m - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// The null-terminated pointer array of `items`, pointing into them.
std::vector<char*> pointers_to(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  const std::string_view path = path_env != nullptr ? path_env : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

Result<Pipe, int> make_pipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return zz::err(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<std::unique_ptr<ProcessTree>, int> ProcessTree::start(const ProcessSpec& process) {
  const std::vector<char*> argv = pointers_to(process.argv);
  const std::vector<char*> envp = pointers_to(process.env);
  const CommandSpec spec{process.path.c_str(), argv.data(),       envp.data(),
                         process.cwd.c_str(),  process.stdout_fd, process.stderr_fd};
  int control[2];
  int status[2];
  int exec_report[2];
  if (::pipe2(control, O_CLOEXEC) != 0) return zz::err(errno);
  Fd control_r(control[0]);
  Fd control_w(control[1]);
  if (::pipe2(status, O_CLOEXEC) != 0) return zz::err(errno);
  Fd status_r(status[0]);
  Fd status_w(status[1]);
  if (::pipe2(exec_report, O_CLOEXEC) != 0) return zz::err(errno);
  Fd exec_r(exec_report[0]);
  Fd exec_w(exec_report[1]);

  const pid_t pid = ::fork();
  if (pid == 0) {
    int fds[5] = {spec.stdout_fd, spec.stderr_fd, status_w.get(), control_r.get(), exec_w.get()};
    supervisor_main(spec, fds);
  }
  if (pid < 0) return zz::err(errno);
  control_r.reset();
  status_w.reset();
  exec_w.reset();
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::unique_ptr<ProcessTree> tree(
      new ProcessTree(pid, std::move(pidfd), std::move(control_w), std::move(status_r)));

  // The supervisor says whether the command started; the command's exec closes the report pipe
  // (or writes its errno there first).
  Message m{};
  if (wait_readable(tree->status_.get(), kStartWaitMs) <= 0 ||
      !read_message(tree->status_.get(), m)) {
    return zz::err(ECHILD);
  }
  if (m.kind != kStarted) return zz::err(m.kind == kStartFailed ? m.value : ECHILD);
  tree->command_ = m.value;
  int exec_errno = 0;
  if (wait_readable(exec_r.get(), kStartWaitMs) > 0) {
    const ssize_t n = ::read(exec_r.get(), &exec_errno, sizeof exec_errno);
    if (n != sizeof exec_errno) exec_errno = 0;
  }
  if (exec_errno != 0) return zz::err(exec_errno);
  return tree;
}

ProcessTree::~ProcessTree() { end(); }

Result<int, std::string> ProcessTree::exit_status() {
  Message m{};
  if (!read_message(status_.get(), m)) {
    return zz::err(std::string("the command's supervisor ended before the command"));
  }
  if (m.kind != kExited) return zz::err(std::string("unexpected report from the supervisor"));
  return static_cast<int>(m.value);
}

ProcessWait ProcessTree::wait(runtime::Deadline deadline, const runtime::CancelToken& stop) {
  using Clock = std::chrono::steady_clock;
  Fd stop_fd(::eventfd(0, EFD_CLOEXEC));
  auto wake = stop.on_cancel([fd = stop_fd.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int wait_ms =
        static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000));
    std::array<pollfd, 2> p = {pollfd{exit_fd(), POLLIN, 0}, pollfd{stop_fd.get(), POLLIN, 0}};
    const int n = ::poll(p.data(), p.size(), wait_ms);
    if (n < 0 && errno != EINTR) {
      return ProcessWait{ProcessWait::End::wait_failed, 0, std::strerror(errno)};
    }
    if (n > 0 && p[0].revents != 0) {
      auto s = exit_status();
      if (!s) return ProcessWait{ProcessWait::End::wait_failed, 0, std::move(s).error()};
      return ProcessWait{ProcessWait::End::exited, *s, {}};
    }
    if (stop.is_cancelled()) return ProcessWait{ProcessWait::End::stopped, 0, {}};
    if (Clock::now() >= deadline) return ProcessWait{ProcessWait::End::timed_out, 0, {}};
  }
}

void ProcessTree::end() {
  if (ended_) return;
  ended_ = true;
  control_.reset();  // the supervisor kills the tree, reaps it and ends
  if (supervisor_fd_) {
    (void)wait_readable(supervisor_fd_.get(), kEndTreeMs + 1000);
  }
  int status = 0;
  while (::waitpid(supervisor_, &status, supervisor_fd_ ? WNOHANG : 0) < 0 && errno == EINTR) {
  }
}

}  // namespace zz::platform::os
