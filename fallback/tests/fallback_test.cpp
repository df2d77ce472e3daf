/*
 * Pins down how the fallback chain picks an entry for a model call and what a failed call does to
 * later picks. Most tests build a FallbackState over a small chain, feed it errors through
 * on_provider_error, then ask openrouter_routing for a plan and check its index, reason and
 * OpenRouter part. The two calls meet only in the state: cooldowns, learned capabilities, context
 * marks, the position and the last reason recorded by a failure steer the next plan. Time comes
 * from a manual clock that the fixture shares with each state, so cooldown ends can be compared
 * exactly. The last two tests cover the price-table view and the default config without any state.
 */
#include "fallback/fallback.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zz::fallback {
namespace {

using namespace std::chrono_literals;
using platform::runtime::ManualClock;
using providers::Capability;
using providers::ProviderError;
using providers::ProviderErrorKind;

// Prices and capabilities by model id; a model without an entry has no price and no caps.
struct FakeFacts final : ModelFacts {
  // Both parts may be unset: no blended price means the price is unknown, which differs from 0.0,
  // and default caps mean that nothing is known about the model.
  struct Info {
    std::optional<double> blended;
    providers::ModelCaps caps;
  };
  // Keyed by the bare model id, so entries of two providers with the same model name would share
  // one Info.
  std::map<std::string, Info> info;

