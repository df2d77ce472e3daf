// Usage rows: insert and correction, totals over cost sources and filters, the since/until
// edges, recent output sizes, the cost per UTC day, and the texts of failures.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "platform/json/json.hpp"
#include "platform/text/time.hpp"
#include "storage/store.hpp"
#include "storage/tests/test_support.hpp"

namespace zz::storage {
namespace {

using namespace std::chrono_literals;
using providers::CostSource;
using providers::NormalizedUsage;
using providers::ProviderId;
using testing::at;
using testing::inspect;
using testing::query_int;
using testing::query_rows;
namespace text = platform::text;

// Exercises the usage rows of the store end to end: tests write through a Store on a temporary
// database file, then read back through the Store's own queries or through a second connection to
// the same file. That second connection shows the raw columns and also does what the Store offers
// no call for, such as emptying, damaging or dropping the table. Rows start from one helper with
// fixed ids and counts, and a test changes just the fields it is about. Expected totals are
// therefore small multiples of the helper's numbers.
UsageEvent event(std::string id, text::SysTime ts, std::optional<double> cost = 0.5,
                 CostSource source = CostSource::provider_reported) {
  UsageEvent e;
  e.id = std::move(id);
  e.ts = ts;
  e.session_id = "s1";
  e.run_id = "r1";
  e.message_id = "m1";
  e.provider = ProviderId::anthropic;
  e.model_requested = "claude-x";
  e.model_actual = "claude-x-1";
  // The fields are positional: input, cached input, five-minute and one-hour cache writes, output,
  // reasoning, images, then cost and its source. The seven counts all differ, so two swapped
  // columns show up as a wrong number.
  e.usage = NormalizedUsage{10, 20, 100, 50, 30, 5, 2, cost, source};
  return e;
}

// GoogleTest builds a new fixture object for each test, so tests share no rows and may drop or
// damage the table freely.
class UsageTest : public ::testing::Test {
 protected:
  UsageTest() : store_(testing::open_store(dir_.db_path())), db_(inspect(dir_.db_path())) {}

