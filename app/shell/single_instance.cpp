#include "app/shell/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace zz::app::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownAnswer = "shown\n";
// A request is one short line; one that does not come at once is not waited for, so a stray
// connection never holds the main loop.
constexpr int kRequestWaitMs = 200;

bool socket_address(const fs::path& data_dir, sockaddr_un& addr) {
  const std::string path = (data_dir / kInstanceSocketName).string();
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Folders above the data folder as the user's umask makes them; the data folder itself 0700.
Result<void, std::string> make_data_folder(const fs::path& data_dir) {
  std::error_code ec;
  if (data_dir.has_parent_path()) fs::create_directories(data_dir.parent_path(), ec);
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return zz::err(fmt::format("cannot create the data folder {}: {}", data_dir.string(),
                               std::strerror(errno)));
  }
  return {};
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

std::string already_running_text(const fs::path& data_dir, bool shown) {
  return fmt::format(
      "Zov Zuvid is already running with the data folder {}; {}. A second program on the same "
      "folder was not started.",
      data_dir.string(),
      shown ? "its window was brought to the front" : "its window could not be shown");
}

SingleInstance::SingleInstance(fs::path data_dir, int lock_fd, int listen_fd)
    : data_dir_(std::move(data_dir)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : data_dir_(std::move(o.data_dir_)), lock_fd_(o.lock_fd_), listen_fd_(o.listen_fd_) {
  o.lock_fd_ = -1;
  o.listen_fd_ = -1;
}

SingleInstance::~SingleInstance() {
  stop_listening();
  // The lock goes with the descriptor; the lock file stays, so the next start opens the same.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::stop_listening() {
  if (listen_fd_ < 0) return;
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::error_code ec;
  fs::remove(data_dir_ / kInstanceSocketName, ec);
}

Result<std::optional<SingleInstance>, std::string> SingleInstance::claim(const fs::path& data_dir) {
  if (auto made = make_data_folder(data_dir); !made) return zz::err(std::move(made).error());
  const fs::path lock_path = data_dir / kInstanceLockName;
  // Close-on-exec: a command the agent runs must never inherit the lock and keep it past us.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return zz::err(fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<SingleInstance>();
    return zz::err(fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(e)));
  }
  // With the lock held, a socket file left by a program that died is ours to replace.
  int listen_fd = -1;
  sockaddr_un addr{};
  if (socket_address(data_dir, addr)) {
    ::unlink(addr.sun_path);
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd >= 0 &&
        (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
         ::listen(listen_fd, 4) != 0)) {
      ::close(listen_fd);
      listen_fd = -1;
    }
  }
  return std::optional<SingleInstance>(SingleInstance(data_dir, fd, listen_fd));
}

bool SingleInstance::take_request() {
  if (listen_fd_ < 0) return false;
  const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return false;
  char buffer[16] = {};
  bool show = false;
  if (wait_readable(conn, kRequestWaitMs)) {
    const ssize_t n = ::recv(conn, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    show = n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)) == kShowRequest;
  }
  if (show) (void)::send(conn, kShownAnswer.data(), kShownAnswer.size(), MSG_NOSIGNAL);
  ::close(conn);
  return show;
}

bool ask_to_show(const fs::path& data_dir, std::chrono::milliseconds wait) {
  sockaddr_un addr{};
  if (!socket_address(data_dir, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool shown = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(kShowRequest.size()) &&
      wait_readable(fd, static_cast<int>(wait.count()))) {
    char buffer[16] = {};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
    shown = n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)) == kShownAnswer;
  }
  ::close(fd);
  return shown;
}

Result<InstanceClaim, std::string> claim_data_folder(const fs::path& data_dir) {
  const auto until = std::chrono::steady_clock::now() + kEndingInstanceWait;
  for (;;) {
    auto claimed = SingleInstance::claim(data_dir);
    if (!claimed) return zz::err(std::move(claimed).error());
    if (*claimed) return InstanceClaim{std::move(*claimed), {}};
    // Held. A program that runs answers; one that is ending has stopped listening and soon lets
    // the folder go.
    if (ask_to_show(data_dir, std::chrono::milliseconds(2000))) {
      return InstanceClaim{std::nullopt, already_running_text(data_dir, true)};
    }
    if (std::chrono::steady_clock::now() >= until) {
      return InstanceClaim{std::nullopt, already_running_text(data_dir, false)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace zz::app::shell
