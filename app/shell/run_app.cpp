#include "app/shell/run_app.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>
#include <vector>

#include "app/shell/app_state.hpp"
#include "app/shell/dispatcher.hpp"
#include "app/shell/hotkey.hpp"
#include "app/shell/setup.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/tray_menu.hpp"
#include "frontend/embedded_assets.hpp"
#include "platform/desktop/input_reaper.hpp"
#include "platform/desktop/x11_backend.hpp"
#include "platform/os/allocator.hpp"
#include "platform/os/file_write.hpp"
#include "platform/runtime/runtime.hpp"

namespace zz::app::shell {

namespace webhost = platform::webhost;

namespace {

constexpr std::size_t kContextThreadStack = 8u * 1024 * 1024;
constexpr int kFatalExitCode = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(kFatalExitCode);
}

struct ContextJob {
  webhost::AssetSet assets;
  std::optional<Result<AppContext, std::string>> result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result.emplace(generated_context(std::move(job->assets)));
  return nullptr;
}

// How long the end of the program waits for running tasks before it lets them go.
constexpr std::chrono::seconds kShutdownGrace{3};

}  // namespace

int end_program(std::unique_ptr<webhost::Host> host, platform::runtime::Runtime& runtime,
                StateSlot& slot, int code) {
  // Held here so the shared state goes on this thread once every task has let go of it.
  std::shared_ptr<AppState> state = slot.take();
  // The windows go first; work still running reaches them only through the host's handle, so a
  // late event finds nobody and is dropped.
  host.reset();
  // Runs and commands are cancelled and get the grace to finish.
  const auto report = runtime.shutdown(platform::runtime::deadline_after(kShutdownGrace));
  if (!report.clean()) {
    // Work that outlived the grace still uses the runtime and the shared state: the process
    // ends here rather than destroy them under it.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  state.reset();
  return code;
}

void fatal_run_error(const std::string& detail) {
  fatal("error while running Zov Zuvid: " + detail);
}

Plugin build_shortcut_plugin(std::shared_ptr<webhost::GlobalShortcuts> shortcuts) {
  return Plugin{std::string(kShortcutPluginName),
                [shortcuts = std::move(shortcuts)](
                    webhost::Host&, DesktopShell& shell) -> Result<void, std::string> {
                  shell.shortcuts = shortcuts;
                  return {};
                }};
}

Plugin build_mobile_plugin() {
  return Plugin{std::string(kMobilePluginName),
                [](webhost::Host&, DesktopShell&) -> Result<void, std::string> { return {}; }};
}

AppContext build_context_on_thread(webhost::AssetSet assets) {
  ContextJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "zz-app-context");
  rc = pthread_join(thread, nullptr);
  if (rc != 0) fatal(std::string("failed to join the context thread: ") + std::strerror(rc));
  if (!job.result || !job.result->ok()) {
    fatal("creating the generated application context failed: " +
          (job.result ? job.result->error() : std::string("no result")));
  }
  return std::move(*job.result).value();
}

namespace {

// A later start on our data folder asks for the main window.
struct InstanceWatch {
  SingleInstance* instance;
  webhost::Host* host;
};

gboolean on_instance_request(gint, GIOCondition, gpointer data) {
  auto* watch = static_cast<InstanceWatch*>(data);
  if (watch->instance->take_request()) {
    watch->host->show_window(std::string(kMainLabel));
    watch->host->focus_window(std::string(kMainLabel));
  }
  return G_SOURCE_CONTINUE;
}

struct EndSignal {
  webhost::Host* host;
  const StateSlot* state;
};

// A request to end the program by a signal (a logout's SIGHUP, a service manager's SIGTERM, a
// terminal's Ctrl+C) takes the way of "Quit": the stop, released input, the audit row and a clean
// exit. GLib carries the signal from its handler into the main loop, where the stop runs.
gboolean on_end_signal(gpointer data) {
  auto* end = static_cast<EndSignal*>(data);
  quit_through_estop(*end->host, *end->state);
  return G_SOURCE_CONTINUE;
}

}  // namespace

namespace {

// One program per data folder, settled before anything else starts. A folder that cannot be
// named is left to the state's own start to report. False when another program holds it (its
// refusal is written).
bool claim_instance(std::optional<SingleInstance>& instance) {
  auto dirs = resolve_app_dirs(startup_environment());
  if (!dirs) return true;
  auto claim = claim_data_folder(dirs->data_dir);
  if (!claim) fatal_run_error(claim.error());
  if (!claim->instance) {
    std::fprintf(stderr, "%s\n", claim->refusal.c_str());
    std::fflush(stderr);
    return false;
  }
  instance.emplace(std::move(*claim->instance));
  return true;
}

webhost::HostConfig host_config(AppContext& ctx, const RunOptions& options) {
  webhost::HostConfig config;
  config.app_name = ctx.config.product_name;
  config.app_version = ctx.config.version;
  config.assets = std::move(ctx.assets);
  config.content_security_policy = ctx.config.content_security_policy;
  config.grants = std::move(ctx.grants);
  config.default_icon_rgba = std::move(ctx.default_icon_rgba);
  config.default_icon_size = kIconSize;
  config.automation_allowed = options.automation_allowed;
  return config;
}

// The page's calls go to the registry; closing and listening are the shell's.
void set_host_handlers(webhost::Host& app, std::shared_ptr<CommandRegistry> registry,
                       const DesktopShell& shell) {
  app.set_command_handler(
      [registry, &app](webhost::CommandCall& call) { return registry->invoke(app, call); });
  app.set_close_handler([&app, state = shell.state](std::string_view label) {
    return on_close_request(app, *state, label);
  });
  // A page that starts listening for the runs' status after they began (the HUD's page loads
  // late) is told the status of each run going, so what it shows and its stop press name them.
  app.set_listen_handler([state = shell.state](std::string_view, std::string_view event) {
    std::shared_ptr<AppState> s = state->get();
    if (event != zuvid_core::kRunStatusEvent || !s) return std::vector<std::string>();
    return run_status_payloads(*s->live_runs);
  });
}

}  // namespace

