// JPEG encoding in strips of MCU rows on a few threads at once, joined into one baseline JPEG
// whose bytes do not depend on the split: each strip's scan is a restart interval of the whole.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop/rgba_image.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::desktop {

// RGB JPEG at `quality` (alpha dropped), or the encoder's error text.
Result<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaImage& image, int quality);

// encode_jpeg(resize_triangle(image, width, height), quality), byte for byte, in one go: each
// strip of the JPEG is resized and encoded by one thread while its pixels are in its cache.
Result<std::vector<std::uint8_t>, std::string> encode_resized_jpeg(const RgbaImage& image,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   int quality);

struct JpegEncoder;
using JpegEncoders = std::vector<std::unique_ptr<JpegEncoder>>;

// One encoder per strip, kept between screenshots; a screenshot that finds them in use (another
// one is encoding) makes its own, and writes the same bytes with them.
struct KeptEncoders {
  std::mutex mutex;
  JpegEncoders parts;
};

KeptEncoders& kept_encoders();

// Frees the kept encoders unless a screenshot is using them.
void release_jpeg_encoders();

// How a picture is cut into strips: the same for every encoding of a size, so the bytes are.
struct StripLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t strip_mcu_rows = 0;
  std::uint32_t strip_rows = 0;
  std::size_t strips = 0;

  std::uint32_t top(std::size_t i) const { return static_cast<std::uint32_t>(i) * strip_rows; }
  std::uint32_t rows(std::size_t i) const { return std::min(strip_rows, height - top(i)); }
};

// Empty when the picture is too small to split: then one encoder does it all.
std::optional<StripLayout> strip_layout(std::uint32_t width, std::uint32_t height);

// The strips' encodings (in order) joined into one JPEG; empty when they come out in a form this
// does not join (then one encoder does it all).
std::optional<Result<std::vector<std::uint8_t>, std::string>> join_strips(
    const StripLayout& layout,
    std::vector<Result<std::span<const std::uint8_t>, std::string>>& encoded);

}  // namespace zz::platform::desktop
