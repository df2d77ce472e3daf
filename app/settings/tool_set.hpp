// The tools a run offers the model, assembled in one place above the tools and the desktop: the
// file and web tools always, the shell tool and the computer tool as the settings enable them.
#pragma once

#include <memory>

#include "app/settings/settings.hpp"
#include "computer-use/computer_tool.hpp"
#include "tools/tool.hpp"

namespace zz::app::settings {

// Fresh tools for one run: fs_read, fs_list, fs_search, fs_write, fs_edit and web_fetch; the
// shell tool when `settings.shell` is enabled; the computer tool when `settings.computer` is
// enabled and there is a desktop (`desktop` null: none).
tools::ToolRegistry build_tool_set(const AppSettings& settings,
                                   std::shared_ptr<platform::desktop::ComputerState> desktop);

}  // namespace zz::app::settings
