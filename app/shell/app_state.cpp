#include "app/shell/app_state.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "app/bridge/manifest.hpp"
#include "app/settings/learned_caps.hpp"
#include "platform/json/write.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/user_db.hpp"
#include "pricing/catalog.hpp"
#include "zuvid-core/event_sink.hpp"

namespace zz::app::shell {

// The pieces the program puts together are used here by name.
using namespace app::bridge;
using namespace app::settings;

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> passwd_home_dir() {
  const auto entry = platform::os::user_with_id(getuid());
  if (!entry || entry->home.empty()) return std::nullopt;
  return entry->home;
}

std::optional<fs::path> home_dir(const StartupEnvironment& env) {
  if (env.home && !env.home->empty()) return fs::path(*env.home);
  if (env.passwd_home && !env.passwd_home->empty()) return fs::path(*env.passwd_home);
  return std::nullopt;
}

// Every missing parent with the usual mode; the data folder itself, when it is new, private to
// the user (it holds the database and the vault).
Result<void, std::string> create_data_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return zz::err(platform::os::os_error_text(ec.value()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int error = errno;
    if (error == EEXIST && fs::is_directory(dir, ec)) return {};
    return zz::err(platform::os::os_error_text(error));
  }
  return {};
}

// The run's way back to the shell: events and windows through AppEvents, a policy that a run
// changed through the settings service.
class StateRunShell final : public zuvid_core::RunShell {
 public:
  StateRunShell(std::shared_ptr<AppEvents> events, std::shared_ptr<SettingsState> settings,
                std::shared_ptr<LiveRuns> live_runs)
      : events_(std::move(events)),
        settings_(std::move(settings)),
        live_runs_(std::move(live_runs)) {}

  Result<void, std::string> emit_app_event(std::string_view name,
                                           std::string json_payload) override {
    if (!events_) return zz::err(std::string("no windows"));
    if (name == zuvid_core::kRunStatusEvent) json_payload = with_run_number(json_payload);
    return events_->emit(name, std::move(json_payload));
  }
  Result<void, std::string> set_window_visible(std::string_view label, bool visible) override {
    if (!events_) return zz::err(std::string("no windows"));
    return events_->set_window_visible(label, visible);
  }
  Result<void, std::string> apply_policy(const approvals::ApprovalPolicy& policy) override {
    return apply_policy_change(*settings_, policy);
  }

 private:
  // A run's status carries the run's number, which a page's stop press names as the newest run
  // it has seen.
  std::string with_run_number(const std::string& payload) const {
    auto status = nlohmann::ordered_json::parse(payload, nullptr, false);
    if (!status.is_object() || !live_runs_) return payload;
    auto run = live_runs_->find(status.value("run_id", std::string()));
    if (!run) return payload;
    status["seq"] = run->number();
    return status.dump();
  }

  std::shared_ptr<AppEvents> events_;
  std::shared_ptr<SettingsState> settings_;
  std::shared_ptr<LiveRuns> live_runs_;
};

// A state without the desktop's global shortcuts: nothing can be registered, and saying so is
// the honest answer to a changed hotkey.
class UnavailableHotkeys final : public EstopHotkeys {
 public:
  Result<void, std::string> check(std::string_view) override { return {}; }
  Result<void, std::string> register_hotkey(std::string_view text) override {
    return zz::err(fmt::format("could not register {}: global shortcuts are not available", text));
  }
};

}  // namespace

StartupEnvironment startup_environment() {
  StartupEnvironment env;
  env.xdg_data_home = env_text("XDG_DATA_HOME");
  env.home = env_text("HOME");
  env.passwd_home = passwd_home_dir();
  env.force_vault = keystore::force_vault_from_environment();
  return env;
}

Result<AppDirs, std::string> resolve_app_dirs(const StartupEnvironment& env) {
  const std::optional<fs::path> home = home_dir(env);
  fs::path data_home;
  if (env.xdg_data_home && fs::path(*env.xdg_data_home).is_absolute()) {
    data_home = fs::path(*env.xdg_data_home);
  } else if (home) {
    data_home = *home / ".local" / "share";
  } else {
    return zz::err(std::string(
        "no application data directory: XDG_DATA_HOME is not an absolute path and no home "
        "directory is known"));
  }
  AppDirs dirs;
  dirs.data_dir = data_home / std::string(kIdentifier);
  dirs.workspace = home ? *home / std::string(kWorkspaceFolderName) : dirs.data_dir / "workspace";
  return dirs;
}

