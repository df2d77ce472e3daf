// Whole runs over answers that are not plain successes, each played by the loopback server in
// its provider's wire format (written from the public references): what the user sees on the
// page, what is stored, and how the run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "providers/openai_request.hpp"
#include "zuvid-core/tests/run_e2e_fixture.hpp"
#include "zuvid-core/usage_recording.hpp"

namespace zz::zuvid_core {
namespace {

using nlohmann::json;
using providers::ProviderId;
using testing::AnthropicProtocol;
using testing::GeminiProtocol;
using testing::OpenAiProtocol;
using testing::Protocol;
using testing::Reply;

// The blank line ends a server-sent event, so each call yields one complete frame. The text must
// stay on one line, because a line break inside it would cut the data field short. The same helper
// also wraps the plain [DONE] marker, which is not JSON.
std::string data(const std::string& json_text) { return "data: " + json_text + "\n\n"; }
// The name line comes first and data() adds the blank line, so both lines belong to one event.
std::string event(const std::string& name, const std::string& json_text) {
  return "event: " + name + "\n" + data(json_text);
}

// Both arguments are spliced in as raw JSON. A finish reason therefore needs its own quotes, as in
// R"("stop")", while the default becomes a bare null, meaning the answer goes on.
std::string oa_chunk(const std::string& delta, const std::string& finish = "null") {
  return data(
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m1","choices":[{"index":0,"delta":)" +
      delta + R"(,"finish_reason":)" + finish + "}]}");
}
// The usage comes in a chunk of its own with an empty choices array, so a reader must not expect a
// first choice in every chunk.
std::string oa_usage() {
  return data(
      R"({"id":"chatcmpl-1","model":"m1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})");
}

std::string an_start() {
  return event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m1","content":[],"stop_reason":null,"usage":{"input_tokens":10,"output_tokens":1}}})");
}
// The text goes unescaped into a JSON string, so a quote or backslash in it must already be
// escaped by the caller. The block index is fixed at 0, which fits answers with a single text
// block.
std::string an_text(const std::string& text) {
  return event(
             "content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
         event("content_block_delta",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                   text + R"("}})") +
         event("content_block_stop", R"({"type":"content_block_stop","index":0})");
}
// Takes the whole delta object as JSON, so a case can add stop_details next to the stop reason or
// leave it out.
std::string an_stop(const std::string& delta) {
  return event("message_delta",
               R"({"type":"message_delta","delta":)" + delta + R"(,"usage":{"output_tokens":5}})") +
         event("message_stop", R"({"type":"message_stop"})");
}

// Takes the leading members of the candidate object without braces. A comma follows them directly,
// so an empty argument would make the chunk invalid JSON.
std::string ge_chunk(const std::string& candidate_rest) {
  return data(
      R"({"candidates":[{)" + candidate_rest +
      R"(,"index":0}],"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":2,"totalTokenCount":10},"modelVersion":"m1","responseId":"r1"})");
}
// The candidate gets a finish reason and no content, so no answer text comes with it.
std::string ge_finish(const std::string& reason) {
  return ge_chunk(R"("finishReason":")" + reason + "\"");
}

