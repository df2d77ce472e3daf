// A writer killed in the middle of a stream of appends leaves a database that opens, passes the
// integrity check and holds every append that was reported done.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "storage/store.hpp"
#include "storage/tests/child_process.hpp"
#include "storage/tests/test_support.hpp"

namespace zz::storage {
namespace {

using testing::inspect;
using testing::query_rows;
using testing::query_text;

std::size_t count_lines(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(CrashSafety, AWriterKilledMidStreamLosesNoAcknowledgedAppend) {
  testing::TempDir dir;
  std::string session;
  {
    auto store = testing::open_store(dir.db_path());
    session = store->create_session("crash").value().id;
  }
  std::set<std::string> acknowledged;
  constexpr int kRounds = 3;
  constexpr std::size_t kAcksBeforeKill = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    testing::Child child([&](int out) {
      auto store = Store::open(dir.db_path());
      if (!store) return 3;
      for (;;) {
        auto m = providers::new_message(providers::Role::user,
                                        {providers::Part::text(std::string(512, 'x'))});
        if (!store.value()->append_message(session, {m})) return 4;
        // Reported only after the append returned success.
        testing::write_all(out, m.id + "\n");
      }
    });
    std::string acks;
    ASSERT_TRUE(child.read_until(
        acks, [&](const std::string& s) { return count_lines(s) >= kAcksBeforeKill; }));
    child.kill_now();
    const int status = child.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(child.read_all(acks));  // what was still in the pipe
    std::istringstream lines(acks);
    for (std::string id; std::getline(lines, id);) acknowledged.insert(id);
  }

  auto store = Store::open(dir.db_path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  Db db = inspect(dir.db_path());
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  const auto ids = query_rows(db, "SELECT id FROM messages");
  const std::set<std::string> stored(ids.begin(), ids.end());
  EXPECT_GE(acknowledged.size(), kRounds * kAcksBeforeKill);
  for (const auto& id : acknowledged) EXPECT_TRUE(stored.count(id)) << id;
  // Positions stay a gapless sequence: no half-written append survived.
  EXPECT_EQ(testing::query_int(db,
                               "SELECT COUNT(*) = MAX(seq) AND COUNT(DISTINCT seq) = COUNT(*) "
                               "FROM messages"),
            1);
  auto loaded = store.value()->load_messages(session);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->size(), stored.size());
}

}  // namespace
}  // namespace zz::storage