  // A model that is not listed gets caps with every field unset. The plans below treat an unset
  // field as no obstacle, so tests can leave the map empty and still have usable entries.
  providers::ModelCaps capabilities(const ChainEntry& e) const override {
    auto it = info.find(e.model);
    return it == info.end() ? providers::ModelCaps{} : it->second.caps;
  }
  // An ollama entry costs 0.0 without a lookup, so local models need no Info.
  std::optional<double> blended_price(const ChainEntry& e) const override {
    if (e.provider == ProviderId::ollama) return 0.0;
    auto it = info.find(e.model);
    return it == info.end() ? std::nullopt : it->second.blended;
  }
  // A missing price does not count as free; only a known price of exactly 0.0 or the ollama
  // provider does.
  bool is_free(const ChainEntry& e) const override {
    auto p = blended_price(e);
    return e.provider == ProviderId::ollama || (p && *p == 0.0);
  }
};

// The default gate asks for no downgrade and blocks nothing, so the plan depends on the entries'
// own state alone.
BudgetGate allow_all(const ChainEntry&) { return {}; }

// The switches keep their defaults: downgrade, fallback on error, server fallback and moving on
// after moderation are on, the cheapest sort and the data denial are off.
FallbackConfig config_of(std::vector<ChainEntry> chain) {
  FallbackConfig c;
  c.chain = std::move(chain);
  return c;
}

// The state files such an entry under "openrouter:" plus the model, the key used in the cooldown,
// mark and caps checks below.
ChainEntry orr(std::string model) { return {ProviderId::openrouter, std::move(model)}; }

class FallbackTest : public ::testing::Test {
 protected:
  // Stands still until a test advances it, so an expectation such as now() + 120s holds to the
  // nanosecond. It is declared in the fixture, so it outlives the states that borrow it in the
  // test bodies.
  ManualClock clock;
  MonoTime now() const { return clock.monotonic_now(); }
  FakeFacts facts;
};

// Each kind is tried on a fresh state, because a cooldown, mark or learned value left by one case
// would spoil the checks of the next.
TEST_F(FallbackTest, ReactionToEveryErrorKindAfterTheRetry) {
  struct Case {
    const char* name;
    ProviderErrorKind kind;
    std::optional<FallbackReason> next;  // nothing: GiveUp with the bare message
    bool model_cooldown = false;
    std::optional<std::chrono::seconds> provider_cooldown;
    bool context_mark = false;
    providers::ModelCaps learned;
  };
  const std::optional<std::chrono::seconds> none;
  const providers::ModelCaps unknown;
  // The rows show three scopes of effect. Transient failures and an unknown model cool that one
  // model, failures of credits, spend limit or key cool the whole provider, and an oversized
  // context or a missing capability leaves a mark or a learned value without any cooldown.
  const Case cases[] = {
      {"rate_limited", ProviderErrorKind::rate_limited, FallbackReason::rate_limited, true, none,
       false, unknown},
      {"overloaded", ProviderErrorKind::overloaded, FallbackReason::overloaded, true, none, false,
       unknown},
      {"server", ProviderErrorKind::server, FallbackReason::server_error, true, none, false,
       unknown},
      {"interrupted", ProviderErrorKind::interrupted, FallbackReason::server_error, true, none,
       false, unknown},
      {"network", ProviderErrorKind::network, FallbackReason::network_error, true, none, false,
       unknown},
      {"timeout", ProviderErrorKind::timeout, FallbackReason::network_error, true, none, false,
       unknown},
      {"credits", ProviderErrorKind::insufficient_credits, FallbackReason::insufficient_credits,
       false, 1800s, false, unknown},
      {"spend_limit", ProviderErrorKind::spend_limit, FallbackReason::spend_limit_reached, false,
       86400s, false, unknown},
      {"auth", ProviderErrorKind::auth, FallbackReason::authentication_failed, false, 86400s, false,
       unknown},
      {"context", ProviderErrorKind::context_too_long, FallbackReason::context_too_long, false,
       none, true, unknown},
      {"no tools", ProviderErrorKind::unsupported(Capability::tools), FallbackReason::lacks_tools,
       false, none, false, providers::ModelCaps{false, std::nullopt, std::nullopt}},
      {"no vision", ProviderErrorKind::unsupported(Capability::vision),
       FallbackReason::lacks_vision, false, none, false,
       providers::ModelCaps{std::nullopt, false, std::nullopt}},
      {"moderation", ProviderErrorKind::moderation, FallbackReason::moderation, false, none, false,
       unknown},
      {"model_not_found", ProviderErrorKind::model_not_found, FallbackReason::model_unavailable,
       true, none, false, unknown},
      {"bad_request", ProviderErrorKind::bad_request, std::nullopt, false, none, false, unknown},
      {"cancelled", ProviderErrorKind::cancelled, std::nullopt, false, none, false, unknown},
      {"decode", ProviderErrorKind::decode, std::nullopt, false, none, false, unknown},
  };
  const ChainEntry entry = orr("m");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FallbackState state(config_of({entry}), &clock);
    // Attempt 1 says that this entry has already failed once in the turn, so the transient kinds
    // move on here instead of answering Retry.
    auto action = state.on_provider_error(entry, ProviderError(c.kind, "boom"), 1, now());
    if (c.next) {
      auto* next = std::get_if<FallbackAction::Next>(&action.value);
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(next->reason, *c.next);
      // The reason is stored in the state as well as returned, since the next plan reports it.
      EXPECT_EQ(state.last_reason(), c.next);
    } else {
      auto* give_up = std::get_if<FallbackAction::GiveUp>(&action.value);
      ASSERT_NE(give_up, nullptr);
      EXPECT_EQ(give_up->message, "boom");
      EXPECT_EQ(state.last_reason(), std::nullopt);
    }
    EXPECT_EQ(state.model_cooldowns().contains("openrouter:m"), c.model_cooldown);
    if (c.model_cooldown) {
      // The first cooldown is the 120 s base, as the error carries no stated wait that could
      // lengthen it.
      EXPECT_EQ(state.model_cooldowns().at("openrouter:m").until, now() + 120s);
    }
    if (c.provider_cooldown) {
      EXPECT_EQ(state.provider_cooldowns().at(ProviderId::openrouter),
                now() + *c.provider_cooldown);
    } else {
      EXPECT_TRUE(state.provider_cooldowns().empty());
    }
    EXPECT_EQ(state.context_marks().contains("openrouter:m"), c.context_mark);
    // Only the field named by the unsupported capability is set to false; the other two stay
    // unset, so the failure teaches nothing about them.
    if (c.learned != providers::ModelCaps{}) {
      EXPECT_EQ(state.learned_caps().at("openrouter:m"), c.learned);
    } else {
      EXPECT_TRUE(state.learned_caps().empty());
    }
  }
}

// The delay is the provider's hint, or 1000 ms without one, capped at 10000 ms, plus a jitter of 0
// to 249 ms. The jitter is added after the cap: a hint of 30000 gives 10000 to 10249.
TEST_F(FallbackTest, FirstFailureOfATransientKindIsRetriedWithJitter) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> retry_after_ms;
    std::uint64_t lo, hi;
  };
  // A hint of 0 is the exception: it yields exactly 0, with no jitter added.
  const Case cases[] = {{"long wait capped", 30000, 10000, 10249},
                        {"no hint", std::nullopt, 1000, 1249},
                        {"hint 0", 0, 0, 0},
                        {"hint 400", 400, 400, 649}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The range has to hold for any seed, including the largest 64-bit value.
    for (std::uint64_t seed : {0ull, 7ull, 123456ull, ~0ull}) {
      FallbackState state(config_of({orr("m")}), &clock);
      state.set_jitter_seed(seed);
      ProviderError e(ProviderErrorKind::rate_limited, "slow down");
      e.retry_after_ms = c.retry_after_ms;
      auto failed_at = now();
      // The clock runs on while the failure keeps its earlier instant; the difference of the two
      // feeds the jitter.
      clock.advance(123456789ns);
      auto action = state.on_provider_error(orr("m"), e, 0, failed_at);
      auto* retry = std::get_if<FallbackAction::Retry>(&action.value);
      ASSERT_NE(retry, nullptr);
      EXPECT_GE(retry->delay_ms, c.lo);
      EXPECT_LE(retry->delay_ms, c.hi);
      // A retry leaves no trace in the state: no cooldown starts and no reason is recorded until
      // the entry is given up.
      EXPECT_TRUE(state.model_cooldowns().empty());
      EXPECT_EQ(state.last_reason(), std::nullopt);
    }
  }
}

