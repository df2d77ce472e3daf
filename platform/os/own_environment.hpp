// Variables the program sets in its own environment for a library it uses (the web engine's
// switches), which the commands it runs must not inherit: a command gets the environment the
// user gave the program, so a value the user set stays and one the program added is left out.
#pragma once

#include <string_view>

namespace zz::platform::os {

// Sets `name` to `value` unless it is set already (the user's value is kept). When this sets
// it, the name is remembered as the program's own. Call before other threads read the
// environment.
void set_own_variable(std::string_view name, std::string_view value);

// True when the program set `name` itself through set_own_variable.
bool is_own_variable(std::string_view name);

}  // namespace zz::platform::os
