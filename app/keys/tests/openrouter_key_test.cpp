/*
 * Drives the OpenRouter key lookup, its cache and its periodic refresher against a fake HTTP
 * server, an in-memory secret store and settings built in the fixture. The context handed to the
 * code under test carries callbacks that record the remaining credit, the emitted events and the
 * logged warnings under one mutex. A test queues its replies first, then makes the call, then
 * compares the returned value, the cache, the recordings and the number of requests the server
 * saw. The refresher test runs the loop on a spawned task and steps it with a manual clock and a
 * controllable sleeper.
 */
#include "app/keys/openrouter_key.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "keystore/testing/memory_secret_store.hpp"
#include "platform/http/testing/fake_server.hpp"
#include "platform/text/log.hpp"

namespace zz::app::keys {
namespace {

using keystore::testing::MemorySecretStore;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using providers::ProviderId;
namespace rt = platform::runtime;
using namespace std::chrono_literals;

class KeyInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before ctx_.sources is filled, because it creates the SettingsState whose raw pointer
    // goes in there. The two trailing slashes give the request path check something to collapse.
    configure(true, server_.url("/api/v1//"), false);
    ASSERT_TRUE(secrets_->set("provider:openrouter", "or-key"));
    ctx_.sources = {settings_.get(), secrets_, &runtime_};
    ctx_.state = std::make_shared<KeyInfoState>();
    ctx_.set_openrouter_remaining = [this](std::optional<double> r) {
      // The callbacks can run on the refresher's task as well as on the test's own thread, hence
      // the lock in each recorder.
      std::lock_guard lock(mu_);
      remaining_ = r;
      ++remaining_writes_;
    };
    ctx_.emit = [this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(name) + " " + payload);
    };
    log::set_sink([this](log::Level level, std::string_view, std::string_view message) {
      std::lock_guard lock(mu_);
      if (level == log::Level::Warn) warnings_.emplace_back(message);
    });
  }
  // The sink captures this fixture, so it has to be taken out before the fixture is destroyed; a
  // later log message would otherwise reach a dead object.
  void TearDown() override { log::set_sink(nullptr); }

  void configure(bool enabled, std::optional<std::string> base_url, bool attribution) {
    AppSettings settings;
    ProviderSettings s;
    s.enabled = enabled;
    s.base_url = std::move(base_url);
    s.attribution = attribution;
    settings.providers[ProviderId::openrouter] = s;
    settings_ = std::make_unique<SettingsState>(SettingsHolders{}, settings);
    // A second call destroys the earlier SettingsState in the assignment above, so the raw pointer
    // in the context must be renewed with it.
    ctx_.sources.settings = settings_.get();
  }

  // Hands out a copy made under the lock, so a caller can go on reading it while new warnings
  // arrive.
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  FakeServer server_;
  rt::Runtime runtime_;
  rt::CancelToken cancel_;
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  std::unique_ptr<SettingsState> settings_;
  // Declared after settings_ and runtime_, to which it holds raw pointers, so it is destroyed
  // before them.
  KeyInfoContext ctx_;
  std::mutex mu_;
  std::optional<double> remaining_;
  int remaining_writes_ = 0;
  std::vector<std::string> events_;
  std::vector<std::string> warnings_;
};