// The wait a provider states decides both: a short one is waited for (within the cap), one
// longer than a turn waits is not retried at all, and the model rests at least that long.
TEST_F(FallbackTest, AStatedWaitDecidesTheRetryAndTheCooldown) {
  struct Case {
    const char* name;
    std::uint32_t attempt;
    std::uint64_t retry_after_ms;
    // An empty pair means that the case expects Next, and only then is the cooldown field checked.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> retry;  // delay range, or Next
    std::chrono::milliseconds cooldown{0};                         // with Next
  };
  // The limit for retrying is 120 s inclusive, so 120000 ms still gives a retry, capped near 10 s,
  // while 36000000 ms gives none and becomes a 10 h cooldown. Three days are cut to 24 h. After
  // the retry the longer of the two waits wins: 30 min beats the 120 s base, but 6 s does not.
  const Case cases[] = {
      {"gemini's 6 s", 0, 6000, std::pair{6000, 6249}},
      {"30 s is waited for up to the cap", 0, 30000, std::pair{10000, 10249}},
      {"two minutes still waited for", 0, 120000, std::pair{10000, 10249}},
      {"until tomorrow: no retry, rests till then", 0, 10 * 3600 * 1000ull, std::nullopt, 10h},
      {"beyond a day rests a day", 0, 3 * 86400 * 1000ull, std::nullopt, 24h},
      {"after the retry a long wait outlasts the doubling", 1, 30 * 60 * 1000ull, std::nullopt,
       30min},
      {"after the retry a short wait keeps the doubling", 1, 6000, std::nullopt, 120s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FallbackState state(config_of({orr("m"), orr("n")}), &clock);
    ProviderError e(ProviderErrorKind::rate_limited, "Rate limit exceeded: free-models-per-day");
    e.status = 429;
    e.retry_after_ms = c.retry_after_ms;
    const auto at = now();
    auto action = state.on_provider_error(orr("m"), e, c.attempt, at);
    if (c.retry) {
      auto* retry = std::get_if<FallbackAction::Retry>(&action.value);
      ASSERT_NE(retry, nullptr);
      EXPECT_GE(retry->delay_ms, c.retry->first);
      EXPECT_LE(retry->delay_ms, c.retry->second);
      EXPECT_TRUE(state.model_cooldowns().empty());
      // The checks below concern the cooldown, which a retried case does not have.
      continue;
    }
    auto* next = std::get_if<FallbackAction::Next>(&action.value);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->reason, FallbackReason::rate_limited);
    EXPECT_EQ(state.model_cooldowns().at("openrouter:m").until, at + c.cooldown);
    // The end is exclusive: one second before it the model still rests, and at that very instant
    // it is usable again.
    EXPECT_TRUE(state.is_cooling_down(orr("m"), at + c.cooldown - 1s));
    EXPECT_FALSE(state.is_cooling_down(orr("m"), at + c.cooldown));
    EXPECT_FALSE(state.is_cooling_down(orr("n"), at)) << "the next entry is not touched";
  }
}

// A model the service does not know is left for its cooldown; the next entry takes the turn, and
// the dead entry is not asked again by the next runs until then.
TEST_F(FallbackTest, AnUnknownModelMovesOnAndIsNotAskedAgainMeanwhile) {
  FallbackState state(config_of({orr("gone"), orr("b")}), &clock);
  const ModelRequirements req{};
  const auto gate = [](const ChainEntry&) { return BudgetGate{}; };
  ProviderError e(ProviderErrorKind::model_not_found, "No endpoints found for gone.");
  e.status = 404;
  // Even the first failure, attempt 0, moves on, unlike the transient kinds, which get one retry.
  for (std::uint32_t attempt : {0u, 1u}) {
    auto action = state.on_provider_error(orr("gone"), e, attempt, now());
    auto* next = std::get_if<FallbackAction::Next>(&action.value);
    ASSERT_NE(next, nullptr) << "never retried: the same request would find the same nothing";
    EXPECT_EQ(reason_text(next->reason), "model not available");
  }
  // Planning 60 s later falls within the 120 s base cooldown, so "gone" is still passed over and
  // the stored reason explains why the plan starts at "b".
  auto plan = state.openrouter_routing(req, facts, gate, now() + 60s);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->entry.model, "b");
  EXPECT_EQ(plan->reason, FallbackReason::model_unavailable);
}

