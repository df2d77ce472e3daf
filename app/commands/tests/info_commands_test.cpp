/*
 * Checks the info command bodies by building the state they read, calling them and comparing the
 * returned record or its exact JSON text. Most tests walk a table of cases, with a trace naming
 * the case that failed. The usage and cost tests share a fixture that opens a store in its own
 * temporary directory and fills it through one helper with known times, costs and token counts.
 * Windows are mostly checked against a fixed `now`; one test changes the process-wide TZ variable
 * instead and puts it back. Store failures are provoked by dropping the usage table.
 */
#include "app/commands/info_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keystore/testing/memory_secret_store.hpp"
#include "platform/json/write.hpp"
#include "storage/tests/test_support.hpp"

namespace zz::app::commands {
namespace {

using namespace std::chrono_literals;
using platform::json::to_text;
using platform::text::SysTime;
using storage::testing::TempDir;
using zuvid_core::Budget;
using zuvid_core::BudgetCell;
using zuvid_core::BudgetConfig;
using zuvid_core::BudgetScope;
using zuvid_core::SoftAction;

// Throws on a malformed text, so a typo in a case table ends the test with that text instead of
// comparing against a wrong time.
SysTime at(std::string_view rfc3339) {
  auto t = platform::text::parse_rfc3339(rfc3339);
  if (!t) throw std::invalid_argument(std::string(rfc3339));
  return *t;
}

// ---- app_info ---------------------------------------------------------------------------------

TEST(AppInfoBody, FieldsAndTheirAbsentForms) {
  TempDir dir;
  const pricing::PriceTable static_table = pricing::load_static_prices();
  // An empty date would let the price_table_as_of comparison below pass even if the body never
  // filled the field.
  ASSERT_FALSE(static_table.as_of.empty());
  // The copies differ from the static table only in the fetch time, so a single expected as_of
  // date serves all cases.
  pricing::PriceTable fetched_whole = static_table;
  fetched_whole.openrouter_fetched_at = at("2026-12-14T09:30:00Z");
  pricing::PriceTable fetched_fraction = static_table;
  // The 125 milliseconds must survive formatting as ".125", while the whole second above must
  // print without any fraction.
  fetched_fraction.openrouter_fetched_at = at("2026-12-14T09:30:00.125Z");

  keystore::testing::MemorySecretStore keyring;
  // Nothing is written at this path and the vault is not unlocked, which is what the state "new"
  // stands for.
  keystore::VaultStore new_vault(dir.path() / "absent.vault");
  const auto locked_path = dir.path() / "secrets.vault";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so it exists before the status is asked. Its content is no real vault: the state
  // "locked" has to follow without parsing it.
  std::ofstream(locked_path) << "not read by the status check";
  keystore::VaultStore locked_vault(locked_path);
  keystore::VaultStore unlocked_vault(dir.path() / "fresh.vault", keystore::KdfParams{8, 1, 1});
  // This path has no file beforehand either, so the case shows that a successful unlock turns the
  // state into "unlocked" rather than leaving it "new".
  ASSERT_TRUE(unlocked_vault.unlock("a long passphrase"));

  // The inputs come first; `fetched_at` and `vault_state` are expected values only. `warning`,
  // `trip` and `hotkey` serve as both, since the body must hand them through unchanged. The
  // pointers refer to the locals above, which outlive the table.
  struct Case {
    const char* name;
    const pricing::PriceTable* table;
    const keystore::SecretStore* secrets;
    std::optional<std::string> warning;
    const keystore::VaultStore* vault;
    bool trip;
    std::optional<std::string> hotkey;
    std::optional<std::string> fetched_at;
    std::optional<std::string> vault_state;
  };
  // A null vault stands for keys held in the keyring, and then the vault state must be absent. In
  // the vault cases the same object is passed twice, once as the secret store and once as the
  // vault.
  const Case cases[] = {
      {"keyring, no catalogue, no hotkey", &static_table, &keyring, std::nullopt, nullptr, false,
       std::nullopt, std::nullopt, std::nullopt},
      {"new vault with its warning", &fetched_whole, &new_vault,
       "Keys are kept in the passphrase vault.", &new_vault, false, "Ctrl+Alt+Shift+X",
       "2026-12-14T09:30:00+00:00", "new"},
      {"locked vault, latched stop", &fetched_fraction, &locked_vault, "No OS keychain (x).",
       &locked_vault, true, "Ctrl+Q", "2026-12-14T09:30:00.125+00:00", "locked"},
      {"unlocked vault", &static_table, &unlocked_vault, std::nullopt, &unlocked_vault, false,
       std::nullopt, std::nullopt, "unlocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own price cell and latch, so a stop tripped in one case cannot show up in
    // the next.
    pricing::PriceTableCell prices(*c.table);
    approvals::EstopLatch estop;
    if (c.trip) estop.trip();
    // The sources hold references, so the directory is a named object that lives through the call
    // and is compared with the reply afterwards.
    const auto data_dir = dir.path() / "data";
    const AppInfo info =
        app_info_body({prices, data_dir, *c.secrets, c.warning, estop, c.vault, c.hotkey});
    EXPECT_EQ(info.version, "0.1.0");
    EXPECT_EQ(info.data_dir, data_dir.string());
    EXPECT_EQ(info.secrets_backend, c.secrets->backend_name());
    EXPECT_EQ(info.secrets_warning, c.warning);
    EXPECT_EQ(info.price_table_as_of, static_table.as_of);
    EXPECT_EQ(info.openrouter_models_fetched_at, c.fetched_at);
    EXPECT_EQ(info.estop_latched, c.trip);
    EXPECT_EQ(info.platform, "linux");
    EXPECT_EQ(info.vault_state, c.vault_state);
    EXPECT_TRUE(info.computer_available);
    EXPECT_EQ(info.estop_hotkey, c.hotkey);
  }
  // The loop compares the backend name only with what the store itself reports; this line pins the
  // literal text once.
  EXPECT_EQ(new_vault.backend_name(), "passphrase-vault");
}

// Each byte that cannot be part of UTF-8 is replaced separately: the two bytes FF and FE become
// two U+FFFD characters, each written as EF BF BD, and the text around them stays as it was.
TEST(AppInfoBody, DataDirThatIsNotUtf8IsShownWithReplacementCharacters) {
  pricing::PriceTableCell prices(pricing::PriceTable{});
  keystore::testing::MemorySecretStore keyring;
  approvals::EstopLatch estop;
  const std::optional<std::string> no_warning;
  // The hyphen after \xfe ends the escape; a hexadecimal letter such as the "d" of "data" directly
  // behind it would be read as part of the number.
  const std::filesystem::path dir(std::string("/home/u/.local/share/zz-\xff\xfe-data"));
  const AppInfo info = app_info_body({prices, dir, keyring, no_warning, estop, nullptr, {}});
  EXPECT_EQ(info.data_dir, "/home/u/.local/share/zz-\xEF\xBF\xBD\xEF\xBF\xBD-data");
  // An empty price table gives an empty date text, not a missing field.
  EXPECT_EQ(info.price_table_as_of, "");
}

// The provider table as every app_info reply carries it (the page's golden reply holds the same).
constexpr std::string_view kProvidersJson =
    R"([{"id":"openrouter","label":"OpenRouter","protocol":"openai_compatible",)"
    R"("default_base_url":"https://openrouter.ai/api/v1","needs_key":true,"free":false,)"
    R"("on_by_default":true,"root_path":"","cost":"in_usage","errors":"openrouter",)"
    R"("attribution_headers":true},)"
    R"({"id":"openai","label":"OpenAI","protocol":"openai_compatible",)"
    R"("default_base_url":"https://api.openai.com/v1","needs_key":true,"free":false,)"
    R"("on_by_default":false,"root_path":"","cost":"price_table","errors":"openai",)"
    R"("attribution_headers":false},)"
    R"({"id":"anthropic","label":"Anthropic","protocol":"anthropic_messages",)"
    R"("default_base_url":"https://api.anthropic.com/v1","needs_key":true,"free":false,)"
    R"("on_by_default":false,"root_path":"","cost":"price_table","errors":"anthropic",)"
    R"("attribution_headers":false},)"
    R"({"id":"gemini","label":"Gemini","protocol":"gemini",)"
    R"("default_base_url":"https://generativelanguage.googleapis.com/v1beta","needs_key":true,)"
    R"("free":false,"on_by_default":false,"root_path":"","cost":"price_table",)"
    R"("errors":"google_rpc","attribution_headers":false},)"
    R"({"id":"ollama","label":"Ollama","protocol":"openai_compatible",)"
    R"("default_base_url":"http://127.0.0.1:11434/v1","needs_key":false,"free":true,)"
    R"("on_by_default":false,"root_path":"v1","cost":"free","errors":"ollama",)"
    R"("attribution_headers":false}])";

// The whole text is compared, so the test fixes the key order, null for absent members and the
// place of "providers" at the end. A change in any of these changes what the page receives.
TEST(AppInfoBody, JsonCarriesEveryKeyInOrder) {
  // The record is filled by position, so moving or inserting a member of AppInfo means reordering
  // the values here and in the second record. In this one every optional member is absent.
  AppInfo absent{"0.1.0", "/d",    "secret-service", std::nullopt, "2026-12-08", std::nullopt,
                 false,   "linux", std::nullopt,     true,         std::nullopt};
  EXPECT_EQ(to_text(absent),
            R"({"version":"0.1.0","data_dir":"/d","secrets_backend":"secret-service",)"
            R"("secrets_warning":null,"price_table_as_of":"2026-12-08",)"
            R"("openrouter_models_fetched_at":null,"estop_latched":false,"platform":"linux",)"
            R"("vault_state":null,"computer_available":true,"estop_hotkey":null,"providers":)" +
                std::string(kProvidersJson) + "}");
  // Here every optional member is present, and the quote inside the directory has to come out
  // escaped as \" in the JSON.
  AppInfo present{"0.1.0",
                  "/d\"q",
                  "passphrase-vault",
                  "Keys are kept in the passphrase vault.",
                  "",
                  "2026-12-14T09:30:00+00:00",
                  true,
                  "linux",
                  "locked",
                  true,
                  "Ctrl+Alt+Shift+X"};
  EXPECT_EQ(to_text(present),
            R"({"version":"0.1.0","data_dir":"/d\"q","secrets_backend":"passphrase-vault",)"
            R"("secrets_warning":"Keys are kept in the passphrase vault.","price_table_as_of":"",)"
            R"("openrouter_models_fetched_at":"2026-12-14T09:30:00+00:00","estop_latched":true,)"
            R"("platform":"linux","vault_state":"locked","computer_available":true,)"
            R"("estop_hotkey":"Ctrl+Alt+Shift+X","providers":)" +
                std::string(kProvidersJson) + "}");
}

// ---- computer_info ----------------------------------------------------------------------------

// No desktop backend can run in these tests; this one answers from fixed values.
class FixedBackend final : public platform::desktop::DesktopBackend {
 public:
  // Takes a ready result, so the same class can play a backend that lists monitors and one that
  // fails to.
  explicit FixedBackend(Result<std::vector<platform::desktop::MonitorInfo>, std::string> monitors)
      : monitors_(std::move(monitors)) {}
  // The capability report does not depend on the monitor result, which lets the listed and the
  // failing case share one expected `info` text.
  platform::desktop::ComputerInfo info() override {
    return {platform::desktop::SessionKind::x11,
            "x11: XShm capture, XTest input",
            platform::desktop::SupportLevel::full,
            platform::desktop::SupportLevel::partial,
            true,
            {"one note"}};
  }
  // Returns a copy and keeps the stored result, so repeated calls get the same answer.
  Result<std::vector<platform::desktop::MonitorInfo>, std::string> monitors() override {
    return monitors_;
  }
  // This backend never sends any input, so there is nothing to release and success is the plain
  // answer.
  platform::desktop::InputResult<void> release_all() override { return {}; }

