/*
 * Converts the application settings to JSON and back, and builds the default settings. Every
 * record type here has a table that names its members and says which are required; its read_json
 * resets the target and lets the table fill it, and its write_json writes the same member names.
 * The overloads for budgets, fallback, shell and computer settings stand in the namespaces of
 * their types, where argument-dependent lookup finds them when AppSettings is read or written as a
 * whole. The text and value functions are thin entries into these overloads.
 */
#include "app/settings/settings.hpp"

#include <nlohmann/json.hpp>

#include "platform/text/utf8.hpp"
#include "providers/provider_facts.hpp"

namespace zz::app::settings {

using providers::ProviderId;

namespace {

// Built on the first call and shared by later ones; the language makes that first initialisation
// thread-safe. The order of the list is also the order of the array form, so moving a line changes
// what an array means.
const platform::json::Record<ProviderSettings>& provider_settings_record() {
  // In the array form only `enabled` must be given.
  static const platform::json::Record<ProviderSettings> record(
      "struct ProviderSettings",
      {
          platform::json::required<&ProviderSettings::enabled>("enabled"),
          platform::json::defaulted<&ProviderSettings::base_url>("base_url"),
          platform::json::defaulted<&ProviderSettings::attribution>("attribution"),
      });
  return record;
}

// Members left out take the defaults of Budget itself, not the figures that the budget helper
// below fills in.
const platform::json::Record<Budget>& budget_record() {
  // `provider` is defaulted rather than optional so that a short array is refused at the
  // missing `hard_usd` (position 2), not at the provider.
  static const platform::json::Record<Budget> record(
      "struct Budget", {
                           platform::json::required<&Budget::scope>("scope"),
                           platform::json::defaulted<&Budget::provider>("provider"),
                           platform::json::required<&Budget::hard_usd>("hard_usd"),
                           platform::json::defaulted<&Budget::soft_pct>("soft_pct"),
                           platform::json::defaulted<&Budget::action_on_soft>("action_on_soft"),
                           platform::json::defaulted<&Budget::enabled>("enabled"),
                       });
  return record;
}

// Both members are required: an entry that names a provider but no model is refused.
const platform::json::Record<ChainEntry>& chain_entry_record() {
  static const platform::json::Record<ChainEntry> record(
      "struct ChainEntry", {
                               platform::json::required<&ChainEntry::provider>("provider"),
                               platform::json::required<&ChainEntry::model>("model"),
                           });
  return record;
}

// The chain must be present, though the table itself does not ask for a minimum length. The
// switches may be left out and then keep the values of a default-constructed FallbackConfig.
const platform::json::Record<FallbackConfig>& fallback_record() {
  static const platform::json::Record<FallbackConfig> record(
      "struct FallbackConfig",
      {
          platform::json::required<&FallbackConfig::chain>("chain"),
          platform::json::defaulted<&FallbackConfig::downgrade_on_soft>("downgrade_on_soft"),
          platform::json::defaulted<&FallbackConfig::fallback_on_error>("fallback_on_error"),
          platform::json::defaulted<&FallbackConfig::openrouter_server_fallback>(
              "openrouter_server_fallback"),
          platform::json::defaulted<&FallbackConfig::openrouter_cheapest>("openrouter_cheapest"),
          platform::json::defaulted<&FallbackConfig::deny_data_collection>("deny_data_collection"),
          platform::json::defaulted<&FallbackConfig::next_on_moderation>("next_on_moderation"),
      });
  return record;
}

// Nothing is required, so an empty object reads as ComputerConfig{}, which is also what
// default_computer_config returns. monitor names its reader, read_usize, explicitly; the other
// members leave the choice to their type.
const platform::json::Record<ComputerConfig>& computer_record() {
  static const platform::json::Record<ComputerConfig> record(
      "struct ComputerConfig",
      {
          platform::json::defaulted<&ComputerConfig::enabled>("enabled"),
          platform::json::defaulted<&ComputerConfig::step_mode>("step_mode"),
          platform::json::defaulted<&ComputerConfig::settle_ms>("settle_ms"),
          platform::json::defaulted<&ComputerConfig::max_long_edge>("max_long_edge"),
          platform::json::defaulted<&ComputerConfig::jpeg_quality>("jpeg_quality"),
          platform::json::defaulted<&ComputerConfig::png>("png"),
          platform::json::defaulted<&ComputerConfig::monitor, platform::json::read_usize>(
              "monitor"),
          platform::json::defaulted<&ComputerConfig::confirm_each_action>("confirm_each_action"),
          platform::json::defaulted<&ComputerConfig::takeover_guard>("takeover_guard"),
          platform::json::defaulted<&ComputerConfig::takeover_px>("takeover_px"),
          platform::json::defaulted<&ComputerConfig::sensitive_windows>("sensitive_windows"),
      });
  return record;
}

// As with the computer table, an empty object is enough. output_cap_bytes goes through read_usize
// like monitor there.
const platform::json::Record<ShellConfig>& shell_record() {
  static const platform::json::Record<ShellConfig> record(
      "struct ShellConfig",
      {
          platform::json::defaulted<&ShellConfig::enabled>("enabled"),
          platform::json::defaulted<&ShellConfig::default_timeout_s>("default_timeout_s"),
          platform::json::defaulted<&ShellConfig::max_timeout_s>("max_timeout_s"),
          platform::json::defaulted<&ShellConfig::output_cap_bytes, platform::json::read_usize>(
              "output_cap_bytes"),
          platform::json::defaulted<&ShellConfig::default_cwd>("default_cwd"),
      });
  return record;
}

// The first seven members are required and the last three are not, so settings text without
// computer, shell or estop_hotkey still reads. A new member has to be added here as defaulted, or
// text stored before it existed would be refused; it also belongs at the end, to leave the array
// positions as they are.
const platform::json::Record<AppSettings>& app_settings_record() {
  static const platform::json::Record<AppSettings> record(
      "struct AppSettings",
      {
          platform::json::required<&AppSettings::providers>("providers"),
          platform::json::required<&AppSettings::approvals>("approvals"),
          platform::json::required<&AppSettings::budgets>("budgets"),
          platform::json::required<&AppSettings::fallback>("fallback"),
          platform::json::required<&AppSettings::workspace_roots>("workspace_roots"),
          platform::json::required<&AppSettings::max_steps>("max_steps"),
          platform::json::required<&AppSettings::max_tokens>("max_tokens"),
          platform::json::defaulted<&AppSettings::computer>("computer"),
          platform::json::defaulted<&AppSettings::shell>("shell"),
          platform::json::defaulted<&AppSettings::estop_hotkey>("estop_hotkey"),
      });
  return record;
}

// The default budgets share the soft limit figure and the soft action, and differ in scope, amount
// and whether they are on. provider is not set and keeps its default.
Budget budget(BudgetScope scope, double hard_usd, bool enabled) {
  Budget b;
  b.scope = scope;
  b.hard_usd = hard_usd;
  b.soft_pct = 80.0;
  b.action_on_soft = SoftAction::warn_and_downgrade;
  b.enabled = enabled;
  return b;
}

}  // namespace

ComputerConfig default_computer_config() { return ComputerConfig{}; }

std::string default_estop_hotkey() { return "Ctrl+Alt+Shift+X"; }

// The readers do not use these values: they start from AppSettings{}, so a change here does not
// alter how existing text is read.
AppSettings default_settings(std::string_view workspace_root) {
  AppSettings s;
  // Each known provider gets an entry, also when it is off by default, so that it appears in the
  // written settings with enabled set to false.
  for (ProviderId id : providers::kProviderIds) {
    ProviderSettings p;
    p.enabled = providers::provider_facts(id).on_by_default;
    s.providers.emplace(id, p);
  }
  s.approvals = approvals::ApprovalPolicy{};
  // The message and session budgets are off but still carry an amount, so turning one on gives it
  // a limit at once.
  s.budgets = {
      budget(BudgetScope::message, 0.5, false),  budget(BudgetScope::run, 2.0, true),
      budget(BudgetScope::session, 10.0, false), budget(BudgetScope::day, 5.0, true),
      budget(BudgetScope::month, 50.0, true),
  };
  s.fallback = default_fallback_config();
  s.workspace_roots = {std::string(workspace_root)};
  s.max_steps = 50;
  s.max_tokens = 4096;
  s.computer = default_computer_config();
  s.shell = ShellConfig{};
  s.estop_hotkey = default_estop_hotkey();
  return s;
}

// A native path need not be valid UTF-8, but JSON text must be, hence the lossy conversion before
// the path becomes a workspace root.
AppSettings default_settings_for(const std::filesystem::path& workspace) {
  return default_settings(platform::text::lossy_utf8(workspace.native()));
}

// ---- Writers --------------------------------------------------------------------------------

void write_json(platform::json::Writer& w, const ProviderSettings& p) {
  // The names must match those in provider_settings_record, or a written member would not come
  // back on reading. The same holds for each writer and table below.
  w.begin_object()
      .field("enabled", p.enabled)
      .field("base_url", p.base_url)
      .field("attribution", p.attribution)
      .end_object();
}

// Writes one member into an object that the caller has already opened. The Budget writer, which
// stands in another namespace, calls it for its first member.
void serialize_scope_field(platform::json::Writer& w, BudgetScope scope) {
  w.field("scope", scope);
}

// Needs an open object too; the Budget writer calls it between soft_pct and enabled.
void serialize_soft_action_field(platform::json::Writer& w, SoftAction action) {
  w.field("action_on_soft", action);
}

// Nested records are written by the overloads for their own types, so this function fixes just the
// top-level names and their order.
void write_json(platform::json::Writer& w, const AppSettings& s) {
  w.begin_object()
      .field("providers", s.providers)
      .field("approvals", s.approvals)
      .field("budgets", s.budgets)
      .field("fallback", s.fallback)
      .field("workspace_roots", s.workspace_roots)
      .field("max_steps", s.max_steps)
      .field("max_tokens", s.max_tokens)
      .field("computer", s.computer)
      .field("shell", s.shell)
      .field("estop_hotkey", s.estop_hotkey)
      .end_object();
}

// ---- Readers --------------------------------------------------------------------------------
// Each starts from the default-constructed record: it holds the values of members left out.

platform::json::Status read_json(platform::json::Value v, ProviderSettings& out) {
  // The reset comes before the read, so a failed read has already discarded what out held. Check
  // the status before using it.
  out = ProviderSettings{};
  return provider_settings_record().read(v, out);
}

platform::json::Status read_json(platform::json::Value v, AppSettings& out) {
  out = AppSettings{};
  return app_settings_record().read(v, out);
}

std::string serialize_app_settings(const AppSettings& settings) {
  return platform::json::to_text(settings);
}

Result<AppSettings, platform::json::Error> parse_app_settings(std::string_view text) {
  return platform::json::read_text<AppSettings>(text);
}

// For JSON that is already parsed. It ends in the same read_json as the text form, so the same
// members are required and the same defaults apply.
Result<AppSettings, platform::json::Error> read_app_settings_value(const nlohmann::json& value) {
  return platform::json::read_value<AppSettings>(value);
}

// Reads a single chain entry outside a whole FallbackConfig, by the same rule that both members
// must be present.
Result<ChainEntry, platform::json::Error> read_chain_entry_value(const nlohmann::json& value) {
  return platform::json::read_value<ChainEntry>(value);
}

}  // namespace zz::app::settings

