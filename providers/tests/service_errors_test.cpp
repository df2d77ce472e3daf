// Each service's error answers as its public reference gives them, played by the loopback server
// to the real client: the kind the program reads (which decides what the run does next), the
// status, and the wait the service asks for, from its header or its body.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/testing/fake_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "providers/factory.hpp"
#include "providers/provider_facts.hpp"
#include "providers/tests/test_support.hpp"

namespace zz::providers {
namespace {

using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using platform::runtime::CancelToken;

// One played answer and what the client must make of it. The status has two uses: the server sends
// it, and the error must carry it.
struct ServiceError {
  const char* name;
  ProviderId provider;
  int status;
  std::string body;
  // The raw header value, which these cases give in whole seconds: "17" stands for 17000 ms. When
  // unset, no such header is sent.
  std::optional<std::string> retry_after;  // the header, when the service sends one
  ProviderErrorKind kind;
  // Unset means that the error must not report a wait at all, which is not the same as a wait of
  // 0.
  std::optional<std::uint64_t> retry_after_ms;
};

// Runs the real client against a server on this machine. A test queues a reply first and then
// makes the call that uses it up, so replies and calls must be paired in the same order. The
// runtime is declared before the server and so is destroyed after it.
class ServiceErrorsTest : public ::testing::Test {
 protected:
  // Gemini gets another version path than the rest, and a key is set only where the provider table
  // asks for one, so a provider that needs none is also tested without it. The client holds a
  // plain pointer to the fixture's runtime through its configuration and must not outlive the
  // fixture.
  std::shared_ptr<ProviderClient> client(ProviderId id) {
    ProviderConfig config;
    config.base_url = server.url(id == ProviderId::gemini ? "/v1beta" : "/v1");
    if (provider_facts(id).needs_key) config.api_key = "test-key";
    config.runtime = &runtime;
    return create_provider_client(id, config);
  }
  // Plays one reply to a fresh client and returns the error that ends the stream. The request is
  // the smallest useful one, a single user text, since the outcome depends on the reply alone.
  ProviderError play(ProviderId id, Reply reply) {
    // The reply has to be in the queue before the call starts, because the client may connect as
    // soon as the stream exists.
    server.enqueue(std::move(reply));
    ChatRequest r;
    r.model = "m1";
    r.messages = {new_message(Role::user, {Part::text("hi")})};
    r.max_tokens = 64;
    // The client pointer is a temporary that is gone after this statement, while the stream is
    // drained in the next one. The stream must therefore keep alive whatever it still needs.
    auto stream = client(id)->stream_chat(r, CancelToken());
    auto events = drain(stream);
    // An error answer gives the failure and nothing else: no text before it and no finish after
    // it. This is an EXPECT because the fatal ASSERT macros return without a value, which does not
    // compile in a function that returns one.
    EXPECT_EQ(events.size(), 1u);
    if (events.empty() || events.back().get_if<StreamEvent::Failed>() == nullptr) {
      ADD_FAILURE() << "no failure";
      // Only a filler, so that the caller has an error to compare; the test has already been
      // marked as failed. No case expects the decode kind, so the filler cannot pass for a right
      // answer.
      return ProviderError(ProviderErrorKind::decode, "none");
    }
    return events.back().get_if<StreamEvent::Failed>()->error;
  }

