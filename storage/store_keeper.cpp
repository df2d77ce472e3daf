#include "storage/store_keeper.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/text/log.hpp"

namespace zz::storage {

namespace {
constexpr std::string_view kLogTarget = "storage";
}  // namespace

StoreKeeper::StoreKeeper(std::shared_ptr<Store> store,
                         std::function<void(const std::string&)> tell_user, KeeperSettings settings)
    : store_(std::move(store)),
      tell_user_(std::move(tell_user)),
      settings_(settings),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  store_->set_commit_listener([this] { nudge(); });
}

StoreKeeper::~StoreKeeper() {
  store_->set_commit_listener({});
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StoreKeeper::nudge() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void StoreKeeper::run_ended() {
  run_ended_.store(true);
  nudge();
}

bool StoreKeeper::worth_a_round() {
  // The keeper's own steps commit too (giving back space), and change no row.
  return run_ended_.load() || store_->changes_made() != seen_changes_;
}

void StoreKeeper::tell_once(const std::string& text) {
  log::warn(kLogTarget, text);
  // A fault that stays (a folder gone read-only) is said once, not every round.
  if (text == last_told_) return;
  last_told_ = text;
  if (tell_user_) tell_user_(text);
}

bool StoreKeeper::round() {
  if (auto checked = store_->check_files(); !checked) {
    tell_once(
        fmt::format("The database's files changed under Zov Zuvid and what it holds could "
                    "not be secured: {}. Quit and copy the folder {} before anything else.",
                    checked.error().text(), store_->path().parent_path().string()));
  } else if (*checked) {
    tell_once(**checked);
  }

  const std::int64_t changes = store_->changes_made();
  const bool idle = seen_changes_ == changes;
  seen_changes_ = changes;
  const bool ended = run_ended_.exchange(false);
  idle_rounds_ = idle ? idle_rounds_ + 1 : 0;
  if (checkpointed_changes_ != changes && (idle || ended)) {
    if (auto done = store_->checkpoint(); done) {
      checkpointed_changes_ = changes;
    } else {
      log::warn(kLogTarget, "checkpoint: " + done.error().text());
    }
  }
  // Written since the last round: the next one checkpoints once it is quiet.
  if (!idle) return true;
  bool more = checkpointed_changes_ != changes;

  for (int i = 0; i < settings_.steps_per_round; ++i) {
    auto left = store_->give_back_space(settings_.pages_per_step);
    if (!left) {
      log::warn(kLogTarget, "giving back space: " + left.error().text());
      break;
    }
    if (*left == 0) break;
    more = true;
    // Someone wrote meanwhile: the store is not idle any more.
    if (store_->changes_made() != changes) return true;
  }
  if (!converted_ && idle_rounds_ >= settings_.convert_after_idle_rounds) {
    auto converted = store_->convert_to_incremental(settings_.convert_when_free_bytes);
    if (!converted) {
      // A failure (a full disk, a folder gone read-only) is not tried again while the program
      // runs: each try writes a whole copy.
      log::warn(kLogTarget, "rewriting the file to give back space: " + converted.error().text());
      converted_ = true;
    } else if (*converted) {
      converted_ = true;
    }
  }
  // The rewrite waits for enough quiet rounds in a row.
  return more || (!converted_ && idle_rounds_ < settings_.convert_after_idle_rounds);
}

namespace {

// A watch on the folder of the database: a file of it created, removed or renamed there, or the
// folder itself gone. -1 when the system refuses one (the keeper then looks now and then).
int watch_folder(const std::filesystem::path& folder) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return -1;
  constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;
  if (::inotify_add_watch(fd, folder.c_str(), kEvents) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void drain(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

void StoreKeeper::run(const platform::runtime::CancelToken& stop) {
  const auto stopped = stop.on_cancel([this] { nudge(); });
  std::filesystem::path folder = store_->path().parent_path();
  int watch = watch_folder(folder);
  using Clock = std::chrono::steady_clock;
  bool busy = true;  // the first rounds look at what the last run of the program left
  auto next = Clock::now() + settings_.every;
  while (!stop.is_cancelled()) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {watch, POLLIN, 0}};
    const int n = ::poll(fds, watch >= 0 ? 2 : 1,
                         static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, INT32_MAX)));
    if (n < 0 && errno != EINTR) break;
    if (stop.is_cancelled()) break;
    bool look = Clock::now() >= next;  // the time came
    if (fds[0].revents & POLLIN) {
      drain(wake_fd_);
      // While busy the rounds keep their pace; a sleeping keeper wakes for others' writes.
      if (!busy && worth_a_round()) look = true;
    }
    if (watch >= 0 && (fds[1].revents & POLLIN)) {
      drain(watch);
      look = true;
    }
    if (!look) continue;
    busy = round();
    next = Clock::now() + (busy ? settings_.every : settings_.at_least_every);
    // The store moved to a copy in another folder: watch that one.
    if (auto now = store_->path().parent_path(); now != folder) {
      if (watch >= 0) ::close(watch);
      folder = now;
      watch = watch_folder(folder);
    }
  }
  if (watch >= 0) ::close(watch);
  if (auto done = store_->checkpoint(); !done) {
    log::warn(kLogTarget, "checkpoint at the end: " + done.error().text());
  }
}

}  // namespace zz::storage
