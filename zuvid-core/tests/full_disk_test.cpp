// A run whose disk fills while it waits for an approval: the run goes on to its end, and every
// message, tool call and usage record the store could not keep is logged (without its text) and
// reported to the page as "not_stored".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "storage/tests/small_disk.hpp"
#include "zuvid-core/tests/run_e2e_fixture.hpp"
#include "zuvid-core/tests/test_support.hpp"

namespace zz::zuvid_core {
namespace {

using nlohmann::json;
using testing::call;
using testing::test_deadline;

class FullDiskRun : public testing::RunE2eFixture {
 protected:
  void SetUp() override {
    RunE2eFixture::SetUp();
    if (const auto why = storage::testing::small_disk_missing(); !why.empty()) GTEST_SKIP() << why;
    use(std::make_shared<testing::OpenAiProtocol>());
    // The store lives on the small disk; the workspace stays where it was.
    auto opened = storage::Store::open(storage::testing::small_disk() / "zov-zuvid.db");
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::move(opened).value();
    auto session = store_->create_session("full disk");
    ASSERT_TRUE(session) << session.error().text();
    input_.session_id = session->id;
    config_.usage_store = store_;
    config_.recorder = std::make_shared<StoreToolCallRecorder>(store_);
  }
};

TEST_F(FullDiskRun, EveryWriteTheFullDiskRefusesIsLoggedAndReported) {
  constexpr std::string_view kNote = "the private note";
  constexpr std::string_view kAnswer = "the private answer";
  write_file("notes.txt", kNote);
  server_.enqueue(
      protocol_->tool_calls({call("call_1", "fs_read", {{"path", "notes.txt"}})}, "m1"));
  server_.enqueue(protocol_->text({std::string(kAnswer)}, "m1"));
  set_policy(approvals::ApprovalPolicy{approvals::GlobalMode::ask_always, {}, {}, true, {}});
  testing::LogCapture errors(log::Level::Error);

  start("read my notes");
  ASSERT_TRUE(published_->wait_for(1)) << "the run did not ask to read the file";
  const auto filler = storage::testing::fill_disk(storage::testing::small_disk());
  auto answered = answer(1, approvals::ApprovalResponse::approve_once());
  EXPECT_EQ(finish(), json({{"kind", "completed"}}));
  EXPECT_TRUE(answered.wait(test_deadline(), platform::runtime::CancelToken()).value_or(false));

  // In the order the run wrote them: the tool call's rows, the tool's message, the answer's
  // usage record, the answer.
  const auto reported = page_->of_type("not_stored");
  std::vector<std::string> what;
  for (const auto& r : reported) {
    what.push_back(r.at("what").get<std::string>());
    EXPECT_NE(r.at("error").get<std::string>().find("database or disk is full"), std::string::npos)
        << r.dump();
  }
  ASSERT_EQ(what.size(), 4u) << json(what).dump();
  EXPECT_EQ(what[0], "tool call call_1");
  EXPECT_EQ(what[1].rfind("message ", 0), 0u) << what[1];
  EXPECT_EQ(what[2].rfind("usage record ", 0), 0u) << what[2];
  EXPECT_EQ(what[3].rfind("message ", 0), 0u) << what[3];
  // Each report follows the event it is about.
  const auto events = page_->events();
  for (const auto& r : reported) {
    const auto at = std::find(events.begin(), events.end(), r);
    ASSERT_NE(at, events.begin());
    const std::string before = (at - 1)->at("type").get<std::string>();
    EXPECT_TRUE(before == "tool_result" || before == "message_done" || before == "usage") << before;
  }

  // The log names what was lost and why, never what it said.
  const auto logged = errors.lines();
  EXPECT_EQ(logged.size(), 4u) << json(logged).dump();  // the tool-call and audit rows, 2 messages
  for (const auto& line : logged) {
    EXPECT_EQ(line.find(kNote), std::string::npos) << line;
    EXPECT_EQ(line.find(kAnswer), std::string::npos) << line;
  }

  // What was written before the disk filled stays; once it has room the store writes again.
  std::filesystem::remove(filler);
  EXPECT_EQ(stored().size(), 2u);  // the question and the call
  auto db = storage::testing::inspect(storage::testing::small_disk() / "zov-zuvid.db");
  EXPECT_EQ(storage::testing::query_int(db, "SELECT COUNT(*) FROM tool_calls"), 0);
  EXPECT_EQ(storage::testing::query_int(db, "SELECT COUNT(*) FROM usage_events"), 1);
  auto later = providers::new_message(providers::Role::user, {providers::Part::text("again")});
  EXPECT_TRUE(store_->append_message(input_.session_id, {later}).ok());
}

}  // namespace
}  // namespace zz::zuvid_core
