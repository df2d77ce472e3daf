#include "storage/store_keeper.hpp"

#include <fmt/format.h>

#include "platform/text/log.hpp"

namespace zz::storage {

namespace {
constexpr std::string_view kLogTarget = "storage";
}  // namespace

StoreKeeper::StoreKeeper(std::shared_ptr<Store> store,
                         std::function<void(const std::string&)> tell_user, KeeperSettings settings)
    : store_(std::move(store)), tell_user_(std::move(tell_user)), settings_(settings) {}

void StoreKeeper::run_ended() { run_ended_.store(true); }

void StoreKeeper::tell_once(const std::string& text) {
  log::warn(kLogTarget, text);
  // A fault that stays (a folder gone read-only) is said once, not every round.
  if (text == last_told_) return;
  last_told_ = text;
  if (tell_user_) tell_user_(text);
}

void StoreKeeper::round() {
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
  if (!idle) return;

  for (int i = 0; i < settings_.steps_per_round; ++i) {
    auto left = store_->give_back_space(settings_.pages_per_step);
    if (!left) {
      log::warn(kLogTarget, "giving back space: " + left.error().text());
      break;
    }
    if (*left == 0) break;
    // Someone wrote meanwhile: the store is not idle any more.
    if (store_->changes_made() != changes) return;
  }
  if (!converted_ && idle_rounds_ >= settings_.convert_after_idle_rounds) {
    auto converted = store_->convert_to_incremental(settings_.convert_when_free_bytes);
    if (!converted) {
      log::warn(kLogTarget, "rewriting the file to give back space: " + converted.error().text());
    } else if (*converted) {
      converted_ = true;
    }
  }
}

void StoreKeeper::run(const platform::runtime::CancelToken& stop) {
  while (!stop.wait_for(settings_.every)) round();
  if (auto done = store_->checkpoint(); !done) {
    log::warn(kLogTarget, "checkpoint at the end: " + done.error().text());
  }
}

}  // namespace zz::storage
