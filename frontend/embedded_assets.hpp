// The page's three files as the program embeds them (generated at build time from dist/).
#pragma once

#include "platform/webhost/assets.hpp"

namespace zz::frontend {

platform::webhost::AssetSet embedded_asset_set();

}  // namespace zz::frontend
