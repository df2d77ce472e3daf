/*
 * Runs stream_turn against scripted provider streams and checks its result, the events it sends to
 * the sink, the usage rows it leaves in the store and the requests it makes. A test first sets the
 * fallback chain, then queues one script for each attempt it expects to reach the client, and then
 * calls turn(), which blocks until the turn ends. ScriptedClient takes a script per call and
 * returns a stream already filled with its items. The fixture keeps the last model key and the
 * event sink across calls, so a second turn in one test sees the state of the first and adds to
 * the same event list.
 */
#include "zuvid-core/turn.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "platform/runtime/channel.hpp"
#include "zuvid-core/tests/run_fixture.hpp"
#include "zuvid-core/waits.hpp"

namespace zz::zuvid_core {
namespace {

using platform::runtime::BoundedChannel;
using platform::runtime::CancelToken;
using providers::ProviderError;
using providers::ProviderErrorKind;
using providers::ProviderId;
using providers::StreamEvent;
using testing::test_deadline;

// One scripted answer: its items in order and, with `hold`, a stream that then stays open
// until the call is cancelled and ends with Failed(cancelled), as the stream driver does. A
// stream without a terminal item just ends, which only an unusual adapter would do.
struct Script {
  // Sent in full before the stream is handed out, so a script must fit in the channel of 256 items
  // that stream_chat creates.
  std::vector<StreamEvent> items;
  bool hold = false;
};

// A provider that plays scripts in order. The end-to-end suite drives the real adapters over
// HTTP; this one reaches the stream shapes no real server produces through them.
class ScriptedClient final : public providers::ProviderClient {
 public:
  // The runtime is held by reference and must outlive the client, since stream_chat spawns the
  // task for a held stream on it.
  ScriptedClient(ProviderId id, platform::runtime::Runtime& runtime) : id_(id), runtime_(runtime) {}

