/*
 * Answers the commands that only report state: application details, the desktop, usage, daily
 * costs and the model list. The bodies take what they read as parameters and return a value or an
 * error text; the write_json functions turn the two information structs into JSON. Settings shared
 * with other code, such as prices and budgets, are copied out first, so no lock is held while
 * formatting or querying the store. Where time matters, one overload takes the clock as an
 * argument and a shorter one supplies the current time.
 */
#include "app/commands/info_commands.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/keys/provider_setup.hpp"
#include "computer-use/desktop_probe.hpp"
#include "platform/text/utf8.hpp"
#include "providers/provider_facts.hpp"

namespace zz::app::commands {

// The key pieces the commands read are used here by name.
using namespace app::keys;

namespace text = platform::text;

void write_json(platform::json::Writer& w, const AppInfo& info) {
  w.begin_object()
      .field("version", info.version)
      .field("data_dir", info.data_dir)
      .field("secrets_backend", info.secrets_backend)
      .field("secrets_warning", info.secrets_warning)
      .field("price_table_as_of", info.price_table_as_of)
      .field("openrouter_models_fetched_at", info.openrouter_models_fetched_at)
      .field("estop_latched", info.estop_latched)
      .field("platform", info.platform)
      .field("vault_state", info.vault_state)
      .field("computer_available", info.computer_available)
      .field("estop_hotkey", info.estop_hotkey)
      .key("providers")
      .begin_array();
  // The provider list is not a member of AppInfo; it is read from the provider facts while
  // writing, so it appears in the JSON but not in what app_info_body returns.
  for (const auto& facts : providers::all_provider_facts()) w.value(facts);
  w.end_array().end_object();
}

// Cannot fail: a source that is missing leaves its field as AppInfo initialises it.
AppInfo app_info_body(const AppInfoSources& sources) {
  AppInfo info;
  // Copy under the read lock, format after letting go.
  auto [as_of, fetched_at] = sources.prices.read([](const pricing::PriceTable& t) {
    // std::pair deduces value types here, so both members are copies and stay valid once the lock
    // is released.
    return std::pair{t.as_of, t.openrouter_fetched_at};
  });
  info.price_table_as_of = std::move(as_of);
  // Without a recorded fetch of the OpenRouter models there is no time to format, and the field
  // stays untouched.
  if (fetched_at) {
    info.openrouter_models_fetched_at =
        text::format_rfc3339(*fetched_at, text::UtcSuffix::PlusZero);
  }
  info.version = std::string(kAppVersion);
  // A Linux path is a string of arbitrary bytes, while JSON text must be valid Unicode, so the
  // conversion may replace bytes. The result is meant for display and may not open the same
  // directory.
  info.data_dir = text::lossy_utf8(sources.data_dir.native());
  info.secrets_backend = std::string(sources.secrets.backend_name());
  info.secrets_warning = sources.secrets_warning;
  info.estop_latched = sources.estop.latched();
  info.platform = std::string(kPlatformName);
  // The vault is optional, and its state is reported only when there is one.
  if (sources.vault != nullptr) {
    info.vault_state = std::string(keystore::vault_state_name(sources.vault->status()));
  }
  info.computer_available = true;
  info.estop_hotkey = sources.estop_hotkey;
  return info;
}

void write_json(platform::json::Writer& w, const ComputerInfoResponse& response) {
  w.begin_object()
      .field("available", response.available)
      .field("info", response.info)
      .field("monitors", response.monitors)
      .field("error", response.error)
      .field("estop_hotkey", response.estop_hotkey)
      .end_object();
}

// Has three outcomes. Without a backend it succeeds with only an error text in the response; a
// failed probe fails the whole command; a probe that got the desktop's details but not its
// monitors succeeds with the details and the error side by side.
Result<ComputerInfoResponse, std::string> computer_info_body(
    platform::desktop::ComputerState* computer, std::optional<std::string> estop_hotkey) {
  ComputerInfoResponse response;
  response.estop_hotkey = std::move(estop_hotkey);
  // The order matters: the backend may be looked at only once the state pointer is known to be
  // set.
  if (computer == nullptr || computer->backend == nullptr) {
    response.error = std::string(kNoDesktopBackend);
    return response;
  }
  auto probe = computer_use::probe_desktop(*computer);
  if (!probe) return zz::err(std::move(probe).error());
  response.info = std::move(probe->info);
  // The monitors carry a result of their own, so their failure does not discard the info stored
  // just above.
  if (probe->monitors) {
    response.monitors = std::move(probe->monitors).value();
  } else {
    response.error = std::move(probe->monitors).error();
  }
  return response;
}

Result<zuvid_core::UsageSummary, std::string> usage_summary_body(
    const zuvid_core::BudgetCell& budgets, storage::UsageStore& store, std::string_view session_id,
    const std::optional<std::string>& run_id, const std::optional<std::string>& last_message_id,
    text::SysTime now, std::int32_t utc_offset_seconds) {
  // A missing run becomes an empty run id in the scope, while last_message_id is passed on as an
  // optional.
  const zuvid_core::CallScope scope{std::string(session_id), run_id.value_or(std::string()), now,
                                    utc_offset_seconds};
  // A copy, so the store is queried with the budget lock released.
  const zuvid_core::BudgetConfig config = budgets.snapshot();
  auto summary = zuvid_core::budget_status(config, store, scope, last_message_id);
  // The prefix tells the reader which part failed, since the store's own text may not say.
  if (!summary) return zz::err("usage store: " + std::move(summary).error());
  return std::move(summary).value();
}

Result<zuvid_core::UsageSummary, std::string> usage_summary_body(
    const zuvid_core::BudgetCell& budgets, storage::UsageStore& store, std::string_view session_id,
    const std::optional<std::string>& run_id, const std::optional<std::string>& last_message_id) {
  const text::SysTime now = text::now_utc();
  // The offset is taken for the same instant that is passed as now, so the two agree even around a
  // change to or from summer time.
  const auto offset = static_cast<std::int32_t>(text::local_utc_offset_seconds(now));
  return usage_summary_body(budgets, store, session_id, run_id, last_message_id, now, offset);
}

Result<std::vector<storage::DailyCost>, std::string> daily_costs_body(storage::Store& store,
                                                                      std::uint32_t days,
                                                                      text::SysTime now) {
  // Zero days counts as one and large values are cut to kMaxDailyCostDays, so the request always
  // covers a bounded span of at least a day.
  const std::uint32_t span_days = days == 0 ? 1 : std::min(days, kMaxDailyCostDays);
  // Counts back in whole 24-hour steps from now, not from midnight: 7 days at 15:00 UTC starts at
  // 15:00 UTC a week earlier, so the first day may be partial.
  const text::SysTime since = now - std::chrono::days(span_days);
  auto list = store.daily_costs(since);
  if (!list) return zz::err(list.error().text());
  return std::move(list).value();
}

Result<std::vector<storage::DailyCost>, std::string> daily_costs_body(storage::Store& store,
                                                                      std::uint32_t days) {
  return daily_costs_body(store, days, text::now_utc());
}

// Returns a plain string instead of a Result, so this command has no error to pass on.
std::string list_models_body(const pricing::PriceTableCell& prices) {
  return list_models_json(prices);
}

}  // namespace zz::app::commands
