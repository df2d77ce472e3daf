// Sessions and messages: listing order, positions, one transaction per append, re-appended ids,
// the cascade on delete, damaged rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include "platform/json/json.hpp"
#include "platform/text/ids.hpp"
#include "platform/text/time.hpp"
#include "storage/store.hpp"
#include "storage/tests/test_support.hpp"

namespace zz::storage {
namespace {

using namespace std::chrono_literals;
using providers::Message;
using providers::Part;
using providers::Role;
using testing::inspect;
using testing::query_int;
using testing::query_rows;
using testing::query_text;
namespace text = platform::text;

// Runs the store on a hand-moved clock and compares what its calls return with the rows a second
// connection sees in the same file. Time stands still between calls to advance, so the tests can
// name exact timestamps and can make ties on purpose. Appends draw positions, listing sorts by
// update time, and the limited reads are checked against the full read, which serves as the
// reference. Some tests also use the second connection to plant a trigger or damaged values, since
// the store's own calls would not produce them.
Message text_message(Role role, std::string body) {
  return providers::new_message(role, {Part::text(std::move(body))});
}

// 2025-03-01T08:15:30.25Z
const text::SysTime kStart = text::parse_rfc3339("2025-03-01T08:15:30.25Z").value();

class SessionsTest : public ::testing::Test {
 protected:
  SessionsTest()
      : clock_(std::make_shared<platform::runtime::ManualClock>(kStart)),
        store_(testing::open_store(dir_.db_path(), clock_)),
        db_(inspect(dir_.db_path())) {}

  // On failure the expectation is recorded and an empty id returned, so the test goes on and later
  // checks fail as well.
  std::string create(std::string title) {
    auto s = store_->create_session(title);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s ? s->id : std::string();
  }
  // Returns void because ASSERT macros need that. A failed assertion leaves this helper but not
  // the calling test, which carries on with its next line.
  void append(const std::string& session, std::vector<Message> messages) {
    auto r = store_->append_message(session, messages);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  std::vector<std::string> listed_titles() {
    auto list = store_->list_sessions();
    EXPECT_TRUE(list.ok());
    std::vector<std::string> titles;
    for (const auto& s : list.value()) titles.push_back(s.title);
    return titles;
  }
  // Gives "position id" texts such as "1 <uuid>", lowest position first. The session id is pasted
  // into the SQL, which works because the store's ids are plain UUID texts without quotes.
  std::vector<std::string> seq_rows(const std::string& session) {
    return query_rows(db_, "SELECT seq || ' ' || id FROM messages WHERE session_id = '" + session +
                               "' ORDER BY seq");
  }

  // The declaration order matters: members are built in this order, the store needs the folder and
  // the clock, and db_ opens the file the store has made. Destruction runs backwards, so both
  // connections close before the folder goes.
  testing::TempDir dir_;
  std::shared_ptr<platform::runtime::ManualClock> clock_;
  std::shared_ptr<Store> store_;
  Db db_;
};

TEST_F(SessionsTest, ANewSessionHasOneTimeForBothColumnsAndKeepsItsTitleAsPassed) {
  auto created = store_->create_session("  spaced title ");
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(text::is_uuid_text(created->id));
  // Index 14 is the version digit of a UUID, after 8 digits, a dash, 4 digits and a dash; 4 marks
  // a random one.
  EXPECT_EQ(created->id[14], '4');
  EXPECT_EQ(created->title, "  spaced title ");
  EXPECT_EQ(created->created_at, kStart);
  EXPECT_EQ(created->updated_at, kStart);
  EXPECT_EQ(query_rows(db_, "SELECT title, created_at, updated_at FROM sessions"),
            std::vector<std::string>{
                "  spaced title |2025-03-01T08:15:30.250+00:00|2025-03-01T08:15:30.250+00:00"});

  auto listed = store_->list_sessions();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), created.value());
  // One instant has two spellings: the columns hold it with +00:00, while the JSON form ends in Z.
  // Code that compares texts must not mix the two.
  EXPECT_EQ(platform::json::to_text(listed->front()),
            "{\"id\":\"" + created->id +
                "\",\"title\":\"  spaced title \",\"created_at\":\"2025-03-01T08:15:30.250Z\","
                "\"updated_at\":\"2025-03-01T08:15:30.250Z\"}");
}

TEST_F(SessionsTest, ListsMostRecentlyUpdatedFirst) {
  const auto a = create("a");
  clock_->advance(1ns);  // nanosecond texts still sort by time
  const auto b = create("b");
  clock_->advance(1ms);
  const auto c = create("c");
  // The times are compared as text. a ends in 30.250+00:00 and b in 30.250000001+00:00; they first
  // differ at '+' against '0', and '+' sorts lower, so the shorter fraction still counts as the
  // earlier time.
  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"c", "b", "a"}));

  clock_->advance(1s);
  append(a, {text_message(Role::user, "hi")});
  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"a", "c", "b"}));
  // An empty list only marks the session updated.
  clock_->advance(1s);
  append(b, {});
  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM messages WHERE session_id = '" + b + "'"), 0);
  EXPECT_EQ(query_text(db_, "SELECT updated_at FROM sessions WHERE id = '" + b + "'"),
            store_time_text(clock_->utc_now()));
  (void)c;
}

