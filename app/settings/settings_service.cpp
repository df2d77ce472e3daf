/*
 * Moves the whole settings record between its stored row and the state in force. The functions
 * that change it meet in apply_locked and hold update_mu_ around that call, so the record one of
 * them builds on cannot be replaced before its own is applied. Loading needs no such state: it
 * yields the record the state is later built from.
 */
#include "app/settings/settings_service.hpp"

#include <algorithm>

namespace zz::app::settings {

AppSettings settings_snapshot(const SettingsState& state) { return state.settings_.snapshot(); }

// The caller must already hold update_mu_. A std::mutex is not recursive, so this function cannot
// take it again itself.
Result<void, std::string> SettingsState::apply_locked(AppSettings next) {
  // The store first: when the row cannot be written, no holder has changed.
  const std::string text = serialize_app_settings(next);
  auto stored = holders_.store->upsert_setting(kAppSettingsKey, text);
  if (!stored) return zz::err(stored.error().text());

  holders_.policy->set(next.approvals);
  holders_.budgets->replace_budgets(next.budgets);
  holders_.fallback->set_chain(next.fallback);
  // The move comes last because the calls above still read from next.
  settings_.set(std::move(next));
  return {};
}

Result<void, std::string> apply_settings(SettingsState& state, AppSettings next) {
  std::lock_guard update(state.update_mu_);
  return state.apply_locked(std::move(next));
}

Result<void, std::string> save_settings_body(EstopHotkeys& hotkeys, SettingsState& state,
                                             AppSettings next) {
  // Held to the end, registration included, so the registered shortcut always belongs to the
  // record that was applied last.
  std::lock_guard update(state.update_mu_);
  const bool hotkey_changed = next.estop_hotkey != settings_snapshot(state).estop_hotkey;
  if (hotkey_changed) {
    if (auto checked = hotkeys.check(next.estop_hotkey); !checked) return checked;
  }
  // Copied because next is moved from below, while the registration still needs the text.
  const std::string hotkey = next.estop_hotkey;
  if (auto applied = state.apply_locked(std::move(next)); !applied) return applied;
  if (hotkey_changed) return hotkeys.register_hotkey(hotkey);
  return {};
}

Result<void, std::string> apply_policy_change(SettingsState& state,
                                              const approvals::ApprovalPolicy& changed) {
  std::lock_guard update(state.update_mu_);
  AppSettings next = settings_snapshot(state);
  // back() needs a non-empty list; with an empty one the record in force is simply applied again.
  // With [A, B] reported and [] in force the result is [B], so a removed A does not return.
  if (!changed.always_allow.empty()) {
    const approvals::AlwaysAllow& added = changed.always_allow.back();
    auto& entries = next.approvals.always_allow;
    if (std::find(entries.begin(), entries.end(), added) == entries.end()) {
      entries.push_back(added);
    }
  }
  return state.apply_locked(std::move(next));
}

Result<AppSettings, storage::StoreError> load_app_settings(
    storage::Store& store, const std::filesystem::path& default_workspace) {
  auto row = store.read_setting(kAppSettingsKey);
  if (!row) return zz::err(std::move(row).error());
  AppSettings settings;
  // Two layers: the outer result is the read itself, the inner optional whether a row exists.
  if (!row->has_value()) {
    settings = default_settings_for(default_workspace);
  } else {
    auto parsed = parse_app_settings(**row);
    if (!parsed) return zz::err(storage::StoreError::json(std::move(parsed).error().message));
    settings = std::move(parsed).value();
  }
  // A bypass of every approval never outlives the process that chose it.
  if (settings.approvals.global == approvals::GlobalMode::bypass_all) {
    settings.approvals.global = approvals::GlobalMode::auto_safe;
  }
  return settings;
}

}  // namespace zz::app::settings