std::shared_ptr<approvals::ApprovalHub> new_approval_hub(std::shared_ptr<AppEvents> events) {
  return std::make_shared<approvals::ApprovalHub>(
      [events = std::move(events)](const approvals::ApprovalRequest& request) {
        if (!events) return;
        (void)events->emit(kApprovalRequestedEvent, platform::json::to_text(request));
      });
}

namespace {

// What the start read from the database: the settings, the price table with the stored
// catalogue, and the fallback bookkeeping with the learned capabilities.
struct StoredRows {
  AppSettings settings;
  pricing::PriceTable prices;
  fallback::FallbackState fallback;
};

// Tells the user, in a window, that a row of the database `db` cannot be read; nothing in the
// file is changed.
std::string stored_row_text(const fs::path& db, std::string_view what, const std::string& error) {
  return fmt::format(
      "{} stored in the database {} cannot be read ({}). The file was left "
      "as it is. Move it aside to start with {} (keep the file: its chats "
      "stay in it), or put back a backup of it; then start Zov Zuvid again.",
      what, db.string(), error,
      what == "The settings" ? "the default settings" : "an empty database");
}

// The settings row (a stored bypass reset), the prices and the learned capabilities; on a
// failure, the row that failed and its error.
Result<StoredRows, std::pair<std::string_view, std::string>> read_stored_rows(
    storage::Store& store, const fs::path& workspace) {
  auto settings = load_app_settings(store, workspace);
  if (!settings)
    return zz::err(std::pair{std::string_view("The settings"), settings.error().text()});

  pricing::PriceTable table = pricing::load_static_prices();
  auto catalog = store.load_price_catalog();
  if (!catalog) {
    return zz::err(std::pair{std::string_view("The model catalogue"), catalog.error().text()});
  }
  if (*catalog) pricing::set_openrouter_prices(table, **catalog);

  fallback::FallbackState fallback_state(settings->fallback);
  auto caps = read_learned_caps(store);
  if (!caps) {
    return zz::err(
        std::pair{std::string_view("The learned model capabilities"), caps.error().text()});
  }
  if (*caps) fallback_state.load_learned_caps(std::move(**caps));
  return StoredRows{std::move(*settings), std::move(table), std::move(fallback_state)};
}

// The shared state's cells around what the start opened and read.
std::shared_ptr<AppState> make_state(const AppStateOptions& options, const fs::path& data_dir,
                                     std::shared_ptr<storage::Store> store,
                                     keystore::SecretsBackend secrets, StoredRows rows,
                                     std::shared_ptr<const platform::runtime::Clock> clock) {
  auto state = std::make_shared<AppState>();
  state->data_dir = data_dir;
  state->secrets_warning = std::move(secrets.warning);
  state->store = std::move(store);
  state->secrets = std::move(secrets.store);
  state->vault = std::move(secrets.vault);
  state->events = options.events;
  state->runtime = options.runtime;
  state->clock = std::move(clock);
  state->approvals = new_approval_hub(options.events);
  state->prices = std::make_shared<pricing::PriceTableCell>(std::move(rows.prices));
  state->budgets = std::make_shared<zuvid_core::BudgetCell>(
      zuvid_core::BudgetConfig{std::nullopt, rows.settings.budgets});
  state->policy = std::make_shared<PolicyCell>(rows.settings.approvals);
  state->session_grants = std::make_shared<approvals::SharedSessionGrants>();
  state->fallback = std::make_shared<fallback::FallbackCell>(std::move(rows.fallback));
  state->estop = std::make_shared<approvals::EstopLatch>();
  state->settings = std::make_shared<SettingsState>(
      SettingsHolders{state->store, state->policy,
                      std::make_shared<BudgetCellHolder>(state->budgets),
                      std::make_shared<FallbackCellHolder>(state->fallback)},
      std::move(rows.settings));
  state->runs = std::make_shared<zuvid_core::RunRegistry>();
  state->key_info = std::make_shared<KeyInfoState>();
  state->estop_hotkey =
      options.estop_hotkey ? options.estop_hotkey : std::make_shared<HotkeyText>();
  state->hotkeys = options.hotkeys ? options.hotkeys : std::make_shared<UnavailableHotkeys>();
  state->run_shell =
      std::make_shared<StateRunShell>(options.events, state->settings, state->live_runs);
  return state;
}

}  // namespace