 private:
  Result<std::vector<platform::desktop::MonitorInfo>, std::string> monitors_;
};

TEST(ComputerInfoBody, RepliesForEachBackendState) {
  constexpr std::string_view kInfo =
      R"({"session":"x11","backend":"x11: XShm capture, XTest input","screenshot":"full",)"
      R"("input":"partial","takeover_guard":true,"notes":["one note"]})";
  // Declared before the computer states built on it, so it is destroyed after them. The body is
  // handed only a state and has to reach the runtime's blocking pool through it.
  platform::runtime::Runtime runtime;
  // The scale 1.25 is exact in binary, so the float appears in the JSON as 1.25 without stray
  // digits.
  auto listed = platform::desktop::make_computer_state(
      std::make_shared<FixedBackend>(std::vector<platform::desktop::MonitorInfo>{
          {0, "HDMI-1", {0, 0, 1920, 1080}, 1.25f, true}}),
      &runtime);
  // The backend answers the call but with an error. The command must still succeed, with the
  // capability report filled in, an empty monitor list and this text in `error`.
  auto failing = platform::desktop::make_computer_state(
      std::make_shared<FixedBackend>(
          zz::err(std::string("cannot read the monitors: RandR missing"))),
      &runtime);
  struct Case {
    const char* name;
    platform::desktop::ComputerState* computer;
    std::optional<std::string> hotkey;
    std::string expected;
  };
  // `available` is true in every expected reply, even without a desktop state; what is missing
  // shows in `info` and `error` instead.
  const Case cases[] = {
      {"no desktop state", nullptr, "Ctrl+Alt+Shift+X",
       R"({"available":true,"info":null,"monitors":[],)"
       R"("error":"no desktop backend is available in this session",)"
       R"("estop_hotkey":"Ctrl+Alt+Shift+X"})"},
      {"monitors listed", listed.get(), std::nullopt,
       R"({"available":true,"info":)" + std::string(kInfo) +
           R"(,"monitors":[{"index":0,"name":"HDMI-1","rect":{"x":0,"y":0,"w":1920,"h":1080},)"
           R"("scale_factor":1.25,"primary":true}],"error":null,"estop_hotkey":null})"},
      {"listing failed", failing.get(), "Ctrl+Q",
       R"({"available":true,"info":)" + std::string(kInfo) +
           R"(,"monitors":[],"error":"cannot read the monitors: RandR missing",)"
           R"("estop_hotkey":"Ctrl+Q"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = computer_info_body(c.computer, c.hotkey);
    // Checked before the reply is dereferenced, since a failed result holds no value to print.
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(to_text(*reply), c.expected);
  }

  // A runtime that refuses the probe fails the command with its text.
  platform::runtime::Runtime closed;
  (void)closed.shutdown(platform::runtime::deadline_after(std::chrono::seconds(1)));
  // The runtime is already shut down when the probe is tried. The backend itself would answer with
  // an empty list, so the failure can only come from the blocking task.
  auto refused = platform::desktop::make_computer_state(
      std::make_shared<FixedBackend>(std::vector<platform::desktop::MonitorInfo>{}), &closed);
  auto failed = computer_info_body(refused.get(), std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "backend task failed: refused");
}

// ---- usage_summary ----------------------------------------------------------------------------

class UsageFixture : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so every test starts with an empty store in a directory
  // of its own.
  void SetUp() override { store_ = storage::testing::open_store(dir_.db_path()); }

  // Inserts one usage event with fixed token counts: n calls must total 10n input and 5n output
  // tokens, so two calls give 20 and 10. A `cost` of nullopt stores a call whose cost is unknown.
  void add(std::string id, std::string_view ts, std::optional<double> cost,
           std::string session = "s1", std::string run = "r1",
           std::optional<std::string> message = std::nullopt,
           providers::CostSource source = providers::CostSource::provider_reported) {
    storage::UsageEvent e;
    e.id = std::move(id);
    e.ts = at(ts);
    e.session_id = std::move(session);
    e.run_id = std::move(run);
    e.message_id = std::move(message);
    e.model_requested = e.model_actual = "m";
    e.usage.input_tokens = 10;
    e.usage.output_tokens = 5;
    e.usage.cost_usd = cost;
    e.usage.cost_source = source;
    // An assertion that fails in a helper returns only from the helper; the calling test is marked
    // as failed but runs on.
    ASSERT_TRUE(store_->insert(e));
  }

  // Members are destroyed in reverse order, so the fixture lets go of the store before the
  // directory that holds its file is removed. Keep the directory declared first.
  TempDir dir_;
  std::shared_ptr<storage::Store> store_;
};

// Two events belong to session s1 and one to s2, each with its own run and message, so the count
// of every scope shows which filter was applied.
TEST_F(UsageFixture, ScopesPresentOrNull) {
  add("a", "2026-03-15T10:00:00Z", 0.25, "s1", "r1", "m1");
  add("b", "2026-03-15T11:00:00Z", 0.5, "s1", "r2", "m2");
  add("c", "2026-03-15T11:30:00Z", 1.0, "s2", "r3", "m3");
  BudgetCell budgets;
  struct Case {
    const char* name;
    std::optional<std::string> run_id;
    std::optional<std::string> message_id;
    std::optional<std::uint64_t> message_calls;  // none: the scope is null
    std::optional<std::uint64_t> run_calls;
  };
  // In the third case message m1 belongs to run r1, not r2. Both scopes still count one call,
  // because each id is looked up without regard to the other. Ids that nobody used give a present
  // scope with zero calls, not null.
  const Case cases[] = {
      {"session only", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty run id is no run, empty message id is asked", "", "", 0u, std::nullopt},
      {"run and message", "r2", "m1", 1u, 1u},
      {"ids without usage", "r9", "m9", 0u, 0u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto summary = usage_summary_body(budgets, *store_, "s1", c.run_id, c.message_id,
                                      at("2026-03-15T12:00:00Z"), 0);
    ASSERT_TRUE(summary) << summary.error();
    // Stops the case when presence differs from the expectation, so the dereference below is never
    // reached on an absent scope.
    ASSERT_EQ(summary->message.has_value(), c.message_calls.has_value());
    if (c.message_calls) {
      EXPECT_EQ(summary->message->scope, BudgetScope::message);
      EXPECT_EQ(summary->message->totals.calls, *c.message_calls);
    }
    ASSERT_EQ(summary->run.has_value(), c.run_calls.has_value());
    if (c.run_calls) {
      EXPECT_EQ(summary->run->scope, BudgetScope::run);
      EXPECT_EQ(summary->run->totals.calls, *c.run_calls);
    }
    EXPECT_EQ(summary->session.totals.calls, 2u);
    // 0.25 and 0.5 make 0.75; the 1.0 spent in session s2 must not be included.
    EXPECT_DOUBLE_EQ(summary->session.totals.cost_usd, 0.75);
    EXPECT_EQ(summary->day.totals.calls, 3u);  // every session counts for the day
    EXPECT_EQ(summary->month.totals.calls, 3u);
  }
}

// Places events right at the edges of the local day and month, one zone ahead of UTC and one
// behind. The windows have a start but no end: in the western case `now` is 1 March, yet the
// events of 14 March are still expected in both.
TEST_F(UsageFixture, DayAndMonthFollowTheLocalOffset) {
  struct Event {
    const char* id;
    const char* ts;
  };
  const Event events[] = {
      // UTC+3, now 2026-03-15T15:00 local: the local day starts 2026-03-14T21:00Z and the local
      // month 2026-02-28T21:00Z.
      {"east-yesterday-2359", "2026-03-14T20:59:00Z"},
      {"east-today-0000", "2026-03-14T21:00:00Z"},
      {"east-february", "2026-02-28T20:59:59Z"},
      {"east-march-0000", "2026-02-28T21:00:00Z"},
      // UTC-5, now 2026-02-28T22:00 local (already March in UTC): the local day starts
      // 2026-02-28T05:00Z and the local month 2026-02-01T05:00Z.
      {"west-mid-february", "2026-02-15T00:00:00Z"},
      {"west-january", "2026-02-01T04:59:00Z"},
  };
  // All events share one session and one run and differ in time, so the day and month counts
  // depend on the window start alone.
  for (const auto& e : events) add(e.id, e.ts, 0.01, "s", "r", std::string(e.id));
  BudgetCell budgets;
  struct Case {
    const char* name;
    const char* now;
    std::int32_t offset;
    std::vector<std::string> in_day;
    std::vector<std::string> in_month;
  };
  // With the offset ignored, the eastern day would start at 2026-03-15T00:00Z and hold no event at
  // all, and the western month would start on 1 March and lose the three February events it should
  // hold.
  const Case cases[] = {
      {"east of UTC",
       "2026-03-15T12:00:00Z",
       3 * 3600,
       {"east-today-0000"},
       {"east-yesterday-2359", "east-today-0000", "east-march-0000"}},
      {"west of UTC",
       "2026-03-01T03:00:00Z",
       -5 * 3600,
       {"east-yesterday-2359", "east-today-0000", "east-february", "east-march-0000"},
       {"east-yesterday-2359", "east-today-0000", "east-february", "east-march-0000",
        "west-mid-february"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each event has its own message id: the message scope tells which ones a window holds.
    std::uint64_t day_calls = 0, month_calls = 0;
    // Checks each event against the computed window start, so a wrong boundary is reported with
    // the event's id. The summary below returns only totals and could not tell which event was
    // misplaced.
    for (const auto& e : events) {
      const SysTime ts = at(e.ts);
      const bool want_day = std::find(c.in_day.begin(), c.in_day.end(), e.id) != c.in_day.end();
      const bool want_month =
          std::find(c.in_month.begin(), c.in_month.end(), e.id) != c.in_month.end();
      // The comparison includes the start itself: the event at exactly 21:00:00Z belongs to the
      // eastern day that begins then.
      EXPECT_EQ(ts >= zuvid_core::budget_window_start(BudgetScope::day, at(c.now), c.offset),
                want_day)
          << e.id;
      EXPECT_EQ(ts >= zuvid_core::budget_window_start(BudgetScope::month, at(c.now), c.offset),
                want_month)
          << e.id;
      // A bool adds 0 or 1, so the expected totals come from the same lists: 1 and 3 for the
      // eastern case, 4 and 5 for the western one.
      day_calls += want_day;
      month_calls += want_month;
    }
    auto summary =
        usage_summary_body(budgets, *store_, "s", std::nullopt, std::nullopt, at(c.now), c.offset);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->day.totals.calls, day_calls);
    EXPECT_EQ(summary->month.totals.calls, month_calls);
  }
}

// The overload without an explicit time takes the zone from TZ at the call.
TEST_F(UsageFixture, CurrentTimeUsesTheLocalZoneOfTheMoment) {
  const char* old_tz = getenv("TZ");
  // The value is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::optional<std::string> saved =
      old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  setenv("TZ", "XYZ-3", 1);  // POSIX form: local time is three hours ahead of UTC
  // Makes the C library read the changed variable now, so the offset asked for below is that of
  // the new zone.
  tzset();
  const SysTime now = platform::text::now_utc();
  ASSERT_EQ(platform::text::local_utc_offset_seconds(now), 3 * 3600);
  const SysTime start = zuvid_core::budget_window_start(BudgetScope::day, now, 3 * 3600);
  // The events lie one minute either side of local midnight. They need no session, as the day
  // scope counts all sessions, and `after` counts even if it is still ahead of the clock, as the
  // window has no end.
  storage::UsageEvent before, after;
  before.id = "before";
  before.ts = start - 1min;
  after.id = "after";
  after.ts = start + 1min;
  ASSERT_TRUE(store_->insert(before));
  ASSERT_TRUE(store_->insert(after));
  BudgetCell budgets;
  auto summary = usage_summary_body(budgets, *store_, "s", std::nullopt, std::nullopt);
  // The zone is put back before the result is asserted, because a failed ASSERT leaves the test at
  // once and later tests would run with the changed zone.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    // A variable that was not set has to be removed again: an empty TZ means UTC, whereas an unset
    // one means the system's zone.
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(summary) << summary.error();
  // Only the event after local midnight counts. With UTC days the count would be 0 or 2: at 10:00Z
  // both events lie before 00:00Z, and at 22:00Z both lie after it.
  EXPECT_EQ(summary->day.totals.calls, 1u);
}

// A scope takes its limits from the first budget in the list that is enabled, has that scope and
// names no provider. The soft limit is a percentage of the hard one: 80 percent of 5.0 is 4.0, and
// 10 percent of 7.0 is 0.7.
TEST_F(UsageFixture, LimitsComeFromTheFirstEnabledBudgetWithoutProvider) {
  add("a", "2026-03-15T10:00:00Z", 0.25);
  struct Case {
    const char* name;
    std::vector<Budget> budgets;
    std::optional<double> day_hard;
    std::optional<double> day_soft;
  };
  // The values are, by position, scope, provider, hard limit, soft percentage, action and whether
  // the budget is enabled.
  const Budget day_off{BudgetScope::day, std::nullopt, 1.0, 50.0, SoftAction::warn, false};
  const Budget day_five{BudgetScope::day, std::nullopt, 5.0, 80.0, SoftAction::warn, true};
  const Budget day_seven{BudgetScope::day, std::nullopt, 7.0, 10.0, SoftAction::warn, true};
  const Budget day_openai{
      BudgetScope::day, providers::ProviderId::openai, 2.0, 50.0, SoftAction::warn, true};
  const Budget limit{BudgetScope::provider_limit, std::nullopt, 3.0, 50.0, SoftAction::warn, true};
  // In the second case two enabled day budgets follow the disabled one, and the earlier must win
  // with 5.0. In the last case the provider budget comes first and is passed over, so the limit is
  // 7.0, not 2.0.
  const Case cases[] = {
      {"no budgets", {}, std::nullopt, std::nullopt},
      {"disabled first, enabled later", {day_off, day_five, day_seven}, 5.0, 4.0},
      {"provider budget and provider limit give nothing",
       {day_openai, limit},
       std::nullopt,
       std::nullopt},
      {"provider budget skipped", {day_openai, day_seven}, 7.0, 0.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetCell budgets(BudgetConfig{std::nullopt, c.budgets});
    auto summary = usage_summary_body(budgets, *store_, "s1", std::nullopt, std::nullopt,
                                      at("2026-03-15T12:00:00Z"), 0);
    ASSERT_TRUE(summary) << summary.error();
    // The hard limit is handed through unchanged and can be compared exactly; the soft one is
    // calculated, so it is compared with a tolerance for rounding.
    EXPECT_EQ(summary->day.hard_usd, c.day_hard);
    ASSERT_EQ(summary->day.soft_usd.has_value(), c.day_soft.has_value());
    if (c.day_soft) {
      EXPECT_DOUBLE_EQ(*summary->day.soft_usd, *c.day_soft);
    }
    // A budget for the day must not spill over into the other scopes.
    EXPECT_EQ(summary->session.hard_usd, std::nullopt);
    EXPECT_EQ(summary->month.hard_usd, std::nullopt);
  }
}

// One call has a computed cost of 0.25 and the other has none. The totals must therefore show cost
// 0.25, has_estimates true and one call of unknown cost, while the tokens of both calls are
// counted.
TEST_F(UsageFixture, JsonOfTheSummary) {
  add("a", "2026-03-15T10:00:00Z", 0.25, "s1", "r1", "m1", providers::CostSource::computed);
  add("b", "2026-03-15T10:05:00Z", std::nullopt, "s1", "r1", "m1", providers::CostSource::unknown);
  // The only budget is for the session, so that scope alone shows limits: 5.0 and, at 80 percent,
  // 4.0. The day and month print null for both.
  BudgetCell budgets(BudgetConfig{
      std::nullopt, {{BudgetScope::session, std::nullopt, 5.0, 80.0, SoftAction::warn, true}}});
  // The totals of a scope without usage: every member is still written, and the cost prints as 0.0
  // rather than 0.
  constexpr std::string_view kZero =
      R"({"calls":0,"input_tokens":0,"cached_input_tokens":0,"cache_write_tokens":0,)"
      R"("output_tokens":0,"reasoning_tokens":0,"cost_usd":0.0,"has_estimates":false,)"
      R"("unknown_cost_calls":0})";
  struct Case {
    const char* name;
    std::optional<std::string> run_id;
    std::optional<std::string> message_id;
    std::string expected_prefix;  // the message and run members
  };
  const Case cases[] = {
      {"session only", std::nullopt, std::nullopt, R"({"message":null,"run":null,)"},
      {"empty ids", "", "",
       R"({"message":{"scope":"message","totals":)" + std::string(kZero) +
           R"(,"hard_usd":null,"soft_usd":null},"run":null,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `now` is the day after both events, so the day scope is all zeros while the session and the
    // month still hold both calls.
    auto summary = usage_summary_body(budgets, *store_, "s1", c.run_id, c.message_id,
                                      at("2026-03-16T12:00:00Z"), 0);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(to_text(*summary), c.expected_prefix +
                                     R"("session":{"scope":"session","totals":{"calls":2,)"
                                     R"("input_tokens":20,"cached_input_tokens":0,)"
                                     R"("cache_write_tokens":0,"output_tokens":10,)"
                                     R"("reasoning_tokens":0,"cost_usd":0.25,)"
                                     R"("has_estimates":true,"unknown_cost_calls":1},)"
                                     R"("hard_usd":5.0,"soft_usd":4.0},)"
                                     R"("day":{"scope":"day","totals":)" +
                                     std::string(kZero) +
                                     R"(,"hard_usd":null,"soft_usd":null},)"
                                     R"("month":{"scope":"month","totals":{"calls":2,)"
                                     R"("input_tokens":20,"cached_input_tokens":0,)"
                                     R"("cache_write_tokens":0,"output_tokens":10,)"
                                     R"("reasoning_tokens":0,"cost_usd":0.25,)"
                                     R"("has_estimates":true,"unknown_cost_calls":1},)"
                                     R"("hard_usd":null,"soft_usd":null}})");
  }
}

TEST_F(UsageFixture, StoreFailureIsPrefixed) {
  // The table is removed through a separate handle on the same database file, while the fixture's
  // store stays open and meets the missing table on its next query.
  auto db = storage::testing::inspect(dir_.db_path());
  ASSERT_TRUE(db.exec("DROP TABLE usage_events"));
  BudgetCell budgets;
  auto summary = usage_summary_body(budgets, *store_, "s1", std::nullopt, std::nullopt,
                                    at("2026-03-15T12:00:00Z"), 0);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "usage store: sqlite: no such table: usage_events");
}

// ---- daily_costs ------------------------------------------------------------------------------

TEST_F(UsageFixture, DailyCostsOverAMovingWindow) {
  const SysTime now = at("2026-12-14T09:30:00Z");
  // Turns the time back into text because the fixture's helper takes RFC 3339, which lets the
  // events be given as distances from `now`.
  const auto add_at = [&](std::string id, SysTime ts, double cost) {
    add(std::move(id), platform::text::format_rfc3339(ts, platform::text::UtcSuffix::Z), cost);
  };
  // Each cost is a different power of two, so any sum tells which events went into it and is exact
  // in binary. That is why the rows below can be compared with plain equality.
  add_at("now", now, 0.5);
  add_at("23h59m ago", now - 23h - 59min, 0.25);
  // Falls on 13 December like the event before it, but outside the 24-hour window. The row for
  // that day thus reads 0.25 with one call for a span of one day, and 1.25 with two calls for a
  // span of two.
  add_at("one day and a second ago", now - 24h - 1s, 1.0);
  add_at("two days ago", now - 48h, 2.0);
  add_at("365 days ago", now - std::chrono::days(365), 4.0);
  // One second beyond the longest span. If 1000 days were not cut to 366, this event would add a
  // row for 2025-12-13 with a cost of 8.0.
  add_at("366 days and a second ago", now - std::chrono::days(366) - 1s, 8.0);
  struct Case {
    const char* name;
    std::uint32_t days;
    std::vector<storage::DailyCost> expected;
  };
  // The rows come in ascending order of day, and days without calls have no row: the last case
  // jumps from 2025-12-14 to 2026-12-12. An event exactly 48 hours old is inside a window of two
  // days, so the start is inclusive.
  const Case cases[] = {
      {"0 covers the last 24 hours", 0, {{"2026-12-13", 0.25, 1}, {"2026-12-14", 0.5, 1}}},
      {"1 is the same", 1, {{"2026-12-13", 0.25, 1}, {"2026-12-14", 0.5, 1}}},
      {"2 starts exactly 48 hours back",
       2,
       {{"2026-12-12", 2.0, 1}, {"2026-12-13", 1.25, 2}, {"2026-12-14", 0.5, 1}}},
      {"1000 is cut to 366",
       1000,
       {{"2025-12-14", 4.0, 1},
        {"2026-12-12", 2.0, 1},
        {"2026-12-13", 1.25, 2},
        {"2026-12-14", 0.5, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = daily_costs_body(*store_, c.days, now);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, c.expected);
  }
  EXPECT_EQ(to_text(*daily_costs_body(*store_, 0, now)),
            R"([{"day":"2026-12-13","cost_usd":0.25,"calls":1},)"
            R"({"day":"2026-12-14","cost_usd":0.5,"calls":1}])");
}

// Uses the overload that reads the clock itself. With no events stored the result cannot depend on
// the time, and an empty list must print as [] rather than null.
TEST_F(UsageFixture, DailyCostsEmptyAndFailing) {
  auto empty = daily_costs_body(*store_, 30);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(to_text(*empty), "[]");

  auto db = storage::testing::inspect(dir_.db_path());
  ASSERT_TRUE(db.exec("DROP TABLE usage_events"));
  auto failed = daily_costs_body(*store_, 30);
  ASSERT_FALSE(failed);
  // The store's text arrives without the "usage store: " prefix that usage_summary puts before it.
  EXPECT_EQ(failed.error(), "sqlite: no such table: usage_events");
}

// ---- list_models ------------------------------------------------------------------------------

TEST(ListModelsBody, StaticEntriesCarryTheTableDate) {
  pricing::PriceTableCell prices(pricing::load_static_prices());
  const std::string list = list_models_body(prices);
  // Guards the next line, because front() on an empty string is undefined.
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), '[');
  // The date is taken from a freshly loaded table rather than written out, so the test keeps
  // holding when the static prices are updated. It asks for at least one such entry, not for all
  // of them.
  EXPECT_NE(list.find(R"("source":"static )" + pricing::load_static_prices().as_of + "\""),
            std::string::npos);
  pricing::PriceTableCell empty{pricing::PriceTable{}};
  // With no prices the reply is still a valid JSON array, so the page needs no special case for
  // it.
  EXPECT_EQ(list_models_body(empty), "[]");
}

}  // namespace
}  // namespace zz::app::commands
