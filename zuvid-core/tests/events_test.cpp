/*
 * Pins the exact JSON text that encode_event, encode_run_status and platform::json::to_text
 * produce for events, run outcomes, budget statuses and run statuses. Comparing whole strings
 * rather than parsed values means that key order, explicit nulls and number format count too. The
 * awkward inputs are covered as well: amounts that are not finite, bytes that are not UTF-8, and a
 * channel that refuses the text.
 */
#include "zuvid-core/events.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zz::zuvid_core {
namespace {

using providers::ProviderId;
using E = ZuvidEvent;

// Builds one sample of each nested type, then compares every event in a table with its full text.
// The check at the end ties the table to the variant, so a new alternative without a row here
// fails the test.
TEST(EventsTest, GoldenJsonOfEveryVariant) {
  providers::ProviderError error(providers::ProviderErrorKind::rate_limited, "slow down");
  error.status = 429;
  providers::ToolCall call{"call_1", "fs_read", {{"path", "a"}}, std::nullopt};
  // The counterpart to the call above, which has no provider metadata. An absent provider_meta is
  // left out of the JSON altogether, unlike most optional fields here, which are written as null.
  providers::ToolCall call_meta{"c2", "t", nlohmann::json::object(), nlohmann::json{{"sig", "x"}}};
  providers::Message message;
  message.id = "m1";
  message.role = providers::Role::assistant;
  message.parts.push_back(providers::Part::text("hi"));
  // The grant flags and the grant key are not set, so the expected text also pins their defaults:
  // three times false, and null.
  approvals::ApprovalRequest request;
  request.id = "r1";
  request.run_id = "run1";
  request.step = 2;
  request.call_id = "call_1";
  request.tool = "fs_read";
  request.risk = approvals::ActionClass::read_only;
  request.model = "m";
  request.summary = "read a";
  request.reason = "ask";
  request.detail = approvals::GenericDetail{{{"path", "a"}}};
  // Sets two of the token counters; the others must still appear in the JSON, as 0.
  providers::NormalizedUsage usage;
  usage.input_tokens = 10;
  usage.output_tokens = 5;
  usage.cost_usd = 0.5;
  usage.cost_source = providers::CostSource::computed;
  // The four amounts are all different, so two of them swapped in the encoder would show up in the
  // text. The missing provider is expected as null.
  BudgetStatus status{BudgetScope::day,  std::nullopt,    1.5, 1.7, 1.6, 2.0,
                      BudgetLevel::soft, SoftAction::warn};

  struct Case {
    E event;
    std::string json;
  };
  // Events with an optional field, such as StepStarted, ModelSwitched and ToolDecision, have two
  // rows, one with the value and one with null. The TextDelta row holds a quote and a newline,
  // which must come out escaped.
  const Case cases[] = {
      {{E::RunStarted{"r", "s"}}, R"({"type":"run_started","run_id":"r","session_id":"s"})"},
      {{E::StepStarted{1, ProviderId::openai, "gpt", std::nullopt}},
       R"({"type":"step_started","step":1,"provider":"openai","model":"gpt","fallback_reason":null})"},
      {{E::StepStarted{3, ProviderId::openrouter, "x", "rate limited"}},
       R"({"type":"step_started","step":3,"provider":"openrouter","model":"x","fallback_reason":"rate limited"})"},
      {{E::ModelSwitched{std::nullopt, "openrouter:x", std::nullopt}},
       R"({"type":"model_switched","from":null,"to":"openrouter:x","reason":null})"},
      {{E::ModelSwitched{"a", "b", "overloaded"}},
       R"({"type":"model_switched","from":"a","to":"b","reason":"overloaded"})"},
      {{E::TextDelta{"he\"llo\n"}}, R"({"type":"text_delta","text":"he\"llo\n"})"},
      {{E::ReasoningDelta{"think"}}, R"({"type":"reasoning_delta","text":"think"})"},
      {{E::StreamReset{"retrying"}}, R"({"type":"stream_reset","reason":"retrying"})"},
      {{E::ProviderError{ProviderId::gemini, "g", error, "retry in 1000 ms"}},
       R"({"type":"provider_error","provider":"gemini","model":"g","error":{"kind":"rate_limited","message":"slow down","status":429,"retry_after_ms":null,"generation_id":null},"action":"retry in 1000 ms"})"},
      {{E::BudgetWarning{}}, R"({"type":"budget_warning","statuses":[]})"},
      {{E::BudgetWarning{{status}}},
       R"({"type":"budget_warning","statuses":[{"scope":"day","provider":null,"spent_usd":1.5,"projected_usd":1.7,"soft_usd":1.6,"hard_usd":2.0,"level":"soft","action_on_soft":"warn"}]})"},
      {{E::ToolCallRequested{2, call}},
       R"({"type":"tool_call_requested","step":2,"call":{"id":"call_1","name":"fs_read","args":{"path":"a"}}})"},
      {{E::ToolCallRequested{2, call_meta}},
       R"({"type":"tool_call_requested","step":2,"call":{"id":"c2","name":"t","args":{},"provider_meta":{"sig":"x"}}})"},
      {{E::ApprovalPending{request}},
       R"({"type":"approval_pending","request":{"id":"r1","run_id":"run1","step":2,"call_id":"call_1","tool":"fs_read","risk":"read_only","model":"m","summary":"read a","reason":"ask","detail":{"kind":"generic","args":{"path":"a"}},"session_grant_allowed":false,"always_allow_allowed":false,"run_grant_allowed":false,"grant_key":null}})"},
      {{E::ToolDecision{"c", "fs_read", "allow", std::nullopt}},
       R"({"type":"tool_decision","call_id":"c","tool":"fs_read","decision":"allow","by":null})"},
      {{E::ToolDecision{"c", "fs_read", "deny", "user"}},
       R"({"type":"tool_decision","call_id":"c","tool":"fs_read","decision":"deny","by":"user"})"},
      {{E::ToolResult{"c", "fs_read", true, "error: nope", 42}},
       R"({"type":"tool_result","call_id":"c","tool":"fs_read","is_error":true,"summary":"error: nope","duration_ms":42})"},
      {{E::Usage{"m1", ProviderId::anthropic, "a", "b", usage}},
       R"({"type":"usage","message_id":"m1","provider":"anthropic","model_requested":"a","model_actual":"b","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":5,"reasoning_tokens":0,"image_count":0,"cost_usd":0.5,"cost_source":"computed"}})"},
      {{E::MessageDone{message}},
       R"({"type":"message_done","message":{"id":"m1","role":"assistant","parts":[{"type":"text","text":"hi"}]}})"},
      {{E::RunFinished{"r", {RunOutcome::Completed{}}}},
       R"({"type":"run_finished","run_id":"r","outcome":{"kind":"completed"}})"},
      {{E::Paused{"Paused by the user"}}, R"({"type":"paused","reason":"Paused by the user"})"},
      {{E::Resumed{}}, R"({"type":"resumed"})"},
      {{E::ToolImages{4, "c", "computer", {providers::Part::image("image/png", "AAAA", 2, 3)}}},
       R"({"type":"tool_images","step":4,"call_id":"c","tool":"computer","images":[{"type":"image","mime":"image/png","data_b64":"AAAA","width":2,"height":3}]})"},
      {{E::PolicyChanged{approvals::ApprovalPolicy{}}},
       R"({"type":"policy_changed","policy":{"global":"auto_safe","per_tool":{},"allowlisted_domains":[],"hard_guard_enabled":true,"always_allow":[]}})"},
      {{E::NotStored{"message m-1", "sqlite: database or disk is full"}},
       R"({"type":"not_stored","what":"message m-1","error":"sqlite: database or disk is full"})"},
  };
  // Collects variant indexes in a set, so two rows for the same alternative count once.
  std::set<std::size_t> variants;
  for (const auto& c : cases) {
    // Names the event type in a failure message; otherwise a mismatch would not say which row it
    // came from.
    SCOPED_TRACE(event_type_name(c.event));
    EXPECT_EQ(encode_event(c.event), c.json);
    variants.insert(c.event.value.index());
  }
  // The size of the variant is known at compile time and grows with each new alternative, while
  // the set grows only with rows in the table.
  EXPECT_EQ(variants.size(), std::variant_size_v<decltype(E::value)>);
}

