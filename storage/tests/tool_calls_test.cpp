// Tool-call rows and audit lines: whole-row replacement, NULLs for absent fields, compact JSON
// with sorted members.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/text/time.hpp"
#include "storage/store.hpp"
#include "storage/tests/test_support.hpp"

namespace zz::storage {
namespace {

using namespace std::chrono_literals;
using testing::inspect;
using testing::query_rows;
namespace text = platform::text;

// Writes tool calls and audit lines through the store, then reads the raw columns over a second
// connection to the same file, so the stored form is checked and not the store's own reading of
// it. The store takes its time from a manual clock that starts at this instant and moves only when
// a test advances it, which lets whole timestamps be compared as text.
const text::SysTime kStart = text::parse_rfc3339("2025-03-01T08:15:30Z").value();

// Members are built in the order declared: the folder, the clock, the store that opens the file,
// and last the connection that inspects it. They go in reverse, so both connections close before
// the folder is removed.
class ToolCallsTest : public ::testing::Test {
 protected:
  ToolCallsTest()
      : clock_(std::make_shared<platform::runtime::ManualClock>(kStart)),
        store_(testing::open_store(dir_.db_path(), clock_)),
        db_(inspect(dir_.db_path())) {}

  testing::TempDir dir_;
  std::shared_ptr<platform::runtime::ManualClock> clock_;
  std::shared_ptr<Store> store_;
  Db db_;
};

TEST_F(ToolCallsTest, ARowIsReplacedWholeByALaterWriteOfItsId) {
  ToolCallRow row{"call_1",
                  "session",
                  "run",
                  "fs_write",
                  nlohmann::json::parse(R"({"b":1,"a":[true,null]})"),
                  "low",
                  "ask",
                  "user",
                  std::nullopt,
                  std::nullopt,
                  false};
  ASSERT_TRUE(store_->upsert_tool_call(row).ok());
  // typeof(is_error) is selected because query_rows prints the integer 0 and the text "0" alike.
  const char* kSelect =
      "SELECT id, session_id, run_id, tool, args, risk, decision, decided_by, duration_ms, "
      "result_summary, is_error, created_at, typeof(is_error) FROM tool_calls";
  EXPECT_EQ(query_rows(db_, kSelect),
            std::vector<std::string>{"call_1|session|run|fs_write|{\"a\":[true,null],\"b\":1}|low|"
                                     "ask|user|NULL|NULL|0|2025-03-01T08:15:30+00:00|integer"});

  // The later write carries its own time: 08:15:30 plus 1.5 seconds gives 08:15:31.500, so
  // created_at is replaced along with the rest.
  clock_->advance(1500ms);
  row.decision = "allow";
  // Emptied fields must overwrite the earlier "low" and "user" with NULL; a write that merged into
  // the old row would keep them.
  row.risk.reset();
  row.decided_by.reset();
  row.duration_ms = 42;
  row.result_summary = "wrote 3 bytes";
  row.is_error = true;
  ASSERT_TRUE(store_->upsert_tool_call(row).ok());
  EXPECT_EQ(query_rows(db_, kSelect),
            std::vector<std::string>{"call_1|session|run|fs_write|{\"a\":[true,null],\"b\":1}|NULL|"
                                     "allow|NULL|42|wrote 3 bytes|1|2025-03-01T08:15:31.500+00:00|"
                                     "integer"});
}

TEST_F(ToolCallsTest, ArgumentsAreCompactWithSortedMembers) {
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string stored;
  };
  const Case cases[] = {
      {"one member", nlohmann::json{{"path", "a b"}}, R"({"path":"a b"})"},
      {"members b, a", nlohmann::json::parse(R"({"b":{"y":1,"x":2},"a":"\n"})"),
       R"({"a":"\n","b":{"x":2,"y":1}})"},
      {"not an object", nlohmann::json::parse("[1.5,\"x\"]"), R"([1.5,"x"])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a row of its own, from call_1 up, so no case replaces another's.
    const std::string id = "call_" + std::to_string(++n);
    ASSERT_TRUE(store_
                    ->upsert_tool_call(ToolCallRow{id, "s", "r", "t", c.args, std::nullopt, "allow",
                                                   std::nullopt, std::nullopt, std::nullopt, false})
                    .ok());
    EXPECT_EQ(query_rows(db_, "SELECT args FROM tool_calls WHERE id = '" + id + "'"),
              std::vector<std::string>{c.stored});
  }
  // The first case's {"path":"a b"} is 14 characters: two braces, six for the quoted name, one
  // colon and five for the quoted value. Any added blank would make it longer.
  EXPECT_EQ(query_rows(db_, "SELECT length(args) FROM tool_calls WHERE id = 'call_1'"),
            std::vector<std::string>{"14"});
}

TEST_F(ToolCallsTest, AuditLinesGetIncreasingIdsAndSortedDetails) {
  nlohmann::json detail;  // built in another order than it is written
  // A null member is written out as null, not dropped.
  detail["summary"] = nullptr;
  detail["error"] = false;
  detail["decision"] = "allow";
  detail["call_id"] = "call_1";
  detail["by"] = "policy";
  ASSERT_TRUE(store_->append_audit("run-1", "tool_call", "fs_read", detail).ok());
  clock_->advance(1ms);
  // The clock stands still until the next advance, so this text equals the ts the store writes for
  // the second line, 08:15:30.001.
  const std::string at = store_time_text(clock_->utc_now());
  ASSERT_TRUE(
      store_->append_audit(std::nullopt, "estop", std::nullopt, {{"source", "tray"}, {"at", at}})
          .ok());
  EXPECT_EQ(
      query_rows(db_, "SELECT id, ts, run_id, kind, tool, detail FROM audit_log ORDER BY id"),
      (std::vector<std::string>{
          "1|2025-03-01T08:15:30+00:00|run-1|tool_call|fs_read|"
          R"({"by":"policy","call_id":"call_1","decision":"allow","error":false,"summary":null})",
          "2|2025-03-01T08:15:30.001+00:00|NULL|estop|NULL|{\"at\":\"" + at +
              "\",\"source\":\"tray\"}"}));
}

TEST_F(ToolCallsTest, ARefusedWriteLeavesNoRow) {
  // A trigger belongs to the database file, so one created over this connection also governs the
  // store's inserts. RAISE(ABORT) undoes the statement and passes its text on as the error
  // message, which the store returns behind "sqlite: ".
  ASSERT_TRUE(db_.exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_log "
                       "BEGIN SELECT RAISE(ABORT, 'audit refused'); END")
                  .ok());
  auto r = store_->append_audit(std::nullopt, "estop_resume", std::nullopt, {{"at", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "sqlite: audit refused");
  EXPECT_TRUE(query_rows(db_, "SELECT * FROM audit_log").empty());
}

}  // namespace
}  // namespace zz::storage
