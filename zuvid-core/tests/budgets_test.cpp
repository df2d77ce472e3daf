#include "zuvid-core/budgets.hpp"

#include <gtest/gtest.h>

#include "zuvid-core/tests/test_support.hpp"

namespace zz::zuvid_core {
namespace {

using namespace std::chrono_literals;
using providers::ProviderId;
using testing::at;
using testing::FailingUsageStore;

class BudgetsTest : public testing::StoreFixture {
 protected:
  CallScope scope(std::string_view now = "2026-03-15T12:00:00Z", std::int32_t offset = 0) {
    return {"s1", "r1", at(now), offset};
  }
};

TEST_F(BudgetsTest, OutputEstimateIsThe75thPercentileOfTheLast20) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> outputs;  // oldest first
    std::uint32_t max_tokens;
    std::uint64_t expected;
  };
  std::vector<std::uint64_t> one_to_25;
  for (std::uint64_t i = 1; i <= 25; ++i) one_to_25.push_back(i);
  const Case cases[] = {
      {"none yet", {}, 4096, 800},
      {"none yet, small max", {}, 256, 256},
      {"zeros", {0, 0, 0}, 4096, 1},
      {"four", {100, 300, 200, 400}, 4096, 300},
      {"one", {77}, 4096, 77},
      {"capped", {5000, 6000}, 4096, 4096},
      // Only the newest 20 (6..25) count: the 15th smallest of them is 20.
      {"newest 20", one_to_25, 4096, 20},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto store = storage::Store::open(dir.db_path()).value();
    auto t = at("2026-03-15T00:00:00Z");
    for (auto out : c.outputs) {
      storage::UsageEvent e;
      e.id = "u" + std::to_string(n++);
      e.ts = t;
      t += 1s;
      e.usage.output_tokens = out;
      ASSERT_TRUE(store->insert(e));
    }
    EXPECT_EQ(estimate_output_tokens(*store, c.max_tokens), c.expected);
  }
  FailingUsageStore failing;
  EXPECT_EQ(estimate_output_tokens(failing, 4096), 800u);
  EXPECT_EQ(estimate_output_tokens(failing, 100), 100u);
}

