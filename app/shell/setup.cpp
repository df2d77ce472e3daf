#include "app/shell/setup.hpp"

#include <fmt/format.h>

#include "app/keys/openrouter_key.hpp"
#include "app/shell/hotkey.hpp"
#include "app/shell/hud_window.hpp"
#include "app/shell/tray_menu.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/text/log.hpp"

namespace zz::app {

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
  auto state = build_app_state(startup_environment(), std::move(options));
  if (!state) return zz::err(std::move(state).error());
  std::shared_ptr<AppState> shared = std::move(state).value();
  shared->audit_lane = platform::runtime::SerialLane::create(runtime, "audit");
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

}  // namespace zz::app