TEST_F(KeyInfoTest, ASuccessfulFetchCachesSetsTheRemainingCreditAndEmits) {
  // The unknown member "other" is ignored, and the usage periods missing here come out as null in
  // the JSON below.
  server_.enqueue(Reply::json(200, R"({"data":{"label":"main","limit":10,"limit_remaining":4.5,
      "usage":5.5,"is_free_tier":false,"other":1}})"));
  auto info = fetch_openrouter_key_info(ctx_, cancel_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->label, "main");
  EXPECT_EQ(info->limit, 10.0);
  EXPECT_EQ(remaining_, 4.5);
  EXPECT_EQ(ctx_.state->cached(), info);
  const std::string json =
      R"({"label":"main","limit":10.0,"limit_remaining":4.5,"limit_reset":null,"usage":5.5,)"
      R"("usage_daily":null,"usage_weekly":null,"usage_monthly":null,"is_free_tier":false})";
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], "openrouter-key " + json);
  // With false the answer comes from the cache: the request count checked next is still 1.
  EXPECT_EQ(openrouter_key_info(ctx_, false, cancel_), json);

  ASSERT_EQ(server_.requests().size(), 1u);
  const auto requests = server_.requests();
  const auto& req = requests[0];
  EXPECT_EQ(req.path, "/api/v1/key");  // trailing slashes do not double
  EXPECT_EQ(req.header("Authorization"), "Bearer or-key");
  // Sent although the attribution setting is off.
  EXPECT_TRUE(req.has_header("HTTP-Referer"));
  EXPECT_EQ(req.header("X-Title"), "Zov Zuvid");
}

TEST_F(KeyInfoTest, NoLimitClearsTheRemainingCredit) {
  // Seeded directly, so the single write counted below can only be the fetch clearing it. The
  // reply's limit_remaining of 5 stays in the info, but without a limit it is not passed on as
  // credit.
  remaining_ = 3.0;
  server_.enqueue(Reply::json(200, R"({"data":{"limit":null,"limit_remaining":5}})"));
  auto info = fetch_openrouter_key_info(ctx_, cancel_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->limit_remaining, 5.0);
  EXPECT_EQ(remaining_, std::nullopt);
  EXPECT_EQ(remaining_writes_, 1);
}

