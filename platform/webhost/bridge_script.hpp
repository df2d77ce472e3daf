// The page bridge injected into every page of ours at document start.
#pragma once

#include <string_view>

#include "platform/webhost/bridge_wire.hpp"

namespace zz::platform::webhost {

std::string_view bridge_script();

}  // namespace zz::platform::webhost
