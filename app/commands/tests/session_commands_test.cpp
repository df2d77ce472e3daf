/*
 * Checks the session commands against a store in a temporary directory and the approval command
 * against a live ApprovalHub. The session tests go through the command bodies under a manual
 * clock, which makes the timestamps predictable. The approval tests put a request on a second
 * thread, wait until the hub has published it, answer it by id and compare what that thread
 * receives. An answer sent before the request is pending would find nothing to answer.
 */
#include "app/commands/session_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/json/write.hpp"
#include "platform/runtime/clock.hpp"
#include "storage/tests/test_support.hpp"

namespace zz::app::commands {
namespace {

using namespace std::chrono_literals;
using approvals::ApprovalResponse;
using platform::json::to_text;
using storage::testing::TempDir;

constexpr auto kGuard = 10s;  // every wait here ends by then at the latest

// ---- titles -----------------------------------------------------------------------------------

TEST(SessionTitle, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::string five_hundred = [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "a\xC3\xA9";  // 500 characters, 750 bytes
    return s;
  }();
  struct Case {
    const char* name;
    std::string title;
    std::string expected;
  };
  // A hex escape takes in each hex digit that follows, so a letter from a to f placed directly
  // after one would become part of it. The texts here go on with another escape, a blank or a
  // letter outside that range; a new row must do so too.
  const Case cases[] = {
      {"empty", "", "New chat"},
      {"three blanks", "   ", "New chat"},
      {"every White_Space character",
       "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
       "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "New chat"},
      {"blanks, three words, line end", "  three  words here\n", "three  words here"},
      {"leading no-break space", "\xC2\xA0title", "title"},
      {"leading ideographic space", "\xE3\x80\x80title", "title"},
      {"next line and line separator at the end", "title\xC2\x85\xE2\x80\xA8", "title"},
      {"inner white space stays", "a\t\xC2\xA0 b", "a\t\xC2\xA0 b"},
      // Not White_Space: zero width space, word joiner, byte order mark, Mongolian vowel
      // separator.
      {"zero width space stays", "\xE2\x80\x8Btitle", "\xE2\x80\x8Btitle"},
      {"byte order mark stays", "title\xEF\xBB\xBF", "title\xEF\xBB\xBF"},
      {"Mongolian vowel separator stays", "\xE1\xA0\x8E", "\xE1\xA0\x8E"},
      {"word joiner stays", "\xE2\x81\xA0", "\xE2\x81\xA0"},
      {"500 characters stay whole", five_hundred, five_hundred},
      {"multi-byte characters next to trimmed space", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_title(c.title), c.expected);
  }
}

// ---- sessions ---------------------------------------------------------------------------------

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<platform::runtime::ManualClock>(
        *platform::text::parse_rfc3339("2026-12-14T09:30:00.125Z"));
    store_ = storage::testing::open_store(dir_.db_path(), clock_);
  }

  // Members are destroyed in reverse order, so the fixture lets go of its store before the
  // directory that holds the database file.
  TempDir dir_;
  std::shared_ptr<platform::runtime::ManualClock> clock_;
  std::shared_ptr<storage::Store> store_;
};

TEST_F(SessionFixture, CreateStoresTheTrimmedTitle) {
  struct Case {
    const char* name;
    std::string title;
    std::string stored;
  };
  const Case cases[] = {
      {"blank", "   ", "New chat"},
      {"padded", "  three  words here\n", "three  words here"},
      {"ideographic space", "\xE3\x80\x80Plan", "Plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = create_session_body(*store_, c.title);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->title, c.stored);
    auto listed = list_sessions_body(*store_);
    ASSERT_TRUE(listed) << listed.error();
    bool found = false;
    // Sessions of earlier rows are still in the store, so the new one is looked up by id and not
    // by its position.
    for (const auto& s : *listed) {
      if (s.id == created->id) {
        found = true;
        EXPECT_EQ(s, *created);
      }
    }
    EXPECT_TRUE(found);
  }
}

// Every listing carries every title: one over the bound is refused and nothing is stored, while
// one of 500 characters, and one exactly at the bound, are stored whole.
TEST_F(SessionFixture, ATitleOverTheBoundIsRefusedAndNothingIsStored) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool stored;
  };
  const Case cases[] = {
      {"at the bound", kMaxSessionTitleBytes, true},
      {"one byte over", kMaxSessionTitleBytes + 1, false},
      {"100 MB", 100u * 1024 * 1024, false},
  };
  std::size_t sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = create_session_body(*store_, std::string(c.bytes, 't'));
    ASSERT_EQ(created.ok(), c.stored);
    if (c.stored) {
      ++sessions;
      EXPECT_EQ(created->title.size(), c.bytes);
    } else {
      // The limit is spelled out here while the row's size follows kMaxSessionTitleBytes, so a
      // change of that constant needs this text changed as well. With 4096, the second row expects
      // "4097 bytes (at most 4096)".
      EXPECT_EQ(created.error(),
                "session title too long: " + std::to_string(c.bytes) + " bytes (at most 4096)");
    }
    auto listed = list_sessions_body(*store_);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), sessions);
  }
}