TEST_F(KeyInfoTest, FailuresAreLoggedAndKeepTheCache) {
  // Fills the cache and sets the credit to 1.0, the state that each failure below must leave
  // alone.
  server_.enqueue(Reply::json(200, R"({"data":{"label":"kept","limit":2,"limit_remaining":1}})"));
  ASSERT_TRUE(fetch_openrouter_key_info(ctx_, cancel_));
  struct Case {
    const char* name;
    Reply reply;
    const char* warning;
  };
  const Case cases[] = {
      {"data null", Reply::json(200, R"({"data":null})"),
       "OpenRouter /key: Decode unexpected /key response"},
      {"no data", Reply::json(200, R"({"label":"x"})"),
       "OpenRouter /key: Decode unexpected /key response"},
      {"limit as text", Reply::json(200, R"({"data":{"limit":"10"}})"),
       "OpenRouter /key: Decode unexpected /key response"},
      {"not json", Reply::json(200, "<html>"), "OpenRouter /key: Decode "},
      {"unauthorised", Reply::json(401, R"({"error":{"message":"No auth"}})"),
       "OpenRouter /key: Auth No auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(c.reply);
    const auto before = warnings().size();
    EXPECT_EQ(openrouter_key_info(ctx_, true, cancel_), "null");
    auto w = warnings();
    ASSERT_EQ(w.size(), before + 1);
    // rfind with position 0 is a prefix test. The "not json" case needs it, as its expected text
    // ends before the details of the parse error.
    EXPECT_EQ(w.back().rfind(c.warning, 0), 0u) << w.back();
    EXPECT_EQ(ctx_.state->cached()->label, "kept");
    EXPECT_EQ(remaining_, 1.0);
  }
  // The one event is from the first, successful fetch; the five failures emit nothing.
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(KeyInfoTest, DisabledOrWithoutKeyNothingIsRequested) {
  configure(false, server_.url("/api/v1"), true);
  EXPECT_EQ(openrouter_key_info(ctx_, true, cancel_), "null");
  configure(true, server_.url("/api/v1"), true);
  ASSERT_TRUE(secrets_->remove("provider:openrouter"));
  EXPECT_EQ(openrouter_key_info(ctx_, true, cancel_), "null");
  // The key is put back first, so the next "null" is due to the store failing and not to a missing
  // key.
  ASSERT_TRUE(secrets_->set("provider:openrouter", "k"));
  secrets_->fail_with(keystore::SecretError::unavailable("locked"));
  EXPECT_EQ(openrouter_key_info(ctx_, true, cancel_), "null");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(warnings().empty());
  // Nothing was ever cached here, so asking without a refresh also gives "null".
  EXPECT_EQ(openrouter_key_info(ctx_, false, cancel_), "null");
}

TEST(KeyInfoUrl, BlankBaseUrlIsIgnoredAndTrailingSlashesDoNotDouble) {
  ProviderSettings s;
  s.enabled = true;
  s.base_url = " \t ";
  EXPECT_EQ(providers::join_url(provider_base_url(ProviderId::openrouter, s), "key"),
            "https://openrouter.ai/api/v1/key");
  s.base_url = "http://h/api/v1//";
  EXPECT_EQ(providers::join_url(provider_base_url(ProviderId::openrouter, s), "key"),
            "http://h/api/v1/key");
}

// The age is cut to whole seconds before the comparison: 599.999 s counts as 599 and is still
// recent, while exactly 600 s is not.
TEST(KeyRecentlyUsed, UnderSixHundredWholeSeconds) {
  const rt::MonoTime now = rt::ManualClock::kDefaultMonoStart;
  EXPECT_FALSE(key_recently_used(std::nullopt, now));
  EXPECT_TRUE(key_recently_used(now, now));
  EXPECT_TRUE(key_recently_used(now + 5s, now));  // a later use counts as just used
  EXPECT_TRUE(key_recently_used(now - 599s, now));
  EXPECT_TRUE(key_recently_used(now - 599s - 999ms, now));
  EXPECT_FALSE(key_recently_used(now - 600s, now));
  EXPECT_FALSE(key_recently_used(now - 3600s, now));
}

TEST_F(KeyInfoTest, RefresherFetchesOnlyAfterARecentUse) {
  rt::ManualClock clock;
  // A sleep lasts until the test releases it, and the release moves the linked clock on by the
  // length of that sleep. A touch at the current time is therefore 600 s old at the next check,
  // and one set 1 s ahead is 599 s old.
  rt::TestSleeper sleeper(rt::TestSleeper::Mode::OnDemand, &clock);
  rt::CancelToken stop;
  auto task =
      runtime_.spawn("refresher", [&] { openrouter_key_refresher(ctx_, clock, sleeper, stop); });
  auto deadline = [] { return rt::deadline_after(5s); };

  // Never used: the first check, 600 s after start, fetches nothing.
  ASSERT_TRUE(sleeper.wait_for_sleeping(1, deadline()));
  EXPECT_EQ(sleeper.requests()[0], std::chrono::nanoseconds(600s));
  ASSERT_TRUE(sleeper.release_one());
  ASSERT_TRUE(sleeper.wait_for_sleeping(1, deadline()));
  EXPECT_EQ(server_.request_count(), 0u);

  // Used 600 s before the check: too old.
  ctx_.state->touch(clock.monotonic_now());
  ASSERT_TRUE(sleeper.release_one());
  // The third sleep is requested only once the second check is over, so the request count read
  // afterwards includes whatever that check did.
  ASSERT_TRUE(sleeper.wait_for_requests(3, deadline()));
  ASSERT_TRUE(sleeper.wait_for_sleeping(1, deadline()));
  EXPECT_EQ(server_.request_count(), 0u);

  // Used 599 s before the check: fetched.
  server_.enqueue(Reply::json(200, R"({"data":{"label":"r"}})"));
  ctx_.state->touch(clock.monotonic_now() + 1s);
  ASSERT_TRUE(sleeper.release_one());
  ASSERT_TRUE(sleeper.wait_for_requests(4, deadline()));
  ASSERT_TRUE(sleeper.wait_for_sleeping(1, deadline()));
  EXPECT_EQ(server_.request_count(), 1u);
  ASSERT_TRUE(ctx_.state->cached());
  EXPECT_EQ(ctx_.state->cached()->label, "r");

  stop.cancel();
  // The task refers to the clock, sleeper and token on this stack frame, so it must have ended
  // before the test returns.
  ASSERT_TRUE(task.wait(deadline(), rt::CancelToken()));
}

}  // namespace
}  // namespace zz::app::keys