  // Scripts are taken first in, first out, across turns as well as attempts. The lock is needed
  // because a turn may run in a runtime task while the test thread uses the client.
  void push(Script script) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
  }
  // Returns a copy made under the lock, so the caller can look through it while a turn is still
  // adding requests.
  std::vector<providers::ChatRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  ProviderId kind() const override { return id_; }
  // Always an error, so a turn tested here has to work from the price table and the chain alone.
  Result<std::vector<providers::ModelInfo>, ProviderError> list_models(
      const CancelToken&) const override {
    return err(ProviderError(ProviderErrorKind::bad_request, "no model list"));
  }
  // Records the request, takes the front script and buffers its items before returning the reading
  // end. With no script left it answers with a bad_request failure, which ends the turn as paused
  // (see the give-up case), so a test with too few scripts fails with "no script" in the result
  // instead of waiting.
  providers::ProviderStream stream_chat(providers::ChatRequest request,
                                        const CancelToken& cancel) const override {
    Script script;
    {
      // The lock covers only the two queues and is released before the sends, so requests() does
      // not wait on a channel.
      std::lock_guard lock(mu_);
      // Recorded before the script lookup, so an attempt beyond the scripts still shows in the
      // count of requests.
      requests_.push_back(std::move(request));
      if (scripts_.empty()) {
        script.items.push_back(
            {StreamEvent::Failed{ProviderError(ProviderErrorKind::bad_request, "no script")}});
      } else {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    auto [tx, rx] = BoundedChannel<StreamEvent>::create(256);
    // A fresh token is passed instead of the call's own, so a cancelled call still gets the
    // scripted items.
    for (auto& item : script.items) (void)tx.send(std::move(item), test_deadline(), CancelToken());
    // Without hold, tx is destroyed when this function returns; the reader then gets the buffered
    // items and after them the end of the stream.
    if (script.hold) {
      // The task takes over tx, and that keeps the stream open. The wait is bounded by the test
      // deadline, so a call nobody cancels still ends, with the same Failed(cancelled) item.
      runtime_.spawn("hold", [tx = std::move(tx), cancel]() mutable {
        cancel.wait_until(test_deadline());
        (void)tx.send(
            {StreamEvent::Failed{ProviderError(ProviderErrorKind::cancelled, "cancelled")}},
            test_deadline(), CancelToken());
      });
    }
    return providers::ProviderStream(std::move(rx));
  }

 private:
  ProviderId id_;
  platform::runtime::Runtime& runtime_;
  // These three are mutable because stream_chat is const in the interface, yet it has to lock, use
  // up a script and record the request.
  mutable std::mutex mu_;
  mutable std::deque<Script> scripts_;
  mutable std::vector<providers::ChatRequest> requests_;
};

StreamEvent text(std::string t) { return {StreamEvent::TextDelta{std::move(t)}}; }
StreamEvent reasoning(std::string t) { return {StreamEvent::ReasoningDelta{std::move(t)}}; }
StreamEvent failed(ProviderErrorKind kind, std::string message,
                   std::optional<std::uint64_t> retry_after_ms = std::nullopt) {
  ProviderError e(kind, message);
  e.retry_after_ms = retry_after_ms;
  return {StreamEvent::Failed{std::move(e)}};
}
// The wait of 0 ms given here is what the turn reports as "retry in 0 ms".
StreamEvent rate_limited() { return failed(ProviderErrorKind::rate_limited, "busy", 0); }
// The default actual model differs from the requested "a", so a test can tell which of the two
// names a field holds. The counts 10 and 3 are set only when usage is reported; otherwise they
// keep their defaults.
StreamEvent finished(std::string model_actual = "a-2026", bool reported = true) {
  StreamEvent::Finished f;
  f.model_actual = std::move(model_actual);
  f.usage_reported = reported;
  if (reported) {
    f.usage.input_tokens = 10;
    f.usage.output_tokens = 3;
  }
  return {std::move(f)};
}
// A complete tool call. Followed by a break it counts as nothing streamed: no stream_reset and no
// partial usage row, unlike the fragment from tool_delta.
StreamEvent tool_done(std::string id) {
  return {StreamEvent::ToolCallDone{
      providers::ToolCall{std::move(id), "fs_read", {{"path", "a.txt"}}, std::nullopt}}};
}
// The arguments stop in the middle of the JSON, as when a connection breaks during a tool call.
StreamEvent tool_delta() {
  return {StreamEvent::ToolCallDelta{0, std::string("c1"), std::string("fs_read"), "{\"pa"}};
}

fallback::ChainEntry openrouter(std::string model) {
  return {ProviderId::openrouter, std::move(model)};
}

// Prices are in US dollars per million tokens: with price(1.0, 2.0), 800 output tokens cost 800 *
// 2.0 / 1e6 = 0.0016.
pricing::ModelPrice price(double in, double out) {
  pricing::ModelPrice p;
  p.in = in;
  p.out = out;
  return p;
}

// Flattens either result into one line that the case tables can compare. A missing fallback reason
// shows as "-", and an empty answer leaves two spaces, as in "output  reason=-".
std::string describe(const std::variant<TurnOutput, RunOutcome>& result) {
  if (const auto* out = std::get_if<TurnOutput>(&result)) {
    return "output " + out->text + " reason=" + out->fallback_reason.value_or("-");
  }
  const auto& outcome = std::get<RunOutcome>(result);
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Each test must be if constexpr, because detail and reason exist only in some outcome
        // types and the other branches would not compile. An outcome not listed here falls through
        // to "other".
        if constexpr (std::is_same_v<T, RunOutcome::Cancelled>) return "cancelled";
        if constexpr (std::is_same_v<T, RunOutcome::EStopped>) return "e_stopped";
        if constexpr (std::is_same_v<T, RunOutcome::BudgetReached>) {
          return "budget_reached: " + v.detail;
        }
        if constexpr (std::is_same_v<T, RunOutcome::NoModel>) return "no_model: " + v.detail;
        if constexpr (std::is_same_v<T, RunOutcome::Paused>) return "paused: " + v.reason;
        return "other";
      },
      outcome.value);
}

class TurnTest : public testing::RunFixture {
 protected:
  // The base setup has to run first, because the lines after it use the runtime and change the
  // configuration.
  void SetUp() override {
    RunFixture::SetUp();
    client_ = std::make_shared<ScriptedClient>(ProviderId::openrouter, runtime_);
    // OpenRouter is the only provider given a client, so chain entries for Gemini or Ollama act as
    // providers that are not configured. The fixture keeps its own pointer to push scripts and
    // read requests.
    config_.providers[ProviderId::openrouter] = client_;
    config_.sleeper = std::make_shared<platform::runtime::TestSleeper>();
    // Each model has its own price, so a projected cost shows which model it was worked out for.
    pricing::PriceTable table;
    table.openrouter_prices["a"] = price(1.0, 2.0);
    table.openrouter_prices["b"] = price(0.5, 1.0);
    table.openrouter_prices["c"] = price(0.25, 0.5);
    config_.prices->write([&](pricing::PriceTable& t) { t = table; });
    // The text "hi" is what the partial usage rows and the budget projections count as 1 input
    // token.
    template_.messages.push_back(
        providers::new_message(providers::Role::user, {providers::Part::text("hi")}));
    template_.max_tokens = config_.max_tokens;
  }