namespace zz::zuvid_core {

// The members go out in the order of budget_record. The two enum members pass through helpers in
// app::settings, which is why the chain of calls is broken up here.
void write_json(platform::json::Writer& w, const Budget& b) {
  w.begin_object();
  app::settings::serialize_scope_field(w, b.scope);
  w.field("provider", b.provider).field("hard_usd", b.hard_usd).field("soft_pct", b.soft_pct);
  app::settings::serialize_soft_action_field(w, b.action_on_soft);
  w.field("enabled", b.enabled).end_object();
}

platform::json::Status read_json(platform::json::Value v, Budget& out) {
  out = Budget{};
  // The table is in the unnamed namespace inside app::settings; qualified lookup still reaches it
  // from here because this is the same translation unit.
  return app::settings::budget_record().read(v, out);
}

}  // namespace zz::zuvid_core

namespace zz::fallback {

void write_json(platform::json::Writer& w, const ChainEntry& e) {
  w.begin_object().field("provider", e.provider).field("model", e.model).end_object();
}

// Writes the switches even when they hold their defaults, so the text does not depend on what a
// later default may be.
void write_json(platform::json::Writer& w, const FallbackConfig& f) {
  w.begin_object()
      .field("chain", f.chain)
      .field("downgrade_on_soft", f.downgrade_on_soft)
      .field("fallback_on_error", f.fallback_on_error)
      .field("openrouter_server_fallback", f.openrouter_server_fallback)
      .field("openrouter_cheapest", f.openrouter_cheapest)
      .field("deny_data_collection", f.deny_data_collection)
      .field("next_on_moderation", f.next_on_moderation)
      .end_object();
}

platform::json::Status read_json(platform::json::Value v, ChainEntry& out) {
  out = ChainEntry{};
  return app::settings::chain_entry_record().read(v, out);
}

// The entries of chain are read by the ChainEntry overload above, so one entry without a model
// makes the whole record fail.
platform::json::Status read_json(platform::json::Value v, FallbackConfig& out) {
  out = FallbackConfig{};
  return app::settings::fallback_record().read(v, out);
}

}  // namespace zz::fallback

