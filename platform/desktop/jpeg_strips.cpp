#include "platform/desktop/jpeg_strips.hpp"

#include <algorithm>
#include <functional>

#include "platform/desktop/image_resize.hpp"
#include "platform/desktop/jpeg_encoder.hpp"
#include "platform/desktop/pixel_buffers.hpp"

namespace zz::platform::desktop {

namespace {

// A 4:2:0 MCU is 16 rows high: strips cut on MCU rows encode exactly the blocks the whole
// image would have.
constexpr std::uint32_t kMcuSize = 16;
// Fewer MCU rows than this per strip and the split costs more than it saves.
constexpr std::uint32_t kMinStripMcuRows = 4;
// Strips cost differently (a flat title bar against dense text): a few per worker even out.
constexpr std::size_t kStripsPerWorker = 3;

// Where the scan's entropy-coded data starts in an encoder's output (after the SOS segment),
// and where the frame header's height is; 0 when not found.
struct JpegLayout {
  std::size_t sof_height = 0;
  std::size_t sos = 0;      // the SOS marker
  std::size_t entropy = 0;  // the first byte after the SOS segment
};

JpegLayout jpeg_layout(std::span<const std::uint8_t> jpeg) {
  JpegLayout out;
  std::size_t at = 2;  // past SOI
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xff) {
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (marker == 0xc0) out.sof_height = at + 5;
    if (marker == 0xda) {
      out.sos = at;
      out.entropy = at + 2 + length;
      break;
    }
    at += 2 + length;
  }
  if (out.sof_height == 0 || out.entropy == 0 || out.entropy + 2 > jpeg.size()) return {};
  return out;
}

// Strips of MCU rows encoded at once by several encoders and joined into one baseline JPEG:
// each strip's scan is a restart interval of the whole (DRI in the header, RSTn between the
// strips), which a decoder reads as the same blocks a single encoder would have written. The
// Huffman and quantisation tables are the library's standard ones for the quality, the same
// for every strip.
//
// `rows_of` gives rows [top, top + rows) of the picture as contiguous RGBA rows: the image's
// own, or `scratch` filled with them. Empty when the picture is too small to split (or its
// strips come out in a form this does not join): then one encoder does it all.
using StripRows = std::function<const std::uint8_t*(std::uint32_t top, std::uint32_t rows,
                                                    std::vector<std::uint8_t>& scratch)>;

}  // namespace

KeptEncoders& kept_encoders() {
  static KeptEncoders encoders;
  return encoders;
}

void release_jpeg_encoders() {
  KeptEncoders& kept = kept_encoders();
  if (std::unique_lock lock(kept.mutex, std::try_to_lock); lock) kept.parts.clear();
}

std::optional<StripLayout> strip_layout(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t mcu_rows = (height + kMcuSize - 1) / kMcuSize;
  const std::uint32_t mcu_columns = (width + kMcuSize - 1) / kMcuSize;
  const std::size_t wanted =
      std::min<std::size_t>(pixel_workers() * kStripsPerWorker, mcu_rows / kMinStripMcuRows);
  if (wanted < 2) return std::nullopt;
  const std::uint32_t strip_mcu_rows = static_cast<std::uint32_t>((mcu_rows + wanted - 1) / wanted);
  // The restart interval counts MCUs in 16 bits.
  if (std::uint64_t{strip_mcu_rows} * mcu_columns > 0xffff) return std::nullopt;
  const std::uint32_t strip_rows = strip_mcu_rows * kMcuSize;
  return StripLayout{width, height, strip_mcu_rows, strip_rows,
                     (height + strip_rows - 1) / strip_rows};
}