  // Installs a new fallback state, which drops any cooldown collected so far. Call it before a
  // test puts a cooldown in place, or again to start a second turn with none.
  void set_chain(std::vector<fallback::ChainEntry> chain) {
    config_.fallback = std::make_shared<fallback::FallbackCell>(
        fallback::FallbackState(fallback::FallbackConfig{std::move(chain)}));
  }

  // Links the run's own stop and the emergency stop into one token on every call, so a stop made
  // before or during the turn reaches it. The last model key is a member so that it carries over
  // to the next turn.
  std::variant<TurnOutput, RunOutcome> turn(std::uint32_t step = 1) {
    const CancelToken stop = link_cancellation(own_, *config_.estop);
    return stream_turn(config_, input_, template_, sink_, stop, step, last_model_key_);
  }

  // One string per row in insertion order, columns joined by "|". For example,
  // "-|a|a|1|2|estimated|interrupted: Timeout" is a row with no message id, model a both requested
  // and actual, 1 input token and 2 output tokens.
  std::vector<std::string> usage_rows() {
    auto db = inspect_store();
    return storage::testing::query_rows(
        db,
        "SELECT coalesce(message_id, '-'), model_requested, model_actual, input_tokens, "
        "output_tokens, cost_source, coalesce(fallback_reason, '-') FROM usage_events ORDER BY "
        "rowid");
  }

  std::shared_ptr<ScriptedClient> client_;
  providers::ChatRequest template_;
  // The run's own stop, kept apart from the emergency stop because the two end a turn with
  // different outcomes.
  CancelToken own_;
  // Empty until a turn has chosen a model, then a key such as "openrouter:a". It decides whether
  // the next turn sends model_switched.
  std::optional<std::string> last_model_key_;
};

// Test names from the case names: letters and digits only.
template <class C>
std::string case_name(const ::testing::TestParamInfo<C>& info) {
  std::string out;
  bool upper = true;
  for (char ch : std::string(info.param.name)) {
    // The cast is required: isalnum and toupper are undefined for negative values, which a plain
    // char can hold.
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
      upper = false;
    } else {
      upper = true;
    }
  }
  return out;
}

// One turn on a given chain, with one script per attempt that should reach the client.
struct AttemptCase {
  const char* name;
  std::vector<fallback::ChainEntry> chain;
  std::vector<Script> scripts;
  std::vector<std::string> types;
  std::string result;
  // A row is left only by an attempt that broke after streaming text or a tool-call fragment. The
  // finished attempt leaves none here; its usage comes back in TurnOutput.
  std::vector<std::string> usage;  // rows left in the store
};

// googletest finds this by argument lookup, so it must stay in the namespace of the type; without
// it a failure prints the raw bytes of the case.
void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.name; }

class TurnAttemptTest : public TurnTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(TurnAttemptTest, EventsResultAndPartialRecords) {
  const AttemptCase& c = GetParam();
  set_chain(c.chain);
  for (const auto& script : c.scripts) client_->push(script);
  auto result = turn();
  EXPECT_EQ(describe(result), c.result);
  EXPECT_EQ(sink_.types(), c.types);
  EXPECT_EQ(usage_rows(), c.usage);
  // Catches an attempt too few as well as one too many.
  EXPECT_EQ(client_->requests().size(), c.scripts.size());
}

