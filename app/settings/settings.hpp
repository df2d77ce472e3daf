// The one settings record, AppSettings, with its parts (providers, budgets, fallback chain,
// computer use, shell), their defaults and their JSON forms. The same text is the stored
// "app_settings" row and what get_settings answers; the same readers take the stored text (with
// positions in their failures) and the value save_settings receives from the page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/policy.hpp"
#include "fallback/fallback.hpp"
#include "platform/desktop/computer_config.hpp"
#include "platform/json/json.hpp"
#include "platform/text/result.hpp"
#include "providers/records.hpp"
#include "tools/shell_exec.hpp"
#include "zuvid-core/budgets.hpp"

namespace zz::app::settings {

// ---- Providers ------------------------------------------------------------------------------

struct ProviderSettings {
  bool enabled = false;
  // Replaces the provider's built-in endpoint root; kept as typed (a blank text means the
  // default to the provider construction, not to the record).
  std::optional<std::string> base_url;
  bool attribution = true;  // only the OpenRouter entry has an effect
  friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};

// Ordered by ProviderId (openrouter, openai, anthropic, gemini, ollama), whatever the input
// order; any subset of the five. A provider without an entry counts as disabled.
using ProviderMap = std::map<providers::ProviderId, ProviderSettings>;

// ---- Budgets and fallback -------------------------------------------------------------------

// The run code owns these records (the settings sit above it); the settings store them as they are.
using zuvid_core::Budget;
using zuvid_core::budget_scope_display_name;
using zuvid_core::BudgetScope;
using zuvid_core::SoftAction;

using fallback::ChainEntry;
using fallback::default_fallback_config;
using fallback::FallbackConfig;

// ---- Computer use and shell -----------------------------------------------------------------

// The desktop code owns the computer-use record; the settings store it as it is.
using platform::desktop::ComputerConfig;
using platform::desktop::kDefaultSensitiveWindows;

// A fresh default record, with its own list of the 17 window names.
ComputerConfig default_computer_config();

// The shell tool owns its configuration record; the settings store it as it is.
using tools::ShellConfig;

// ---- The settings record --------------------------------------------------------------------

// "Ctrl+Alt+Shift+X"
std::string default_estop_hotkey();

// A plain value: every holder works on its own copy. Default-constructed, the three members a
// stored record may lack hold their defaults; the required ones are empty.
struct AppSettings {
  ProviderMap providers;
  approvals::ApprovalPolicy approvals;
  std::vector<Budget> budgets;
  FallbackConfig fallback;
  std::vector<std::string> workspace_roots;  // the first is the base of relative tool paths
  std::uint32_t max_steps = 0;
  std::uint32_t max_tokens = 0;
  ComputerConfig computer;
  ShellConfig shell;
  std::string estop_hotkey = default_estop_hotkey();
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The record of a first start, with `workspace_root` as the only workspace root.
AppSettings default_settings(std::string_view workspace_root);
// The same for a folder: its path in display form (invalid UTF-8 as U+FFFD).
AppSettings default_settings_for(const std::filesystem::path& workspace);

// ---- JSON -----------------------------------------------------------------------------------
// Writing: compact, every member always written in declaration order, an absent optional as
// null. Reading, from stored text or a page value: an object (members in any order, unknown ones
// skipped, a member given twice in text refused) or an array of the members by position; null
// only where a member is optional. Required: ProviderSettings.enabled, Budget.scope and
// hard_usd, FallbackConfig.chain, both members of ChainEntry, and the first seven members of
// AppSettings; ComputerConfig and ShellConfig have none. Failures name the record as
// "struct ProviderSettings", "struct Budget", ... and the widths as "u8", "u32", "u64", "usize".
void write_json(platform::json::Writer& w, const ProviderSettings& p);
void write_json(platform::json::Writer& w, const AppSettings& s);

platform::json::Status read_json(platform::json::Value v, ProviderSettings& out);
platform::json::Status read_json(platform::json::Value v, AppSettings& out);

// The members other records share, added at the writer's current position: "scope" with the
// scope's name, "action_on_soft" with the action's name (usage summary, budget statuses).
void serialize_scope_field(platform::json::Writer& w, BudgetScope scope);
void serialize_soft_action_field(platform::json::Writer& w, SoftAction action);

// The compact text of the record: the stored row and the answer of get_settings.
std::string serialize_app_settings(const AppSettings& settings);
// Stored text holding exactly one record (failures end in " at line L column C").
Result<AppSettings, platform::json::Error> parse_app_settings(std::string_view text);
// The `settings` argument of save_settings.
Result<AppSettings, platform::json::Error> read_app_settings_value(const nlohmann::json& value);
// The `model` argument of send_message.
Result<ChainEntry, platform::json::Error> read_chain_entry_value(const nlohmann::json& value);

}  // namespace zz::app::settings

// The JSON forms of the run-side records the settings hold, found by argument lookup.
namespace zz::zuvid_core {
void write_json(platform::json::Writer& w, const Budget& b);
platform::json::Status read_json(platform::json::Value v, Budget& out);
}  // namespace zz::zuvid_core

namespace zz::fallback {
void write_json(platform::json::Writer& w, const ChainEntry& e);
void write_json(platform::json::Writer& w, const FallbackConfig& f);
platform::json::Status read_json(platform::json::Value v, ChainEntry& out);
platform::json::Status read_json(platform::json::Value v, FallbackConfig& out);
}  // namespace zz::fallback

namespace zz::tools {
void write_json(platform::json::Writer& w, const ShellConfig& s);
platform::json::Status read_json(platform::json::Value v, ShellConfig& out);
}  // namespace zz::tools

namespace zz::platform::desktop {
void write_json(platform::json::Writer& w, const ComputerConfig& c);
platform::json::Status read_json(platform::json::Value v, ComputerConfig& out);
}  // namespace zz::platform::desktop
