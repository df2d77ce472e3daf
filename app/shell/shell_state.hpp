// What the desktop integration shares, passed to each part when it is made: the shared state,
// which the tray, the hotkey, the dispatcher and the program's end are given before the setup
// hook has built it and reach through it once the hook has put it in place, and the program's
// global shortcuts, with which the hook registers the stored hotkey.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "app/shell/app_state.hpp"
#include "platform/webhost/global_shortcuts.hpp"

namespace zz::app::shell {

// Holds the shared state once it exists. Any thread.
class StateSlot {
 public:
  // The setup hook puts the state in once.
  void put(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  // None before the setup hook and after the program's end took it.
  std::shared_ptr<AppState> get() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  // The program's end takes the state out, so it goes on the thread that lets go of it last.
  std::shared_ptr<AppState> take() {
    std::lock_guard lock(mu_);
    return std::exchange(state_, nullptr);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
};

struct DesktopShell {
  std::shared_ptr<StateSlot> state = std::make_shared<StateSlot>();
  // None: the program has no hotkey (the global-shortcut plugin puts them in).
  std::shared_ptr<platform::webhost::GlobalShortcuts> shortcuts;
};

}  // namespace zz::app::shell