// The rate-limit cases show the order of attempts: a model is retried once, then the next entry
// takes over, and the turn pauses after four failed attempts. With a, b and c that gives a, a, b,
// b, so c is never called. The output counts of the partial rows are estimates from the streamed
// text: 2 for "Hello", 1 for "x", 0 for a tool-call fragment.
const AttemptCase kAttemptCases[] = {
    {"first attempt succeeds",
     {openrouter("a"), openrouter("b")},
     {{{reasoning("hm"), text("Hel"), text("lo"), finished()}}},
     {"model_switched", "step_started", "reasoning_delta", "text_delta", "text_delta"},
     "output Hello reason=-",
     {}},
    {"rate limit retried, then the next model",
     {openrouter("a"), openrouter("b")},
     {{{rate_limited()}}, {{rate_limited()}}, {{text("ok"), finished("b")}}},
     {"model_switched", "step_started", "provider_error", "step_started", "provider_error",
      "model_switched", "step_started", "text_delta"},
     "output ok reason=rate limited",
     {}},
    {"partial answer, then a time-out",
     {openrouter("a")},
     {{{text("Hel"), text("lo"), failed(ProviderErrorKind::timeout, "read timed out")}},
      {{text("Hello"), finished()}}},
     // The partial text stays in view beside the error until the next attempt starts.
     {"model_switched", "step_started", "text_delta", "text_delta", "provider_error",
      "stream_reset", "step_started", "text_delta"},
     "output Hello reason=-",
     {"-|a|a|1|2|estimated|interrupted: Timeout"}},
    {"complete tool calls only, then a break",
     {openrouter("a")},
     {{{tool_done("c1"), failed(ProviderErrorKind::network, "connection reset")}},
      {{text("done"), finished()}}},
     {"model_switched", "step_started", "provider_error", "step_started", "text_delta"},
     "output done reason=-",
     {}},
    {"a tool-call fragment counts as streamed",
     {openrouter("a")},
     {{{tool_delta(), failed(ProviderErrorKind::network, "connection reset")}}, {{finished()}}},
     {"model_switched", "step_started", "provider_error", "stream_reset", "step_started"},
     "output  reason=-",
     {"-|a|a|1|0|estimated|interrupted: Network"}},
    {"a stream without an end",
     {openrouter("a")},
     {{{text("x")}}, {{finished()}}},
     {"model_switched", "step_started", "text_delta", "provider_error", "stream_reset",
      "step_started"},
     "output  reason=-",
     {"-|a|a|1|1|estimated|interrupted: Interrupted"}},
    {"four failed attempts",
     {openrouter("a"), openrouter("b"), openrouter("c")},
     {{{rate_limited()}}, {{rate_limited()}}, {{rate_limited()}}, {{rate_limited()}}},
     {"model_switched", "step_started", "provider_error", "step_started", "provider_error",
      "model_switched", "step_started", "provider_error", "step_started", "provider_error"},
     "paused: 4 attempts failed: openrouter:a: RateLimited busy | openrouter:a: RateLimited "
     "busy | openrouter:b: RateLimited busy | openrouter:b: RateLimited busy",
     {}},
    {"the only model cools down",
     {openrouter("a")},
     {{{rate_limited()}}, {{rate_limited()}}},
     {"model_switched", "step_started", "provider_error", "step_started", "provider_error"},
     "no_model: errors: openrouter:a: RateLimited busy (2 times); passed over: a on openrouter "
     "(cooling down for 2 min); needed a model that has a context of at least 1 token",
     {}},
    {"an empty chain", {}, {}, {}, "no_model: the fallback chain has no entries", {}},
    // The refused entry is left out for the rest of the turn: the next attempt goes to b.
    {"a moderation refusal moves on to the next entry",
     {openrouter("a"), openrouter("b")},
     {{{failed(ProviderErrorKind::moderation, "flagged")}}, {{text("ok"), finished("b")}}},
     {"model_switched", "step_started", "provider_error", "model_switched", "step_started",
      "text_delta"},
     "output ok reason=moderation",
     {}},
    {"the only entry refuses on moderation grounds",
     {openrouter("a")},
     {{{failed(ProviderErrorKind::moderation, "flagged")}}},
     {"model_switched", "step_started", "provider_error"},
     "no_model: errors: openrouter:a: Moderation flagged; passed over: a on openrouter (refused "
     "the request on moderation grounds); needed a model that has a context of at least 1 token",
     {}},
    {"a give-up",
     {openrouter("a"), openrouter("b")},
     {{{failed(ProviderErrorKind::bad_request, "messages: invalid")}}},
     {"model_switched", "step_started", "provider_error"},
     "paused: messages: invalid",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Turn, TurnAttemptTest, ::testing::ValuesIn(kAttemptCases),
                         case_name<AttemptCase>);

TEST_F(TurnTest, TheFirstTurnAnnouncesItsModelAndTheNextTurnDoesNot) {
  set_chain({openrouter("a"), openrouter("b")});
  client_->push({{text("Hel"), text("lo"), finished("a-2026")}});
  client_->push({{text("again"), finished("a-2026")}});

  auto first = turn(1);
  ASSERT_TRUE(std::holds_alternative<TurnOutput>(first)) << describe(first);
  const auto& out = std::get<TurnOutput>(first);
  EXPECT_EQ(out.provider, ProviderId::openrouter);
  EXPECT_EQ(out.model_requested, "a");
  EXPECT_EQ(out.model_actual, "a-2026");
  EXPECT_TRUE(out.usage_reported);
  EXPECT_EQ(out.usage.input_tokens, 10u);
  // The key is made from the requested model, not from the actual "a-2026"; otherwise the second
  // turn would look like a switch.
  EXPECT_EQ(last_model_key_, "openrouter:a");

  auto switched = sink_.all<ZuvidEvent::ModelSwitched>();
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0].from, std::nullopt);
  EXPECT_EQ(switched[0].to, "openrouter:a");
  EXPECT_EQ(switched[0].reason, std::nullopt);
  auto started = sink_.all<ZuvidEvent::StepStarted>();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].step, 1u);
  EXPECT_EQ(started[0].model, "a");
  EXPECT_EQ(started[0].fallback_reason, std::nullopt);

  // The request is the template with the model and the routing filled in.
  auto sent = client_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].model, "a");
  EXPECT_EQ(sent[0].messages, template_.messages);
  EXPECT_EQ(sent[0].max_tokens, template_.max_tokens);
  ASSERT_TRUE(sent[0].openrouter);
  // The OpenRouter entries of the chain travel with the request in chain order, the requested
  // model first.
  EXPECT_EQ(sent[0].openrouter->models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sent[0].openrouter->provider,
            (nlohmann::json{{"allow_fallbacks", true}, {"require_parameters", true}}));

  auto second = turn(2);
  ASSERT_TRUE(std::holds_alternative<TurnOutput>(second)) << describe(second);
  EXPECT_EQ(sink_.all<ZuvidEvent::ModelSwitched>().size(), 1u) << "same model, no switch";
  started = sink_.all<ZuvidEvent::StepStarted>();
  // The sink still holds the events of the first turn, so the counts here cover both turns.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].step, 2u);
}

