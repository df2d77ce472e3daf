// Program start: the application object's configuration, the context built on its own 8 MiB
// thread, and the desktop event loop on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/bridge/command_registry.hpp"
#include "app/bridge/manifest.hpp"
#include "app/shell/shell_state.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/result.hpp"
#include "platform/webhost/global_shortcuts.hpp"
#include "platform/webhost/host.hpp"

namespace zz::app::shell {

// The pieces the program puts together are used here by name.
using namespace app::bridge;

struct RunOptions {
  // Test executables only: lets WebKitWebDriver drive the windows.
  bool automation_allowed = false;
};

// A plugin of the application object: a name and a setup step run once when the loop starts,
// before the setup hook, with what the desktop integration shares.
struct Plugin {
  std::string name;
  std::function<Result<void, std::string>(platform::webhost::Host&, DesktopShell&)> setup;
};

// The own plugin "zov-android": on the desktop its setup does nothing.
Plugin build_mobile_plugin();

inline constexpr std::string_view kShortcutPluginName = "global-shortcut";
// The global-shortcut plugin: puts the program's shortcuts into the shell, where the setup hook
// finds them to register the hotkey.
Plugin build_shortcut_plugin(std::shared_ptr<platform::webhost::GlobalShortcuts> shortcuts);

// Builds the context from the embedded page on a thread with an 8 MiB stack and waits for it.
// Exits the process (status 101) when the thread cannot be started or the context fails.
AppContext build_context_on_thread(platform::webhost::AssetSet assets);

// Runs the application; returns its exit code when the event loop ends, or at once, with
// kAlreadyRunningExitCode, when another program holds the data folder.
int run_app();
int run_app_with(const RunOptions& options);

// The program's entry: the release mode of the program's reaper when the arguments ask for it
// (see platform::desktop::kReleaseHeldInputFlag), otherwise run_app_with.
int program_main(int argc, char** argv, const RunOptions& options);

// The program's end after the event loop: the state taken out of `state`, the host destroyed,
// then the runtime's tasks cancelled and joined within a grace, then the shared state released.
// Ends the process at once when a task outlives the grace. Returns `code`.
int end_program(std::unique_ptr<platform::webhost::Host> host, platform::runtime::Runtime& runtime,
                StateSlot& state, int code);

// Writes "error while running Zov Zuvid: {detail}" and ends the process with status 101.
[[noreturn]] void fatal_run_error(const std::string& detail);

}  // namespace zz::app::shell
