/*
 * Connects the application state to the window host at startup. App events and window changes pass
 * through HostEvents to the host, while setup_hook builds the state, hands it to the host and
 * starts the key refresher.
 */
#include "app/setup.hpp"

#include "app/openrouter_key.hpp"
#include "platform/runtime/clock.hpp"

namespace zz::app {

Result<void, std::string> HostEvents::emit(std::string_view name, std::string json_payload) {
  host_.emit(std::string(name), std::move(json_payload));
  return {};
}

Result<void, std::string> HostEvents::set_window_visible(std::string_view label, bool visible) {
  // The host ignores a label without a window, from any thread.
  if (visible) {
    host_.show_window(std::string(label));
  } else {
    host_.hide_window(std::string(label));
  }
  return {};
}

Result<void, std::string> setup_hook(platform::webhost::Host& host,
                                     platform::runtime::Runtime& runtime) {
  AppStateOptions options;
  options.events = std::make_shared<HostEvents>(host);
  // A borrowed pointer, so the runtime must outlive the state.
  options.runtime = &runtime;
  auto state = build_app_state(startup_environment(), std::move(options));
  // On failure nothing has been managed or spawned yet.
  if (!state) return zz::err(std::move(state).error());
  std::shared_ptr<AppState> shared = std::move(state).value();
  host.manage(shared);

  (void)runtime.spawn("key-refresher", [shared, stop = runtime.shutdown_token()] {
    platform::runtime::RealSleeper sleeper;
    // The captured shared pointer keeps the state alive until this call returns.
    openrouter_key_refresher(shared->key_info_context(), *shared->clock, sleeper, stop);
  });
  return {};
}

}  // namespace zz::app