TEST_F(TurnTest, ARetryRepeatsTheStepAndTheBudgetWarningButNotTheSwitch) {
  set_chain({openrouter("a"), openrouter("b")});
  // A soft level at once: the warning threshold is 0.
  config_.budgets->set_budgets(
      {Budget{BudgetScope::session, std::nullopt, 10.0, 0.0, SoftAction::warn, true}});
  client_->push({{rate_limited()}});
  client_->push({{rate_limited()}});
  client_->push({{text("ok"), finished("b")}});

  auto result = turn(3);
  EXPECT_EQ(describe(result), "output ok reason=rate limited");
  // The budget is checked before each attempt, so three attempts give three warnings, each ahead
  // of that attempt's switch and start. The switch appears only when the model changes, which the
  // retry of a does not do.
  EXPECT_EQ(sink_.types(), (std::vector<std::string>{
                               "budget_warning", "model_switched", "step_started", "provider_error",
                               "budget_warning", "step_started", "provider_error", "budget_warning",
                               "model_switched", "step_started", "text_delta"}));
  auto started = sink_.all<ZuvidEvent::StepStarted>();
  ASSERT_EQ(started.size(), 3u);
  // A retry or a change of model stays within the same step.
  for (const auto& s : started) EXPECT_EQ(s.step, 3u);
  EXPECT_EQ(started[2].model, "b");
  EXPECT_EQ(started[2].fallback_reason, "rate limited");
  auto switched = sink_.all<ZuvidEvent::ModelSwitched>();
  ASSERT_EQ(switched.size(), 2u);
  EXPECT_EQ(switched[1].from, "openrouter:a");
  EXPECT_EQ(switched[1].to, "openrouter:b");
  EXPECT_EQ(switched[1].reason, "rate limited");
  auto warnings = sink_.all<ZuvidEvent::BudgetWarning>();
  ASSERT_EQ(warnings.size(), 3u);
  ASSERT_EQ(warnings[0].statuses.size(), 1u);
  EXPECT_EQ(warnings[0].statuses[0].level, BudgetLevel::soft);
  // The projection is the price of the input estimate (1) and the output estimate (800).
  EXPECT_DOUBLE_EQ(warnings[0].statuses[0].projected_usd, (1 * 1.0 + 800 * 2.0) / 1e6);
  // The third attempt is projected at the prices of b: (0.5 + 800) / 1e6 = 0.0008005 dollars,
  // against 0.001601 for a.
  EXPECT_DOUBLE_EQ(warnings[2].statuses[0].projected_usd, (1 * 0.5 + 800 * 1.0) / 1e6);
  auto errors = sink_.all<ZuvidEvent::ProviderError>();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].action, "retry in 0 ms");
  EXPECT_EQ(errors[1].action, "next model (rate limited)");
}