TEST_F(SessionsTest, AppendsGetTheNextPositionsAndOneTimePerCall) {
  const auto s = create("s");
  std::vector<Message> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(text_message(Role::user, "m" + std::to_string(i)));
    append(s, {sent.back()});
    clock_->advance(10ms);
  }
  // Both messages go into one call, so they must get positions 4 and 5 but share a single time.
  auto pair =
      std::vector<Message>{text_message(Role::assistant, "x"), text_message(Role::tool, "y")};
  append(s, pair);
  sent.insert(sent.end(), pair.begin(), pair.end());

  EXPECT_EQ(seq_rows(s),
            (std::vector<std::string>{"1 " + sent[0].id, "2 " + sent[1].id, "3 " + sent[2].id,
                                      "4 " + sent[3].id, "5 " + sent[4].id}));
  // The clock has not moved since the pair was appended, so this is that call's time: 30.25 plus
  // three steps of 10 ms, 30.280. The session's updated_at must be the same text.
  const std::string pair_time = store_time_text(clock_->utc_now());
  EXPECT_EQ(query_rows(db_, "SELECT role, created_at FROM messages WHERE seq >= 4 ORDER BY seq"),
            (std::vector<std::string>{"assistant|" + pair_time, "tool|" + pair_time}));
  EXPECT_EQ(query_text(db_, "SELECT updated_at FROM sessions"), pair_time);
  EXPECT_EQ(query_text(db_, "SELECT json FROM messages WHERE seq = 1"),
            providers::serialize_message(sent[0]));
  auto loaded = store_->load_messages(s);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value(), sent);
}

TEST_F(SessionsTest, AFullMessageReadsBackEqual) {
  const auto s = create("s");
  providers::ToolCall call{"call_1", "fs_read", nlohmann::json{{"path", "a b"}}, std::nullopt};
  Message m = providers::new_message(
      Role::assistant,
      {Part::text("é \"quoted\"\n"), Part::tool_call(call),
       Part::tool_result("call_1", "fs_read", {Part::image("image/png", "AAAA", 2, 3)}, true)});
  m.model_requested = "gpt-x";
  m.model_actual = "gpt-x-2";
  m.provider = providers::ProviderId::openai;
  m.fallback_reason = "cooldown";
  // The seven counts all differ, so two swapped fields would break the equality below, and 0.125
  // is exact in binary, so the cost can be compared without rounding.
  m.usage = providers::NormalizedUsage{1, 2, 3, 4, 5, 6, 7, 0.125, providers::CostSource::computed};
  append(s, {m});
  auto loaded = store_->load_messages(s);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front(), m);
}

