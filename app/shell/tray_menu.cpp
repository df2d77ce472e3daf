/*
 * Builds the tray icon and turns its menu ids, and the closing of the main window, into calls on
 * the host and the emergency stop. A click goes from the host through on_menu to
 * tray_menu_handler, which asks the slot for the state anew each time. The Quit item and a close
 * without a tray share one way out, which stops first and then exits.
 */
#include "app/shell/tray_menu.hpp"

#include "app/bridge/manifest.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/emergency_stop.hpp"

namespace zz::app::shell {

// The pieces the program puts together are used here by name.
using namespace app::bridge;

namespace webhost = platform::webhost;

// Each id must match a branch of tray_menu_handler; an id without one does nothing.
std::vector<webhost::TrayMenuItem> tray_menu_items() {
  return {{"show", "Show Zov Zuvid"},
          {"estop", "Emergency stop"},
          {"resume", "Resume after emergency stop"},
          {"", ""},
          {"quit", "Quit"}};
}

Result<void, std::string> build_tray(webhost::Host& app, std::shared_ptr<const StateSlot> state) {
  webhost::TrayOptions options;
  options.id = std::string(kTrayId);
  options.title = std::string(kTrayTooltip);
  options.items = tray_menu_items();
  options.icon_rgba = default_window_icon();
  options.icon_size = kIconSize;
  // Shares ownership of the slot but only refers to the host, which must outlive the callback.
  options.on_menu = [&app, state = std::move(state)](const std::string& id) {
    tray_menu_handler(app, *state, id);
  };
  return app.create_tray(std::move(options));
}

void quit_through_estop(webhost::Host& app, const StateSlot& slot) {
  if (auto state = slot.get()) trigger_emergency_stop(*state, kQuitSource);
  app.quit(0);
}

void tray_menu_handler(webhost::Host& app, const StateSlot& slot, std::string_view id) {
  if (id == "show") {
    // Shown, then restored and focused; the host ignores a label without a window.
    app.show_window(std::string(kMainLabel));
    app.focus_window(std::string(kMainLabel));
  } else if (id == "estop") {
    if (auto state = slot.get()) trigger_emergency_stop(*state, kTraySource);
  } else if (id == "resume") {
    if (auto state = slot.get()) clear_emergency_stop(*state);
  } else if (id == "quit") {
    quit_through_estop(app, slot);
  }
}

bool on_close_request(webhost::Host& app, const StateSlot& state, std::string_view label) {
  if (label != kMainLabel) return false;
  if (app.tray_shown()) {
    app.hide_window(std::string(kMainLabel));
  } else {
    quit_through_estop(app, state);
  }
  return true;
}

}  // namespace zz::app::shell