TEST_F(SessionFixture, SameTitleTwiceGivesTwoSessions) {
  auto a = create_session_body(*store_, "Same");
  auto b = create_session_body(*store_, "Same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->id.size(), 36u);
  auto listed = list_sessions_body(*store_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(SessionFixture, SummaryJsonWritesZTimes) {
  auto created = create_session_body(*store_, "  ");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(to_text(*created),
            R"({"id":")" + created->id +
                R"(","title":"New chat","created_at":"2026-12-14T09:30:00.125Z",)"
                R"("updated_at":"2026-12-14T09:30:00.125Z"})");
  // 09:30:00.125 plus 875 ms is exactly 09:30:01, which must be written without a fraction.
  clock_->advance(875ms);
  auto whole = create_session_body(*store_, "x");
  ASSERT_TRUE(whole);
  EXPECT_EQ(to_text(*whole), R"({"id":")" + whole->id +
                                 R"(","title":"x","created_at":"2026-12-14T09:30:01Z",)"
                                 R"("updated_at":"2026-12-14T09:30:01Z"})");
  auto listed = list_sessions_body(*store_);
  ASSERT_TRUE(listed);
  // The later session comes first: the one from 09:30:01 is listed before the one from
  // 09:30:00.125.
  EXPECT_EQ(to_text(*listed), "[" + to_text(*whole) + "," + to_text(*created) + "]");
}

TEST_F(SessionFixture, LoadAndDelete) {
  auto session = create_session_body(*store_, "chat");
  ASSERT_TRUE(session);
  providers::Message m;
  m.id = "msg-1";
  m.role = providers::Role::user;
  m.parts.push_back(providers::Part::text("hello"));
  ASSERT_TRUE(store_->append_message(session->id, {m}));

  auto loaded = load_session_body(*store_, session->id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(to_text(*loaded),
            R"([{"id":"msg-1","role":"user","parts":[{"type":"text","text":"hello"}]}])");
  // An unknown id loads as an empty list, not as an error; a deleted session gives the same below.
  // Deleting an unknown id counts as a success too.
  auto unknown = load_session_body(*store_, "no-such-session");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(to_text(*unknown), "[]");

  EXPECT_TRUE(delete_session_body(*store_, "no-such-session"));
  EXPECT_TRUE(delete_session_body(*store_, session->id));
  auto after = load_session_body(*store_, session->id);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  auto listed = list_sessions_body(*store_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(SessionFixture, StoreFailuresComeBackAsTheirText) {
  auto db = storage::testing::inspect(dir_.db_path());
  ASSERT_TRUE(db.exec("DROP TABLE messages"));
  ASSERT_TRUE(db.exec("DROP TABLE sessions"));
  const std::string expected_sessions = "sqlite: no such table: sessions";
  auto created = create_session_body(*store_, "t");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), expected_sessions);
  auto listed = list_sessions_body(*store_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), expected_sessions);
  auto loaded = load_session_body(*store_, "s");
  ASSERT_FALSE(loaded);
  // Just the start of the text is compared (rfind with position 0 matches nowhere else), which
  // leaves open whether the load asks for messages or for sessions first.
  EXPECT_EQ(loaded.error().rfind("sqlite: no such table: ", 0), 0u) << loaded.error();
  auto deleted = delete_session_body(*store_, "s");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), expected_sessions);
}

// ---- respond_approval -------------------------------------------------------------------------

approvals::ApprovalRequest request(std::string id, bool session, bool always, bool run) {
  // The three flags say which lasting grants the request offers. They are all bool, so a call with
  // two of them swapped still compiles: the order is session, always, run.
  approvals::ApprovalRequest r;
  r.id = std::move(id);
  r.run_id = "run";
  r.tool = "shell_exec";
  r.detail = approvals::CommandDetail{"ls", {}, {}, {}, {}};
  r.session_grant_allowed = session;
  r.always_allow_allowed = always;
  r.run_grant_allowed = run;
  return r;
}

// A run waiting for one answer on its own thread, as the agent's tool call does.
class WaitingRun {
 public:
  // The thread starts here, in the initializer, and uses hub and stop_ by reference. The hub must
  // therefore outlive this object, and the object must stay where it is.
  WaitingRun(approvals::ApprovalHub& hub, approvals::ApprovalRequest r)
      : answer_(std::async(std::launch::async, [&hub, r = std::move(r), this] {
          return hub.request_approval(r, stop_);
        })) {}
  // Cancels before waiting: when a failed assertion leaves the test early, nobody answers the
  // request and the wait could hang. Once answer() has taken the result the future is no longer
  // valid, and there is nothing to wait for.
  ~WaitingRun() {
    stop_.cancel();
    if (answer_.valid()) answer_.wait();
  }

