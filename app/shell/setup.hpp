// The start-up sequence run once when the desktop loop starts: the shared state handed to the
// shell, then the background refresher of the OpenRouter key information.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/app_state.hpp"
#include "app/shell/shell_state.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/result.hpp"
#include "platform/webhost/host.hpp"

namespace zz::app::shell {

// Events to every window and windows shown or hidden by label, through the host while it lives:
// a run that ends after the windows are gone finds nobody to tell, and says so.
class HostEvents final : public AppEvents {
 public:
  explicit HostEvents(const platform::webhost::Host& host) : host_(host.ref()) {}
  Result<void, std::string> emit(std::string_view name, std::string json_payload) override;
  Result<void, std::string> set_window_visible(std::string_view label, bool visible) override;

 private:
  std::shared_ptr<const platform::webhost::HostRef> host_;
};

// Builds the state (its failure is returned and nothing else happens), puts it into the shell's
// slot, registers the stored emergency-stop hotkey with the shell's global shortcuts, builds the
// tray and the hidden HUD window (each failure only logged), and starts the key-information
// refresher on `runtime`, detached until the program ends. `connect_keyring`, when given, gives
// the Secret Service connection (see AppStateOptions).
Result<void, std::string> setup_hook(
    platform::webhost::Host& host, platform::runtime::Runtime& runtime, const DesktopShell& shell,
    std::function<keystore::KeyringConnection()> connect_keyring = {});

}  // namespace zz::app::shell