TEST_F(SessionsTest, AReappendedIdReplacesOnlyItsJson) {
  const auto s = create("s");
  const auto other = create("other");
  Message first = text_message(Role::user, "first");
  append(s, {first, text_message(Role::user, "second")});
  const std::string first_created =
      query_text(db_, "SELECT created_at FROM messages WHERE seq = 1");

  clock_->advance(1s);
  // The copy keeps the id, which is what makes the append below a repeat. Its role changes too, to
  // show which parts of the row follow the new message.
  Message edited = first;
  edited.role = Role::assistant;
  edited.parts = {Part::text("edited")};
  Message third = text_message(Role::user, "third");
  append(s, {edited, third});
  // The repeated id kept its position, role and time; the position drawn for it stays unused.
  EXPECT_EQ(seq_rows(s),
            (std::vector<std::string>{
                "1 " + first.id, "2 " + query_text(db_, "SELECT id FROM messages WHERE seq = 2"),
                "4 " + third.id}));
  // The role column still says user although the stored JSON now says assistant, so the two can
  // disagree after a repeat. Loading goes by the JSON.
  EXPECT_EQ(
      query_rows(db_, "SELECT role, created_at, json FROM messages WHERE id = '" + first.id + "'"),
      std::vector<std::string>{"user|" + first_created + "|" +
                               providers::serialize_message(edited)});
  // The next call starts from the highest stored position.
  append(s, {text_message(Role::user, "fourth")});
  // The rows stand at 1, 2 and 4, so the next position is 5. Position 3, drawn for the repeated
  // id, is not filled later.
  EXPECT_EQ(query_int(db_, "SELECT MAX(seq) FROM messages"), 5);

  // An id stored in another session stays there.
  Message moved = edited;
  moved.parts = {Part::text("moved")};
  append(other, {moved});
  // Message ids are matched across sessions: the append to the other session rewrites the JSON of
  // the row in the first one and inserts nothing, and the call still succeeds.
  EXPECT_TRUE(store_->load_messages(other)->empty());
  EXPECT_EQ(store_->load_messages(s)->front(), moved);
}

TEST_F(SessionsTest, AFailedAppendLeavesNothingAndTheStoreUsable) {
  const auto s = create("s");
  append(s, {text_message(Role::user, "before")});
  // Kept to compare with after the failed append; the update of the session has to be undone
  // together with the inserted messages.
  const std::string updated = query_text(db_, "SELECT updated_at FROM sessions");

  // Unknown session: the foreign key refuses the first insert.
  auto unknown = store_->append_message("no-such-session", {text_message(Role::user, "lost")});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), StoreError::Kind::constraint);
  EXPECT_EQ(unknown.error().text(), "sqlite: FOREIGN KEY constraint failed");
  // With nothing to insert, the update touches no row and the call succeeds.
  EXPECT_TRUE(store_->append_message("no-such-session", {}).ok());

  // A failure on the second message takes the first one back too.
  ASSERT_TRUE(db_.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages "
                       "WHEN NEW.json LIKE '%refused%' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  // Without this step a leaked update would write the same time as before and go unnoticed.
  clock_->advance(1s);
  auto half = store_->append_message(
      s, {text_message(Role::user, "fine"), text_message(Role::user, "refused")});
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().text(), "sqlite: refused");
  // The count is that of "before" alone: "fine" was inserted by the same call and went back with
  // "refused".
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(query_text(db_, "SELECT updated_at FROM sessions"), updated);

  // No transaction was left open: the next append commits.
  append(s, {text_message(Role::user, "after")});
  // Position 2 is free again, because positions are worked out from the stored rows and the
  // rollback removed "fine", which had held it.
  EXPECT_EQ(query_rows(db_, "SELECT seq FROM messages ORDER BY seq"),
            (std::vector<std::string>{"1", "2"}));
}

TEST_F(SessionsTest, DeletingASessionTakesItsMessagesOnly) {
  const auto s = create("gone");
  const auto kept = create("kept");
  append(s, {text_message(Role::user, "a"), text_message(Role::assistant, "b")});
  append(kept, {text_message(Role::user, "c")});
  ASSERT_TRUE(store_
                  ->upsert_tool_call(ToolCallRow{"call_1", s, "run", "fs_read",
                                                 nlohmann::json::object(), std::nullopt, "allow",
                                                 std::nullopt, std::nullopt, std::nullopt, false})
                  .ok());
  ASSERT_TRUE(store_->append_audit("run", "tool_call", "fs_read", nlohmann::json{{"x", 1}}).ok());
  UsageEvent usage;
  usage.id = "u1";
  usage.ts = kStart;
  usage.session_id = s;
  usage.run_id = "run";
  ASSERT_TRUE(store_->insert(usage).ok());

  ASSERT_TRUE(store_->delete_session(s).ok());
  EXPECT_TRUE(store_->delete_session(s).ok());  // unknown now: still no error
  EXPECT_EQ(listed_titles(), std::vector<std::string>{"kept"});
  EXPECT_EQ(query_rows(db_, "SELECT session_id FROM messages"), std::vector<std::string>{kept});
  EXPECT_TRUE(store_->load_messages(s)->empty());
  // Tool calls, usage and audit rows have no foreign key to sessions, so the cascade does not
  // reach them and they keep the id of a session that is gone.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM tool_calls WHERE session_id = '" + s + "'"), 1);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM usage_events WHERE session_id = '" + s + "'"), 1);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM audit_log"), 1);
}

