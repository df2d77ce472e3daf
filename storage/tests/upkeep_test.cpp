// The store's files disturbed while it runs, and the program killed afterwards: a writer in a
// child process stores chats, the test removes or replaces the database's log or the database
// file under it, the keeper looks once, the writer stores more and is killed with SIGKILL. Every
// row written before and after is still there, the store works on, and the user was told.
// Also: the log moved into the database file when idle and after a run, and the space of
// deleted chats given back in steps, for a new file and for one made before that.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "storage/store.hpp"
#include "storage/store_keeper.hpp"
#include "storage/tests/child_process.hpp"
#include "storage/tests/test_support.hpp"

namespace zz::storage {
namespace {

namespace fs = std::filesystem;
using testing::inspect;
using testing::query_int;
using testing::query_text;

std::string log_of(const fs::path& db) { return db.string() + "-wal"; }

std::int64_t bytes_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Stores `n` messages of `bytes` characters in a new session titled `title`.
std::string store_chat(Store& store, const std::string& title, int n, std::size_t bytes = 200) {
  auto session = store.create_session(title);
  EXPECT_TRUE(session.ok());
  if (!session) return {};
  for (int i = 0; i < n; ++i) {
    auto m = providers::new_message(
        providers::Role::user,
        {providers::Part::text(title + " " + std::to_string(i) + std::string(bytes, 'x'))});
    EXPECT_TRUE(store.append_message(session->id, {m}).ok());
  }
  return session->id;
}

enum class Fault { log_removed, log_replaced, db_removed, db_replaced };

struct FaultCase {
  const char* name;
  Fault fault;
  const char* told;  // a part of what the user reads
};

class StoreFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StoreFaults, RowsWrittenBeforeAndAfterSurviveAKillAndTheUserIsTold) {
  const FaultCase& c = GetParam();
  testing::TempDir dir;
  const fs::path db = dir.db_path();
  // A stale copy of the log, and another database, for the cases that replace a file.
  const fs::path other_db = dir.path() / "other.db";
  {
    auto other = Store::open(other_db).value();
    store_chat(*other, "someone else's", 1);
  }
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  testing::Child child([&](int out) {
    close(go[1]);
    auto store = Store::open(db);
    if (!store) return 3;
    store_chat(**store, "before", 5);
    testing::write_all(out, "stored\n");
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) return 4;
    std::string told;
    StoreKeeper keeper(*store, [&](const std::string& text) { told += text; });
    keeper.round();
    testing::write_all(out, "told:" + told + "\n");
    store_chat(**store, "after", 5);
    testing::write_all(out, "done\n");
    // Waits to be killed, as a program that goes on running.
    for (;;) pause();
  });
  close(go[0]);
  std::string said;
  ASSERT_TRUE(child.read_until(
      said, [](const std::string& s) { return s.find("stored\n") != std::string::npos; }));
  // The rows so far are in the log only.
  ASSERT_GT(bytes_of(log_of(db)), 0);