// With the seed at 0 the jitter comes from the elapsed time alone, which makes the delay
// predictable to the millisecond.
TEST_F(FallbackTest, JitterMixesPidAndSubSecondNanosOfTheElapsedTime) {
  FallbackState state(config_of({orr("m")}), &clock);
  state.set_jitter_seed(0);
  const auto failed_at = now();
  clock.advance(3s + 123456789ns);  // 123456789 % 250 = 39
  auto action = state.on_provider_error(orr("m"), ProviderError(ProviderErrorKind::server, "x"), 0,
                                        failed_at);
  // The default 1000 ms plus 39. The three whole seconds change nothing, because a billion
  // nanoseconds is a multiple of 250.
  EXPECT_EQ(std::get<FallbackAction::Retry>(action.value).delay_ms, 1039u);

  // A clock that reads earlier than the failure counts as 0 ns: only the seed is left.
  state.set_jitter_seed(260);
  // The failure is put 5 s ahead of the clock. With the elapsed part at 0 the seed gives 260 % 250
  // = 10, hence 1000 + 10.
  action = state.on_provider_error(orr("m"), ProviderError(ProviderErrorKind::server, "x"), 0,
                                   now() + 5s);
  EXPECT_EQ(std::get<FallbackAction::Retry>(action.value).delay_ms, 1010u);
}

TEST_F(FallbackTest, ModelCooldownsDoubleUpToHalfAnHour) {
  FallbackState state(config_of({orr("m")}), &clock);
  // Each step doubles the one before until 960 s would become 1920 s, which the maximum cuts to
  // 1800 s.
  const std::chrono::seconds expected[] = {120s, 240s, 480s, 960s, 1800s, 1800s, 1800s};
  for (auto d : expected) {
    state.on_provider_error(orr("m"), ProviderError(ProviderErrorKind::overloaded, "x"), 1, now());
    EXPECT_EQ(state.model_cooldowns().at("openrouter:m").until, now() + d);
    // Advancing by exactly the cooldown ends it before the next failure. If running out also reset
    // the count, the second value would be 120 s again and not 240 s.
    clock.advance(d);  // the cooldown ran out; the count stays
  }
  // The count goes on rising after the duration has reached its maximum.
  EXPECT_EQ(state.model_cooldowns().at("openrouter:m").count, 7u);
}

// A cooling entry says until when and after what, so the user can tell a wait from a fault.
TEST_F(FallbackTest, ACoolingEntrySaysForHowLongAndAfterWhichFailure) {
  const ChainEntry oa{ProviderId::openai, "a"};
  FallbackState state(config_of({orr("m"), oa}), &clock);
  EXPECT_EQ(state.cooldown_words(orr("m"), now()), std::nullopt);
  state.on_provider_error(orr("m"), ProviderError(ProviderErrorKind::network, "Failed to connect"),
                          1, now());
  clock.advance(20s);
  // Of the 120 s cooldown 20 s have passed, leaving 100 s, shown as 1 min 40 s. The words after
  // the colon are the error kind and its message.
  EXPECT_EQ(state.passed_over_reason(orr("m"), {}, facts, now()),
            "cooling down for 1 min 40 s after: network: Failed to connect");
  clock.advance(41s);
  // After 61 s in all 59 s remain, and below a minute the minutes are dropped from the text.
  EXPECT_EQ(state.cooldown_words(orr("m"), now()),
            "cooling down for 59 s after: network: Failed to connect");

  ProviderError credits(ProviderErrorKind::insufficient_credits, "Insufficient credits");
  credits.status = 402;
  // Attempt 0 is enough here: missing credits are not retried and cool the provider for 1800 s at
  // once. The HTTP status, when set, goes between the kind and the message.
  state.on_provider_error(oa, credits, 0, now());
  EXPECT_EQ(state.cooldown_words(oa, now()),
            "cooling down for 30 min after: insufficient_credits: HTTP 402 Insufficient credits");
  // A refusal whose body says nothing: its message is the status alone, said once.
  const ProviderError bare = providers::classify_http_error(401, std::nullopt, "");
  // The same provider is already resting for 30 min. The key failure's 24 h ends later, so both
  // the time and the cause now come from it.
  state.on_provider_error(oa, bare, 0, now());
  EXPECT_EQ(state.cooldown_words(oa, now()), "cooling down for 24 h after: auth: HTTP 401");
}

