// Test support: the processes below a process as /proc shows them at one moment, and which of
// them are the engine's web processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zz::platform::webhost::testing {

// The engine's page-rendering helper, by the name of its executable.
inline constexpr const char* kWebProcessName = "WebKitWebProcess";

// `root` and every process below it, `root` first; empty when `root` does not exist.
std::vector<pid_t> process_tree(pid_t root);

// The base name of the executable of `pid` (empty when it cannot be read).
std::string executable_name(pid_t pid);

// The web processes among `root`'s descendants.
std::vector<pid_t> web_processes(pid_t root);

}  // namespace zz::platform::webhost::testing