struct BudgetCase {
  const char* name;
  // Absent means no earlier usage row at all, which is not the same as a row that cost 0.
  std::optional<double> spent;
  std::string result;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class TurnBudgetTest : public TurnTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(TurnBudgetTest, HardBudgetsEndTheTurnWithTheLimitsAlreadyReached) {
  const BudgetCase& c = GetParam();
  set_chain({openrouter("dear")});
  pricing::PriceTable table;
  table.openrouter_prices["dear"] = price(1000.0, 1000.0);
  config_.prices->write([&](pricing::PriceTable& t) { t = table; });
  // At 1000 dollars per million tokens the projection is (1 + 800) * 1000 / 1e6 = 0.801, above the
  // session limit of 0.50. The session's warning line is 80 % of that limit, 0.40, so 0.45 already
  // spent is past it and is named in the result, while with nothing spent the detail stays empty.
  config_.budgets->set_budgets(
      {Budget{BudgetScope::session, std::nullopt, 0.5, 80.0, SoftAction::warn, true},
       Budget{BudgetScope::day, std::nullopt, 100.0, 80.0, SoftAction::warn, true}});
  if (c.spent) {
    storage::UsageEvent e;
    e.id = "u1";
    e.ts = config_.clock->utc_now();
    // The earlier row shares the session but not the run, so it counts towards the session budget.
    e.session_id = input_.session_id;
    e.run_id = "earlier";
    e.model_requested = e.model_actual = "dear";
    e.usage.output_tokens = 800;  // keeps the answer estimate where it is without history
    e.usage.cost_usd = *c.spent;
    e.usage.cost_source = providers::CostSource::computed;
    ASSERT_TRUE(store_->insert(e));
  }
  EXPECT_EQ(describe(turn()), c.result);
  // A hard limit ends the turn before the first event and the first call.
  EXPECT_TRUE(client_->requests().empty());
  EXPECT_TRUE(sink_.types().empty());
}

// Both budgets are over their limit with the projection; only the session had already spent
// past its warning line.
const BudgetCase kBudgetCases[] = {
    {"nothing spent yet", std::nullopt, "budget_reached: "},
    {"the session spent past its warning line", 0.45, "budget_reached: Session $0.4500/$0.50"},
};
INSTANTIATE_TEST_SUITE_P(Turn, TurnBudgetTest, ::testing::ValuesIn(kBudgetCases),
                         case_name<BudgetCase>);

// An image inside a tool result is enough to require image input. The context needed is (1 + 1300)
// * 1.15 = 1496.15, shown as 1496.
TEST_F(TurnTest, AScreenshotNeedsAModelWithImageInput) {
  set_chain({openrouter("blind")});
  pricing::PriceTable table;
  table.openrouter_prices["blind"] = price(1.0, 1.0);
  table.openrouter_prices["blind"].vision = false;
  config_.prices->write([&](pricing::PriceTable& t) { t = table; });
  template_.messages.push_back(providers::new_message(
      providers::Role::tool,
      {providers::Part::tool_result("c1", "computer", {providers::Part::image("image/png", "AAAA")},
                                    false)}));
  // 1 token of text and 1300 for the image, with the 15 % margin.
  EXPECT_EQ(describe(turn()),
            "no_model: passed over: blind on openrouter (lacks image input); needed a model that "
            "reads images and has a context of at least 1496 tokens");
}

TEST_F(TurnTest, AProviderWithoutAClientCoolsDownAndTheNextEntryAnswers) {
  set_chain({{ProviderId::gemini, "g"}, openrouter("a")});
  // One script is enough, because the Gemini attempt ends before any client is called.
  client_->push({{text("ok"), finished()}});
  auto result = turn();
  EXPECT_EQ(describe(result), "output ok reason=authentication failed");
  // The switch to Gemini is announced, but no step_started follows it, since the missing client is
  // found before the step starts.
  EXPECT_EQ(sink_.types(),
            (std::vector<std::string>{"model_switched", "provider_error", "model_switched",
                                      "step_started", "text_delta"}));
  auto errors = sink_.all<ZuvidEvent::ProviderError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].provider, ProviderId::gemini);
  EXPECT_EQ(errors[0].model, "g");
  EXPECT_EQ(errors[0].error.kind, ProviderErrorKind::auth);
  EXPECT_EQ(errors[0].error.message, "provider gemini is not configured (no API key)");
  EXPECT_EQ(errors[0].action, "next model (authentication failed)");
  // The cooldown is on the provider as a whole, not just on the entry that failed.
  EXPECT_TRUE(config_.fallback->with([](fallback::FallbackState& s) {
    return s.provider_cooldowns().contains(ProviderId::gemini);
  }));
  EXPECT_TRUE(usage_rows().empty());
}