TEST_F(FallbackTest, FallbackOnErrorOff) {
  auto config = config_of({orr("m"), orr("n")});
  config.fallback_on_error = false;
  FallbackState state(config, &clock);
  ProviderError timeout(ProviderErrorKind::timeout, "took too long");
  // The switch governs moving to another entry, not the retry of the same one, so the first
  // timeout is still retried.
  EXPECT_TRUE(std::holds_alternative<FallbackAction::Retry>(
      state.on_provider_error(orr("m"), timeout, 0, now()).value));
  auto second = state.on_provider_error(orr("m"), timeout, 1, now());
  // The suffix tells the user why the chain stopped although "n" was available. A cancelled call
  // below would have stopped anyway, so its message stays bare.
  EXPECT_EQ(std::get<FallbackAction::GiveUp>(second.value).message,
            "took too long (fallback on errors is off)");
  auto cancelled = state.on_provider_error(
      orr("m"), ProviderError(ProviderErrorKind::cancelled, "stopped"), 0, now());
  EXPECT_EQ(std::get<FallbackAction::GiveUp>(cancelled.value).message, "stopped");
  // With the switch on, a timeout at attempt 1 would have cooled "m"; when no other entry may take
  // over, the model is not put to rest.
  EXPECT_TRUE(state.model_cooldowns().empty());
}

// With the switch off a moderation refusal ends the turn with the provider's own message, even
// though "n" could still be asked.
TEST_F(FallbackTest, ModerationGivesUpWhenNextOnModerationIsOff) {
  auto config = config_of({orr("m"), orr("n")});
  config.next_on_moderation = false;
  FallbackState state(config, &clock);
  auto action = state.on_provider_error(
      orr("m"), ProviderError(ProviderErrorKind::moderation, "flagged"), 1, now());
  EXPECT_EQ(std::get<FallbackAction::GiveUp>(action.value).message, "flagged");
}

TEST_F(FallbackTest, AuthFailureCoolsTheWholeProviderOnly) {
  const ChainEntry oa1{ProviderId::openai, "a"}, oa2{ProviderId::openai, "b"};
  FallbackState state(config_of({oa1, oa2, orr("c")}), &clock);
  state.on_provider_error(oa1, ProviderError(ProviderErrorKind::auth, "bad key"), 0, now());
  auto plan = state.openrouter_routing({}, facts, allow_all, now());
  ASSERT_TRUE(plan);
  // Only the first openai entry failed, but the second is skipped with it, since the cooldown is
  // held per provider; the first entry of another provider takes over.
  EXPECT_EQ(plan->index, 2u);
  EXPECT_EQ(plan->reason, FallbackReason::authentication_failed);

  clock.advance(86399s);
  // This entry was never called. It rests until the full 86400 s are over, and one second earlier
  // it is still cooling.
  EXPECT_TRUE(state.is_cooling_down(oa2, now()));
  clock.advance(1s);
  EXPECT_FALSE(state.is_cooling_down(oa2, now()));
}

TEST_F(FallbackTest, ANewKeyClearsTheProviderCooldown) {
  const ChainEntry oa{ProviderId::openai, "a"};
  FallbackState state(config_of({oa, orr("c")}), &clock);
  state.on_provider_error(oa, ProviderError(ProviderErrorKind::auth, "bad key"), 0, now());
  EXPECT_TRUE(state.is_cooling_down(oa, now()));
  // Without this the key failure would keep the entry out for a day, even though a working key may
  // now be in place.
  state.clear_provider_cooldown(ProviderId::openai);
  auto plan = state.openrouter_routing({}, facts, allow_all, now());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->index, 0u);

  // Through the shared cell, as the key commands call it; other providers keep theirs.
  FallbackCell cell(FallbackState(config_of({oa, orr("c")}), &clock));
  // Two providers are put to rest so that the check below can tell clearing one from clearing
  // both.
  cell.with([&](FallbackState& s) {
    s.on_provider_error(oa, ProviderError(ProviderErrorKind::auth, "bad key"), 0, now());
    s.on_provider_error(orr("c"), ProviderError(ProviderErrorKind::spend_limit, "cap"), 0, now());
  });
  // key_changed enters the cell through with, taking the lock itself, so it is called between the
  // two blocks and not inside one.
  cell.key_changed(ProviderId::openai);
  cell.with([&](FallbackState& s) {
    EXPECT_FALSE(s.is_cooling_down(oa, now()));
    EXPECT_TRUE(s.is_cooling_down(orr("c"), now()));
  });
}