int run_app_with(const RunOptions& options) {
  // A write past the file-size limit (the database's too, not only the file tools') fails with
  // EFBIG instead of ending the program.
  platform::os::ignore_file_size_signal();
  std::optional<SingleInstance> instance;
  if (!claim_instance(instance)) return kAlreadyRunningExitCode;
  std::vector<Plugin> plugins;
  plugins.push_back(build_mobile_plugin());
  // The runtime of spawned commands, runs and background tasks; it outlives the host, and its
  // tasks are joined before the shared state goes.
  platform::runtime::Runtime runtime;
  // What the tray, the hotkey, the dispatcher and the setup hook share, given to each here.
  DesktopShell shell;
  auto registry = std::make_shared<CommandRegistry>();
  register_command_bodies(*registry, runtime, shell.state);

  AppContext ctx = build_context_on_thread(frontend::embedded_asset_set());
  auto host = webhost::Host::create(host_config(ctx, options));
  if (!host) fatal_run_error(host.error());
  webhost::Host& app = **host;
  // Opening the keyring's session takes tens of milliseconds (a key exchange, or starting the
  // keyring daemon); it goes on while the windows are built and their page loads rather than
  // hold up the main loop in the setup hook. Begun only once the host has set its environment
  // variables: setenv beside another thread's getenv is a race.
  std::shared_future<keystore::KeyringConnection> keyring;
  if (!startup_environment().force_vault) {
    keyring = std::async(std::launch::async, keystore::connect_keyring_store).share();
  }
  set_host_handlers(app, registry, shell);
  // No shortcut yet: the setup hook registers the stored one. The handler holds the slot weakly:
  // the state holds the shortcuts through its hotkey registrar.
  auto shortcuts = std::make_shared<webhost::GlobalShortcuts>(
      [state = std::weak_ptr<const StateSlot>(shell.state)](const webhost::Accelerator&,
                                                            webhost::KeyState key) {
        if (auto slot = state.lock()) estop_shortcut_handler(*slot, key);
      });
  plugins.push_back(build_shortcut_plugin(shortcuts));

  for (const auto& w : ctx.config.windows) {
    if (!w.create_at_start) continue;
    auto created = app.create_window(w.options);
    if (!created) fatal_run_error(created.error());
  }
  InstanceWatch watch{instance ? &*instance : nullptr, &app};
  guint watch_source = 0;
  if (instance && instance->listen_fd() >= 0) {
    watch_source = g_unix_fd_add(instance->listen_fd(), G_IO_IN, on_instance_request, &watch);
  }
  EndSignal end_signal{&app, shell.state.get()};
  std::vector<guint> signal_sources;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(sig, on_end_signal, &end_signal));
  }
  const int code =
      app.run([plugins = std::move(plugins), &runtime, &shell, keyring](webhost::Host& h) {
        for (const auto& p : plugins) {
          auto r = p.setup(h, shell);
          if (!r) fatal_run_error(fmt::format("plugin {}: {}", p.name, r.error()));
        }
        std::function<keystore::KeyringConnection()> connect_keyring;
        if (keyring.valid()) connect_keyring = [keyring] { return keyring.get(); };
        auto r = setup_hook(h, runtime, shell, std::move(connect_keyring));
        if (!r) fatal_run_error(r.error());
      });
  // No press reaches the handler once the loop has ended: the program is ending.
  shortcuts->close();
  // An ending program shows no window; a later start waits for the folder instead.
  if (watch_source != 0) g_source_remove(watch_source);
  for (guint source : signal_sources) g_source_remove(source);
  if (instance) instance->stop_listening();
  return end_program(std::move(*host), runtime, *shell.state, code);
}
int run_app() { return run_app_with(RunOptions{}); }

namespace {

// Started again by the reaper after the program died: lets go of the keys ("k<keycode>") and
// buttons ("b<button>") the agent held.
int release_held_input(int argc, char** argv) {
  std::vector<std::uint8_t> keys;
  std::vector<std::uint8_t> buttons;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || (arg[0] != 'k' && arg[0] != 'b')) continue;
    unsigned code = 0;
    const char* first = arg.data() + 1;
    const char* last = arg.data() + arg.size();
    auto parsed = std::from_chars(first, last, code);
    if (parsed.ec != std::errc() || parsed.ptr != last || code > 255) continue;
    (arg[0] == 'k' ? keys : buttons).push_back(static_cast<std::uint8_t>(code));
  }
  auto released = platform::desktop::release_x11_input(keys, buttons);
  if (!released) {
    std::fprintf(stderr, "releasing the held input failed: %s\n", released.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int program_main(int argc, char** argv, const RunOptions& options) {
  if (argc >= 2 && std::string_view(argv[1]) == platform::desktop::kReleaseHeldInputFlag) {
    return release_held_input(argc, argv);
  }
  platform::os::keep_large_blocks_returnable();
  // The reaper is forked before any other thread exists. Should the program die while the
  // agent holds a key or a button, it starts this binary again to let go of them.
  platform::desktop::InputReaper::instance().release_through_own_binary();
  return run_app_with(options);
}

}  // namespace zz::app::shell