std::optional<Result<std::vector<std::uint8_t>, std::string>> join_strips(
    const StripLayout& layout,
    std::vector<Result<std::span<const std::uint8_t>, std::string>>& encoded) {
  for (auto& e : encoded) {
    if (!e) return zz::err(std::move(e).error());
  }
  const std::size_t strips = layout.strips;
  std::vector<JpegLayout> layouts(strips);
  std::size_t total = 6 + 2;  // DRI, EOI
  for (std::size_t i = 0; i < strips; ++i) {
    layouts[i] = jpeg_layout(*encoded[i]);
    if (layouts[i].entropy == 0) return std::nullopt;  // not the layout we join: one encoder
    total += (i == 0 ? layouts[i].entropy : 2) + encoded[i]->size() - 2 - layouts[i].entropy;
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  const std::span<const std::uint8_t> first = *encoded[0];
  out.insert(out.end(), first.begin(), first.begin() + static_cast<std::ptrdiff_t>(layouts[0].sos));
  out[layouts[0].sof_height] = static_cast<std::uint8_t>(layout.height >> 8);
  out[layouts[0].sof_height + 1] = static_cast<std::uint8_t>(layout.height);
  const std::uint32_t interval = layout.strip_mcu_rows * ((layout.width + kMcuSize - 1) / kMcuSize);
  out.insert(out.end(), {0xff, 0xdd, 0x00, 0x04, static_cast<std::uint8_t>(interval >> 8),
                         static_cast<std::uint8_t>(interval)});
  for (std::size_t i = 0; i < strips; ++i) {
    const std::span<const std::uint8_t> strip = *encoded[i];
    if (i > 0) out.insert(out.end(), {0xff, static_cast<std::uint8_t>(0xd0 + (i - 1) % 8)});
    const std::size_t from = i == 0 ? layouts[0].sos : layouts[i].entropy;
    out.insert(out.end(), strip.begin() + static_cast<std::ptrdiff_t>(from), strip.end() - 2);
  }
  out.insert(out.end(), {0xff, 0xd9});
  return out;
}

namespace {

std::optional<Result<std::vector<std::uint8_t>, std::string>> encode_jpeg_in_strips(
    JpegEncoders& encoders, std::uint32_t width, std::uint32_t height, int quality,
    const StripRows& rows_of) {
  const std::optional<StripLayout> layout = strip_layout(width, height);
  if (!layout) return std::nullopt;
  while (encoders.size() < layout->strips) encoders.push_back(std::make_unique<JpegEncoder>());
  std::vector<Result<std::span<const std::uint8_t>, std::string>> encoded(layout->strips,
                                                                          zz::err(std::string()));
  run_parts(layout->strips, [&](std::size_t i) {
    JpegEncoder& encoder = *encoders[i];
    encoded[i] = encoder.encode(rows_of(layout->top(i), layout->rows(i), encoder.scratch), width,
                                layout->rows(i), quality);
  });
  return join_strips(*layout, encoded);
}

// Strips where the picture is big enough, else one encoder; with the kept encoders, or with
// encoders of its own when another screenshot has them.
Result<std::vector<std::uint8_t>, std::string> encode_jpeg_rows(std::uint32_t width,
                                                                std::uint32_t height, int quality,
                                                                const StripRows& rows_of) {
  KeptEncoders& kept = kept_encoders();
  std::unique_lock lock(kept.mutex, std::try_to_lock);
  JpegEncoders own;
  JpegEncoders& encoders = lock ? kept.parts : own;
  if (auto striped = encode_jpeg_in_strips(encoders, width, height, quality, rows_of)) {
    return std::move(*striped);
  }
  if (encoders.empty()) encoders.push_back(std::make_unique<JpegEncoder>());
  JpegEncoder& encoder = *encoders[0];
  auto whole = encoder.encode(rows_of(0, height, encoder.scratch), width, height, quality);
  if (!whole) return zz::err(std::move(whole).error());
  return std::vector<std::uint8_t>(whole->begin(), whole->end());
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaImage& image, int quality) {
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  return encode_jpeg_rows(image.width, image.height, quality,
                          [&](std::uint32_t top, std::uint32_t, std::vector<std::uint8_t>&) {
                            return image.pixels.data() + top * row_bytes;
                          });
}

Result<std::vector<std::uint8_t>, std::string> encode_resized_jpeg(const RgbaImage& image,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   int quality) {
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) {
    return encode_jpeg(resize_triangle(image, width, height), quality);
  }
  const TriangleResizer resizer(image, width, height, true);
  return encode_jpeg_rows(
      width, height, quality,
      [&](std::uint32_t top, std::uint32_t rows, std::vector<std::uint8_t>& scratch) {
        // Only growth is zero-filled: the kept scratch costs nothing from the second shot.
        scratch.resize(std::size_t{width} * rows * 4);
        resizer.rows(top, top + rows, scratch.data());
        return scratch.data();
      });
}

}  // namespace zz::platform::desktop