// No entry can take the turn: the page shows why each entry was passed over and what was
// needed, in words, with no record syntax and no full stop of its own at the end. A provider
// without a client is named once, among the entries passed over; a cooldown from before this
// turn keeps its cause.
TEST_F(TurnTest, NoUsableModelSaysWhatWasNeededAndWhyEachEntryWasPassedOver) {
  const fallback::ChainEntry cooling = openrouter("b");
  // Three entries, each passed over for its own reason: no client, no tool support, and a
  // cooldown.
  set_chain({{ProviderId::gemini, "g"}, openrouter("a"), cooling});
  pricing::PriceTable table;
  table.openrouter_prices["a"] = price(1.0, 1.0);
  table.openrouter_prices["a"].tools = false;
  table.openrouter_prices["b"] = price(1.0, 1.0);
  config_.prices->write([&](pricing::PriceTable& t) { t = table; });
  // Offering a tool is what makes tool support a requirement; without it, entry a could take the
  // turn.
  template_.tools.push_back({"fs_read", "reads a file", {{"type", "object"}}});
  // Must come after set_chain, which would replace this state. The time comes from the configured
  // clock, so the cooldown is still running when the turn looks at it.
  config_.fallback->with([&](fallback::FallbackState& s) {
    return s.on_provider_error(cooling, ProviderError(ProviderErrorKind::overloaded, "busy"), 1,
                               config_.clock->monotonic_now());
  });

  const std::string result = describe(turn());
  const std::string head =
      "no_model: passed over: g on gemini (no API key or provider turned off), a on openrouter "
      "(lacks tool support), b on openrouter (cooling down for 2 min after: overloaded: busy); "
      "needed a model that supports tools and has a context of at least ";
  // This has to be an ASSERT: the substr below relies on both head and tail being present, and its
  // length would wrap around if the text were shorter than the two.
  ASSERT_TRUE(result.starts_with(head)) << result;
  const std::string tail = " tokens";
  ASSERT_TRUE(result.ends_with(tail)) << result;
  const std::string count = result.substr(head.size(), result.size() - head.size() - tail.size());
  // Needed beside the digit check, because all_of is true for an empty range.
  EXPECT_FALSE(count.empty());
  EXPECT_TRUE(std::all_of(count.begin(), count.end(), ::isdigit)) << count;
}