// Sessions updated at one instant list in the order they were created, so the first rows read
// alone (a page's first screen) are the start of the whole list, whatever the limit.
TEST_F(SessionsTest, TheFirstRowsReadAloneAreTheStartOfTheWholeList) {
  // The sessions are made in groups at one instant, and two are then moved up by appends, so ties
  // occur both between new sessions and between a new and an updated one.
  const auto same0 = create("same 0");
  const auto same1 = create("same 1");
  create("same 2");
  clock_->advance(1ms);
  create("next a");
  create("next b");
  clock_->advance(1s);
  create("later");
  append(same1, {text_message(Role::user, "moves up beside later")});
  clock_->advance(1s);
  append(same0, {text_message(Role::user, "moves to the top")});
  // "same 1" was updated at the instant "later" was created and comes first because it was created
  // earlier. "same 0" was updated last and leads, which leaves "same 2" with the oldest time at
  // the end.
  EXPECT_EQ(listed_titles(),
            (std::vector<std::string>{"same 0", "same 1", "later", "next a", "next b", "same 2"}));

  auto whole = store_->list_sessions();
  ASSERT_TRUE(whole.ok());
  // With 6 sessions the limits run from 0 to 8: 0 must give an empty list, and 7 and 8 the same as
  // 6.
  for (std::size_t limit = 0; limit <= whole->size() + 2; ++limit) {
    SCOPED_TRACE(limit);
    auto first = store_->list_sessions(limit);
    ASSERT_TRUE(first.ok()) << first.error().text();
    const auto n = std::min(limit, whole->size());
    EXPECT_EQ(*first, std::vector<SessionSummary>(whole->begin(), whole->begin() + n));
  }
  // A limit past what SQLite's integers hold is no limit.
  auto all = store_->list_sessions(std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, *whole);
}

TEST_F(SessionsTest, TheLastMessagesReadAloneAreTheEndOfTheWholeSession) {
  const auto s = create("long");
  const auto other = create("other");
  // The two sessions take turns, so a limit applied before filtering by session would return too
  // few rows here.
  for (int i = 0; i < 7; ++i) {
    append(s, {text_message(i % 2 == 0 ? Role::user : Role::assistant, "m" + std::to_string(i))});
    append(other, {text_message(Role::user, "o" + std::to_string(i))});
  }
  // A message written again keeps its place.
  auto stored = store_->load_messages(s);
  ASSERT_TRUE(stored.ok());
  // Index 5 is position 6, neither first nor last, so a repeat that moved the message to the end
  // would change the order.
  auto again = (*stored)[5];
  again.parts = {providers::Part::text("m5, written again")};
  append(s, {again});
  // Ids and what each holds.
  const auto ids = [](const std::vector<providers::Message>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(providers::serialize_message(m));
    return out;
  };

  auto whole = store_->load_messages(s);
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->size(), 7u);
  EXPECT_EQ((*whole)[5].parts, again.parts);
  for (std::size_t limit = 0; limit <= whole->size() + 2; ++limit) {
    SCOPED_TRACE(limit);
    auto last = store_->load_messages(s, limit);
    ASSERT_TRUE(last.ok()) << last.error().text();
    const auto n = std::min(limit, whole->size());
    // A limit takes messages from the end but returns them oldest first: limit 2 gives positions 6
    // and 7, in that order.
    EXPECT_EQ(ids(*last), ids(std::vector<providers::Message>(whole->end() - n, whole->end())));
  }
  // Read in pieces from the end, each before the first of the piece after it: the whole, once.
  for (std::size_t piece = 1; piece <= whole->size() + 1; ++piece) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    auto read = store_->load_messages(s, piece);
    ASSERT_TRUE(read.ok());
    // A full piece means there may be more. For 7 messages and pieces of 3 the reads return 3, 3
    // and 1 and stop; with pieces of 7 one further, empty read is needed to see the end. Each
    // piece goes in front, so the front id is the mark for the next read.
    for (auto size = read->size(); size == piece;) {
      auto more = store_->load_messages(s, piece, read->front().id);
      ASSERT_TRUE(more.ok()) << more.error().text();
      size = more->size();
      read->insert(read->begin(), more->begin(), more->end());
    }
    EXPECT_EQ(ids(*read), ids(*whole));
  }
  // Before a message with no limit: all that come before it. Before the first, or before a
  // message of another session or of none: nothing.
  auto head = store_->load_messages(s, std::nullopt, (*whole)[3].id);
  ASSERT_TRUE(head.ok());
  // The message at index 3 is itself left out, so the three at indexes 0 to 2 remain.
  EXPECT_EQ(ids(*head), ids(std::vector<providers::Message>(whole->begin(), whole->begin() + 3)));
  auto others = store_->load_messages(other);
  ASSERT_TRUE(others.ok());
  // The second id does exist, but in the other session: a position looked up without checking the
  // session would return messages here.
  for (const std::string& id : {whole->front().id, others->back().id, std::string("no such")}) {
    SCOPED_TRACE(id);
    auto none = store_->load_messages(s, 3, id);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  }
  // A limit past what SQLite's integers hold is no limit; an unknown session has none.
  auto all = store_->load_messages(s, std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(ids(*all), ids(*whole));
  auto unknown = store_->load_messages("no such session", 3);
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());
}