// One row of the table: the frames the server plays in a single reply, and what must then be seen
// on the page, in the store and at the end of the run.
struct StopRunCase {
  std::string name;
  std::shared_ptr<const Protocol> protocol;
  std::vector<std::string> events;
  std::string shown;                   // the answer's text on the page and in the stored message
  std::optional<std::string> refused;  // the stored message's refusal mark
  // Compared as a whole with the run's outcome, so an extra or absent key fails the case too.
  json outcome;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure, instead
// of a dump of the struct's bytes.
void PrintTo(const StopRunCase& c, std::ostream* os) { *os << c.name; }

// Opens the note that is added to a stopped answer. After earlier text the cases expect a blank
// line before it; with no text the note stands alone.
const std::string kStopped = "the provider stopped this answer: ";

// The rows cover three results. A refusal written by the model is shown as the answer itself,
// without a note. A filter, a block or a bare refusal gets the note, and the reason is stored as
// the refusal mark. An answer cut by its length limit shows only its text and has no mark, yet its
// outcome still names the reason.
std::vector<StopRunCase> stop_cases() {
  auto openai = std::make_shared<OpenAiProtocol>();
  auto anthropic = std::make_shared<AnthropicProtocol>();
  auto gemini = std::make_shared<GeminiProtocol>();
  // Builds the outcome of any stopped run, the length limits included: the run counts as
  // completed, and "stopped" carries the reason.
  auto refused = [](const std::string& why) {
    return json{{"kind", "completed"}, {"stopped", why}};
  };
  // In the first case the finish reason is the ordinary "stop", so only the refusal field of the
  // deltas tells that the model declined. That is why its expected mark is the plain word
  // "refusal" and not a finish reason.
  std::vector<StopRunCase> cases = {
      {"openai_refusal",
       openai,
       {oa_chunk(R"({"role":"assistant","content":null,"refusal":""})"),
        oa_chunk(R"({"refusal":"I'm sorry, I cannot assist with that request."})"),
        oa_chunk("{}", R"("stop")"), oa_usage(), data("[DONE]")},
       "I'm sorry, I cannot assist with that request.",
       "refusal",
       refused("refusal")},
      {"openai_content_filter",
       openai,
       {oa_chunk(R"({"content":"Once upon"})"), oa_chunk("{}", R"("content_filter")"), oa_usage(),
        data("[DONE]")},
       "Once upon\n\n" + kStopped + "content_filter",
       "content_filter",
       refused("content_filter")},
      {"openai_length",
       openai,
       {oa_chunk(R"({"content":"Half an"})"), oa_chunk("{}", R"("length")"), oa_usage(),
        data("[DONE]")},
       "Half an",
       std::nullopt,
       refused("length")},
      {"anthropic_refusal",
       anthropic,
       {an_start(), an_text("Hello.."),
        an_stop(
            R"({"stop_reason":"refusal","stop_sequence":null,"stop_details":{"type":"refusal","category":"cyber","explanation":"This request was declined because it could enable cyber harm."}})")},
       "Hello..\n\n" + kStopped +
           "refusal: This request was declined because it could enable cyber harm.",
       "refusal: This request was declined because it could enable cyber harm.",
       refused("refusal: This request was declined because it could enable cyber harm.")},
      {"anthropic_bare_refusal",
       anthropic,
       {an_start(), an_stop(R"({"stop_reason":"refusal","stop_sequence":null})")},
       kStopped + "refusal",
       "refusal",
       refused("refusal")},
      {"anthropic_max_tokens",
       anthropic,
       {an_start(), an_text("Long"),
        an_stop(R"({"stop_reason":"max_tokens","stop_sequence":null})")},
       "Long",
       std::nullopt,
       refused("max_tokens")},
      {"gemini_blocked_prompt",
       gemini,
       {data(
           R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},"usageMetadata":{"promptTokenCount":8,"totalTokenCount":8},"modelVersion":"m1","responseId":"r1"})")},
       kStopped + "prompt blocked: PROHIBITED_CONTENT",
       "prompt blocked: PROHIBITED_CONTENT",
       refused("prompt blocked: PROHIBITED_CONTENT")},
  };
  // These reasons behave alike, so one loop makes their rows. SAFETY, for example, gives the case
  // gemini_SAFETY, whose whole shown text is the note ending in "SAFETY", with no blank line
  // before it because no text came first.
  for (const char* reason : {"SAFETY", "RECITATION", "PROHIBITED_CONTENT", "BLOCKLIST", "SPII"}) {
    cases.push_back({std::string("gemini_") + reason,
                     gemini,
                     {ge_finish(reason)},
                     kStopped + reason,
                     reason,
                     refused(reason)});
  }
  return cases;
}

// Runs the shared set-up first and then switches to the protocol of the current row, so the test
// body is the same for every provider.
class StoppedAnswerTest : public testing::RunE2eFixture,
                          public ::testing::WithParamInterface<StopRunCase> {
 protected:
  void SetUp() override {
    RunE2eFixture::SetUp();
    use(GetParam().protocol);
  }
};

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Reasons, StoppedAnswerTest, ::testing::ValuesIn(stop_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_P(StoppedAnswerTest, TheUserSeesWhyAndTheRunEndSaysSo) {
  const StopRunCase& c = GetParam();
  // The reply is queued before the run starts, so it is there when the first request arrives.
  server_.enqueue(Reply::sse(c.events));
  start();
  EXPECT_EQ(finish(), c.outcome);
  // Joins the pieces in the order they were sent. The note has to arrive as text_delta events like
  // the answer, or the joined text would differ from the stored message.
  std::string shown;
  for (const auto& e : page_->of_type("text_delta")) shown += e.at("text").get<std::string>();
  EXPECT_EQ(shown, c.shown);
  auto messages = stored();
  // The user's message and the answer. This is an ASSERT because the next checks index the second
  // message.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(providers::message_text(messages[1]), c.shown);
  EXPECT_EQ(messages[1].refused, c.refused);
  EXPECT_EQ(server_.request_count(), 1u) << "a stopped answer is not retried";
}

// For tests tied to one wire format: each calls use() itself before it queues replies.
class OneProtocolAnswerTest : public testing::RunE2eFixture {};

// Unlike the stopped answers above, this finish reason counts as a server error, and the step is
// asked again. The second reply then ends the run normally.
TEST_F(OneProtocolAnswerTest, AMalformedFunctionCallIsAFailedStepThatIsRetried) {
  use(std::make_shared<GeminiProtocol>());
  server_.enqueue(Reply::sse({ge_finish("MALFORMED_FUNCTION_CALL")}));
  server_.enqueue(protocol_->text({"Fine."}, "m1"));
  start();
  // The exact match also proves that there is no "stopped" key: the failed first attempt leaves no
  // trace in the outcome.
  EXPECT_EQ(finish(), json({{"kind", "completed"}}));
  auto errors = page_->of_type("provider_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("error").at("kind"), "server");
  EXPECT_NE(errors[0].at("error").at("message").get<std::string>().find("MALFORMED_FUNCTION_CALL"),
            std::string::npos);
  auto messages = stored();
  // Only the user's message and the second attempt's answer are stored; the failed attempt adds
  // none.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(providers::message_text(messages[1]), "Fine.");
}

// The HTTP status says success and the body is plain JSON instead of an event stream, so the
// failure can only be learned from the body's error object, whose code is 402.
TEST_F(OneProtocolAnswerTest, ACreditsErrorInsideA200AnswerCoolsTheProviderAfterOneRequest) {
  use(std::make_shared<OpenAiProtocol>());
  server_.enqueue(Reply::json(
      200,
      R"({"error":{"code":402,"message":"Insufficient credits. Add more using https://openrouter.ai/credits"}})"));
  start();
  auto outcome = finish();
  EXPECT_EQ(server_.request_count(), 1u) << "credits do not come back by retrying";
  auto errors = page_->of_type("provider_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("error").at("kind"), "insufficient_credits");
  EXPECT_EQ(outcome.at("kind"), "no_model");
  // The banner leads with the real cause, the provider's words, once; then how long the
  // provider waits.
  const std::string detail = outcome.at("detail").get<std::string>();
  // Only m1 was asked, yet m2 is passed over as well, because the cooldown applies to the provider
  // and not to the single model.
  EXPECT_TRUE(detail.starts_with(
      "errors: openai:m1: InsufficientCredits Insufficient credits. Add more using "
      "https://openrouter.ai/credits; passed over: m1 on openai (cooling down for 30 min), m2 on "
      "openai (cooling down for 30 min); needed a model that "))
      << detail;
  // The token count between the checked start and this end is left open, so the test does not
  // depend on its value.
  EXPECT_TRUE(detail.ends_with(" tokens")) << detail;
}

TEST_F(OneProtocolAnswerTest, TwoServerFailuresEndWithTheirStatusAndTheTextShownSoFar) {
  use(std::make_shared<OpenAiProtocol>());
  // With a single entry in the fallback list there is no other model to turn to, so the second
  // failure ends the run.
  config_.fallback = std::make_shared<fallback::FallbackCell>(
      fallback::FallbackState(fallback::FallbackConfig{{{ProviderId::openai, "m1"}}}));
  // The connection closes after one piece of text, with neither a finish reason nor [DONE]. That
  // makes this attempt an interruption and not a short answer.
  server_.enqueue(Reply::sse({oa_chunk(R"({"content":"Partly "})")}).close_now());
  server_.enqueue(testing::error_reply(502, "Bad gateway"));
  start();
  auto outcome = finish();
  ASSERT_EQ(outcome.at("kind"), "no_model");
  const std::string detail = outcome.at("detail").get<std::string>();
  // Each failure once, leading; the cooldown they started without its cause again.
  EXPECT_TRUE(detail.starts_with("errors: openai:m1: Interrupted ")) << detail;
  EXPECT_NE(detail.find(" | openai:m1: Server Bad gateway (HTTP 502); passed over: m1 on openai "
                        "(cooling down for 2 min); needed "),
            std::string::npos)
      << detail;
  // The first attempt's text was dropped when the second began; nothing of the second came.
  auto types = page_->types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "stream_reset"), 1);
  // The second failure must be the last event but one. A reset sent after it would take this place
  // and wipe the page once more.
  EXPECT_EQ(types[types.size() - 2], "provider_error") << "no reset after the last failure";
}

// The status 429 and the type rate_limit_error look like a passing rate limit. Only error_code in
// the details tells the spend cap apart, and it must win, since a retry would meet the same cap.
TEST_F(OneProtocolAnswerTest, AMonthlySpendCapIsNotRetried) {
  use(std::make_shared<AnthropicProtocol>());
  server_.enqueue(Reply::json(
      429,
      R"({"type":"error","error":{"type":"rate_limit_error","message":"Your organization has reached the monthly spend cap of its usage tier.","details":{"error_code":"enforced_spend_limit_reached"}},"request_id":"req_1"})"));
  start();
  auto outcome = finish();
  EXPECT_EQ(server_.request_count(), 1u);
  auto errors = page_->of_type("provider_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("error").at("kind"), "spend_limit");
  EXPECT_EQ(outcome.at("kind"), "no_model");
}

TEST_F(OneProtocolAnswerTest, ACallWhoseArgumentsCannotBeReadNeverRuns) {
  use(std::make_shared<AnthropicProtocol>());
  // Builds a streamed fs_write call. Each fragment must already be a quoted JSON string, because
  // it is spliced in raw after partial_json.
  auto call_events = [](std::vector<std::string> fragments) {
    std::vector<std::string> ev{
        an_start(),
        event(
            "content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"fs_write","input":{}}})")};
    for (const auto& f : fragments) {
      ev.push_back(event(
          "content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
              f + "}}"));
    }
    ev.push_back(event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
    ev.push_back(an_stop(R"({"stop_reason":"tool_use","stop_sequence":null})"));
    return Reply::sse(std::move(ev));
  };
  // A lone half of a surrogate pair: the arguments cannot be read completely.
  server_.enqueue(call_events({R"("{\"path\": \"a.txt\", \"content\": \"\ud83d")", R"("x\"}")"}));
  // Answers the step that follows the failed call: the run goes on after the error and ends
  // normally.
  server_.enqueue(protocol_->text({"ok"}, "m1"));
  start();
  EXPECT_EQ(finish(), json({{"kind", "completed"}}));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "a.txt")) << "the call must not run";
  auto messages = stored();
  // The user's message, the call, its result and the final answer, in that order.
  ASSERT_EQ(messages.size(), 4u);
  const auto* result = messages[2].parts.at(0).as_tool_result();
  ASSERT_NE(result, nullptr);
  // The model gets the failure as a tool result, so the call in the history still has its answer.
  EXPECT_TRUE(result->is_error);
  EXPECT_NE(providers::text_parts(result->parts).at(0).find("arguments are not valid JSON"),
            std::string::npos);
}

// ---- Hard budgets --------------------------------------------------------------------------

// The output limit a request asked for, in any of the three wire forms.
std::uint64_t requested_limit(const platform::http::testing::RecordedRequest& r) {
  const json body = json::parse(r.body);
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    if (body.contains(key)) return body.at(key).get<std::uint64_t>();
  }
  // Both levels are checked before the lookup, because operator[] on a const json value must not
  // be used with an absent key.
  if (body.contains("generationConfig") && body["generationConfig"].contains("maxOutputTokens")) {
    return body["generationConfig"]["maxOutputTokens"].get<std::uint64_t>();
  }
  // A request without a limit gives the largest value, so the std::min in metered_tool_call then
  // leaves the wanted length as it is.
  return UINT64_MAX;
}

// A provider that, like a real one, never answers longer than the request's limit: `wanted`
// output tokens at most, after `delay`, as a call of a tool that does not exist (so the run
// goes on to its next step).
Reply metered_tool_call(std::string id, std::uint64_t wanted, std::chrono::milliseconds delay) {
  // The reply is built when the request arrives, since its length depends on the limit in that
  // request. With 4096 wanted and a limit of 103, the usage reports 103 output tokens.
  return Reply::answer([id = std::move(id), wanted, delay](const auto& request) {
    const std::uint64_t out = std::min(wanted, requested_limit(request));
    const json call = {{"index", 0},
                       {"id", id},
                       {"type", "function"},
                       {"function", {{"name", "no_such_tool"}, {"arguments", "{}"}}}};
    Reply r = Reply::sse(
        {oa_chunk(json({{"tool_calls", {call}}}).dump()), oa_chunk("{}", R"("tool_calls")"),
         data(
             R"({"id":"chatcmpl-1","model":"m1","choices":[],"usage":{"prompt_tokens":0,"completion_tokens":)" +
             std::to_string(out) + "}}"),
         data("[DONE]")});
    // Holding back the reply keeps a request open for a while, so the requests of runs started
    // together overlap.
    r.delay_head(delay);
    return r;
  });
}

// The parameter is the number of runs started at once.
class HardBudgetTest : public testing::RunE2eFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    RunE2eFixture::SetUp();
    use(std::make_shared<OpenAiProtocol>());
    // Only answers cost: 100 output tokens are $0.015.
    set_prices(0.0, 150.0);
    // Caps an answer at 100 tokens, so one full answer costs the $0.015 worked out above.
    config_.max_tokens = 100;
  }

  // Starts `n` runs at once, each in a session of its own, and waits for all of them.
  std::vector<json> run_together(int n) {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    // All runs write to one page, so their run_finished events can be collected from a single
    // place.
    auto page = std::make_shared<testing::PageChannel>();
    for (int i = 0; i < n; ++i) {
      auto session = store_->create_session("s");
      EXPECT_TRUE(session);
      auto user = providers::new_message(providers::Role::user, {providers::Part::text("go")});
      // The message is stored as well as passed to start_run, so the session's history begins with
      // it.
      EXPECT_TRUE(store_->append_message(session->id, {user}));
      RunTaskShared shared;
      shared.store = store_;
      shared.runs = runs_;
      // Serves here as the signal that a run is over: each call counts as one finished run. A run
      // must have sent its run_finished event before this call, because the events are read as
      // soon as the count reaches n.
      shared.refresh_key_info = [&] {
        std::lock_guard lock(mu);
        ++done;
        cv.notify_all();
      };
      start_run(std::move(shared), config_, session->id, {user}, page, false);
    }
    std::unique_lock lock(mu);
    // The condition is tested before the first wait, so runs that ended before this point are
    // counted and no wake-up is lost.
    EXPECT_TRUE(cv.wait_until(lock, std::chrono::system_clock::now() + testing::kTestWait, [&] {
      return done == n;
    })) << "the runs did not finish";
    return page->of_type("run_finished");
  }

  // TOTAL gives 0.0 when there are no rows, where SUM would give NULL. Rounding to six decimals
  // removes the noise of adding floating-point costs before the sum is compared with the budget.
  double spent() {
    auto sum = rows("SELECT printf('%.6f', TOTAL(cost_usd)) FROM usage_events");
    return std::stod(sum.at(0));
  }
};

// One run shows the plain case; the larger counts make runs compete for the same budget.
INSTANTIATE_TEST_SUITE_P(Runs, HardBudgetTest, ::testing::Values(1, 2, 4, 8));

// Three full answers cost $0.045 and a fourth would bring the sum to $0.06, so whatever the number
// of runs, only about three answers fit. If each run checked the budget without regard to calls
// still in flight, eight runs could spend 8 x $0.015 = $0.12 in their first step alone.
TEST_P(HardBudgetTest, ConcurrentRunsTogetherStayWithinAHardDayBudget) {
  const int n = GetParam();
  config_.budgets->set_budgets(
      {Budget{BudgetScope::day, std::nullopt, 0.05, 80.0, SoftAction::warn, true}});
  // Queues five replies for each run, 40 for eight runs, which is more than the budget can buy.
  // The budget must end the runs, not an empty queue.
  for (int i = 0; i < 5 * n; ++i) {
    server_.enqueue(
        metered_tool_call("call_" + std::to_string(i), 100, std::chrono::milliseconds(400)));
  }
  auto finished = run_together(n);
  ASSERT_EQ(finished.size(), static_cast<std::size_t>(n));
  for (const auto& f : finished) EXPECT_EQ(f.at("outcome").at("kind"), "budget_reached");
  const double total = spent();
  std::cout << "[ spend ] " << n << " concurrent run(s): $" << total << " of a $0.05 day budget\n";
  // The small tolerance only allows for floating-point error.
  EXPECT_LE(total, 0.05 + 1e-12);
  // Three full answers are the least that must be bought. The $0.005 left after them would still
  // pay for 33 tokens, so the sum may lie anywhere from here up to the budget.
  EXPECT_GE(total, 0.045 - 1e-12) << "the budget is used, not refused early";
}

// Uses the fixture without its parameter, so it runs once and must not call GetParam().
TEST_F(HardBudgetTest, ALongAnswerIsCutToWhatTheRunBudgetStillBuys) {
  // A run budget of $0.02 at $150 per million output tokens: 133 tokens in all. Three short
  // answers, then one that would be 4096 tokens long.
  config_.max_tokens = 4096;
  config_.budgets->set_budgets(
      {Budget{BudgetScope::run, std::nullopt, 0.02, 80.0, SoftAction::warn, true}});
  // Earlier answers were short, so the next one is expected to be short too (the estimate the
  // budget check projects): the calls are let through, and only the output limit can stop a
  // long one.
  for (int i = 0; i < 20; ++i) {
    // These rows belong to another session and cost nothing, so they shape the estimate without
    // adding to spent().
    record_usage(*store_, "other", "earlier-run", std::nullopt, ProviderId::ollama, "m", "m",
                 providers::NormalizedUsage{0, 0, 0, 0, 10, 0, 0, 0.0, providers::CostSource::free},
                 std::nullopt);
  }
  // Each short answer costs 10 x $0.00015 = $0.0015, so the three leave $0.0155 of the $0.02.
  for (int i = 0; i < 3; ++i) {
    server_.enqueue(metered_tool_call("short_" + std::to_string(i), 10, {}));
  }
  server_.enqueue(metered_tool_call("long", 4096, {}));
  // A spare reply that must stay unused: the run is expected to make four requests.
  server_.enqueue(metered_tool_call("after", 4096, {}));
  auto finished = run_together(1);
  ASSERT_EQ(finished.size(), 1u);
  // Four failed tool steps in a row end the run; the budget would have ended it next.
  EXPECT_EQ(finished[0].at("outcome").at("kind"), "paused");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Prompt tokens are free and reported as zero, so the whole sum goes to output: 0.02 / 0.00015 =
  // 133.3, rounded down.
  EXPECT_EQ(requested_limit(requests[0]), 133u) << "what $0.02 buys";
  // 0.0155 / 0.00015 = 103.3, rounded down. The long answer then costs $0.01545 and the total is
  // $0.01995, just under the budget. Rounding up would break it.
  EXPECT_EQ(requested_limit(requests[3]), 103u) << "what $0.0155 still buys";
  EXPECT_LE(spent(), 0.02 + 1e-12);
}

// ---- OpenRouter's reasoning blocks ---------------------------------------------------------

TEST_F(OneProtocolAnswerTest, ReasoningBlocksGoBackToOpenRouterAsReceived) {
  // Sets the wire format the server speaks; the client made for it is replaced below.
  use(std::make_shared<OpenAiProtocol>());
  // The same wire as OpenRouter: the client of this test speaks for openrouter.
  providers::ProviderConfig provider_config;
  provider_config.base_url = server_.url("/v1");
  provider_config.api_key = "test-key";
  provider_config.runtime = &runtime_;
  // Leaves openrouter as the only client, and the fallback list below names only this provider, so
  // both steps of the run go through it.
  config_.providers.clear();
  config_.providers[ProviderId::openrouter] =
      providers::create_provider_client(ProviderId::openrouter, provider_config);
  config_.fallback = std::make_shared<fallback::FallbackCell>(fallback::FallbackState(
      fallback::FallbackConfig{{{ProviderId::openrouter, "google/gemini-3-flash-preview"}}}));
  // The two blocks arrive in separate chunks, the second together with the tool call, and must be
  // put together into one array in this order.
  const json blocks = json::parse(
      R"([{"type":"reasoning.text","text":"Look at the file first.","signature":null,"format":"google-gemini-v1","index":0},{"type":"reasoning.encrypted","data":"CiQBjz1rX8...","id":"tool_call_1","format":"google-gemini-v1","index":1}])");
  // The file must exist so that the fs_read call succeeds and the run goes on to a second step.
  write_file("notes.txt", "x");
  server_.enqueue(Reply::sse(
      {oa_chunk(json({{"role", "assistant"}, {"content", ""}, {"reasoning_details", {blocks[0]}}})
                    .dump()),
       oa_chunk(json({{"reasoning_details", {blocks[1]}},
                      {"tool_calls",
                       {{{"index", 0},
                         {"id", "tool_call_1"},
                         {"type", "function"},
                         {"function",
                          {{"name", "fs_read"}, {"arguments", R"({"path":"notes.txt"})"}}}}}}})
                    .dump()),
       oa_chunk("{}", R"("tool_calls")"), oa_usage(), data("[DONE]")}));
  // Like OpenRouter for Gemini 3 models: the next step is refused without the blocks.
  server_.enqueue(Reply::answer([blocks](const auto& request) {
    const json body = json::parse(request.body);
    for (const auto& m : body.at("messages")) {
      // The whole array must match, down to the null signature and the order of the blocks. A
      // message without the field yields null, which does not equal the array.
      if (m.at("role") == "assistant" && m.value("reasoning_details", json()) == blocks) {
        return Reply::sse({oa_chunk(R"({"content":"Read it."})"), oa_chunk("{}", R"("stop")"),
                           oa_usage(), data("[DONE]")});
      }
    }
    // Turns lost or changed blocks into a failed request, so the run can reach "Read it." only if
    // they went back intact.
    return Reply::json(
        400,
        R"({"error":{"code":400,"message":"Gemini models require OpenRouter reasoning details to be preserved in each request."}})");
  }));
  start();
  EXPECT_EQ(finish(), json({{"kind", "completed"}}));
  auto messages = stored();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1].reasoning_details, blocks);
  EXPECT_EQ(providers::message_text(messages[3]), "Read it.");
  // Another provider never sees them.
  providers::ChatRequest later;
  later.model = "m";
  later.messages = messages;
  // The same stored messages are converted for a different provider. messages[1] does hold the
  // blocks, as checked above, so it is this conversion that must leave them out.
  for (const auto& m : providers::to_openai_messages(later, ProviderId::openai)) {
    EXPECT_FALSE(m.contains("reasoning_details"));
  }
}

}  // namespace
}  // namespace zz::zuvid_core
