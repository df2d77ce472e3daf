// The information and settings commands.
#include <optional>
#include <string>
#include <utility>

#include "app/commands/info_commands.hpp"
#include "app/settings/settings_service.hpp"
#include "app/shell/command_table.hpp"

namespace zz::app::shell {

// The pieces the program puts together are used here by name.
using namespace app::commands;
using namespace app::settings;

namespace {

// The hotkey text is read anew on each call, so a change of the registered shortcut shows in the
// next reply without any refresh step.
Reply app_info_reply(AppState& s, const CommandArgs&) {
  AppInfoSources sources{*s.prices, s.data_dir,    *s.secrets,           s.secrets_warning,
                         *s.estop,  s.vault.get(), s.estop_hotkey->get()};
  return to_json(app_info_body(sources));
}

Reply get_settings_reply(AppState& s, const CommandArgs&) {
  return serialize_app_settings(settings_snapshot(*s.settings));
}

// Runs the settings service's save under the hotkey registrar of the state.
Reply save_settings_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(settings, a.take_settings("settings"));
  // The registrar goes in along with the settings because a save may have to check or register a
  // new hotkey; the settings are moved, so they must not be used after this call.
  return from_void(save_settings_body(*s.hotkeys, *s.settings, std::move(settings)));
}

Reply list_models_reply(AppState& s, const CommandArgs&) { return list_models_body(*s.prices); }

Reply computer_info_reply(AppState& s, const CommandArgs&) {
  std::optional<std::string> hotkey = s.estop_hotkey->get();
  return json_reply(computer_info_body(s.computer.get(), std::move(hotkey)));
}

}  // namespace

// Ties each command name to its mode and handler; a new handler in this file is reached only once
// it has a row here. Computer info is the one row that is spawned.
std::vector<Command> info_command_table() {
  return {
      {command::kAppInfo, Mode::ordered, app_info_reply},
      {command::kGetSettings, Mode::ordered, get_settings_reply},
      {command::kSaveSettings, Mode::ordered, save_settings_reply},
      {command::kListModels, Mode::main_thread, list_models_reply},
      {command::kComputerInfo, Mode::spawned, computer_info_reply},
  };
}

}  // namespace zz::app::shell