// With the encrypted key file locked, a provider that needs a key says so, in the provider error
// and in the "no usable model" words; Ollama, which needs none, still reads as turned off.
TEST_F(TurnTest, ALockedKeyFileIsNamedWhereAProviderHasNoKey) {
  config_.key_file_locked = true;
  set_chain({{ProviderId::gemini, "g"}, openrouter("a")});
  client_->push({{text("ok"), finished()}});
  EXPECT_EQ(describe(turn()), "output ok reason=authentication failed");
  auto errors = sink_.all<ZuvidEvent::ProviderError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error.message,
            "provider gemini is not configured (the encrypted key file is locked: unlock it in "
            "Settings under Encrypted key file)");

  // The new chain also clears the cooldown that the first turn put on Gemini; otherwise Gemini
  // could be passed over for cooling down instead of for the locked key file.
  set_chain({{ProviderId::ollama, "o"}, {ProviderId::gemini, "g"}});
  const std::string result = describe(turn());
  // Each provider without a client is named once, among the models passed over.
  EXPECT_NE(result.find("passed over: o on ollama (provider turned off), g on gemini (the "
                        "encrypted key file is locked: unlock it in Settings under "
                        "Encrypted key file); needed "),
            std::string::npos)
      << result;
  // With no usable entry nothing is attempted, so there is no separate list of errors to repeat
  // the same cause.
  EXPECT_EQ(result.find("errors: "), std::string::npos) << result;
}

struct StopCase {
  const char* name;
  // True trips the emergency stop, false cancels the run's own token.
  bool emergency;
  std::string result;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class TurnStopTest : public TurnTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(TurnStopTest, AStopWhileTheAnswerStreamsRecordsThePartialCall) {
  const StopCase& c = GetParam();
  set_chain({openrouter("a")});
  client_->push({{text("Hel")}, /*hold=*/true});
  // The turn runs in a task because it blocks on the held stream, and this thread has to make the
  // stop.
  auto handle = runtime_.spawn("turn", [this] { return turn(); });
  // Waiting for the first text makes sure there is a partial answer to record; a stop before it
  // could end the turn with no usage row.
  ASSERT_TRUE(sink_.wait_for<ZuvidEvent::TextDelta>());
  if (c.emergency) {
    config_.estop->trip();
  } else {
    own_.cancel();
  }
  auto got = handle.wait(test_deadline(), CancelToken());
  ASSERT_TRUE(got) << "the turn did not end";
  EXPECT_EQ(describe(*got), c.result);
  // No stream_reset: the page keeps what it showed of a stopped answer.
  EXPECT_EQ(sink_.types(),
            (std::vector<std::string>{"model_switched", "step_started", "text_delta"}));
  // Both kinds of stop leave the same row, with "cancelled" as the reason and 1 estimated output
  // token for "Hel"; only the outcome tells them apart.
  EXPECT_EQ(usage_rows(), std::vector<std::string>{"-|a|a|1|1|estimated|cancelled"});
}

const StopCase kStopCases[] = {{"stop", false, "cancelled"}, {"emergency stop", true, "e_stopped"}};
INSTANTIATE_TEST_SUITE_P(Turn, TurnStopTest, ::testing::ValuesIn(kStopCases), case_name<StopCase>);

TEST_F(TurnTest, AStopBeforeTheFirstAttemptCallsNobody) {
  set_chain({openrouter("a")});
  own_.cancel();
  EXPECT_EQ(describe(turn()), "cancelled");
  // The run's own token is still cancelled here, so this also shows that the emergency stop takes
  // precedence when both are set.
  config_.estop->trip();
  EXPECT_EQ(describe(turn()), "e_stopped");
  EXPECT_TRUE(client_->requests().empty());
  EXPECT_TRUE(sink_.types().empty());
}

}  // namespace
}  // namespace zz::zuvid_core