TEST_F(FallbackTest, LearnedVisionLackSkipsOnlyPlansThatNeedImages) {
  FallbackState state(config_of({orr("a"), orr("b")}), &clock);
  state.on_provider_error(
      orr("a"), ProviderError(ProviderErrorKind::unsupported(Capability::vision), "x"), 1, now());
  ModelRequirements vision{false, true, 0};
  // The same state gives two answers at the same instant: a request with images skips "a", one
  // without still gets it, because a missing capability starts no cooldown. The vision support of
  // "b" is unknown, which does not rule it out.
  EXPECT_EQ(state.openrouter_routing(vision, facts, allow_all, now())->index, 1u);
  EXPECT_EQ(state.openrouter_routing({}, facts, allow_all, now())->index, 0u);

  // The learned value survives a restart through the saved map.
  FallbackState restarted(config_of({orr("a"), orr("b")}), &clock);
  // Only the learned map is carried over, so skipping "a" again must come from it and not from a
  // cooldown or a stored position.
  restarted.load_learned_caps(state.learned_caps());
  EXPECT_EQ(restarted.openrouter_routing(vision, facts, allow_all, now())->index, 1u);
}

TEST_F(FallbackTest, LearnedCapsReplacePriceCapsFieldByField) {
  // The caps are given in the order tools, vision, context size.
  facts.info["a"] = {1.0, {true, true, 8000}};
  FallbackState state(config_of({orr("a")}), &clock);
  // Only vision is learned here. The unset fields leave the price table's values in force, so
  // tools stay supported and the context stays at 8000.
  state.load_learned_caps({{"openrouter:a", {std::nullopt, false, std::nullopt}}});
  // The context minimum is inclusive: 8000 satisfies a need of 8000, while 8001 on the next line
  // fails.
  EXPECT_TRUE(state.usable_entry(orr("a"), {true, false, 8000}, facts, now()));
  EXPECT_FALSE(state.usable_entry(orr("a"), {true, false, 8001}, facts, now()));
  EXPECT_FALSE(state.usable_entry(orr("a"), {false, true, 0}, facts, now()));
}

TEST_F(FallbackTest, NoUsableEntryIsNoCapableModelUnlessABudgetBlocked) {
  FallbackState empty(config_of({}), &clock);
  auto r = empty.openrouter_routing({}, facts, allow_all, now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "EmptyChain");

  FallbackState state(config_of({orr("m")}), &clock);
  // The single entry is now cooling down. A search that finds all entries unusable reports the
  // requirements it was given, whatever kept each entry out.
  state.on_provider_error(orr("m"), ProviderError(ProviderErrorKind::overloaded, "x"), 1, now());
  r = state.openrouter_routing({true, true, 1000}, facts, allow_all, now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "NoCapableModel { requirements: \"tools=true vision=true min_ctx=1000\" }");

  // A price above zero makes the entry subject to the budget; a free one would be taken in spite
  // of the gate below.
  facts.info["p"] = {2.0, {}};
  FallbackState priced(config_of({orr("p")}), &clock);
  r = priced.openrouter_routing(
      {}, facts,
      [](const ChainEntry&) {
        // No downgrade is asked for, but the call is not allowed. The entry is otherwise usable,
        // so the budget is named as the obstacle and not the capabilities.
        return BudgetGate{false, false};
      },
      now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "BudgetReached");
}

TEST_F(FallbackTest, FreeEntriesAreTakenWhateverTheBudget) {
  facts.info["paid"] = {2.0, {}};
  facts.info["zero"] = {0.0, {}};
  // Refuses every entry, so whatever gets through does so because it is free.
  auto blocked = [](const ChainEntry&) { return BudgetGate{false, false}; };
  FallbackState state(config_of({orr("paid"), orr("zero")}), &clock);
  EXPECT_EQ(state.openrouter_routing({}, facts, blocked, now())->index, 1u);
  // The ollama model has no Info; it counts as free through its provider.
  FallbackState local(config_of({orr("paid"), {ProviderId::ollama, "llama"}}), &clock);
  auto plan = local.openrouter_routing({}, facts, blocked, now());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->entry.provider, ProviderId::ollama);
  // Routing options exist only for OpenRouter entries, so a local plan carries none.
  EXPECT_FALSE(plan->openrouter);
}

