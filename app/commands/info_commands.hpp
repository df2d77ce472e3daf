// The bodies of the commands with which the page reads the application's state and its spending:
// app_info, computer_info, usage_summary, daily_costs and list_models, with their reply records.
// Each body reads only what it is handed (the shared pieces of the application state) and
// changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/estop.hpp"
#include "keystore/secret_store.hpp"
#include "keystore/vault_store.hpp"
#include "platform/desktop/desktop_backend.hpp"
#include "platform/json/write.hpp"
#include "platform/text/result.hpp"
#include "platform/text/time.hpp"
#include "pricing/price_table.hpp"
#include "storage/store.hpp"
#include "storage/usage_store.hpp"
#include "zuvid-core/budgets.hpp"

namespace zz::app::commands {

inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kPlatformName = "linux";

// The reply of app_info: one record about the installation and the shared state.
struct AppInfo {
  std::string version;
  std::string data_dir;  // as text; bytes that are not UTF-8 become U+FFFD
  std::string secrets_backend;
  std::optional<std::string> secrets_warning;
  std::string price_table_as_of;
  std::optional<std::string> openrouter_models_fetched_at;  // RFC 3339 ending in "+00:00"
  bool estop_latched = false;
  std::string platform;
  std::optional<std::string> vault_state;  // "new", "locked", "unlocked"; none with the keyring
  bool computer_available = true;
  std::optional<std::string> estop_hotkey;  // the shortcut registered now, if any

  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// All eleven members in declaration order, absent ones as null, then "providers": every row of
// the provider table (provider_facts.hpp), which the page reads instead of keeping its own.
void write_json(platform::json::Writer& w, const AppInfo& info);

// What app_info reads; all borrowed from the application state for the call.
struct AppInfoSources {
  const pricing::PriceTableCell& prices;
  const std::filesystem::path& data_dir;
  const keystore::SecretStore& secrets;
  const std::optional<std::string>& secrets_warning;
  const approvals::EstopLatch& estop;
  const keystore::VaultStore* vault = nullptr;  // null while the keyring holds the keys
  // The registered hotkey text, copied by the caller under its lock (none when none is
  // registered).
  std::optional<std::string> estop_hotkey;
};

// app_info: the installation's version and folders, the key store in use and its warning, the
// price table's dates, the emergency-stop latch, the vault's state and the registered hotkey.
// No database access; the only file-system access is the vault-file check. Cannot fail.
AppInfo app_info_body(const AppInfoSources& sources);

// The reply of computer_info.
struct ComputerInfoResponse {
  bool available = true;
  std::optional<platform::desktop::ComputerInfo> info;
  std::vector<platform::desktop::MonitorInfo> monitors;
  std::optional<std::string> error;  // why the monitors could not be listed
  std::optional<std::string> estop_hotkey;
};

void write_json(platform::json::Writer& w, const ComputerInfoResponse& response);

// The answer while the program has no desktop backend for the session.
inline constexpr std::string_view kNoDesktopBackend =
    "no desktop backend is available in this session";

// computer_info: the backend's capability report and its monitors, probed on the blocking pool
// without the action lock; a failed listing leaves the list empty and its text in `error`. Only a
// failed blocking task fails the command. With no desktop state there is nothing to report:
// `info` null, no monitors and kNoDesktopBackend as the error. `estop_hotkey` is the text the
// command copied when it started.
Result<ComputerInfoResponse, std::string> computer_info_body(
    platform::desktop::ComputerState* computer, std::optional<std::string> estop_hotkey);

// usage_summary: the usage and budget limits of the last message (when an id is given, even an
// empty one), the run (when the id is given and not empty), the session, the local day and the
// local month, at `now` with the local clock `utc_offset_seconds` ahead of UTC. A store failure
// comes back as "usage store: " followed by the store's text.
Result<zuvid_core::UsageSummary, std::string> usage_summary_body(
    const zuvid_core::BudgetCell& budgets, storage::UsageStore& store, std::string_view session_id,
    const std::optional<std::string>& run_id, const std::optional<std::string>& last_message_id,
    platform::text::SysTime now, std::int32_t utc_offset_seconds);

// The same at the current time with the computer's local UTC offset of this moment.
Result<zuvid_core::UsageSummary, std::string> usage_summary_body(
    const zuvid_core::BudgetCell& budgets, storage::UsageStore& store, std::string_view session_id,
    const std::optional<std::string>& run_id, const std::optional<std::string>& last_message_id);

// The longest span daily_costs looks back over.
inline constexpr std::uint32_t kMaxDailyCostDays = 366;

// daily_costs: cost and number of calls per UTC day over the last `days` days (0 counts as one
// day, more than 366 as 366) before `now`: a moving window, so the first day may be partial.
// Days without usage are left out. Fails with the store's text.
Result<std::vector<storage::DailyCost>, std::string> daily_costs_body(storage::Store& store,
                                                                      std::uint32_t days,
                                                                      platform::text::SysTime now);
Result<std::vector<storage::DailyCost>, std::string> daily_costs_body(storage::Store& store,
                                                                      std::uint32_t days);

// list_models: the model/price list as the JSON array text of the reply. Cannot fail.
std::string list_models_body(const pricing::PriceTableCell& prices);

}  // namespace zz::app::commands
