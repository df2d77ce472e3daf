// The one shared state of the application: the database, the key store, the settings in force
// and every cell that commands, runs, background tasks and the emergency stop share. Built once
// at start-up; its fields never change identity afterwards, only the values behind their locks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/keys/openrouter_key.hpp"
#include "app/keys/provider_setup.hpp"
#include "app/settings/settings_service.hpp"
#include "app/shell/live_runs.hpp"
#include "approvals/estop.hpp"
#include "approvals/hub.hpp"
#include "approvals/policy.hpp"
#include "fallback/fallback.hpp"
#include "keystore/backend.hpp"
#include "platform/desktop/desktop_backend.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/serial_lane.hpp"
#include "platform/text/result.hpp"
#include "pricing/price_table.hpp"
#include "storage/store.hpp"
#include "storage/store_keeper.hpp"
#include "zuvid-core/budgets.hpp"
#include "zuvid-core/event_sink.hpp"
#include "zuvid-core/run.hpp"

namespace zz::app::shell {

// The pieces the program puts together are used here by name.
using namespace app::keys;
using namespace app::settings;

inline constexpr std::string_view kApprovalRequestedEvent = "approval-requested";
inline constexpr std::string_view kWorkspaceFolderName = "ZovZuvid";

// What the shared state needs of the desktop shell: events to every window and windows by label.
// The program's implementation is over the host; tests record.
class AppEvents {
 public:
  virtual ~AppEvents() = default;
  virtual Result<void, std::string> emit(std::string_view name, std::string json_payload) = 0;
  virtual Result<void, std::string> set_window_visible(std::string_view label, bool visible) = 0;
};

// The runs' budget list, kept in step with the settings.
class BudgetCellHolder final : public BudgetsHolder {
 public:
  explicit BudgetCellHolder(std::shared_ptr<zuvid_core::BudgetCell> cell)
      : cell_(std::move(cell)) {}
  void replace_budgets(std::vector<Budget> budgets) override {
    cell_->set_budgets(std::move(budgets));
  }

 private:
  std::shared_ptr<zuvid_core::BudgetCell> cell_;
};

// The runs' fallback chain, kept in step with the settings.
class FallbackCellHolder final : public FallbackHolder {
 public:
  explicit FallbackCellHolder(std::shared_ptr<fallback::FallbackCell> cell)
      : cell_(std::move(cell)) {}
  void set_chain(FallbackConfig config) override {
    cell_->with([&](fallback::FallbackState& s) { s.set_chain(std::move(config)); });
  }