  // ASSERT leaves just this helper, not the calling test, so after a failed insert the test still
  // runs on and may report further mismatches.
  void insert(const UsageEvent& e) {
    auto r = store_->insert(e);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  // ASSERT needs a function returning void, so a failure is recorded with EXPECT and zero totals
  // are returned for the caller's comparisons.
  UsageTotals totals(const UsageFilter& f) {
    auto t = store_->totals(f);
    EXPECT_TRUE(t.ok()) << (t ? "" : t.error().message);
    return t ? *t : UsageTotals{};
  }

  // Declaration order matters: members are built top to bottom, and both connections need the
  // directory's path. Destruction runs in reverse, so both are closed before the directory object
  // goes.
  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  Db db_;
};

TEST_F(UsageTest, AnInsertWritesEveryColumnAndReplacesARowWithTheSameId) {
  UsageEvent e = event("u1", at("2025-03-01T08:15:30.25Z"));
  e.fallback_reason = "cooldown";
  insert(e);
  const char* kSelect =
      "SELECT id, ts, ts_ms, session_id, run_id, message_id, provider, model_requested, "
      "model_actual, input_tokens, cached_input_tokens, cache_write_5m_tokens, "
      "cache_write_1h_tokens, output_tokens, reasoning_tokens, image_count, cost_usd, "
      "cost_source, fallback_reason FROM usage_events";
  // The instant is stored twice, as text and as milliseconds. 2025-03-01T00:00Z is 1740787200 s,
  // and 08:15:30.25 adds 29730.25 s, which gives 1740816930250. The text carries three fraction
  // digits here and none for the whole second further down.
  EXPECT_EQ(query_rows(db_, kSelect),
            std::vector<std::string>{"u1|2025-03-01T08:15:30.250+00:00|1740816930250|s1|r1|m1|"
                                     "anthropic|claude-x|claude-x-1|10|20|100|50|30|5|2|0.5|"
                                     "provider_reported|cooldown"});
  // The same id goes in again with the message, cost and fallback reason unset. INSERT OR REPLACE
  // drops the old row and writes a complete new one, so "cooldown" must come back as NULL rather
  // than survive from the first insert.
  UsageEvent second = event("u1", at("2025-03-02T00:00:00Z"), std::nullopt, CostSource::unknown);
  second.message_id.reset();
  second.provider = ProviderId::ollama;
  insert(second);
  EXPECT_EQ(query_rows(db_, kSelect),
            std::vector<std::string>{"u1|2025-03-02T00:00:00+00:00|1740873600000|s1|r1|NULL|"
                                     "ollama|claude-x|claude-x-1|10|20|100|50|30|5|2|NULL|"
                                     "unknown|NULL"});
}

TEST_F(UsageTest, TotalsOverCostSources) {
  struct Row {
    std::optional<double> cost;
    CostSource source;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::uint64_t calls;
    double cost;
    // Follows from the source alone: a row marked computed or estimated sets it, even when that
    // row has no cost.
    bool has_estimates;
    // Counts rows whose cost column is NULL, whatever their source says. A free call has the known
    // cost 0.0 and is not counted, while an estimated row without a cost counts here and sets
    // has_estimates too.
    std::uint64_t unknown;
  };
  const Case cases[] = {
      {"empty table", {}, 0, 0.0, false, 0},
      {"reported and unknown",
       {{0.25, CostSource::provider_reported}, {std::nullopt, CostSource::unknown}},
       2,
       0.25,
       false,
       1},
      {"computed", {{1.0, CostSource::computed}}, 1, 1.0, true, 0},
      {"estimated without a cost", {{std::nullopt, CostSource::estimated}}, 1, 0.0, true, 1},
      {"free and reported",
       {{0.0, CostSource::free}, {2.5, CostSource::provider_reported}},
       2,
       2.5,
       false,
       0},
      // A cost that is not finite counts as unknown instead of making every sum infinite.
      {"infinite and reported",
       {{std::numeric_limits<double>::infinity(), CostSource::computed},
        {2.5, CostSource::provider_reported}},
       2,
       2.5,
       true,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so rows of the previous case must go first. When the daily
    // roll-up is in use, unfiltered totals read whole days from usage_days, so the deletion has to
    // be reflected there as well for the next counts to hold.
    ASSERT_TRUE(db_.exec("DELETE FROM usage_events").ok());
    int n = 0;
    for (const auto& row : c.rows) {
      // Ids must differ within a case, since a repeated id would replace the earlier row and lower
      // the call count.
      insert(event("u" + std::to_string(++n), at("2025-03-01T00:00:00Z"), row.cost, row.source));
    }
    const UsageTotals t = totals({});
    EXPECT_EQ(t.calls, c.calls);
    // Exact comparison of doubles works because 0.25, 1.0 and 2.5 and their sums here have exact
    // binary forms. A case with a cost such as 0.1 could need a tolerance.
    EXPECT_EQ(t.cost_usd, c.cost);
    EXPECT_EQ(t.has_estimates, c.has_estimates);
    EXPECT_EQ(t.unknown_cost_calls, c.unknown);
    EXPECT_EQ(t.input_tokens, 10 * c.calls);
    EXPECT_EQ(t.cached_input_tokens, 20 * c.calls);
    EXPECT_EQ(t.cache_write_tokens, 150 * c.calls);  // 100 five-minute + 50 one-hour
    EXPECT_EQ(t.output_tokens, 30 * c.calls);
    EXPECT_EQ(t.reasoning_tokens, 5 * c.calls);
  }
  // Reads the two rows left by the last loop case, so a case appended to the table changes this
  // text: 2 calls give 2 × 10 input and 2 × 150 cache write tokens, and the infinite cost is the
  // one unknown.
  EXPECT_EQ(platform::json::to_text(totals({})),
            "{\"calls\":2,\"input_tokens\":20,\"cached_input_tokens\":40,\"cache_write_tokens\":"
            "300,\"output_tokens\":60,\"reasoning_tokens\":10,\"cost_usd\":2.5,\"has_estimates\":"
            "true,\"unknown_cost_calls\":1}");
}

TEST_F(UsageTest, TheTotalsStatementIsFixedTextWithNumberedParameters) {
  UsageFilter f;
  f.session_id = "s'; DROP TABLE usage_events; --";
  f.provider = ProviderId::gemini;
  // 1.9 ms past midnight is cut to whole milliseconds, so the bound value ends in 001, not 002.
  f.until = at("2025-03-01T00:00:00.0019Z");
  const TotalsQuery q = build_totals_query(f);
  // Parameter numbers follow the fixed order in which the builder looks at the fields, not the
  // order they were set: the provider is set before until here, yet until becomes ?2 and the
  // provider ?3.
  EXPECT_EQ(
      q.sql,
      "SELECT COUNT(*), COALESCE(SUM(input_tokens),0), COALESCE(SUM(cached_input_tokens),0),\n"
      "                    COALESCE(SUM(cache_write_5m_tokens + cache_write_1h_tokens),0), "
      "COALESCE(SUM(output_tokens),0),\n"
      "                    COALESCE(SUM(reasoning_tokens),0), COALESCE(SUM(cost_usd),0),\n"
      "                    COALESCE(SUM(CASE WHEN cost_source IN ('computed','estimated') "
      "THEN 1 ELSE 0 END),0),\n"
      "                    COALESCE(SUM(CASE WHEN cost_usd IS NULL THEN 1 ELSE 0 END),0)\n"
      "             FROM usage_events WHERE 1=1 AND session_id = ?1 AND ts_ms < ?2 AND "
      "provider = ?3");
  using V = std::variant<std::string, std::int64_t>;
  // Position in this list is the parameter number less one. The variant's type decides how totals
  // binds the value: a string as text, an integer as a 64-bit integer.
  EXPECT_EQ(q.values, (std::vector<V>{V(*f.session_id), V(std::int64_t{1740787200001}),
                                      V(std::string("gemini"))}));

  UsageFilter g;
  g.run_id = "r";
  g.since = at("2025-03-01T00:00:00Z");
  const std::string sql = build_totals_query(g).sql;
  // Compares just the text after the last newline, since the column list is checked above.
  // Numbering starts again at ?1 for this query.
  EXPECT_EQ(sql.substr(sql.rfind('\n') + 1),
            "             FROM usage_events WHERE 1=1 AND run_id = ?1 AND ts_ms >= ?2");

  // The hostile text is a value like any other.
  insert(event("u1", at("2025-03-01T00:00:00Z")));
  // The row lies before until, so the session and provider clauses are what exclude it. A session
  // filter also keeps totals on the plain row query, the statement compared above.
  EXPECT_EQ(totals(f).calls, 0u);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM usage_events"), 1);
}

TEST_F(UsageTest, FiltersNarrowTheRows) {
  const auto t0 = at("2025-03-01T12:00:00Z");
  struct Spec {
    std::string id, session, run;
    std::optional<std::string> message;
    ProviderId provider;
    text::SysTime ts;
  };
  // The rows lie one millisecond apart, so a time bound that is off by a single millisecond
  // changes a count.
  const Spec rows[] = {
      {"a", "s1", "r1", "m1", ProviderId::openai, t0},
      {"b", "s1", "r1", "m2", ProviderId::openai, t0 + 1ms},
      {"c", "s1", "r2", std::nullopt, ProviderId::gemini, t0 + 2ms},
      {"d", "s2", "r3", "m3", ProviderId::openai, t0 + 3ms},
  };
  for (const auto& r : rows) {
    UsageEvent e = event(r.id, r.ts);
    e.session_id = r.session;
    e.run_id = r.run;
    e.message_id = r.message;
    e.provider = r.provider;
    insert(e);
  }
  struct Case {
    std::string name;
    UsageFilter filter;
    std::uint64_t calls;
  };
  // Lets a table entry set filter fields by name. Fields left unset add no clause to the query.
  auto filter = [](auto set) {
    UsageFilter f;
    set(f);
    return f;
  };
  // Session, run and message filters are summed from the rows, while time and provider filters can
  // go through the daily roll-up. As t0 is noon, the time edges cut a day, and the roll-up query
  // reads such cut days from the rows to keep millisecond precision.
  const Case cases[] = {
      {"none", {}, 4},
      {"session", filter([](UsageFilter& f) { f.session_id = "s1"; }), 3},
      {"run", filter([](UsageFilter& f) { f.run_id = "r1"; }), 2},
      {"message", filter([](UsageFilter& f) { f.message_id = "m2"; }), 1},
      {"provider", filter([](UsageFilter& f) { f.provider = ProviderId::openai; }), 3},
      {"since equal to a row includes it", filter([&](UsageFilter& f) { f.since = t0 + 1ms; }), 3},
      {"until equal to a row excludes it", filter([&](UsageFilter& f) { f.until = t0 + 1ms; }), 1},
      // Whole milliseconds count: 0.9 ms after a row's instant is still its millisecond.
      {"since inside a row's millisecond",
       filter([&](UsageFilter& f) { f.since = t0 + 1ms + 900us; }), 3},
      {"window", filter([&](UsageFilter& f) {
         // The window is half open: b at +1 ms and c at +2 ms are inside, d at +3 ms equals until
         // and is out.
         f.since = t0 + 1ms;
         f.until = t0 + 3ms;
       }),
       2},
      {"session, provider and until", filter([&](UsageFilter& f) {
         // Until lies after the last row, so the other two clauses decide: c falls out by provider
         // and d by session, which leaves a and b.
         f.session_id = "s1";
         f.provider = ProviderId::openai;
         f.until = t0 + 10ms;
       }),
       2},
      {"nothing matches", filter([](UsageFilter& f) { f.session_id = "s9"; }), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UsageTotals t = totals(c.filter);
    EXPECT_EQ(t.calls, c.calls);
    EXPECT_EQ(t.cost_usd, 0.5 * static_cast<double>(c.calls));
  }
}

TEST_F(UsageTest, UpdateRewritesCountsAndCostOnly) {
  const auto ts = at("2025-03-01T08:00:00.123456Z");
  insert(event("u1", ts, 0.1, CostSource::estimated));
  // Taken before the correction and compared after it. The correction carries an image count of 99
  // against the stored 2, so writing that column would show.
  const auto keep =
      query_rows(db_, "SELECT ts, ts_ms, image_count, model_actual FROM usage_events");
  auto changed = store_->update_usage(
      "u1", NormalizedUsage{1, 2, 3, 4, 5, 6, 99, 0.75, CostSource::provider_reported});
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(query_rows(db_,
                       "SELECT input_tokens, cached_input_tokens, cache_write_5m_tokens, "
                       "cache_write_1h_tokens, output_tokens, reasoning_tokens, cost_usd, "
                       "cost_source FROM usage_events"),
            std::vector<std::string>{"1|2|3|4|5|6|0.75|provider_reported"});
  EXPECT_EQ(query_rows(db_, "SELECT ts, ts_ms, image_count, model_actual FROM usage_events"), keep);

  // A correction overwrites rather than merges: a default usage record has no cost and clears the
  // stored one to NULL with source unknown.
  auto cleared = store_->update_usage("u1", NormalizedUsage{});
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(query_rows(db_, "SELECT cost_usd, cost_source FROM usage_events"),
            std::vector<std::string>{"NULL|unknown"});

  // An id that matches no row is a success holding false, not an error, and the update must not
  // create a row.
  auto missing = store_->update_usage("nope", NormalizedUsage{});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM usage_events"), 1);
}

TEST_F(UsageTest, RecentOutputTokensComeNewestFirst) {
  const auto t0 = at("2025-03-01T00:00:00Z");
  for (int i = 0; i < 3; ++i) {
    UsageEvent e = event("u" + std::to_string(i), t0 + std::chrono::seconds(i));
    e.usage.output_tokens = 100 + static_cast<std::uint64_t>(i);
    insert(e);
  }
  EXPECT_EQ(store_->recent_output_tokens(20).value(), (std::vector<std::uint64_t>{102, 101, 100}));
  EXPECT_EQ(store_->recent_output_tokens(2).value(), (std::vector<std::uint64_t>{102, 101}));
  EXPECT_TRUE(store_->recent_output_tokens(0).value().empty());
  // The limit is cut to the signed 64-bit maximum before it is bound, because a plain cast of this
  // value would give -1, and SQLite takes a negative LIMIT as no limit.
  EXPECT_EQ(store_->recent_output_tokens(std::numeric_limits<std::uint64_t>::max()).value().size(),
            3u);
  // A value that is not an integer is left out.
  ASSERT_TRUE(db_.exec("UPDATE usage_events SET output_tokens = 'many' WHERE id = 'u1'").ok());
  // LIMIT applies in SQL before the bad row is skipped, so a damaged row uses up a place: with a
  // limit of 2 this table would yield 102 alone.
  EXPECT_EQ(store_->recent_output_tokens(20).value(), (std::vector<std::uint64_t>{102, 100}));
}

TEST_F(UsageTest, DailyCostsSplitAtUtcMidnight) {
  insert(event("old", at("2025-02-27T12:00:00Z"), 9.0));
  insert(event("late", at("2025-02-28T23:30:00Z"), 0.25));
  insert(event("early", at("2025-03-01T00:30:00Z"), 0.5));
  insert(event("early-unknown", at("2025-03-01T01:00:00Z"), std::nullopt, CostSource::unknown));
  insert(event("only-unknown", at("2025-03-02T10:00:00Z"), std::nullopt, CostSource::unknown));
  // Starting at 06:00 drops "old" but keeps "late" at 23:30 of the same day the start falls in.
  // With the roll-up, that first partial day is summed from rows and the later days come from
  // usage_days.
  auto days = store_->daily_costs(at("2025-02-28T06:00:00Z"));
  ASSERT_TRUE(days.ok()) << days.error().text();
  // Calls without a cost still count as calls: 1 March has two calls for 0.5, and 2 March appears
  // with cost 0.0 rather than being left out.
  EXPECT_EQ(days.value(),
            (std::vector<DailyCost>{
                {"2025-02-28", 0.25, 1}, {"2025-03-01", 0.5, 2}, {"2025-03-02", 0.0, 1}}));
  EXPECT_EQ(platform::json::to_text(days->back()),
            "{\"day\":\"2025-03-02\",\"cost_usd\":0.0,\"calls\":1}");
  // The start is an instant: rows of its day before it are left out.
  EXPECT_EQ(store_->daily_costs(at("2025-03-01T00:30:00.001Z"))->front(),
            (DailyCost{"2025-03-01", 0.0, 1}));
}

// A provider's usage block may carry any unsigned 64-bit count. Whether the counts come in with
// the row or with its correction, each is stored at the records' bound, never as a negative
// number, and the rows' sums, the daily roll-up and the totals stay exact integers.
TEST(UsageBoundsTest, HugeCountsAreStoredAtTheBoundAndTotalsStayExactIntegers) {
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  // This value fits the column as it is, but adding two of them overflows a signed 64-bit sum, so
  // clamping at the column's own limit would not be enough.
  constexpr std::uint64_t kSignedMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kBound = static_cast<std::int64_t>(providers::kMaxTokenCount);
  const NormalizedUsage huge{
      kHuge, kSignedMax, kHuge, kHuge, kSignedMax, kHuge, 1, 0.5, CostSource::provider_reported};
  struct Case {
    std::string name;
    bool by_update;  // inserted small, then corrected to the huge counts
  };
  const Case cases[] = {{"inserted", false}, {"corrected", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto store = testing::open_store(dir.db_path());
    Db db = inspect(dir.db_path());
    // Two rows on one day and one on the next, so the roll-up adds rows within a day too.
    const text::SysTime times[] = {at("2025-03-01T08:00:00Z"), at("2025-03-01T09:00:00Z"),
                                   at("2025-03-02T10:00:00Z")};
    for (int i = 0; i < 3; ++i) {
      UsageEvent e = event("u" + std::to_string(i), times[i]);
      if (!c.by_update) e.usage = huge;
      ASSERT_TRUE(store->insert(e).ok());
      if (c.by_update) {
        // The inner value must be true as well: false would mean the id matched no row and the
        // small counts were still in place.
        ASSERT_TRUE(store->update_usage(e.id, huge).value());
      }
    }
    const std::string bound = std::to_string(kBound);
    const std::string stored = fmt::format("{0}|{0}|{0}|{0}|{0}|{0}", bound);
    EXPECT_EQ(query_rows(db,
                         "SELECT input_tokens, cached_input_tokens, cache_write_5m_tokens, "
                         "cache_write_1h_tokens, output_tokens, reasoning_tokens "
                         "FROM usage_events"),
              (std::vector<std::string>{stored, stored, stored}));
    // The plain SQL sum a user or a report runs over the file works and is exact.
    EXPECT_EQ(query_int(db, "SELECT sum(output_tokens) FROM usage_events"), 3 * kBound);
    EXPECT_EQ(query_int(db, "SELECT sum(input_tokens) FROM usage_events"), 3 * kBound);
    // typeof tells an exact integer from a sum that has become floating point. The roll-up adds
    // both cache write columns, so a row contributes two bounds: four for the day with two rows,
    // two for the day with one.
    EXPECT_EQ(
        query_rows(db,
                   "SELECT typeof(input_tokens), typeof(cached_input_tokens), "
                   "typeof(cache_write_tokens), typeof(output_tokens), "
                   "typeof(reasoning_tokens), input_tokens, cache_write_tokens, "
                   "output_tokens FROM usage_days ORDER BY day"),
        (std::vector<std::string>{fmt::format("integer|integer|integer|integer|integer|{}|{}|{}",
                                              2 * kBound, 4 * kBound, 2 * kBound),
                                  fmt::format("integer|integer|integer|integer|integer|{}|{}|{}",
                                              kBound, 2 * kBound, kBound)}));
    const auto b = static_cast<std::uint64_t>(kBound);
    // Three rows at the bound b: 3b for the plain counts, 6b for cache writes, and 3 × 0.5 = 1.5
    // for the cost, with no estimate and no unknown cost.
    const UsageTotals expected{3, 3 * b, 3 * b, 6 * b, 3 * b, 3 * b, 1.5, false, 0};
    UsageFilter by_rows;
    by_rows.session_id = "s1";
    UsageFilter by_days;
    by_days.since = at("2025-03-01T00:00:00Z");
    // Both ends fall on UTC midnight, so the window consists of whole days and the stretches read
    // from rows at either end are empty.
    by_days.until = at("2025-03-03T00:00:00Z");
    for (const UsageFilter& f : {UsageFilter{}, by_rows, by_days}) {
      auto t = store->totals(f);
      ASSERT_TRUE(t.ok()) << t.error().message;
      EXPECT_EQ(*t, expected);
    }
    EXPECT_EQ(store->recent_output_tokens(1).value(), (std::vector<std::uint64_t>{b}));
  }
}

// The table is dropped through the second connection, so the Store meets the loss on its next
// statements. The roll-up form of the totals query also reads usage_events, which is why it fails
// with the same message.
TEST_F(UsageTest, FailuresCarryTheSqliteMessageAndOnlyTotalsPrefixesIt) {
  ASSERT_TRUE(db_.exec("DROP TABLE usage_events").ok());
  EXPECT_EQ(store_->insert(event("u1", at("2025-03-01T00:00:00Z"))).error().message,
            "no such table: usage_events");
  EXPECT_EQ(store_->update_usage("u1", NormalizedUsage{}).error().message,
            "no such table: usage_events");
  EXPECT_EQ(store_->recent_output_tokens(20).error().message, "no such table: usage_events");
  EXPECT_EQ(store_->totals({}).error().message, "sqlite: no such table: usage_events");
  // Two layers add to the text: totals puts the "sqlite: " form into the message itself, and the
  // usage error's text() adds "usage store: ".
  EXPECT_EQ(store_->totals({}).error().text(), "usage store: sqlite: no such table: usage_events");
  // daily_costs returns the general StoreError instead of the usage error, so its text has the
  // "sqlite: " prefix alone.
  EXPECT_EQ(store_->daily_costs(at("2025-03-01T00:00:00Z")).error().text(),
            "sqlite: no such table: usage_events");
}

}  // namespace
}  // namespace zz::storage
