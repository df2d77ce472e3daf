// PNG encoding of a screenshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop/rgba_image.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::desktop {

// 8-bit RGBA PNG, fast compression, adaptive filtering; or the encoder's error text.
Result<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image);

}  // namespace zz::platform::desktop