  // A run that doesn't finish within kGuard gives nullopt, so the test fails instead of hanging.
  // get() uses the future up: after a result this must not be called again, because wait_for on an
  // invalid future is undefined.
  std::optional<ApprovalResponse> answer() {
    if (answer_.wait_for(kGuard) != std::future_status::ready) return std::nullopt;
    return answer_.get();
  }
  void stop() { stop_.cancel(); }

 private:
  // Must stay declared before answer_: it has to exist before the thread starts and until the
  // thread has ended.
  platform::runtime::CancelToken stop_;
  std::future<ApprovalResponse> answer_;
};

// Counts the requests the hub published, so a test answers only once the request is pending.
class Published {
 public:
  // The callback keeps a pointer to this object, so a Published must outlive the hub it is given
  // to. The lock is needed because the callback can run on the waiting run's thread while the test
  // thread reads the count.
  approvals::ApprovalEmitter emitter() {
    return [this](const approvals::ApprovalRequest&) {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  // The count is never reset, so n is a total over the object's life, not a number of new
  // requests. A request published before the call counts too, since the predicate is checked
  // before sleeping.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

TEST(RespondApproval, AnswerReachesTheRunOnceNarrowedToTheOffer) {
  struct Case {
    const char* name;
    bool session, always, run;
    ApprovalResponse sent;
    ApprovalResponse received;
  };
  // `sent` is the answer given and `received` what the run must get. A grant that the request
  // didn't offer shrinks to a single approval: approve_run() with run = false arrives as
  // approve_once(). A denial passes unchanged, with all grants offered or none.
  const Case cases[] = {
      {"approve once", true, true, true, ApprovalResponse::approve_once(),
       ApprovalResponse::approve_once()},
      {"always allowed", true, true, true, ApprovalResponse::approve_always(),
       ApprovalResponse::approve_always()},
      {"always not offered", true, false, true, ApprovalResponse::approve_always(),
       ApprovalResponse::approve_once()},
      {"session not offered", false, true, true, ApprovalResponse::approve_session(),
       ApprovalResponse::approve_once()},
      {"run not offered", true, true, false, ApprovalResponse::approve_run(),
       ApprovalResponse::approve_once()},
      {"deny keeps its feedback with its blanks", false, false, false,
       ApprovalResponse::deny("  not that folder "), ApprovalResponse::deny("  not that folder ")},
      {"deny without feedback", true, true, true, ApprovalResponse::deny(),
       ApprovalResponse::deny()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of these three matters: destruction runs backwards, so the run's thread ends
    // before the hub it uses, and the hub before the Published its callback points to.
    Published published;
    approvals::ApprovalHub hub(published.emitter());
    WaitingRun run(hub, request("req-1", c.session, c.always, c.run));
    ASSERT_TRUE(published.wait_for(1));
    EXPECT_TRUE(respond_approval_body(hub, "req-1", c.sent));
    auto got = run.answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.received);
    // Answered once: a second answer, whatever it says, reaches nothing.
    EXPECT_FALSE(respond_approval_body(hub, "req-1", ApprovalResponse::deny()));
  }
}

TEST(RespondApproval, FalseWhenNothingWaits) {
  // Shared by the blocks below, which is why they wait for totals of 1, 2 and 3.
  Published published;
  approvals::ApprovalHub hub(published.emitter());
  EXPECT_FALSE(respond_approval_body(hub, "never-issued", ApprovalResponse::approve_once()));

  {  // refused by the emergency stop before the user answered
    WaitingRun run(hub, request("req-estop", true, true, true));
    ASSERT_TRUE(published.wait_for(1));
    hub.drain_pending_approvals("emergency stop");
    auto got = run.answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, ApprovalResponse::Kind::deny);
    EXPECT_FALSE(respond_approval_body(hub, "req-estop", ApprovalResponse::approve_once()));
  }
  {  // the run stopped waiting
    WaitingRun run(hub, request("req-stopped", true, true, true));
    ASSERT_TRUE(published.wait_for(2));
    run.stop();
    // Waiting for the run to return settles the cancellation first; an answer sent straight after
    // stop() could still find the request pending.
    ASSERT_TRUE(run.answer());
    EXPECT_FALSE(respond_approval_body(hub, "req-stopped", ApprovalResponse::approve_once()));
  }
  {  // ids are compared byte for byte
    WaitingRun run(hub, request("Req-Case", true, true, true));
    ASSERT_TRUE(published.wait_for(3));
    // Neither near miss, other case or trailing blank, may use up the request: the exact id must
    // still reach it afterwards.
    EXPECT_FALSE(respond_approval_body(hub, "req-case", ApprovalResponse::approve_once()));
    EXPECT_FALSE(respond_approval_body(hub, "Req-Case ", ApprovalResponse::approve_once()));
    EXPECT_TRUE(respond_approval_body(hub, "Req-Case", ApprovalResponse::approve_once()));
    ASSERT_TRUE(run.answer());
  }
}

}  // namespace
}  // namespace zz::app::commands
