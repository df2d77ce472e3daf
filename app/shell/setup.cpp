#include "app/shell/setup.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "app/keys/openrouter_key.hpp"
#include "app/shell/hotkey.hpp"
#include "app/shell/hud_window.hpp"
#include "app/shell/message_dialog.hpp"
#include "app/shell/tray_menu.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/text/log.hpp"

namespace zz::app::shell {

// The pieces the program puts together are used here by name.
using namespace app::keys;

namespace {

constexpr std::string_view kHostGone = "the application's windows are gone";

}  // namespace

Result<void, std::string> HostEvents::emit(std::string_view name, std::string json_payload) {
  const bool reached = host_->with([&](platform::webhost::Host& host) {
    host.emit(std::string(name), std::move(json_payload));
  });
  if (!reached) return zz::err(std::string(kHostGone));
  return {};
}

Result<void, std::string> HostEvents::set_window_visible(std::string_view label, bool visible) {
  // The host ignores a label without a window, from any thread.
  const bool reached = host_->with([&](platform::webhost::Host& host) {
    if (visible) {
      host.show_window(std::string(label));
    } else {
      host.hide_window(std::string(label));
    }
  });
  if (!reached) return zz::err(std::string(kHostGone));
  return {};
}

namespace {

constexpr std::string_view kLogTarget = "zov_zuvid_lib";

// The store's keeper on a thread of its own until the program ends; what it tells the user is
// shown in a window of its own, beside whatever the page shows.
void start_store_keeper(platform::webhost::Host& host, platform::runtime::Runtime& runtime,
                        AppState& state) {
  state.store_keeper = std::make_shared<storage::StoreKeeper>(
      state.store, [host = host.ref()](const std::string& text) {
        (void)host->with([&](platform::webhost::Host& h) {
          h.post([text] { show_message(kStoreNoticeTitle, text); });
        });
      });
  state.live_runs->when_a_run_ends([keeper = std::weak_ptr(state.store_keeper)] {
    if (auto k = keeper.lock()) k->run_ended();
  });
  (void)runtime.spawn("store-keeper", [keeper = state.store_keeper,
                                       stop = runtime.shutdown_token()] { keeper->run(stop); });
}

}  // namespace

Result<void, std::string> setup_hook(platform::webhost::Host& host,
                                     platform::runtime::Runtime& runtime, const DesktopShell& shell,
                                     std::function<keystore::KeyringConnection()> connect_keyring) {
  AppStateOptions options;
  options.connect_keyring = std::move(connect_keyring);
  options.events = std::make_shared<HostEvents>(host);
  options.runtime = &runtime;
  if (shell.shortcuts) {
    options.estop_hotkey = std::make_shared<HotkeyText>();
    options.hotkeys = std::make_shared<ShellHotkeys>(shell.shortcuts, options.estop_hotkey);
  }
  StartFailure failure;
  options.failure = &failure;
  auto state = build_app_state(startup_environment(), std::move(options));
  if (!state) {
    // The program ends after this; the user reads why in a window, not only on a terminal.
    std::fprintf(stderr, "%s\n", failure.text.c_str());
    // No window that looks ready stands behind the message: the program is not going to run.
    host.hide_window(std::string(kMainLabel));
    show_message_and_wait(kStartFailedTitle, failure.text.empty() ? state.error() : failure.text);
    return zz::err(std::move(state).error());
  }
  std::shared_ptr<AppState> shared = std::move(state).value();
  shared->audit_lane = platform::runtime::SerialLane::create(runtime, "audit");
  start_store_keeper(host, runtime, *shared);
  const std::string hotkey = settings_snapshot(*shared->settings).estop_hotkey;
  shell.state->put(shared);

  // The desktop integration is best effort: each failure is logged and start-up goes on.
  if (auto r = shared->hotkeys->register_hotkey(hotkey); !r) {
    log::warn(kLogTarget, fmt::format("E-STOP shortcut not registered: {}", r.error()));
  }
  if (auto r = build_tray(host, shell.state); !r) {
    log::warn(kLogTarget, fmt::format("tray icon unavailable: {}", r.error()));
  }
  // The HUD waits hidden until a run starts. Its page starts a web process of its own, so it is
  // built once the main window's page has loaded rather than slow that page's first paint.
  host.when_loaded(kMainLabel, [&host] {
    if (auto r = create_hud_window(host); !r) {
      log::warn(kLogTarget, fmt::format("HUD window unavailable: {}", r.error()));
    }
  });

  (void)runtime.spawn("key-refresher", [shared, stop = runtime.shutdown_token()] {
    platform::runtime::RealSleeper sleeper;
    openrouter_key_refresher(shared->key_info_context(), *shared->clock, sleeper, stop);
  });
  return {};
}

}  // namespace zz::app::shell
