/*
 * Turns the configured shortcut text into the program's global shortcut, and its presses into the
 * emergency stop. Registration parses the text first, then swaps the grab, and records the text
 * only once the swap has succeeded, so the recorded text follows the shortcut in force.
 * ShellHotkeys adds a last step for the settings side: it asks whether the session lets the
 * shortcut reach every window, and answers with an error when it does not. Presses take a separate
 * path, from the shortcut handler straight to the trigger.
 */
#include "app/shell/hotkey.hpp"

#include <fmt/format.h>

#include "app/shell/emergency_stop.hpp"
#include "platform/desktop/portal_screenshot.hpp"
#include "platform/text/ascii.hpp"

namespace zz::app::shell {

namespace webhost = platform::webhost;

namespace {

// The portal answers a property read at once; a bus that does not is taken as no portal.
constexpr std::chrono::milliseconds kPortalAsk{2000};

}  // namespace

Result<webhost::Accelerator, std::string> parse_estop_hotkey(std::string_view text) {
  auto parsed = webhost::parse_accelerator(platform::text::trim_ascii_space(text));
  if (!parsed) return zz::err(fmt::format("invalid shortcut `{}`: {}", text, parsed.error()));
  return parsed;
}

Result<void, std::string> register_estop_hotkey(webhost::GlobalShortcuts& shortcuts,
                                                HotkeyText& registered, std::string_view text) {
  auto shortcut = parse_estop_hotkey(text);
  if (!shortcut) return zz::err(std::move(shortcut).error());
  // Replacing rather than unregistering first: a combination the desktop refuses must not
  // leave the program without the shortcut it had.
  auto replaced = shortcuts.replace(*shortcut);
  if (!replaced) {
    std::string message = fmt::format("could not register {}: {}", text, replaced.error());
    // The extra clause appears only if a shortcut was recorded earlier; a first registration that
    // fails gives the plain message.
    if (auto previous = registered.get()) {
      message += fmt::format("; {} stays registered", *previous);
    }
    return zz::err(std::move(message));
  }
  // Must come after the successful replace: the failure branch above reads this value to name the
  // shortcut still in force.
  registered.set(std::string(text));
  return {};
}

void estop_shortcut_handler(const StateSlot& state, webhost::KeyState key) {
  if (key != webhost::KeyState::pressed) return;
  if (auto shared = state.get()) trigger_emergency_stop(*shared, kHotkeySource);
}

// Only parses: nothing is grabbed or recorded, so a text that passes can still be refused by the
// desktop later.
Result<void, std::string> ShellHotkeys::check(std::string_view text) {
  auto parsed = parse_estop_hotkey(text);
  if (!parsed) return zz::err(std::move(parsed).error());
  return {};
}

std::optional<std::string> shortcut_reach_limit(platform::desktop::SessionKind session,
                                                bool portal_shortcuts) {
  // On Wayland there is always a limit; `portal_shortcuts` only chooses which explanation is
  // given.
  if (session != platform::desktop::SessionKind::wayland) return std::nullopt;
  return portal_shortcuts
             ? std::string(
                   "on this Wayland session the shortcut reaches only X11 (XWayland) "
                   "windows, and binding it through the desktop portal's global-shortcuts "
                   "service is not in this build")
             : std::string(
                   "on this Wayland session the shortcut reaches only X11 (XWayland) "
                   "windows, and the desktop portal offers no global-shortcuts service");
}

std::optional<std::string> desktop_shortcut_limit() {
  const auto session = platform::desktop::detect_session();
  // Tested before the portal is asked, so other sessions never wait on the bus, which can take up
  // to two seconds.
  if (session != platform::desktop::SessionKind::wayland) return std::nullopt;
  return shortcut_reach_limit(session, platform::desktop::portal_offers(
                                           "org.freedesktop.portal.GlobalShortcuts", kPortalAsk));
}

Result<void, std::string> ShellHotkeys::register_hotkey(std::string_view text) {
  auto registered = register_estop_hotkey(*shortcuts_, *registered_, text);
  if (!registered) return registered;
  // The grab stays for the windows it reaches; what is reported is that it does not reach all.
  if (auto limit = limit_ ? limit_() : std::nullopt) {
    // Takes back the text that register_estop_hotkey has just recorded, while the grab itself
    // stays. An empty `limit_` function counts as no limit and never gets here.
    registered_->set(std::nullopt);
    return zz::err(fmt::format("could not register {}: {}", text, *limit));
  }
  return {};
}

}  // namespace zz::app::shell
