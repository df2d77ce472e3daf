// The settings service: the record in force, its stored "app_settings" row and the holders that
// keep pieces of it (the approval policy, the runs' budgets and fallback bookkeeping) in step.
//
// Every change of the record is one snapshot–modify–apply under one update mutex, whether it
// comes from the settings page or from a run that added an always-allow entry; so neither can
// revert the other. Each holder keeps its own lock, taken one at a time in the order store,
// policy, budgets, fallback, record, and none is held across another. Callers hold none of
// these locks when they call in (a run reports its policy change after PolicyCell::update has
// returned, never from inside it).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/settings/settings.hpp"
#include "approvals/policy.hpp"
#include "platform/runtime/shared_locked.hpp"
#include "platform/text/result.hpp"
#include "storage/store.hpp"
#include "zuvid-core/run_config.hpp"

namespace zz::app::settings {

inline constexpr std::string_view kAppSettingsKey = "app_settings";

// The approval policy in force: one value behind a read-write lock, shared by this service and
// every run (each run keeps a handle). The run's own type, so both hold the same object.
using PolicyCell = zuvid_core::SharedPolicy;

// The runs' budget state: a new record replaces its list of budgets in force (under the
// holder's own lock) and leaves the rest of that state as it is.
class BudgetsHolder {
 public:
  virtual ~BudgetsHolder() = default;
  virtual void replace_budgets(std::vector<Budget> budgets) = 0;
};

// The runs' fallback bookkeeping: a new record's configuration goes in through
// FallbackState::set_chain under the bookkeeping's mutex.
class FallbackHolder {
 public:
  virtual ~FallbackHolder() = default;
  virtual void set_chain(FallbackConfig config) = 0;
};

// The emergency-stop shortcut as the application shell provides it.
class EstopHotkeys {
 public:
  virtual ~EstopHotkeys() = default;
  // parse_estop_hotkey: nothing, or "invalid shortcut `{}`: {}" with the text as passed.
  virtual Result<void, std::string> check(std::string_view text) = 0;
  // register_estop_hotkey: unregisters every shortcut, registers this one with the emergency
  // stop and records the outcome; nothing, or its error text ("could not register {}: {}").
  virtual Result<void, std::string> register_hotkey(std::string_view text) = 0;
};

struct SettingsHolders {
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<PolicyCell> policy;
  std::shared_ptr<BudgetsHolder> budgets;
  std::shared_ptr<FallbackHolder> fallback;
};

// The record in force with its holders; lives as long as the application state.
class SettingsState {
 public:
  // `in_force` is what start-up loaded (load_app_settings); the holders already hold its
  // pieces.
  SettingsState(SettingsHolders holders, AppSettings in_force)
      : holders_(std::move(holders)), settings_(std::move(in_force)) {}
  SettingsState(const SettingsState&) = delete;
  SettingsState& operator=(const SettingsState&) = delete;

  const SettingsHolders& holders() const { return holders_; }

 private:
  friend AppSettings settings_snapshot(const SettingsState& state);
  friend Result<void, std::string> apply_settings(SettingsState& state, AppSettings next);
  friend Result<void, std::string> save_settings_body(EstopHotkeys& hotkeys, SettingsState& state,
                                                      AppSettings next);
  friend Result<void, std::string> apply_policy_change(SettingsState& state,
                                                       const approvals::ApprovalPolicy& changed);

  Result<void, std::string> apply_locked(AppSettings next);

  SettingsHolders holders_;
  std::mutex update_mu_;  // one snapshot–modify–apply at a time
  platform::runtime::SharedLocked<AppSettings> settings_;
};

// A deep copy of the record in force; cannot fail.
AppSettings settings_snapshot(const SettingsState& state);

// Stores `next` as the "app_settings" row, then puts it into the policy, budgets and fallback
// holders and last in place of the record in force. A failed store write changes nothing and
// answers the store's text ("sqlite: {}", ...). Readers between the steps may see the new
// policy with the old record; the steps are not one transaction.
Result<void, std::string> apply_settings(SettingsState& state, AppSettings next);

// The body of save_settings. A changed estop_hotkey (byte for byte) is checked first and, when
// it does not parse, answers the check's error with nothing stored or changed; then the record
// is applied; then a changed hotkey is registered, whose failure is answered while the record
// stays stored and in force. An unchanged text is neither checked nor registered again.
Result<void, std::string> save_settings_body(EstopHotkeys& hotkeys, SettingsState& state,
                                             AppSettings next);

// A run's policy_changed event. The one change a run makes to the policy is the always-allow
// entry it appended last; that entry is added to the record in force (unless present) and the
// record applied. The rest of the event's policy is the run's older copy and is not taken, so
// a save made meanwhile (another global mode, removed entries) is never reverted.
Result<void, std::string> apply_policy_change(SettingsState& state,
                                              const approvals::ApprovalPolicy& changed);

// Start-up: the stored "app_settings" row read with parse_app_settings, or the defaults for
// `default_workspace` when there is no row (nothing is written then). A stored global mode
// bypass_all is taken as auto_safe, the row left as it is. A text that does not read fails with
// "json: {}" around the reader's message.
Result<AppSettings, storage::StoreError> load_app_settings(
    storage::Store& store, const std::filesystem::path& default_workspace);

}  // namespace zz::app::settings
