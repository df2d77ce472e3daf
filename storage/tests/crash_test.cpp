// A writer killed in the middle of a stream of appends leaves a database that opens, passes the
// integrity check and holds every append that was reported done, whether its commits waited for
// the disk or (as a run's do) only for the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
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

struct CrashCase {
  const char* name;
  bool log_only;  // the writer holds LogOnlyWrites, as a run does over its steps
};

class CrashSafety : public ::testing::TestWithParam<CrashCase> {};

// A run's rows for one acknowledged step: its message, a usage row, a tool-call row and an
// audit row, each named after the message.
bool write_step(Store& store, const std::string& session, const std::string& id) {
  auto m =
      providers::new_message(providers::Role::user, {providers::Part::text(std::string(512, 'x'))});
  m.id = id;
  if (!store.append_message(session, {m})) return false;
  UsageEvent usage;
  usage.id = "u-" + id;
  usage.ts = platform::text::SysTime(std::chrono::seconds(1'800'000'000));
  usage.session_id = session;
  usage.run_id = "run";
  usage.model_requested = usage.model_actual = "m";
  if (!store.insert(usage)) return false;
  ToolCallRow call;
  call.id = "c-" + id;
  call.session_id = session;
  call.run_id = "run";
  call.tool = "fs_read";
  call.args = nlohmann::json::object();
  call.decision = "allow";
  if (!store.upsert_tool_call(call)) return false;
  return store
      .append_audit(std::string("run"), "tool_call", std::string("fs_read"),
                    nlohmann::json{{"call_id", call.id}})
      .ok();
}

TEST_P(CrashSafety, AWriterKilledMidStreamLosesNoAcknowledgedAppend) {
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
      LogOnlyWrites log_only;
      if (GetParam().log_only) log_only = LogOnlyWrites(*store);
      for (int n = 0;; ++n) {
        const std::string id = fmt::format("r{}-{}", round, n);
        if (!write_step(**store, session, id)) return 4;
        // Reported only after the writes returned success.
        testing::write_all(out, id + "\n");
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
  const auto usage_ids = query_rows(db, "SELECT id FROM usage_events");
  const std::set<std::string> usage(usage_ids.begin(), usage_ids.end());
  const auto call_ids = query_rows(db, "SELECT id FROM tool_calls");
  const std::set<std::string> calls(call_ids.begin(), call_ids.end());
  const auto audit_ids = query_rows(db, "SELECT json_extract(detail, '$.call_id') FROM audit_log");
  const std::set<std::string> audited(audit_ids.begin(), audit_ids.end());
  EXPECT_GE(acknowledged.size(), kRounds * kAcksBeforeKill);
  for (const auto& id : acknowledged) {
    EXPECT_TRUE(stored.count(id)) << id;
    EXPECT_TRUE(usage.count("u-" + id)) << id;
    EXPECT_TRUE(calls.count("c-" + id)) << id;
    EXPECT_TRUE(audited.count("c-" + id)) << id;
  }
  // Positions stay a gapless sequence: no half-written append survived.
  EXPECT_EQ(testing::query_int(db,
                               "SELECT COUNT(*) = MAX(seq) AND COUNT(DISTINCT seq) = COUNT(*) "
                               "FROM messages"),
            1);
  auto loaded = store.value()->load_messages(session);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->size(), stored.size());
}

INSTANTIATE_TEST_SUITE_P(Commits, CrashSafety,
                         ::testing::Values(CrashCase{"WaitingForTheDisk", false},
                                           CrashCase{"WaitingForTheLogOnly", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// When the last holder ends, what was written meanwhile is in the database file itself (the
// log was forced to the disk and copied back), not only in the log; holders nest.
TEST(LogOnlyWrites, TheLastHolderEndingPutsEverythingIntoTheDatabaseFile) {
  testing::TempDir dir;
  auto store = testing::open_store(dir.db_path());
  const std::string session = store->create_session("steps").value().id;
  ASSERT_TRUE(store->checkpoint().ok());
  const auto in_file_alone = [&] {
    // The database file copied without its log shows only what was copied back into it.
    const auto copy = dir.path() / "alone.db";
    std::filesystem::copy_file(dir.db_path(), copy,
                               std::filesystem::copy_options::overwrite_existing);
    Db db = inspect(copy);
    return testing::query_int(db, "SELECT COUNT(*) FROM messages");
  };
  {
    LogOnlyWrites outer(store);
    LogOnlyWrites inner(store);
    ASSERT_TRUE(write_step(*store, session, "a"));
    inner.end();
    ASSERT_TRUE(write_step(*store, session, "b"));
    EXPECT_EQ(in_file_alone(), 0);  // still in the log only
  }
  EXPECT_EQ(in_file_alone(), 2);
  // Commits wait for the disk again, and the store goes on working.
  ASSERT_TRUE(write_step(*store, session, "c"));
  EXPECT_EQ(store->load_messages(session)->size(), 3u);
}

}  // namespace
}  // namespace zz::storage