Result<std::shared_ptr<AppState>, std::string> build_app_state(const StartupEnvironment& env,
                                                               AppStateOptions options) {
  // Each failure below also tells the user, in a window, what failed, where, and what to do;
  // nothing is changed in a file that could not be read.
  auto failed = [&](const fs::path& path, std::string text) {
    if (options.failure) *options.failure = StartFailure{path, std::move(text)};
  };

  // 1. Data directory.
  auto dirs = resolve_app_dirs(env);
  if (!dirs) {
    failed({}, fmt::format("Zov Zuvid found no folder for its data: {}. Set HOME or "
                           "XDG_DATA_HOME to a folder of yours, then start Zov Zuvid again.",
                           dirs.error()));
    return zz::err(std::move(dirs).error());
  }
  if (auto made = create_data_dir(dirs->data_dir); !made) {
    failed(dirs->data_dir,
           fmt::format("Zov Zuvid could not create its data folder {} ({}). Make its parent "
                       "folder writable, or free space on its disk; then start Zov Zuvid again.",
                       dirs->data_dir.string(), made.error()));
    return zz::err(std::move(made).error());
  }

  auto clock = options.clock ? options.clock
                             : std::shared_ptr<const platform::runtime::Clock>(
                                   std::make_shared<platform::runtime::SystemClock>());

  // 2. Database.
  const fs::path db_path = dirs->data_dir / std::string(storage::kDatabaseFileName);
  auto store = storage::Store::open(db_path, clock);
  if (!store) {
    failed(db_path,
           fmt::format("Zov Zuvid could not open its database {} ({}). The file was left as it "
                       "is. If the folder {} is read-only, make it writable; if the file is "
                       "damaged, move it aside to start with an empty database (keep the file: "
                       "its chats may be recovered from it) or put back a backup of it. Then "
                       "start Zov Zuvid again.",
                       db_path.string(), store.error().text(), dirs->data_dir.string()));
    return zz::err(store.error().text());
  }

  // 3. Default workspace folder; the defaults name it even when it cannot be made.
  {
    std::error_code ec;
    fs::create_directories(dirs->workspace, ec);
  }

  // 4 to 7. Settings row and bypass reset, prices, fallback bookkeeping.
  auto rows = read_stored_rows(**store, dirs->workspace);
  if (!rows) {
    const auto& [what, error] = rows.error();
    failed(db_path, stored_row_text(db_path, what, error));
    return zz::err(error);
  }

  // 8 and 9. Key store.
  keystore::SecretsBackend secrets = keystore::open_secret_store(
      dirs->data_dir, env.force_vault, options.vault_params,
      options.connect_keyring ? options.connect_keyring : keystore::connect_keyring_store);

  // 10. Cells.
  auto state = make_state(options, dirs->data_dir, std::move(*store), std::move(secrets),
                          std::move(*rows), std::move(clock));

  // 11. Desktop.
  state->computer = platform::desktop::create_computer_state(state->runtime);
  return state;
}

ProviderSources AppState::provider_sources() const {
  return ProviderSources{settings.get(), secrets, runtime, http_clients};
}

KeyInfoContext AppState::key_info_context() const {
  KeyInfoContext ctx;
  ctx.sources = provider_sources();
  ctx.state = key_info;
  ctx.set_openrouter_remaining = [budgets = budgets](std::optional<double> remaining) {
    budgets->set_openrouter_remaining(remaining);
  };
  ctx.emit = [events = events](std::string_view name, const std::string& payload) {
    if (events) (void)events->emit(name, payload);
  };
  return ctx;
}

zuvid_core::RunTaskShared AppState::run_task_shared() const {
  zuvid_core::RunTaskShared shared;
  shared.shell = run_shell;
  shared.store = store;
  shared.runs = runs;
  shared.touch_key_info = [key_info = key_info, clock = clock] {
    key_info->touch(clock->monotonic_now());
  };
  // The settings outlive every run (the state lives as long as the program), so the sources'
  // borrowed pointers stay valid inside the run task.
  shared.refresh_key_info = [ctx = key_info_context(), runtime = runtime] {
    platform::runtime::CancelToken stop =
        runtime ? runtime->shutdown_token() : platform::runtime::CancelToken();
    (void)fetch_openrouter_key_info(ctx, stop);
  };
  shared.save_learned_caps = [store = store](const providers::LearnedCaps& caps) {
    (void)save_learned_caps(*store, kLearnedCapsKey, caps);
  };
  return shared;
}

}  // namespace zz::app::shell