// The key beside kind depends on the outcome: budget_reached and no_model carry "detail", paused
// carries "reason", and the other four have kind alone. A reader of this JSON can't look for the
// text under one name.
TEST(EventsTest, RunOutcomes) {
  struct Case {
    RunOutcome outcome;
    std::string json;
  };
  const Case cases[] = {
      {{RunOutcome::Completed{}}, R"({"kind":"completed"})"},
      {{RunOutcome::MaxSteps{}}, R"({"kind":"max_steps"})"},
      {{RunOutcome::Cancelled{}}, R"({"kind":"cancelled"})"},
      {{RunOutcome::EStopped{}}, R"({"kind":"e_stopped"})"},
      {{RunOutcome::BudgetReached{"Day $5.0213/$5.00"}},
       R"({"kind":"budget_reached","detail":"Day $5.0213/$5.00"})"},
      {{RunOutcome::NoModel{"EmptyChain"}}, R"({"kind":"no_model","detail":"EmptyChain"})"},
      {{RunOutcome::Paused{"tools keep failing"}},
       R"({"kind":"paused","reason":"tools keep failing"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(platform::json::to_text(c.outcome), c.json);
  }
}

TEST(EventsTest, BudgetStatusWithProviderAndNonFiniteAmounts) {
  // JSON has no infinity or NaN, so the projected and soft amounts, which hold them here, must
  // become null. The finite ones keep their decimal form: zero is written 0.0, not 0. This sample
  // also has a provider set, where the budget status in the table above has none.
  BudgetStatus s{BudgetScope::provider_limit,
                 ProviderId::openrouter,
                 0.0,
                 std::numeric_limits<double>::infinity(),
                 std::numeric_limits<double>::quiet_NaN(),
                 0.05,
                 BudgetLevel::hard,
                 SoftAction::warn_and_downgrade};
  EXPECT_EQ(
      platform::json::to_text(s),
      R"({"scope":"provider_limit","provider":"openrouter","spent_usd":0.0,"projected_usd":null,"soft_usd":null,"hard_usd":0.05,"level":"hard","action_on_soft":"warn_and_downgrade"})");
}

// A run that is not paused still has the "paused" key, as null. A paused run keeps running at
// true, so the two fields have to be read together.
TEST(EventsTest, RunStatus) {
  EXPECT_EQ(encode_run_status({"r", true, 0, std::nullopt}),
            R"({"run_id":"r","running":true,"step":0,"paused":null})");
  EXPECT_EQ(encode_run_status({"r", true, 3, "Paused by the user"}),
            R"({"run_id":"r","running":true,"step":3,"paused":"Paused by the user"})");
}

TEST(EventsTest, InvalidUtf8InToolOutputIsReplacedNotThrown) {
  // The byte 0xFF never occurs in UTF-8, and nlohmann::json throws on such a string by default
  // when it is dumped. The expected text has U+FFFD in its place, the three bytes EF BF BD, with
  // the "a" before it untouched.
  EXPECT_EQ(encode_event({E::TextDelta{"a\xff"}}),
            "{\"type\":\"text_delta\",\"text\":\"a\xEF\xBF\xBD\"}");
}

// Refuses every text and counts the attempts, so a test can tell one failed send from a repeated
// one.
struct FailingChannel final : EventChannel {
  int calls = 0;
  Result<void, std::string> send(std::string) override {
    ++calls;
    return err(std::string("page gone"));
  }
};

TEST(EventsTest, SendEventReportsTheChannelFailure) {
  FailingChannel channel;
  // The channel's error must come back unchanged, and the call count of 1 shows that send_event
  // does not try again.
  auto r = send_event({E::Resumed{}}, channel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "page gone");
  EXPECT_EQ(channel.calls, 1);
}

}  // namespace
}  // namespace zz::zuvid_core
