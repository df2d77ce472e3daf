/*
 * Checks how a call's usage is written to the store and later corrected by a background job that
 * asks the provider for the real figures. A typical test writes an estimated row, spawns the job
 * on runtime_, lets its waits end one at a time through sleeper_, answers its lookups from
 * server_, and reads the row back with SQL. The job runs beside the test, so each step waits for a
 * sleeping job, a request, a changed row or a log line before anything is asserted. Counts that
 * must not grow are read after the runtime has shut down.
 */
#include "zuvid-core/usage_recording.hpp"

#include <gtest/gtest.h>

#include "platform/http/testing/fake_server.hpp"
#include "platform/text/ids.hpp"
#include "platform/text/log.hpp"
#include "providers/openai_client.hpp"
#include "zuvid-core/run_config.hpp"
#include "zuvid-core/tests/test_support.hpp"

namespace zz::zuvid_core {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using platform::runtime::deadline_after;
using platform::runtime::ManualClock;
using platform::runtime::Runtime;
using platform::runtime::TestSleeper;
using providers::CostSource;
using providers::ProviderId;
using testing::at;
using testing::FailingUsageStore;

// The prompt count includes the cached tokens, so the corrected row splits it: 1000 - 200 = 800 in
// input_tokens and 200 in cached_input_tokens. The 50 and 7 are stored as they come.
constexpr const char* kStats =
    R"({"data":{"total_cost":0.0123,"native_tokens_prompt":1000,"native_tokens_cached":200,)"
    R"("native_tokens_completion":50,"native_tokens_reasoning":7}})";

class UsageTest : public testing::StoreFixture {
 protected:
  // The kind decides whether a lookup is possible: with openrouter the job starts, with openai it
  // is refused. The path in base_url comes back at the front of the request target.
  std::shared_ptr<const providers::ProviderClient> client(ProviderId kind) {
    providers::ProviderConfig config;
    config.base_url = server_.url("/api/v1");
    config.api_key = "sk-test";
    config.runtime = &runtime_;
    return std::make_shared<providers::OpenAiCompatClient>(kind, config);
  }

  // An estimated record of a broken stream, as the turn writes it.
  std::string estimated_record(storage::UsageStore& store) {
    // Cached and reasoning tokens stay unset and read back as 0. The image count is set because
    // the lookup's reply has none, which shows that a correction leaves it alone.
    providers::NormalizedUsage u;
    u.input_tokens = 900;
    u.output_tokens = 10;
    u.image_count = 2;
    u.cost_usd = 0.001;
    u.cost_source = CostSource::estimated;
    return record_usage(store, "s1", "r1", std::nullopt, ProviderId::openrouter, "a/b", "a/b", u,
                        "interrupted: Interrupted", &clock_)
        .id;
  }

  // Three delays allow at most three lookups, each after its own wait. The runtime is passed as a
  // plain pointer, so the fixture must outlive the job.
  ReconcileDeps deps(std::shared_ptr<storage::UsageStore> store) {
    return {&runtime_, sleeper_, std::move(store), {5s, 25s, 90s}};
  }

  // The record's reconciled columns, or "" when the row is missing.
  std::string row(const std::string& id) {
    // Goes to the database by its path instead of through the store, so a test compares what was
    // really written. The columns come back joined by "|".
    auto db = storage::testing::inspect(dir_.db_path());
    auto rows = storage::testing::query_rows(
        db,
        "SELECT input_tokens, cached_input_tokens, output_tokens, reasoning_tokens, "
        "image_count, cost_usd, cost_source, fallback_reason FROM usage_events WHERE id = '" +
            id + "'");
    return rows.empty() ? "" : rows[0];
  }