namespace zz::tools {

void write_json(platform::json::Writer& w, const ShellConfig& s) {
  w.begin_object()
      .field("enabled", s.enabled)
      .field("default_timeout_s", s.default_timeout_s)
      .field("max_timeout_s", s.max_timeout_s)
      .field("output_cap_bytes", s.output_cap_bytes)
      .field("default_cwd", s.default_cwd)
      .end_object();
}

// Limits are taken as given: no check here compares default_timeout_s with max_timeout_s.
platform::json::Status read_json(platform::json::Value v, ShellConfig& out) {
  out = ShellConfig{};
  return app::settings::shell_record().read(v, out);
}

}  // namespace zz::tools

namespace zz::platform::desktop {

void write_json(platform::json::Writer& w, const ComputerConfig& c) {
  w.begin_object()
      .field("enabled", c.enabled)
      .field("step_mode", c.step_mode)
      .field("settle_ms", c.settle_ms)
      .field("max_long_edge", c.max_long_edge)
      .field("jpeg_quality", c.jpeg_quality)
      .field("png", c.png)
      .field("monitor", c.monitor)
      .field("confirm_each_action", c.confirm_each_action)
      .field("takeover_guard", c.takeover_guard)
      .field("takeover_px", c.takeover_px)
      .field("sensitive_windows", c.sensitive_windows)
      .end_object();
}

// Starts from ComputerConfig{}, so settings that name just one member change that one and leave
// the rest at their defaults, whatever out held before.
platform::json::Status read_json(platform::json::Value v, ComputerConfig& out) {
  out = ComputerConfig{};
  return app::settings::computer_record().read(v, out);
}

}  // namespace zz::platform::desktop
