// The tray icon with its static menu (show the main window, emergency stop, resume, quit), and
// what closing the main window does: it hides while the tray can bring it back, and quits
// through the emergency stop when nothing could.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell_state.hpp"
#include "platform/text/result.hpp"
#include "platform/webhost/host.hpp"

namespace zz::app::shell {

inline constexpr std::string_view kTrayId = "zov-agent";
inline constexpr std::string_view kTrayTooltip = "Zov Zuvid";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kQuitSource = "quit";
inline constexpr std::string_view kTraySource = "tray";

// The menu top to bottom; the separator has no id.
std::vector<platform::webhost::TrayMenuItem> tray_menu_items();

// Main thread. Builds the icon with the default window icon and the menu, its events going to
// tray_menu_handler with `state`; the host's error when there is no indicator library or no icon.
Result<void, std::string> build_tray(platform::webhost::Host& app,
                                     std::shared_ptr<const StateSlot> state);

// Main thread: "show", "estop", "resume" or "quit" (compared exactly); anything else is ignored.
// The stop and the resume need the state in place; before it, they do nothing.
void tray_menu_handler(platform::webhost::Host& app, const StateSlot& state, std::string_view id);

// The emergency stop with the source "quit" when the state is in place, then the exit with
// code 0.
void quit_through_estop(platform::webhost::Host& app, const StateSlot& state);

// The host's close handler: the main window is hidden while a tray icon is shown; otherwise the
// program quits through the emergency stop. Other windows close as usual.
bool on_close_request(platform::webhost::Host& app, const StateSlot& state, std::string_view label);

}  // namespace zz::app::shell