TEST_F(FallbackTest, OpenRouterExtrasListLaterUsableOpenRouterModels) {
  const ChainEntry gem{ProviderId::gemini, "g"};
  FallbackState state(config_of({orr("a"), orr("b"), gem, orr("c"), orr("d"), orr("e")}), &clock);
  state.on_provider_error(orr("a"), ProviderError(ProviderErrorKind::server, "x"), 1, now());
  auto plan = state.openrouter_routing({}, facts, allow_all, now());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->index, 1u);
  EXPECT_EQ(plan->reason, FallbackReason::server_error);
  ASSERT_TRUE(plan->openrouter);
  // The chosen "b" leads, followed by usable OpenRouter entries after it in chain order. The
  // gemini entry is skipped as another provider's, and "e" is left out because the list ends at
  // three models.
  EXPECT_EQ(plan->openrouter->models, (std::vector<std::string>{"b", "c", "d"}));
  // The JSON object keeps its keys sorted, so comparing the dumped text does not depend on the
  // order in which they were set.
  EXPECT_EQ(plan->openrouter->routing.dump(),
            R"({"allow_fallbacks":true,"require_parameters":true})");

  // Taken from the running state so that the chain stays identical and only the switches differ;
  // "a" is still cooling, so the plan remains on "b".
  auto config = state.config();
  config.openrouter_cheapest = true;
  config.deny_data_collection = true;
  config.openrouter_server_fallback = false;
  state.set_chain(config);
  plan = state.openrouter_routing({}, facts, allow_all, now());
  // With server fallback off the list shrinks to the chosen model, leaving any change of model to
  // this chain.
  EXPECT_EQ(plan->openrouter->models, (std::vector<std::string>{"b"}));
  EXPECT_EQ(
      plan->openrouter->routing.dump(),
      R"({"allow_fallbacks":true,"data_collection":"deny","require_parameters":true,"sort":"price"})");

  FallbackState gemini_first(config_of({gem, orr("a")}), &clock);
  // What counts is the provider of the chosen entry; an OpenRouter entry later in the chain does
  // not add the routing part.
  EXPECT_FALSE(gemini_first.openrouter_routing({}, facts, allow_all, now())->openrouter);
}

TEST_F(FallbackTest, PlanReasonsFollowTheLatestMove) {
  FallbackState state(config_of({orr("a"), orr("b"), orr("c")}), &clock);
  auto plan = state.openrouter_routing({}, facts, allow_all, now());
  EXPECT_EQ(plan->reason, std::nullopt);
  state.on_provider_error(orr("a"), ProviderError(ProviderErrorKind::rate_limited, "x"), 1, now());
  // This second failure replaces the reason stored by the first, so the plan on "c" reports the
  // server error and not the rate limit.
  state.on_provider_error(orr("b"), ProviderError(ProviderErrorKind::server, "x"), 1, now());
  plan = state.openrouter_routing({}, facts, allow_all, now());
  EXPECT_EQ(plan->index, 2u);
  EXPECT_EQ(plan->reason, FallbackReason::server_error);
  EXPECT_EQ(reason_text(*plan->reason), "server error");

  // Back on the first entry once its cooldown ends: the reason is cleared.
  clock.advance(121s);
  plan = state.openrouter_routing({}, facts, allow_all, now());
  EXPECT_EQ(plan->index, 0u);
  // Planning on the first entry also wipes the stored reason, so a later plan does not repeat an
  // outdated one.
  EXPECT_EQ(state.last_reason(), std::nullopt);

  // A plan off the first entry without any recorded move.
  state.on_provider_error(orr("a"), ProviderError(ProviderErrorKind::rate_limited, "x"), 1, now());
  FallbackState fresh(config_of({orr("a"), orr("b")}), &clock);
  // "a" is ruled out by a learned lack of tools, loaded directly, so no failure has stored a
  // reason in this state.
  fresh.load_learned_caps({{"openrouter:a", {false, std::nullopt, std::nullopt}}});
  plan = fresh.openrouter_routing({true, false, 0}, facts, allow_all, now());
  // With no stored reason, primary_cooling_down is the general answer for any plan off the first
  // entry, here for one passed over for its capabilities.
  EXPECT_EQ(plan->reason, FallbackReason::primary_cooling_down);
}

