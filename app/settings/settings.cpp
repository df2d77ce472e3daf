#include "app/settings/settings.hpp"

#include <nlohmann/json.hpp>

#include "platform/text/utf8.hpp"

namespace zz::app {

namespace json = platform::json;
using providers::ProviderId;

namespace {

const json::Record<ProviderSettings>& provider_settings_record() {
  // In the array form only `enabled` must be given.
  static const json::Record<ProviderSettings> record(
      "struct ProviderSettings", {
                                     json::required<&ProviderSettings::enabled>("enabled"),
                                     json::defaulted<&ProviderSettings::base_url>("base_url"),
                                     json::defaulted<&ProviderSettings::attribution>("attribution"),
                                 });
  return record;
}

const json::Record<Budget>& budget_record() {
  // `provider` is defaulted rather than optional so that a short array is refused at the
  // missing `hard_usd` (position 2), not at the provider.
  static const json::Record<Budget> record(
      "struct Budget", {
                           json::required<&Budget::scope>("scope"),
                           json::defaulted<&Budget::provider>("provider"),
                           json::required<&Budget::hard_usd>("hard_usd"),
                           json::defaulted<&Budget::soft_pct>("soft_pct"),
                           json::defaulted<&Budget::action_on_soft>("action_on_soft"),
                           json::defaulted<&Budget::enabled>("enabled"),
                       });
  return record;
}

const json::Record<ChainEntry>& chain_entry_record() {
  static const json::Record<ChainEntry> record(
      "struct ChainEntry", {
                               json::required<&ChainEntry::provider>("provider"),
                               json::required<&ChainEntry::model>("model"),
                           });
  return record;
}

const json::Record<FallbackConfig>& fallback_record() {
  static const json::Record<FallbackConfig> record(
      "struct FallbackConfig",
      {
          json::required<&FallbackConfig::chain>("chain"),
          json::defaulted<&FallbackConfig::downgrade_on_soft>("downgrade_on_soft"),
          json::defaulted<&FallbackConfig::fallback_on_error>("fallback_on_error"),
          json::defaulted<&FallbackConfig::openrouter_server_fallback>(
              "openrouter_server_fallback"),
          json::defaulted<&FallbackConfig::openrouter_cheapest>("openrouter_cheapest"),
          json::defaulted<&FallbackConfig::deny_data_collection>("deny_data_collection"),
          json::defaulted<&FallbackConfig::next_on_moderation>("next_on_moderation"),
      });
  return record;
}

const json::Record<ComputerConfig>& computer_record() {
  static const json::Record<ComputerConfig> record(
      "struct ComputerConfig",
      {
          json::defaulted<&ComputerConfig::enabled>("enabled"),
          json::defaulted<&ComputerConfig::step_mode>("step_mode"),
          json::defaulted<&ComputerConfig::settle_ms>("settle_ms"),
          json::defaulted<&ComputerConfig::max_long_edge>("max_long_edge"),
          json::defaulted<&ComputerConfig::jpeg_quality>("jpeg_quality"),
          json::defaulted<&ComputerConfig::png>("png"),
          json::defaulted<&ComputerConfig::monitor, json::read_usize>("monitor"),
          json::defaulted<&ComputerConfig::confirm_each_action>("confirm_each_action"),
          json::defaulted<&ComputerConfig::takeover_guard>("takeover_guard"),
          json::defaulted<&ComputerConfig::takeover_px>("takeover_px"),
          json::defaulted<&ComputerConfig::sensitive_windows>("sensitive_windows"),
      });
  return record;
}

const json::Record<ShellConfig>& shell_record() {
  static const json::Record<ShellConfig> record(
      "struct ShellConfig",
      {
          json::defaulted<&ShellConfig::enabled>("enabled"),
          json::defaulted<&ShellConfig::default_timeout_s>("default_timeout_s"),
          json::defaulted<&ShellConfig::max_timeout_s>("max_timeout_s"),
          json::defaulted<&ShellConfig::output_cap_bytes, json::read_usize>("output_cap_bytes"),
          json::defaulted<&ShellConfig::default_cwd>("default_cwd"),
      });
  return record;
}

const json::Record<AppSettings>& app_settings_record() {
  static const json::Record<AppSettings> record(
      "struct AppSettings", {
                                json::required<&AppSettings::providers>("providers"),
                                json::required<&AppSettings::approvals>("approvals"),
                                json::required<&AppSettings::budgets>("budgets"),
                                json::required<&AppSettings::fallback>("fallback"),
                                json::required<&AppSettings::workspace_roots>("workspace_roots"),
                                json::required<&AppSettings::max_steps>("max_steps"),
                                json::required<&AppSettings::max_tokens>("max_tokens"),
                                json::defaulted<&AppSettings::computer>("computer"),
                                json::defaulted<&AppSettings::shell>("shell"),
                                json::defaulted<&AppSettings::estop_hotkey>("estop_hotkey"),
                            });
  return record;
}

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

AppSettings default_settings(std::string_view workspace_root) {
  AppSettings s;
  for (ProviderId id : providers::kProviderIds) {
    ProviderSettings p;
    p.enabled = id == ProviderId::openrouter;
    s.providers.emplace(id, p);
  }
  s.approvals = approvals::ApprovalPolicy{};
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

AppSettings default_settings_for(const std::filesystem::path& workspace) {
  return default_settings(platform::text::lossy_utf8(workspace.native()));
}

// ---- Writers --------------------------------------------------------------------------------

void write_json(json::Writer& w, const ProviderSettings& p) {
  w.begin_object()
      .field("enabled", p.enabled)
      .field("base_url", p.base_url)
      .field("attribution", p.attribution)
      .end_object();
}

void serialize_scope_field(json::Writer& w, BudgetScope scope) { w.field("scope", scope); }

void serialize_soft_action_field(json::Writer& w, SoftAction action) {
  w.field("action_on_soft", action);
}

void write_json(json::Writer& w, const AppSettings& s) {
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

json::Status read_json(json::Value v, ProviderSettings& out) {
  out = ProviderSettings{};
  return provider_settings_record().read(v, out);
}

json::Status read_json(json::Value v, AppSettings& out) {
  out = AppSettings{};
  return app_settings_record().read(v, out);
}

std::string serialize_app_settings(const AppSettings& settings) { return json::to_text(settings); }

Result<AppSettings, json::Error> parse_app_settings(std::string_view text) {
  return json::read_text<AppSettings>(text);
}

Result<AppSettings, json::Error> read_app_settings_value(const nlohmann::json& value) {
  return json::read_value<AppSettings>(value);
}

Result<ChainEntry, json::Error> read_chain_entry_value(const nlohmann::json& value) {
  return json::read_value<ChainEntry>(value);
}

}  // namespace zz::app

namespace zz::zuvid_core {

namespace json = platform::json;

void write_json(json::Writer& w, const Budget& b) {
  w.begin_object();
  app::serialize_scope_field(w, b.scope);
  w.field("provider", b.provider).field("hard_usd", b.hard_usd).field("soft_pct", b.soft_pct);
  app::serialize_soft_action_field(w, b.action_on_soft);
  w.field("enabled", b.enabled).end_object();
}

json::Status read_json(json::Value v, Budget& out) {
  out = Budget{};
  return app::budget_record().read(v, out);
}

}  // namespace zz::zuvid_core

namespace zz::fallback {

namespace json = platform::json;

void write_json(json::Writer& w, const ChainEntry& e) {
  w.begin_object().field("provider", e.provider).field("model", e.model).end_object();
}

void write_json(json::Writer& w, const FallbackConfig& f) {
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

json::Status read_json(json::Value v, ChainEntry& out) {
  out = ChainEntry{};
  return app::chain_entry_record().read(v, out);
}

json::Status read_json(json::Value v, FallbackConfig& out) {
  out = FallbackConfig{};
  return app::fallback_record().read(v, out);
}

}  // namespace zz::fallback

namespace zz::tools {

namespace json = platform::json;

void write_json(json::Writer& w, const ShellConfig& s) {
  w.begin_object()
      .field("enabled", s.enabled)
      .field("default_timeout_s", s.default_timeout_s)
      .field("max_timeout_s", s.max_timeout_s)
      .field("output_cap_bytes", s.output_cap_bytes)
      .field("default_cwd", s.default_cwd)
      .end_object();
}

json::Status read_json(json::Value v, ShellConfig& out) {
  out = ShellConfig{};
  return app::shell_record().read(v, out);
}

}  // namespace zz::tools

namespace zz::computer_use {

namespace json = platform::json;

void write_json(json::Writer& w, const ComputerConfig& c) {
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

json::Status read_json(json::Value v, ComputerConfig& out) {
  out = ComputerConfig{};
  return app::computer_record().read(v, out);
}

}  // namespace zz::computer_use