  platform::runtime::Runtime runtime;
  FakeServer server;
};

// Checks that the kind comes from the body as well as the status. A 400 from Gemini is auth for a
// bad key or an unsupported location, but bad_request for an unknown field. A 404 from OpenRouter
// is a missing model or a missing capability, depending on the message.
TEST_F(ServiceErrorsTest, EachServicesErrorsReadAsItMeansThem) {
  // The waits are compared in milliseconds: a body delay of "6s" gives 6000 and "1.500s" gives
  // 1500. Where the header says 2 and the body says 40s, the result is 2000, so the header is not
  // merely a fallback and the longer wait is not chosen. Cases without a stated wait, among them
  // the overloaded ones, must leave it unset, so the client does not invent a default here.
  const std::
      vector<ServiceError>
          cases =
              {
                  // A model the service does not know, or does not offer to this key.
                  {"openai unknown model",
                   ProviderId::openai,
                   404,
                   R"({"error":{"message":"The model `gpt-9` does not exist or you do not have access to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})",
                   {},
                   ProviderErrorKind::model_not_found,
                   {}},
                  {"anthropic unknown model",
                   ProviderId::anthropic,
                   404,
                   R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-9"},"request_id":"req_011"})",
                   {},
                   ProviderErrorKind::model_not_found,
                   {}},
                  {"gemini unknown model",
                   ProviderId::gemini,
                   404,
                   R"({"error":{"code":404,"message":"models/gemini-9 is not found for API version v1beta, or is not supported for generateContent. Call ListModels to see the list of available models and their supported methods.","status":"NOT_FOUND"}})",
                   {},
                   ProviderErrorKind::model_not_found,
                   {}},
                  {"ollama model not pulled",
                   ProviderId::ollama,
                   404,
                   R"({"error":{"message":"model \"llama-peer\" not found, try pulling it first","type":"not_found_error","param":null,"code":null}})",
                   {},
                   ProviderErrorKind::model_not_found,
                   {}},
                  {"openrouter invalid model id",
                   ProviderId::openrouter,
                   400,
                   R"({"error":{"message":"nonexistent/model is not a valid model ID","code":400},"user_id":"user_1"})",
                   {},
                   ProviderErrorKind::model_not_found,
                   {}},
                  {"openrouter no endpoints",
                   ProviderId::openrouter,
                   404,
                   R"({"error":{"message":"No endpoints found for nonexistent/model.","code":404},"user_id":"user_1"})",
                   {},
                   ProviderErrorKind::model_not_found,
                   {}},
                  // Still a capability, not a missing model: the earlier test wins.
                  {"openrouter no endpoint with tools",
                   ProviderId::openrouter,
                   404,
                   R"({"error":{"message":"No endpoints found that support tool use. To learn more about provider routing, visit: https://openrouter.ai/docs/provider-routing","code":404}})",
                   {},
                   ProviderErrorKind::unsupported(Capability::tools),
                   {}},

                  // The account, not the request: every model of the provider fails alike.
                  {"gemini bad key",
                   ProviderId::gemini,
                   400,
                   R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID","domain":"googleapis.com","metadata":{"service":"generativelanguage.googleapis.com"}},{"@type":"type.googleapis.com/google.rpc.LocalizedMessage","locale":"en-US","message":"API key not valid. Please pass a valid API key."}]}})",
                   {},
                   ProviderErrorKind::auth,
                   {}},
                  {"gemini expired key",
                   ProviderId::gemini,
                   400,
                   R"({"error":{"code":400,"message":"API key expired. Please renew the API key.","status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_EXPIRED","domain":"googleapis.com"}]}})",
                   {},
                   ProviderErrorKind::auth,
                   {}},
                  {"gemini region or tier",
                   ProviderId::gemini,
                   400,
                   R"({"error":{"code":400,"message":"User location is not supported for the API use.","status":"FAILED_PRECONDITION"}})",
                   {},
                   ProviderErrorKind::auth,
                   {}},
                  {"gemini permission",
                   ProviderId::gemini,
                   403,
                   R"({"error":{"code":403,"message":"The caller does not have permission","status":"PERMISSION_DENIED"}})",
                   {},
                   ProviderErrorKind::auth,
                   {}},
                  {"openai bad key",
                   ProviderId::openai,
                   401,
                   R"({"error":{"message":"Incorrect API key provided: sk-abc. You can find your API key at https://platform.openai.com/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
                   {},
                   ProviderErrorKind::auth,
                   {}},
                  {"anthropic bad key",
                   ProviderId::anthropic,
                   401,
                   R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
                   {},
                   ProviderErrorKind::auth,
                   {}},

                  // A malformed request stays a request the user's setup must change.
                  {"gemini bad argument",
                   ProviderId::gemini,
                   400,
                   R"({"error":{"code":400,"message":"Invalid JSON payload received. Unknown name \"foo\": Cannot find field.","status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/google.rpc.BadRequest","fieldViolations":[{"description":"Invalid JSON payload received. Unknown name \"foo\": Cannot find field."}]}]}})",
                   {},
                   ProviderErrorKind::bad_request,
                   {}},
                  {"anthropic bad request",
                   ProviderId::anthropic,
                   400,
                   R"({"type":"error","error":{"type":"invalid_request_error","message":"messages: roles must alternate between \"user\" and \"assistant\""}})",
                   {},
                   ProviderErrorKind::bad_request,
                   {}},

                  // Waits the service asks for.
                  {"gemini quota with its retry delay",
                   ProviderId::gemini,
                   429,
                   R"({"error":{"code":429,"message":"You exceeded your current quota, please check your plan and billing details.","status":"RESOURCE_EXHAUSTED","details":[{"@type":"type.googleapis.com/google.rpc.QuotaFailure","violations":[{"quotaMetric":"generativelanguage.googleapis.com/generate_content_free_tier_requests","quotaId":"GenerateRequestsPerMinutePerProjectPerModel-FreeTier","quotaDimensions":{"location":"global","model":"gemini-2.0-flash"},"quotaValue":"15"}]},{"@type":"type.googleapis.com/google.rpc.Help","links":[{"description":"Learn more about Gemini API quotas","url":"https://ai.google.dev/gemini-api/docs/rate-limits"}]},{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"6s"}]}})",
                   {},
                   ProviderErrorKind::rate_limited,
                   6000},
                  {"gemini fractional retry delay", ProviderId::gemini, 429, R"({"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED","details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"1.500s"}]}})", {}, ProviderErrorKind::rate_limited, 1500},
                  {"a header wins over the body", ProviderId::gemini, 429,
                   R"({"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED","details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"40s"}]}})",
                   "2", ProviderErrorKind::rate_limited, 2000},
                  {"anthropic rate limit with retry-after", ProviderId::anthropic, 429,
                   R"({"type":"error","error":{"type":"rate_limit_error","message":"This request would exceed the rate limit for your organization of 50 requests per minute."}})",
                   "17", ProviderErrorKind::rate_limited, 17000},
                  {"anthropic overloaded",
                   ProviderId::anthropic,
                   529,
                   R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                   {},
                   ProviderErrorKind::overloaded,
                   {}},
                  {"gemini overloaded",
                   ProviderId::gemini,
                   503,
                   R"({"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}})",
                   {},
                   ProviderErrorKind::overloaded,
                   {}},
                  {"gemini internal",
                   ProviderId::gemini,
                   500,
                   R"({"error":{"code":500,"message":"An internal error has occurred. Please retry or report in https://developers.generativeai.google/guide/troubleshooting","status":"INTERNAL"}})",
                   {},
                   ProviderErrorKind::server,
                   {}},
              };
  for (const ServiceError& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Reply::json(c.status, c.body);
    // The header is added only where the case has one, so the other rate limit cases prove that
    // the wait was read from the body.
    if (c.retry_after) reply.header("Retry-After", *c.retry_after);
    // The reply is moved into the queue, so it must be complete, header included, before this
    // call, and is built anew for the next case.
    const ProviderError e = play(c.provider, std::move(reply));
    // The kind's name is printed on a mismatch, because it says more in the test's output than the
    // compared object would.
    EXPECT_EQ(e.kind, c.kind) << e.kind.json_name();
    EXPECT_EQ(e.status, c.status);
    // Compares two optional values, so an unexpected wait fails just as a missing or wrong one
    // does.
    EXPECT_EQ(e.retry_after_ms, c.retry_after_ms);
    // Only the presence of a message is required; its wording is left open.
    EXPECT_FALSE(e.message.empty());
  }
}

