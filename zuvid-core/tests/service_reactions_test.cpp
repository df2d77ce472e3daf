// What a whole run does with each service's error answers, played by the loopback server in the
// service's public shape: a model the service does not know moves the run on to the next entry
// and is left for its cooldown, a refused key or account skips every model of the provider, and
// a wait the service states is waited for, or not retried at all when it lasts past the turn.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zuvid-core/tests/run_e2e_fixture.hpp"

namespace zz::zuvid_core {
namespace {

using nlohmann::json;
using providers::ProviderId;
using testing::Reply;

struct UnknownModel {
  std::shared_ptr<const testing::Protocol> protocol;
  std::string body;  // the service's 404 for a model it does not know
};

void PrintTo(const UnknownModel& c, std::ostream* os) { *os << c.protocol->name(); }

std::vector<UnknownModel> unknown_models() {
  return {
      {std::make_shared<testing::OpenAiProtocol>(),
       R"({"error":{"message":"The model `m1` does not exist or you do not have access to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})"},
      {std::make_shared<testing::AnthropicProtocol>(),
       R"({"type":"error","error":{"type":"not_found_error","message":"model: m1"},"request_id":"req_1"})"},
      {std::make_shared<testing::GeminiProtocol>(),
       R"({"error":{"code":404,"message":"models/m1 is not found for API version v1beta, or is not supported for generateContent. Call ListModels to see the list of available models and their supported methods.","status":"NOT_FOUND"}})"},
  };
}

class UnknownModelTest : public testing::RunE2eFixture,
                         public ::testing::WithParamInterface<UnknownModel> {
 protected:
  void SetUp() override {
    RunE2eFixture::SetUp();
    use(GetParam().protocol);
  }
};

INSTANTIATE_TEST_SUITE_P(Protocols, UnknownModelTest, ::testing::ValuesIn(unknown_models()),
                         [](const auto& info) { return info.param.protocol->name(); });

TEST_P(UnknownModelTest, TheNextEntryAnswersAndTheDeadOneIsNotAskedAgainMeanwhile) {
  server_.enqueue(Reply::json(404, GetParam().body));
  server_.enqueue(protocol_->text({"From m2."}, "m2"));
  start();
  EXPECT_EQ(finish(), json({{"kind", "completed"}}));
  auto errors = page_->of_type("provider_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("error").at("kind"), "model_not_found");
  EXPECT_EQ(errors[0].at("error").at("status"), 404);
  EXPECT_EQ(errors[0].at("action"), "next model (model not available)");
  EXPECT_EQ(requested_models(), (std::vector<std::string>{"m1", "m2"})) << "not retried";
  auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(providers::message_text(messages[1]), "From m2.");
  EXPECT_EQ(messages[1].fallback_reason, "model not available");
  EXPECT_TRUE(config_.fallback->with([&](fallback::FallbackState& s) {
    return s.is_cooling_down({protocol_->id(), "m1"}, config_.clock->monotonic_now());
  }));
}

class OneServiceTest : public testing::RunE2eFixture {};

// Gemini's refused key and its refused region or tier are the account's: the provider's other
// model is not asked, and the user reads the service's words first.
TEST_F(OneServiceTest, GeminisRefusedKeyOrAccountSkipsEveryGeminiModel) {
  struct Case {
    const char* name;
    std::string body;
    std::string words;
  };
  const Case cases[] = {
      {"bad key",
       R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID","domain":"googleapis.com","metadata":{"service":"generativelanguage.googleapis.com"}}]}})",
       "API key not valid. Please pass a valid API key."},
      {"region or tier",
       R"({"error":{"code":400,"message":"User location is not supported for the API use.","status":"FAILED_PRECONDITION"}})",
       "User location is not supported for the API use."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(std::make_shared<testing::GeminiProtocol>());
    page_ = std::make_shared<testing::PageChannel>();
    const std::size_t before = server_.request_count();
    server_.enqueue(Reply::json(400, c.body));
    wrapped_up_ = std::promise<void>();
    wrapped_up_future_ = wrapped_up_.get_future();
    start();
    const json outcome = finish();
    ASSERT_EQ(outcome.at("kind"), "no_model") << outcome;
    EXPECT_EQ(server_.request_count(), before + 1) << "m2 of the same key is not asked";
    auto errors = page_->of_type("provider_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("error").at("kind"), "auth");
    EXPECT_EQ(errors[0].at("action"), "next model (authentication failed)");
    const std::string detail = outcome.at("detail").get<std::string>();
    EXPECT_TRUE(
        detail.starts_with("errors: gemini:m1: Auth " + c.words + " (HTTP 400); passed over: "))
        << detail;
  }
}

// Gemini states its wait only in the body (RetryInfo); the run waits that long and asks again.
TEST_F(OneServiceTest, GeminisStatedWaitIsWaitedFor) {
  use(std::make_shared<testing::GeminiProtocol>());
  server_.enqueue(Reply::json(
      429,
      R"({"error":{"code":429,"message":"You exceeded your current quota, please check your plan and billing details.","status":"RESOURCE_EXHAUSTED","details":[{"@type":"type.googleapis.com/google.rpc.QuotaFailure","violations":[{"quotaMetric":"generativelanguage.googleapis.com/generate_content_free_tier_requests","quotaId":"GenerateRequestsPerMinutePerProjectPerModel-FreeTier"}]},{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"6s"}]}})"));
  server_.enqueue(protocol_->text({"After the wait."}, "m1"));
  start();
  EXPECT_EQ(finish(), json({{"kind", "completed"}}));
  ASSERT_EQ(sleeper_->requests().size(), 1u);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(sleeper_->requests()[0]).count();
  EXPECT_GE(waited, 6000);
  EXPECT_LT(waited, 6250);
  EXPECT_EQ(requested_models(), (std::vector<std::string>{"m1", "m1"}));
}

// A free model's daily limit on OpenRouter resets tomorrow: no retry now, the next entry
// answers, and the limited model rests until the reset, not for the usual two minutes.
TEST_F(OneServiceTest, OpenRoutersDailyLimitIsNotRetriedBeforeItResets) {
  use(std::make_shared<testing::OpenAiProtocol>());
  providers::ProviderConfig pc;
  pc.base_url = server_.url("/api/v1");
  pc.api_key = "test-key";
  pc.runtime = &runtime_;
  config_.providers.clear();
  config_.providers[ProviderId::openrouter] =
      providers::create_provider_client(ProviderId::openrouter, pc);
  config_.fallback =
      std::make_shared<fallback::FallbackCell>(fallback::FallbackState(fallback::FallbackConfig{
          {{ProviderId::openrouter, "m1:free"}, {ProviderId::openrouter, "m2"}}}));
  using namespace std::chrono;
  const auto reset =
      duration_cast<milliseconds>((system_clock::now() + hours(10)).time_since_epoch()).count();
  const json body = {
      {"error",
       {{"message",
         "Rate limit exceeded: free-models-per-day. Add 10 credits to unlock 1000 free model "
         "requests per day"},
        {"code", 429},
        {"metadata",
         {{"headers",
           {{"X-RateLimit-Limit", "50"},
            {"X-RateLimit-Remaining", "0"},
            {"X-RateLimit-Reset", std::to_string(reset)}}},
          {"provider_name", nullptr}}}}},
      {"user_id", "user_1"}};
  server_.enqueue(Reply::json(429, body.dump()));
  server_.enqueue(protocol_->text({"From m2."}, "m2"));
  start();
  EXPECT_EQ(finish(), json({{"kind", "completed"}}));
  EXPECT_TRUE(sleeper_->requests().empty()) << "a limit until tomorrow is not waited for";
  EXPECT_EQ(requested_models(), (std::vector<std::string>{"m1:free", "m2"}));
  const auto now = config_.clock->monotonic_now();
  config_.fallback->with([&](fallback::FallbackState& s) {
    EXPECT_TRUE(s.is_cooling_down({ProviderId::openrouter, "m1:free"}, now + hours(9)));
    EXPECT_FALSE(
        s.is_cooling_down({ProviderId::openrouter, "m1:free"}, now + hours(10) + minutes(1)));
  });
}

}  // namespace
}  // namespace zz::zuvid_core