TEST_F(BudgetsTest, LevelsOfOneBudget) {
  struct Case {
    const char* name;
    Budget budget;
    double spent;  // in the run, on OpenRouter
    double call;
    ProviderId provider;
    std::optional<BudgetStatus> expected;
  };
  const Budget run2{BudgetScope::run, std::nullopt, 2.0, 80.0, SoftAction::downgrade, true};
  Budget disabled = run2;
  disabled.enabled = false;
  Budget anthropic_only = run2;
  anthropic_only.provider = ProviderId::anthropic;
  const Budget message{BudgetScope::message, std::nullopt, 0.5, 80.0, SoftAction::warn, true};
  const Case cases[] = {
      {"below soft", run2, 1.0, 0.2, ProviderId::openrouter,
       BudgetStatus{BudgetScope::run, std::nullopt, 1.0, 1.2, 1.6, 2.0, BudgetLevel::ok,
                    SoftAction::downgrade}},
      {"soft", run2, 1.5, 0.2, ProviderId::openrouter,
       BudgetStatus{BudgetScope::run, std::nullopt, 1.5, 1.7, 1.6, 2.0, BudgetLevel::soft,
                    SoftAction::downgrade}},
      {"hard", run2, 1.9, 0.2, ProviderId::openrouter,
       BudgetStatus{BudgetScope::run, std::nullopt, 1.9, 2.1, 1.6, 2.0, BudgetLevel::hard,
                    SoftAction::downgrade}},
      {"exactly hard", run2, 2.0, 0.0, ProviderId::openrouter,
       BudgetStatus{BudgetScope::run, std::nullopt, 2.0, 2.0, 1.6, 2.0, BudgetLevel::hard,
                    SoftAction::downgrade}},
      {"disabled", disabled, 1.9, 0.2, ProviderId::openrouter, std::nullopt},
      {"other provider", anthropic_only, 1.9, 0.2, ProviderId::openrouter, std::nullopt},
      {"message counts only the call", message, 5.0, 0.6, ProviderId::openrouter,
       BudgetStatus{BudgetScope::message, std::nullopt, 0.0, 0.6, 0.4, 0.5, BudgetLevel::hard,
                    SoftAction::warn}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "run" + std::to_string(n++);
    add_usage(run + "-u", at("2026-03-15T11:00:00Z"), c.spent, 0, ProviderId::openrouter, "s1",
              run);
    // Spending of another run never counts.
    add_usage(run + "-other", at("2026-03-15T11:00:00Z"), 100.0, 0, ProviderId::openrouter, "s1",
              run + "x");
    BudgetConfig config{std::nullopt, {c.budget}};
    CallScope s{"s1", run, at("2026-03-15T12:00:00Z"), 0};
    auto statuses = check_budgets(config, *store_, s, c.provider, c.call);
    ASSERT_TRUE(statuses) << statuses.error();
    if (c.expected) {
      ASSERT_EQ(statuses->size(), 1u);
      EXPECT_EQ(statuses->at(0).level, c.expected->level);
      EXPECT_DOUBLE_EQ(statuses->at(0).spent_usd, c.expected->spent_usd);
      EXPECT_DOUBLE_EQ(statuses->at(0).projected_usd, c.expected->projected_usd);
      EXPECT_DOUBLE_EQ(statuses->at(0).soft_usd, c.expected->soft_usd);
      EXPECT_EQ(statuses->at(0).scope, c.expected->scope);
      EXPECT_EQ(statuses->at(0).action_on_soft, c.expected->action_on_soft);
    } else {
      EXPECT_TRUE(statuses->empty());
    }
  }
}

TEST_F(BudgetsTest, ProviderBudgetCountsOnlyThatProvidersSpending) {
  add_usage("a", at("2026-03-15T10:00:00Z"), 1.0, 0, ProviderId::anthropic);
  add_usage("o", at("2026-03-15T10:00:00Z"), 3.0, 0, ProviderId::openrouter);
  BudgetConfig config{
      std::nullopt,
      {{BudgetScope::session, ProviderId::anthropic, 5.0, 80.0, SoftAction::warn, true},
       {BudgetScope::session, std::nullopt, 5.0, 80.0, SoftAction::warn, true}}};
  auto statuses = check_budgets(config, *store_, scope(), ProviderId::anthropic, 0.0);
  ASSERT_TRUE(statuses);
  ASSERT_EQ(statuses->size(), 2u);
  EXPECT_DOUBLE_EQ(statuses->at(0).spent_usd, 1.0);
  EXPECT_EQ(statuses->at(0).provider, ProviderId::anthropic);
  EXPECT_DOUBLE_EQ(statuses->at(1).spent_usd, 4.0);
}

TEST_F(BudgetsTest, OpenRouterRemainingCreditAddsAProviderLimit) {
  struct Case {
    double call;
    ProviderId provider;
    std::optional<BudgetLevel> level;
  };
  const Case cases[] = {{0.05, ProviderId::openrouter, BudgetLevel::ok},
                        {0.0501, ProviderId::openrouter, BudgetLevel::hard},
                        {10.0, ProviderId::openai, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    BudgetConfig config{0.05, {}};
    auto statuses = check_budgets(config, *store_, scope(), c.provider, c.call);
    ASSERT_TRUE(statuses);
    if (!c.level) {
      EXPECT_TRUE(statuses->empty());
      continue;
    }
    ASSERT_EQ(statuses->size(), 1u);
    EXPECT_EQ(statuses->at(0), (BudgetStatus{BudgetScope::provider_limit, ProviderId::openrouter,
                                             0.0, c.call, 0.05, 0.05, *c.level, SoftAction::warn}));
  }
}

TEST_F(BudgetsTest, WindowStartsAreLocalMidnights) {
  struct Case {
    const char* name;
    const char* now;
    std::int32_t offset;
    const char* day;
    const char* month;
  };
  const Case cases[] = {
      {"+2h just after local midnight", "2026-03-14T22:30:00Z", 7200, "2026-03-14T22:00:00Z",
       "2026-02-28T22:00:00Z"},
      {"UTC", "2026-03-15T12:00:00Z", 0, "2026-03-15T00:00:00Z", "2026-03-01T00:00:00Z"},
      {"-5h still the previous local day and month", "2026-03-01T03:00:00Z", -18000,
       "2026-02-28T05:00:00Z", "2026-02-01T05:00:00Z"},
      {"+14h already the next local day and year", "2026-12-31T11:00:00Z", 50400,
       "2026-12-31T10:00:00Z", "2026-12-31T10:00:00Z"},
      {"+5:30 at local midnight exactly", "2026-03-14T18:30:00Z", 19800, "2026-03-14T18:30:00Z",
       "2026-02-28T18:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(budget_window_start(BudgetScope::day, at(c.now), c.offset), at(c.day));
    EXPECT_EQ(budget_window_start(BudgetScope::month, at(c.now), c.offset), at(c.month));
  }
}

TEST_F(BudgetsTest, DayBudgetCountsFromLocalMidnight) {
  // 00:30 local at +2 h on the 15th: the day began at 22:00 UTC on the 14th.
  add_usage("before", at("2026-03-14T21:59:59Z"), 1.0);
  add_usage("at", at("2026-03-14T22:00:00Z"), 2.0);
  add_usage("after", at("2026-03-14T22:20:00Z"), 0.02134, 0, ProviderId::openrouter, "s2", "r2");
  BudgetConfig config{std::nullopt,
                      {{BudgetScope::day, std::nullopt, 5.0, 80.0, SoftAction::warn, true}}};
  auto statuses =
      check_budgets(config, *store_, scope("2026-03-14T22:30:00Z", 7200), ProviderId::openai, 0);
  ASSERT_TRUE(statuses);
  ASSERT_EQ(statuses->size(), 1u);
  EXPECT_DOUBLE_EQ(statuses->at(0).spent_usd, 2.02134);
}

TEST_F(BudgetsTest, StoreFailureFailsTheCheckWithTheStoresMessage) {
  FailingUsageStore failing;
  BudgetConfig config{std::nullopt,
                      {{BudgetScope::message, std::nullopt, 1.0, 80.0, SoftAction::warn, true},
                       {BudgetScope::day, std::nullopt, 1.0, 80.0, SoftAction::warn, true}}};
  auto r = check_budgets(config, failing, scope(), ProviderId::openrouter, 0.1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk I/O error");
  auto summary = budget_status(config, failing, scope(), std::nullopt);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "disk I/O error");
}

TEST(OverBudgetLineTest, FourAndTwoDecimals) {
  EXPECT_EQ(over_budget_line({BudgetScope::day, std::nullopt, 5.02134, 5.1, 4.0, 5.0,
                              BudgetLevel::hard, SoftAction::warn}),
            "Day $5.0213/$5.00");
  EXPECT_EQ(over_budget_line({BudgetScope::provider_limit, ProviderId::openrouter, 0.0, 1, 0.05,
                              0.05, BudgetLevel::hard, SoftAction::warn}),
            "ProviderLimit $0.0000/$0.05");
}

TEST_F(BudgetsTest, UsageSummaryScopes) {
  add_usage("m1u", at("2026-03-15T10:00:00Z"), 0.25, 0, ProviderId::openrouter, "s1", "r1", "m1");
  add_usage("m2u", at("2026-03-15T11:00:00Z"), 0.5, 0, ProviderId::openrouter, "s1", "r2", "m2");
  add_usage("old", at("2026-02-20T11:00:00Z"), 4.0, 0, ProviderId::openrouter, "s1", "r0");
  BudgetConfig config{
      std::nullopt,
      {{BudgetScope::session, ProviderId::openai, 9.0, 50.0, SoftAction::warn, true},
       {BudgetScope::session, std::nullopt, 10.0, 50.0, SoftAction::warn, false},
       {BudgetScope::session, std::nullopt, 2.0, 75.0, SoftAction::warn, true}}};

  auto none =
      budget_status(config, *store_, {"s1", "", at("2026-03-15T12:00:00Z"), 0}, std::nullopt);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->message);
  EXPECT_FALSE(none->run);
  EXPECT_DOUBLE_EQ(none->session.totals.cost_usd, 4.75);
  EXPECT_EQ(none->session.hard_usd, 2.0);
  EXPECT_EQ(none->session.soft_usd, 1.5);
  EXPECT_DOUBLE_EQ(none->day.totals.cost_usd, 0.75);
  EXPECT_EQ(none->day.hard_usd, std::nullopt);
  EXPECT_EQ(none->day.soft_usd, std::nullopt);
  EXPECT_DOUBLE_EQ(none->month.totals.cost_usd, 0.75);

  auto all = budget_status(config, *store_, {"s1", "r2", at("2026-03-15T12:00:00Z"), 0},
                           std::string("m1"));
  ASSERT_TRUE(all);
  ASSERT_TRUE(all->message);
  EXPECT_EQ(all->message->scope, BudgetScope::message);
  EXPECT_DOUBLE_EQ(all->message->totals.cost_usd, 0.25);
  ASSERT_TRUE(all->run);
  EXPECT_DOUBLE_EQ(all->run->totals.cost_usd, 0.5);
  EXPECT_EQ(all->run->totals.calls, 1u);
}

}  // namespace
}  // namespace zz::zuvid_core