TEST_F(SessionsTest, DamagedRows) {
  const auto s = create("s");
  const auto fine = create("fine");
  append(s, {text_message(Role::user, "a")});
  append(fine, {text_message(Role::user, "b")});

  // A time text that is not RFC 3339 lists as the epoch (and sorts by its text).
  ASSERT_TRUE(db_.exec("UPDATE sessions SET updated_at = 'yesterday' WHERE title = 's'").ok());
  auto listed = store_->list_sessions();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  // The list sorts by the text in descending order, and 'y' is higher than the '2' a real time
  // starts with, so the damaged session comes first although its time reads as the epoch.
  EXPECT_EQ(listed->front().title, "s");
  EXPECT_EQ(listed->front().updated_at, text::SysTime{});
  EXPECT_EQ(listed->front().created_at, kStart);

  // A value that is not text fails the whole list (a blob: the column's affinity would turn a
  // number into text).
  ASSERT_TRUE(db_.exec("UPDATE sessions SET title = x'41' WHERE title = 'fine'").ok());
  auto failed = store_->list_sessions();
  ASSERT_FALSE(failed.ok());
  // Columns are counted from 0, so title, after id, is column 1. One bad row costs the caller the
  // whole list, the undamaged session included.
  EXPECT_EQ(failed.error().text(), "sqlite: column 1 (title) holds BLOB, expected TEXT");

  // A message text that no longer reads fails that session's load only.
  ASSERT_TRUE(db_.exec("UPDATE messages SET json = '{\"role\":\"user\",\"parts\":[]}' "
                       "WHERE session_id = '" +
                       s + "'")
                  .ok());
  auto broken = store_->load_messages(s);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), StoreError::Kind::bad_data);
  // The planted text is valid JSON with a role and parts, so the failure comes from the missing id
  // and not from the syntax.
  EXPECT_EQ(broken.error().text().rfind("json: missing field `id`", 0), 0u)
      << broken.error().text();
  EXPECT_TRUE(store_->load_messages(fine).ok());
}

TEST_F(SessionsTest, ConcurrentAppendsNeverShareAPosition) {
  const auto s = create("s");
  constexpr int kPerThread = 50;
  // An ASSERT that fails in here ends this thread's loop but not the other thread's; the counts
  // below would then fall short too.
  auto worker = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_TRUE(store_->append_message(s, {text_message(Role::user, "m")}).ok());
    }
  };
  std::thread t1(worker), t2(worker);
  t1.join();
  t2.join();
  // 100 different positions with a highest of 100 mean 1 to 100 without a gap or a repeat. Finding
  // the highest position and inserting must be one step: two appends that both read 10 would both
  // write 11, and the count of different positions would drop.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(DISTINCT seq) FROM messages"), 2 * kPerThread);
  EXPECT_EQ(query_int(db_, "SELECT MAX(seq) FROM messages"), 2 * kPerThread);
}

}  // namespace
}  // namespace zz::storage