 private:
  std::shared_ptr<fallback::FallbackCell> cell_;
};

// The registered emergency-stop hotkey text.
class HotkeyText {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void set(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

struct AppState {
  std::filesystem::path data_dir;
  std::optional<std::string> secrets_warning;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<keystore::SecretStore> secrets;
  std::shared_ptr<keystore::VaultStore> vault;  // set exactly when `secrets` is the vault
  std::shared_ptr<approvals::ApprovalHub> approvals;
  std::shared_ptr<pricing::PriceTableCell> prices;
  std::shared_ptr<zuvid_core::BudgetCell> budgets;
  std::shared_ptr<PolicyCell> policy;
  std::shared_ptr<approvals::SharedSessionGrants> session_grants;
  std::shared_ptr<fallback::FallbackCell> fallback;
  std::shared_ptr<approvals::EstopLatch> estop;
  std::shared_ptr<SettingsState> settings;
  std::shared_ptr<zuvid_core::RunRegistry> runs;  // run_tokens and run_pauses
  // The runs going as a page loaded later sees them, and when each began.
  std::shared_ptr<LiveRuns> live_runs = std::make_shared<LiveRuns>();
  std::shared_ptr<platform::desktop::ComputerState> computer;
  std::shared_ptr<KeyInfoState> key_info;  // openrouter_key and key_info_touched
  std::shared_ptr<HotkeyText> estop_hotkey;
  std::shared_ptr<EstopHotkeys> hotkeys;
  // Moves the database's log into its file when idle and after each run, watches its files and
  // gives back the space of deleted rows: made and started by the setup hook, which can show
  // what it tells the user; null in a state built without the desktop.
  std::shared_ptr<storage::StoreKeeper> store_keeper;
  // The provider clients' HTTP clients, kept from one message to the next with their
  // connections open.
  std::shared_ptr<providers::HttpClients> http_clients = std::make_shared<providers::HttpClients>();

  // Where the emergency stop's audit rows are written, off the thread of its entrance (the
  // desktop's main thread among them), so a store busy with other work never holds the stop up;
  // without it they are written in the call.
  std::shared_ptr<platform::runtime::SerialLane> audit_lane;

  // Borrowed from the shell: they live as long as the application object.
  std::shared_ptr<AppEvents> events;
  platform::runtime::Runtime* runtime = nullptr;
  std::shared_ptr<const platform::runtime::Clock> clock;

  // The run's view of the shell: events, the HUD window and the policy saved by a run.
  std::shared_ptr<zuvid_core::RunShell> run_shell;

  ProviderSources provider_sources() const;
  KeyInfoContext key_info_context() const;
  // The shared pieces the run task needs besides its configuration.
  zuvid_core::RunTaskShared run_task_shared() const;
};

// Where the state lives on disk, as far as the environment tells it.
struct StartupEnvironment {
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME as set
  std::optional<std::string> home;           // HOME as set
  std::optional<std::string> passwd_home;    // the user's password-database home directory
  bool force_vault = false;                  // ZOV_ZUVID_FORCE_VAULT present
};
StartupEnvironment startup_environment();

struct AppDirs {
  std::filesystem::path data_dir;
  std::filesystem::path workspace;  // the default workspace folder
};
// XDG_DATA_HOME when absolute, else ".local/share" in the home directory, with the application
// identifier appended; the workspace is "ZovZuvid" in the home directory, or "workspace" in the
// data directory when no home is known. Fails when no data directory can be named.
Result<AppDirs, std::string> resolve_app_dirs(const StartupEnvironment& env);

// Why start-up stopped, for the window that says so: the file or folder at fault and the whole
// sentence the user reads (what failed, why, that the file was left as it is, what to do).
struct StartFailure {
  std::filesystem::path path;
  std::string text;
};

struct AppStateOptions {
  std::shared_ptr<AppEvents> events;
  platform::runtime::Runtime* runtime = nullptr;
  std::shared_ptr<const platform::runtime::Clock> clock;  // the system clock when null
  keystore::KdfParams vault_params = keystore::kNewVaultParams;
  // The hotkey registrar and the registered text it records; without them no shortcut can be
  // registered and a changed hotkey is answered with that.
  std::shared_ptr<EstopHotkeys> hotkeys;
  std::shared_ptr<HotkeyText> estop_hotkey;
  // Gives the Secret Service connection; keystore::connect_keyring_store when empty. The program
  // passes one it began at start.
  std::function<keystore::KeyringConnection()> connect_keyring;
  // Learns, when the build fails, why and where, in the user's words.
  StartFailure* failure = nullptr;
};

// Creates the data directory (0700 when it is new), opens the database, creates the workspace
// folder (a failure is ignored), reads the settings (defaults when there is no row; a stored
// bypass_all is taken as auto_safe in memory only), the prices with the stored catalogue, the
// fallback bookkeeping with the stored learned capabilities, opens the key store and the
// desktop. The first failure is returned as its text and nothing more is built.
Result<std::shared_ptr<AppState>, std::string> build_app_state(const StartupEnvironment& env,
                                                               AppStateOptions options);

// The approvals hub whose emitter sends "approval-requested" to every window, ignoring failures.
std::shared_ptr<approvals::ApprovalHub> new_approval_hub(std::shared_ptr<AppEvents> events);

}  // namespace zz::app::shell