  // Guarded wait for the record to change from `before`.
  bool wait_for_row_change(const std::string& id, const std::string& before) {
    // Uses real time, since the job works on another thread and clock_ stands still. A row that
    // disappeared also counts as a change, because row() then gives "".
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (row(id) != before) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  ManualClock clock_{at("2026-03-15T12:00:00Z")};
  FakeServer server_;
  // In this mode a wait lasts until the test releases it or the runtime shuts down, so no test
  // sits through the real 5, 25 or 90 seconds.
  std::shared_ptr<TestSleeper> sleeper_ =
      std::make_shared<TestSleeper>(TestSleeper::Mode::OnDemand);
  // Declared last so that it is destroyed first, while the server, sleeper and clock its jobs may
  // use still exist.
  Runtime runtime_;
};

TEST_F(UsageTest, RecordUsageWritesTheRecordAndReturnsItsId) {
  const std::string id = estimated_record(*store_);
  EXPECT_TRUE(platform::text::is_uuid_text(id)) << id;
  EXPECT_EQ(row(id), "900|0|10|0|2|0.001|estimated|interrupted: Interrupted");
  auto db = storage::testing::inspect(dir_.db_path());
  EXPECT_EQ(storage::testing::query_int(db, "SELECT ts_ms FROM usage_events"),
            platform::text::unix_millis(at("2026-03-15T12:00:00Z")));
  // The helper gives an SQL NULL as the text "NULL"; the record was written without a message id.
  EXPECT_EQ(storage::testing::query_text(db, "SELECT message_id FROM usage_events"), "NULL");
}

TEST_F(UsageTest, ARefusedInsertLogsOneWarningAndStillReturnsTheId) {
  testing::LogCapture capture(log::Level::Warn);
  FailingUsageStore failing;
  const std::string id = estimated_record(failing);
  EXPECT_TRUE(platform::text::is_uuid_text(id));
  // Comparing the whole list also rules out a second warning.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"usage record failed: usage store: disk I/O error"});
}

TEST_F(UsageTest, ReconcileLooksUpThreeTimesAndUpdatesOnce) {
  // A 404 counts as "not there yet": the job moves on to its next delay and leaves the row alone.
  server_.enqueue(Reply::json(404, R"({"error":{"message":"not found"}})"));
  server_.enqueue(Reply::json(404, R"({"error":{"message":"not found"}})"));
  server_.enqueue(Reply::json(200, kStats));
  const std::string id = estimated_record(*store_);
  const std::string before = row(id);
  ASSERT_TRUE(spawn_usage_reconcile(deps(store_), client(ProviderId::openrouter),
                                    std::string("gen-1"), id));
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(sleeper_->wait_for_sleeping(1, deadline_after(10s))) << i;
    // Before lookup i only i - 1 requests have arrived, so every lookup comes after its wait; at i
    // = 1 the server has seen none.
    EXPECT_EQ(server_.request_count(), i - 1);
    ASSERT_TRUE(sleeper_->release_one());
    ASSERT_TRUE(server_.wait_for_requests(i, 10s)) << i;
  }
  // The server sees the third request before the job has written the row, so the request count
  // alone is not enough here.
  ASSERT_TRUE(wait_for_row_change(id, before));
  // Counts, cost and source replaced; the image count and the reason stay.
  EXPECT_EQ(row(id), "800|200|50|7|2|0.0123|provider_reported|interrupted: Interrupted");
  EXPECT_EQ(sleeper_->requests(), (std::vector<std::chrono::nanoseconds>{5s, 25s, 90s}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/v1/generation?id=gen-1");
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_TRUE(runtime_.shutdown(deadline_after(10s)).clean());
}

TEST_F(UsageTest, ReconcileStopsAtTheFirstAnswer) {
  server_.enqueue(Reply::json(200, kStats));
  const std::string id = estimated_record(*store_);
  const std::string before = row(id);
  ASSERT_TRUE(spawn_usage_reconcile(deps(store_), client(ProviderId::openrouter),
                                    std::string("gen-2"), id));
  ASSERT_TRUE(sleeper_->wait_for_sleeping(1, deadline_after(10s)));
  sleeper_->release_one();
  ASSERT_TRUE(wait_for_row_change(id, before));
  // Shutting down before counting means a further wait or lookup can no longer slip in after the
  // check.
  EXPECT_TRUE(runtime_.shutdown(deadline_after(10s)).clean());
  EXPECT_EQ(sleeper_->requests().size(), 1u);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(UsageTest, NoJobWithoutGenerationIdOrLookupOrWaits) {
  const std::string id = estimated_record(*store_);
  EXPECT_FALSE(
      spawn_usage_reconcile(deps(store_), client(ProviderId::openrouter), std::nullopt, id));
  EXPECT_FALSE(
      spawn_usage_reconcile(deps(store_), client(ProviderId::openai), std::string("g"), id));
  auto no_waits = deps(store_);
  // Only the delays are missing here; the id and client are of the kind that starts a job
  // elsewhere.
  no_waits.delays.clear();
  EXPECT_FALSE(
      spawn_usage_reconcile(no_waits, client(ProviderId::openrouter), std::string("g"), id));
  EXPECT_TRUE(runtime_.shutdown(deadline_after(10s)).clean());
  EXPECT_TRUE(sleeper_->requests().empty());
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(UsageTest, AFailedUpdateIsLoggedAndEndsTheJob) {
  testing::LogCapture capture(log::Level::Warn);
  server_.enqueue(Reply::json(200, kStats));
  auto failing = std::make_shared<FailingUsageStore>();
  ASSERT_TRUE(spawn_usage_reconcile(deps(failing), client(ProviderId::openrouter),
                                    std::string("gen-3"), "missing-record"));
  ASSERT_TRUE(sleeper_->wait_for_sleeping(1, deadline_after(10s)));
  sleeper_->release_one();
  // The request arrives before the update is tried, so the test must still wait for the log line.
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  // The job ends after the failed update: no second wait is asked for.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (capture.lines().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"usage reconcile failed: usage store: disk I/O error"});
  EXPECT_TRUE(runtime_.shutdown(deadline_after(10s)).clean());
  EXPECT_EQ(sleeper_->requests().size(), 1u);
}

// The wait is never released, so shutdown alone has to end it, and the job must leave without a
// lookup.
TEST_F(UsageTest, ApplicationShutdownEndsAWaitingJob) {
  const std::string id = estimated_record(*store_);
  ASSERT_TRUE(spawn_usage_reconcile(deps(store_), client(ProviderId::openrouter),
                                    std::string("gen-4"), id));
  ASSERT_TRUE(sleeper_->wait_for_sleeping(1, deadline_after(10s)));
  EXPECT_TRUE(runtime_.shutdown(deadline_after(10s)).clean());
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(UsageTest, RunConfigFormUsesTheRunsWaitsAndServices) {
  server_.enqueue(Reply::json(200, kStats));
  RunConfig config;
  config.runtime = &runtime_;
  config.sleeper = sleeper_;
  config.usage_store = store_;
  const std::string id = estimated_record(*store_);
  const std::string before = row(id);
  ASSERT_TRUE(spawn_usage_reconcile(config, client(ProviderId::openrouter), std::string("g5"), id));
  ASSERT_TRUE(sleeper_->wait_for_sleeping(1, deadline_after(10s)));
  // No delays were given, so the first wait comes from the run's configuration form.
  EXPECT_EQ(sleeper_->requests().at(0), std::chrono::nanoseconds(5s));
  sleeper_->release_one();
  ASSERT_TRUE(wait_for_row_change(id, before));
  EXPECT_TRUE(runtime_.shutdown(deadline_after(10s)).clean());
}

}  // namespace
}  // namespace zz::zuvid_core