  switch (c.fault) {
    case Fault::log_removed:
      ASSERT_EQ(::unlink(log_of(db).c_str()), 0);
      break;
    case Fault::log_replaced: {
      // A sync tool puts back an older copy of the log: a file of its own under the name.
      fs::copy_file(log_of(db), dir.path() / "old-log");
      ASSERT_EQ(::rename((dir.path() / "old-log").c_str(), log_of(db).c_str()), 0);
      break;
    }
    case Fault::db_removed:
      ASSERT_EQ(::unlink(db.c_str()), 0);
      break;
    case Fault::db_replaced:
      ASSERT_EQ(::rename(other_db.c_str(), db.c_str()), 0);
      break;
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  ASSERT_TRUE(child.read_until(
      said, [](const std::string& s) { return s.find("done\n") != std::string::npos; }));
  child.kill_now();
  const int status = child.wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  const auto told_at = said.find("told:");
  ASSERT_NE(told_at, std::string::npos) << said;
  const std::string told = said.substr(told_at, said.find('\n', told_at) - told_at);
  EXPECT_NE(told.find(c.told), std::string::npos) << told;
  EXPECT_NE(told.find("nothing is lost"), std::string::npos) << told;

  // Where the chats are now: under the database's name, or (its name taken by another file) in
  // the copy the user was told of, with the other file left as it was.
  fs::path chats = db;
  if (c.fault == Fault::db_replaced) {
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("zov-zuvid.db.saved-", 0) == 0 && name.find('-', 19) == std::string::npos) {
        chats = e.path();
      }
    }
    ASSERT_NE(chats, db) << "no saved copy beside the replaced file";
    EXPECT_NE(told.find(chats.string()), std::string::npos) << told;
    Db other = inspect(db);
    EXPECT_EQ(query_text(other, "SELECT group_concat(title) FROM sessions"), "someone else's");
  }
  auto reopened = Store::open(chats);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  auto sessions = (*reopened)->list_sessions();
  ASSERT_TRUE(sessions.ok());
  std::multiset<std::string> titles;
  for (const auto& s : *sessions) {
    titles.insert(s.title);
    auto messages = (*reopened)->load_messages(s.id);
    ASSERT_TRUE(messages.ok());
    EXPECT_EQ(messages->size(), 5u) << s.title;
  }
  EXPECT_EQ(titles, (std::multiset<std::string>{"after", "before"}));
  // The store works on: a later run stores and reads its chat.
  const std::string later = store_chat(**reopened, "later", 2);
  EXPECT_EQ((*reopened)->load_messages(later)->size(), 2u);
  Db check = inspect(chats);
  EXPECT_EQ(query_text(check, "PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StoreFaults,
    ::testing::Values(FaultCase{"log_removed", Fault::log_removed, "log file"},
                      FaultCase{"log_replaced", Fault::log_replaced, "replaced by another file"},
                      FaultCase{"db_removed", Fault::db_removed, "written back"},
                      FaultCase{"db_replaced", Fault::db_replaced, "left as it is"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing disturbed: the keeper says nothing, and leaves the files where they are.
TEST(StoreKeeper, FilesInPlaceAreLeftAloneAndNothingIsSaid) {
  testing::TempDir dir;
  auto store = Store::open(dir.db_path()).value();
  store_chat(*store, "quiet", 3);
  std::string told;
  StoreKeeper keeper(store, [&](const std::string& text) { told += text; });
  for (int i = 0; i < 3; ++i) keeper.round();
  EXPECT_EQ(told, "");
  EXPECT_EQ(store->path(), dir.db_path());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3)
      << "only the database, its log and its index";
}

// The log is moved into the database file when nothing was written for a round, and at once
// after a run ended even while writes go on; a log lost after that takes nothing with it.
TEST(StoreKeeper, TheLogGoesIntoTheFileWhenIdleAndWhenARunEnds) {
  testing::TempDir dir;
  auto store = Store::open(dir.db_path()).value();
  StoreKeeper keeper(store, {});
  keeper.round();
  store_chat(*store, "one", 3);
  keeper.round();  // written since the last round: not idle, no run ended
  EXPECT_GT(bytes_of(log_of(dir.db_path())), 0);
  keeper.round();  // idle
  EXPECT_EQ(bytes_of(log_of(dir.db_path())), 0);

  store_chat(*store, "two", 3);
  keeper.round();
  store_chat(*store, "three", 3);
  keeper.run_ended();
  keeper.round();  // written since, but a run ended
  EXPECT_EQ(bytes_of(log_of(dir.db_path())), 0);
  {
    // What a second connection reads from the database file alone, the log set aside.
    fs::copy_file(dir.db_path(), dir.path() / "alone.db");
    Db alone = inspect(dir.path() / "alone.db");
    EXPECT_EQ(query_int(alone, "SELECT COUNT(*) FROM messages"), 9);
  }
}

std::int64_t pragma(Store& store, const fs::path& path, std::string_view name) {
  (void)store;
  Db db = inspect(path);
  return query_int(db, fmt::format("PRAGMA {}", name));
}

// Deleted chats give their space back: a new file in steps while idle, each a bounded part of
// the gap; a file made before that is rewritten once, from a snapshot, and then does the same.
// The rows left are all there, and a write between the snapshot and the swap is never lost.
TEST(StoreKeeper, DeletedChatsGiveTheirSpaceBack) {
  struct Case {
    const char* name;
    bool older_file;
  };
  for (const Case c : {Case{"new file", false}, Case{"older file", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path db = dir.db_path();
    if (c.older_file) {
      // A file as a program without this upkeep left it: no incremental vacuum.
      Store::open(db).value().reset();
      Db raw = inspect(db);
      ASSERT_TRUE(raw.exec("PRAGMA auto_vacuum = NONE; VACUUM;").ok());
    }
    auto store = Store::open(db).value();
    EXPECT_EQ(pragma(*store, db, "auto_vacuum"), c.older_file ? 0 : 2);
    std::vector<std::string> sessions;
    for (int i = 0; i < 20; ++i) {
      sessions.push_back(store_chat(*store, "chat " + std::to_string(i), 20, 4000));
    }
    KeeperSettings settings;
    settings.pages_per_step = 64;
    settings.steps_per_round = 4;
    settings.convert_after_idle_rounds = 2;
    settings.convert_when_free_bytes = 256 * 1024;
    StoreKeeper keeper(store, {}, settings);
    keeper.round();
    keeper.round();
    const std::int64_t full = bytes_of(db);
    for (std::size_t i = 0; i < 15; ++i) ASSERT_TRUE(store->delete_session(sessions[i]).ok());
    keeper.round();  // written: no upkeep yet
    auto free_pages = [&] { return store->give_back_space(0).value(); };
    const std::int64_t freed = free_pages();
    ASSERT_GT(freed, 256);
    // Each round gives back at most its steps' pages, so no round holds the store for long (the
    // older file's one rewrite is made from a snapshot, outside the store's lock).
    std::int64_t before = free_pages();
    for (int round = 0; round < 40 && free_pages() > 0; ++round) {
      const bool stepwise = pragma(*store, db, "auto_vacuum") == 2;
      keeper.round();
      const std::int64_t now = free_pages();
      if (stepwise) {
        EXPECT_GE(now, before - settings.pages_per_step * settings.steps_per_round);
      }
      before = now;
    }
    EXPECT_EQ(pragma(*store, db, "auto_vacuum"), 2);
    EXPECT_EQ(free_pages(), 0);
    ASSERT_TRUE(store->checkpoint().ok());
    EXPECT_LT(bytes_of(db), full / 2) << "before " << full;
    auto left = store->list_sessions();
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left->size(), 5u);
    for (std::size_t i = 15; i < 20; ++i) {
      EXPECT_EQ(store->load_messages(sessions[i])->size(), 20u);
    }
    Db check = inspect(db);
    EXPECT_EQ(query_text(check, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_int(check, "PRAGMA user_version"), kSchemaVersion);
  }
}

}  // namespace
}  // namespace zz::storage

namespace zz::storage {
namespace {

// Voluntary context switches of one thread of this process: each is a sleep the thread went to.
long long sleeps_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stoll(line.substr(24));
  }
  return -1;
}

template <class F>
bool wait_until(F done, std::chrono::seconds guard = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The running keeper does its work soon after a write and then sleeps: it does not wake while
// nothing happens, and a file removed under it wakes it at once, long before it would look.
TEST(StoreKeeper, TheRunningKeeperSleepsUntilSomethingHappens) {
  testing::TempDir dir;
  auto store = Store::open(dir.db_path()).value();
  std::mutex mu;
  std::string told;
  KeeperSettings settings;
  settings.every = std::chrono::milliseconds(30);
  settings.at_least_every = std::chrono::hours(1);
  settings.convert_after_idle_rounds = 2;
  auto keeper = std::make_shared<StoreKeeper>(
      store,
      [&](const std::string& text) {
        std::lock_guard lock(mu);
        told += text;
      },
      settings);
  platform::runtime::CancelToken stop;
  std::atomic<pid_t> tid{0};
  std::thread runner([&] {
    tid = ::gettid();
    keeper->run(stop);
  });
  ASSERT_TRUE(wait_until([&] { return tid.load() != 0; }));

  // A write: the log goes into the file without anything else happening.
  store_chat(*store, "written", 3);
  EXPECT_TRUE(wait_until([&] { return bytes_of(log_of(dir.db_path())) == 0; }))
      << "the log was not moved into the file";

  // Then quiet: after the rounds that work asked for, no more wake-ups.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long long before = sleeps_of(tid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(sleeps_of(tid) - before, 0) << "the keeper woke while nothing happened";

  // The database removed: said at once, not in an hour.
  fs::remove(dir.db_path());
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return !told.empty();
  })) << "the removal was not noticed";
  EXPECT_TRUE(fs::exists(dir.db_path()));

  stop.cancel();
  runner.join();
}

}  // namespace
}  // namespace zz::storage
