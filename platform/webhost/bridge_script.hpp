// The page bridge injected into every page of ours at document start.
#pragma once

#include <string_view>

namespace zz::platform::webhost {

// The bridge's two requests below the page's origin: the page posts its calls to the first and
// reads what the native side sends from the second. Both carry kBridgeHeader, which no element's
// own load (an image, a link, a style sheet) can set.
inline constexpr std::string_view kBridgeCallPath = "/__bridge/call";
inline constexpr std::string_view kBridgeEventsPath = "/__bridge/events";
inline constexpr std::string_view kBridgeHeader = "X-Zz-Bridge";

std::string_view bridge_script();

}  // namespace zz::platform::webhost