// OpenRouter states when a limit resets in its error's metadata, in milliseconds since the
// epoch; a free model's daily limit resets tomorrow.
TEST_F(ServiceErrorsTest, OpenRoutersResetInstantIsTheWait) {
  using namespace std::chrono;
  // The reset instant is given relative to the present, and a negative number of hours puts it in
  // the past. The flag chooses between a JSON string and a JSON number, since both forms must be
  // read.
  struct Case {
    const char* name;
    hours ahead;
    bool as_text;
  };
  const Case cases[] = {{"daily limit, text", hours(10), true},
                        {"daily limit, number", hours(20), false},
                        {"already passed", hours(-1), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken from the system clock inside the loop, just before the call, because the client turns
    // the instant into a wait by comparing it with its own present time. A fixed instant would
    // give another wait on each run.
    const auto reset =
        duration_cast<milliseconds>((system_clock::now() + c.ahead).time_since_epoch()).count();
    nlohmann::json headers = {{"X-RateLimit-Limit", "50"}, {"X-RateLimit-Remaining", "0"}};
    // The same count of milliseconds in either form, so only the JSON type differs between the
    // first two cases.
    headers["X-RateLimit-Reset"] =
        c.as_text ? nlohmann::json(std::to_string(reset)) : nlohmann::json(reset);
    const nlohmann::json body = {
        {"error",
         {{"message",
           "Rate limit exceeded: free-models-per-day. Add 10 credits to unlock 1000 free model "
           "requests per day"},
          {"code", 429},
          {"metadata", {{"headers", headers}, {"provider_name", nullptr}}}}},
        {"user_id", "user_1"}};
    // No Retry-After header is set on this reply, so the wait can come only from the metadata in
    // the body.
    const ProviderError e = play(ProviderId::openrouter, Reply::json(429, body.dump()));
    EXPECT_EQ(e.kind, ProviderErrorKind::rate_limited);
    // Fatal, because the checks below dereference the wait. It also covers the passed instant,
    // which must give a wait of 0 and not an unset one.
    ASSERT_TRUE(e.retry_after_ms);
    // The ideal wait: 10 hours are 36,000,000 ms, 20 hours are 72,000,000 ms, and an instant
    // already passed is 0. Cutting off at 0 also keeps a negative number out of the unsigned
    // conversion below.
    const auto want = c.ahead.count() > 0 ? duration_cast<milliseconds>(c.ahead).count() : 0;
    // Time passes between taking the instant and reading the error, so the wait can only be
    // shorter than the ideal, never longer. For the passed instant this allows nothing but 0.
    EXPECT_LE(*e.retry_after_ms, static_cast<std::uint64_t>(want));
    // Allows one minute for a slow run: for 10 hours, 35,940,000 to 36,000,000 ms is accepted. The
    // minute is added on the left because subtracting it from an ideal of 0 would wrap around in
    // unsigned arithmetic.
    EXPECT_GE(*e.retry_after_ms + 60'000, static_cast<std::uint64_t>(want));
  }
}

// With the user's own provider key, OpenRouter's cost is its fee; the call cost the user that and
// what the provider billed to the key. Both the streamed usage and the generation lookup say so.
TEST_F(ServiceErrorsTest, AnOwnKeyCallCountsTheProvidersBillToo) {
  // This chunk already carries the finish reason, but no usage. The usage comes in a later chunk
  // whose choices are empty, so the client must not close its account of the call at the finish
  // reason.
  const std::string chunk =
      R"({"id":"gen-1","object":"chat.completion.chunk","model":"openai/gpt-5.4-mini","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":"stop"}]})";
  // The upstream cost of 0.0285 is given again as its two shares, 0.02 for the prompt and 0.0085
  // for the completion. They are a breakdown of the same amount, and adding them as well would
  // count it twice.
  const std::string usage =
      R"({"id":"gen-1","object":"chat.completion.chunk","model":"openai/gpt-5.4-mini","choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":100,"total_tokens":1100,"cost":0.00105,"is_byok":true,"prompt_tokens_details":{"cached_tokens":0},"cost_details":{"upstream_inference_cost":0.0285,"upstream_inference_prompt_cost":0.02,"upstream_inference_completions_cost":0.0085},"completion_tokens_details":{"reasoning_tokens":0}}})";
  // The line that starts with a colon is a comment in the event stream format and carries no data.
  // It sits between the two chunks to show that it neither ends the stream nor disturbs the usage
  // that follows.
  server.enqueue(Reply::sse({"data: " + chunk + "\n\n", ": OPENROUTER PROCESSING\n\n",
                             "data: " + usage + "\n\n", "data: [DONE]\n\n"}));
  ChatRequest r;
  r.model = "openai/gpt-5.4-mini";
  r.messages = {new_message(Role::user, {Part::text("hi")})};
  // The client is kept in a variable here, unlike in play, because the same one makes the lookup
  // after the stream has ended.
  auto c = client(ProviderId::openrouter);
  auto stream = c->stream_chat(r, CancelToken());
  auto events = drain(stream);
  ASSERT_FALSE(events.empty());
  // The finish must be the last event. The pointer leads into the events vector, which therefore
  // has to stay unchanged while it is used.
  const auto* fin = events.back().get_if<StreamEvent::Finished>();
  ASSERT_NE(fin, nullptr);
  ASSERT_TRUE(fin->usage.cost_usd);
  // The fee and the upstream bill add up to 0.00105 + 0.0285 = 0.02955. The comparison allows for
  // the rounding of floating point sums.
  EXPECT_DOUBLE_EQ(*fin->usage.cost_usd, 0.00105 + 0.0285);
  // The sum still counts as the provider's own figure, since both amounts come from its answer and
  // neither from a price table.
  EXPECT_EQ(fin->usage.cost_source, CostSource::provider_reported);

  // Queued only after the stream has been drained, so the chat call cannot take it. The lookup
  // names its members differently: the fee is total_cost, and the upstream cost stands directly
  // beside it and not in a nested cost_details.
  server.enqueue(Reply::json(
      200,
      R"({"data":{"id":"gen-1","total_cost":0.00105,"cache_discount":null,"upstream_inference_cost":0.0285,"is_byok":true,"model":"openai/gpt-5.4-mini","streamed":true,"cancelled":false,"tokens_prompt":1000,"tokens_completion":100,"native_tokens_prompt":1000,"native_tokens_completion":100,"native_tokens_reasoning":0,"native_tokens_cached":0,"finish_reason":"stop"}})"));
  auto looked_up = c->generation_usage("gen-1", CancelToken());
  ASSERT_TRUE(looked_up);
  // There are three steps to the figure: the lookup succeeded, it found a usage record, and that
  // record has a cost. Each is asserted before the next is read.
  ASSERT_TRUE(looked_up.value());
  ASSERT_TRUE(looked_up.value()->cost_usd);
  // The same sum as from the stream, so a call costs the same whichever of the two sources reports
  // it.
  EXPECT_DOUBLE_EQ(*looked_up.value()->cost_usd, 0.00105 + 0.0285);
}

// Calls the body reader directly, without a server. It gets the present time as an argument, so
// the waits can be compared exactly, with no allowance for a slow run.
TEST(RetryDelayInBody, ReadsOnlyWhatTheServicesWrite) {
  const std::int64_t now = 1'800'000'000'000;
  struct Case {
    const char* name;
    std::string body;
    // Unset means that the body states no usable wait, while 0 means that it states one that is
    // already over. Callers can tell the two apart.
    std::optional<std::uint64_t> ms;
  };
  // A retry delay counts only in a detail of the RetryInfo type, needs its unit and may not be
  // negative; one nanosecond comes out as 0 ms. A reset is an instant from which the present is
  // subtracted: 1800000005000 less 1800000000000 leaves 5000. The much smaller 1800000005 is taken
  // as seconds and gives 5000 too. An instant in the past gives 0, and text that is not a number,
  // or a body that is not JSON, gives no wait instead of a failure.
  const Case cases[] = {
      {"retry info",
       R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"6s"}]}})",
       6000},
      {"retry info, nanoseconds",
       R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"0.000000001s"}]}})",
       0},
      {"retry info without unit",
       R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"6"}]}})",
       std::nullopt},
      {"negative delay",
       R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"-6s"}]}})",
       std::nullopt},
      {"a delay in another detail",
       R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.Help","retryDelay":"6s"}]}})",
       std::nullopt},
      {"reset in milliseconds",
       R"({"error":{"metadata":{"headers":{"X-RateLimit-Reset":"1800000005000"}}}})", 5000},
      {"reset in seconds", R"({"error":{"metadata":{"headers":{"X-RateLimit-Reset":1800000005}}}})",
       5000},
      {"reset passed",
       R"({"error":{"metadata":{"headers":{"X-RateLimit-Reset":"1700000000000"}}}})", 0},
      {"reset not a number", R"({"error":{"metadata":{"headers":{"X-RateLimit-Reset":"soon"}}}})",
       std::nullopt},
      {"nothing stated", R"({"error":{"message":"slow down"}})", std::nullopt},
      {"not JSON", "slow down", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay_in_body(c.body, now), c.ms);
  }
}

}  // namespace
}  // namespace zz::providers
