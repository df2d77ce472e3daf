// The emergency-stop hotkey: the configured text parsed into a shortcut, registered as the one
// global shortcut of the program, and its presses turned into the emergency stop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_state.hpp"
#include "app/shell/shell_state.hpp"
#include "platform/desktop/computer_info.hpp"
#include "platform/text/result.hpp"
#include "platform/webhost/accelerator.hpp"
#include "platform/webhost/global_shortcuts.hpp"
#include "platform/webhost/host.hpp"

namespace zz::app::shell {

inline constexpr std::string_view kHotkeySource = "hotkey";

// The shortcut, or "invalid shortcut `{text}`: {reason}" with the text as passed (it is trimmed
// only for parsing).
Result<platform::webhost::Accelerator, std::string> parse_estop_hotkey(std::string_view text);

// Registers `text` as the one global shortcut and records it, as passed, as the registered text.
// A text that does not parse answers the parse message and changes nothing. A shortcut the
// desktop refuses answers "could not register {text}: {reason}"; the shortcut registered before
// stays registered and recorded, and the answer names it.
Result<void, std::string> register_estop_hotkey(platform::webhost::GlobalShortcuts& shortcuts,
                                                HotkeyText& registered, std::string_view text);

// The shortcuts' one handler: a press triggers the emergency stop with the source "hotkey" once
// the state is in place; a release does nothing.
void estop_shortcut_handler(const StateSlot& state, platform::webhost::KeyState key);

// Why a shortcut grabbed on the X display cannot reach every window of the session, or nothing
// when it can: on Wayland the grab lives on XWayland, so native Wayland windows (the program's
// own among them) never let it through. `portal_shortcuts`: the desktop portal offers its
// global-shortcuts service.
std::optional<std::string> shortcut_reach_limit(platform::desktop::SessionKind session,
                                                bool portal_shortcuts);

// The limit of this session, the portal asked over the session bus on Wayland.
std::optional<std::string> desktop_shortcut_limit();

// The settings service's view of the hotkey, over the global shortcuts of the program. Where the
// shortcut cannot reach every window, it stays grabbed for the windows it does reach, but it is
// not reported as registered: the tray and the HUD are the stop's entrances there.
class ShellHotkeys final : public EstopHotkeys {
 public:
  using ReachLimit = std::function<std::optional<std::string>()>;
  ShellHotkeys(std::shared_ptr<platform::webhost::GlobalShortcuts> shortcuts,
               std::shared_ptr<HotkeyText> registered, ReachLimit limit = &desktop_shortcut_limit)
      : shortcuts_(std::move(shortcuts)),
        registered_(std::move(registered)),
        limit_(std::move(limit)) {}
  Result<void, std::string> check(std::string_view text) override;
  Result<void, std::string> register_hotkey(std::string_view text) override;

 private:
  std::shared_ptr<platform::webhost::GlobalShortcuts> shortcuts_;
  std::shared_ptr<HotkeyText> registered_;
  ReachLimit limit_;
};

}  // namespace zz::app::shell
