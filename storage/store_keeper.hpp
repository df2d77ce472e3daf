// The store's keeper: a loop on a thread of its own that, while the program is idle or when a
// run has ended, moves the write-ahead log into the database file, watches the database's files
// for removal or replacement (and tells the user what it did about it), and gives back the space
// of deleted rows in small steps that never hold the store for long. It sleeps until something
// happens (a commit, a run's end, a change in the database's folder) and then looks every
// `every` until the work that brought is done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/cancel_token.hpp"
#include "storage/store.hpp"

namespace zz::storage {

struct KeeperSettings {
  // How often the keeper looks while it has work: the files, and whether the store was written
  // since.
  std::chrono::milliseconds every{1000};
  // With nothing to do it still looks this often, for a change its folder watch cannot see (a
  // folder above renamed, a watch the system refused).
  std::chrono::milliseconds at_least_every{60'000};
  // Free pages given back per step; 256 pages of 4 KiB take a few milliseconds of the lock.
  std::int64_t pages_per_step = 256;
  // Steps per round while idle, so a large gap closes over a few rounds, not in one long hold.
  int steps_per_round = 16;
  // An older file (made before space was given back) is rewritten once this much is free, after
  // this many idle rounds in a row: the copy is thrown away when a write comes before the swap,
  // so it is tried when the program has been quiet for a while, not between two steps of a run.
  std::int64_t convert_when_free_bytes = 4 * 1024 * 1024;
  int convert_after_idle_rounds = 10;
};

class StoreKeeper {
 public:
  // `tell_user` receives, from the keeper's thread, each sentence the user should read.
  StoreKeeper(std::shared_ptr<Store> store, std::function<void(const std::string&)> tell_user,
              KeeperSettings settings = {});
  ~StoreKeeper();
  StoreKeeper(const StoreKeeper&) = delete;
  StoreKeeper& operator=(const StoreKeeper&) = delete;

  // A run ended: the next round moves the log into the database file whether or not the store
  // is idle.
  void run_ended();
  // One round: the file check first; then, when the store was written since the last checkpoint
  // and either a run ended or nothing was written since the last round, a checkpoint; then, while
  // idle, the space of deleted rows given back. True while work is left for the next rounds.
  bool round();
  // Rounds until `stop` is cancelled, then one last checkpoint.
  void run(const platform::runtime::CancelToken& stop);

 private:
  void tell_once(const std::string& text);
  // Something happened: a sleeping keeper looks.
  void nudge();
  // Whether a nudge brought something to look at: a write by others, a run's end.
  bool worth_a_round();

  std::shared_ptr<Store> store_;
  std::function<void(const std::string&)> tell_user_;
  KeeperSettings settings_;
  std::atomic<bool> run_ended_{false};
  std::optional<std::int64_t> seen_changes_;
  std::optional<std::int64_t> checkpointed_changes_;
  bool converted_ = false;
  int idle_rounds_ = 0;
  std::string last_told_;
  int wake_fd_ = -1;  // an eventfd: commits, a run's end, the stop
};

}  // namespace zz::storage
