// The page bridge injected into every page of ours at document start.
#pragma once

#include <string_view>

namespace zz::platform::webhost {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "zz";

std::string_view bridge_script();

}  // namespace zz::platform::webhost