TEST_F(FallbackTest, DowngradeMovesToAStrictlyCheaperUsableEntryAndStays) {
  facts.info["dear"] = {4.0, {}};
  facts.info["same"] = {4.0, {}};
  facts.info["cheap"] = {1.0, {}};
  // Only "dear" asks for a downgrade, and every entry is allowed.
  auto gate = [](const ChainEntry& e) { return BudgetGate{e.model == "dear", true}; };
  FallbackState state(config_of({orr("dear"), orr("same"), orr("cheap")}), &clock);
  auto plan = state.openrouter_routing({}, facts, gate, now());
  ASSERT_TRUE(plan);
  // "same" costs 4.0 like "dear" and is skipped, as the new entry must be strictly cheaper;
  // "cheap" at 1.0 qualifies.
  EXPECT_EQ(plan->index, 2u);
  EXPECT_EQ(plan->reason, FallbackReason::budget_near_limit);
  EXPECT_EQ(state.position(), 2u);

  // The downgraded position stays for later plans and for the same chain installed again.
  EXPECT_EQ(state.openrouter_routing({}, facts, allow_all, now())->index, 2u);
  state.set_chain(config_of({orr("dear"), orr("same"), orr("cheap")}));
  EXPECT_EQ(state.position(), 2u);
  // Another chain (a chosen model moved to the front) starts over.
  state.set_chain(config_of({orr("cheap"), orr("dear"), orr("same")}));
  // Position 2 would now point at "same", so an index kept from the old order would pick the wrong
  // model.
  EXPECT_EQ(state.position(), 0u);

  // Downgrade switched off: the budget's wish is ignored.
  auto config = config_of({orr("dear"), orr("cheap")});
  config.downgrade_on_soft = false;
  FallbackState off(config, &clock);
  EXPECT_EQ(off.openrouter_routing({}, facts, gate, now())->index, 0u);
}

TEST_F(FallbackTest, ContextMarksLastUntilCleared) {
  FallbackState state(config_of({orr("a"), orr("b")}), &clock);
  // Attempt 0 already moves on, because sending the same context again would fail the same way.
  state.on_provider_error(orr("a"), ProviderError(ProviderErrorKind::context_too_long, "x"), 0,
                          now());
  EXPECT_EQ(state.openrouter_routing({}, facts, allow_all, now())->index, 1u);
  state.clear_context_marks();
  // No time has passed, so the mark alone kept "a" out; a new run, whose context may be shorter,
  // can use it again.
  EXPECT_EQ(state.openrouter_routing({}, facts, allow_all, now())->index, 0u);
}

TEST(PriceTableFactsTest, ReadsPricesAndCapabilities) {
  pricing::PriceTable table;
  pricing::ModelPrice price;
  price.in = 1.0;
  price.out = 5.0;
  price.tools = true;
  price.context = 128000;
  // OpenRouter prices are looked up by the bare model id, the static ones below by provider and
  // model joined with a colon.
  table.openrouter_prices["x/model"] = price;
  pricing::ModelPrice zero;
  table.static_prices["openai:free-one"] = zero;
  // The view keeps a reference and not a copy, so the table has to stay alive as long as it is
  // used.
  PriceTableFacts facts(table);
  // The blend weighs input three to one: (3 x 1.0 + 5.0) / 4 = 2.0.
  EXPECT_EQ(facts.blended_price(orr("x/model")), 2.0);
  // Vision was never set in the price, so it stays unknown and does not turn into false.
  EXPECT_EQ(facts.capabilities(orr("x/model")), (providers::ModelCaps{true, std::nullopt, 128000}));
  EXPECT_FALSE(facts.is_free(orr("x/model")));
  // An unlisted model has no price at all, and no price must not pass for free, or it would slip
  // past the budgets.
  EXPECT_EQ(facts.blended_price(orr("unknown")), std::nullopt);
  EXPECT_FALSE(facts.is_free(orr("unknown")));
  EXPECT_TRUE(facts.is_free({ProviderId::openai, "free-one"}));
  // Ollama needs no table entry: any of its models is free at a price of 0.0.
  EXPECT_TRUE(facts.is_free({ProviderId::ollama, "anything"}));
  EXPECT_EQ(facts.blended_price({ProviderId::ollama, "anything"}), 0.0);
}

// Fixes the length of the chain, its two ends and all six switches, so a change to the default
// list at those places has to be made here too. The three models between are not compared.
TEST(DefaultFallbackConfigTest, FiveOpenRouterModels) {
  auto c = default_fallback_config();
  ASSERT_EQ(c.chain.size(), 5u);
  EXPECT_EQ(c.chain[0], orr("openai/gpt-5.4-mini"));
  EXPECT_EQ(c.chain[4], orr("qwen/qwen3.7-flash"));
  EXPECT_TRUE(c.downgrade_on_soft && c.fallback_on_error && c.openrouter_server_fallback &&
              c.next_on_moderation);
  EXPECT_FALSE(c.openrouter_cheapest || c.deny_data_collection);
}

}  // namespace
}  // namespace zz::fallback
