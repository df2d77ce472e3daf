#include "computer-use/screenshot.hpp"

#include <fmt/format.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "computer-use/coordinates.hpp"
#include "computer-use/desktop_backend.hpp"
#include "computer-use/pixel_buffers.hpp"
#include "computer-use/wide_clones.hpp"

namespace zz::computer_use {

namespace {

constexpr double kU32Hi = std::numeric_limits<std::uint32_t>::max();

std::uint32_t round_u32_at_least_1(double v) {
  if (std::isnan(v)) return 1;
  return std::max<std::uint32_t>(
      1, static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0, kU32Hi)));
}

bool same_rect(const MonitorRect& a, const MonitorRect& b) {
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

RgbaImage crop(const RgbaImage& image, std::uint32_t cx, std::uint32_t cy, std::uint32_t w,
               std::uint32_t h) {
  RgbaImage out{w, h, take_pixel_buffer(std::size_t{w} * h * 4), {}, 0, 0};
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* src = image.pixels.data() + (std::size_t{cy + row} * image.width + cx) * 4;
    std::memcpy(out.pixels.data() + std::size_t{row} * w * 4, src, std::size_t{w} * 4);
  }
  return out;
}

// The weights of a triangle filter: for output index i, the input range [first, first + count)
// and its weights in 8-bit fixed point summing to 256. With 8-bit samples a whole pass then
// fits 16-bit lanes, which the compiler turns into wide vector arithmetic.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::uint16_t> weights;  // `stride` per output sample, zero after `count`
  std::uint32_t stride = 0;            // even and above every count: taps go in pairs
};

constexpr int kWeightBits = 8;
constexpr std::uint32_t kWeightOne = 1u << kWeightBits;

Taps triangle_taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  const double scale = static_cast<double>(in) / out;
  // Downscaling widens the filter to cover every input pixel; upscaling interpolates.
  const double support = std::max(scale, 1.0);
  t.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 2;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(std::size_t{out} * t.stride, 0);
  std::vector<double> w(t.stride);
  std::vector<std::int32_t> fixed(t.stride);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::floor(center - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(center + support));
    const std::int64_t first = std::max<std::int64_t>(lo, 0);
    const std::int64_t last = std::min<std::int64_t>(hi, in);  // exclusive
    double sum = 0;
    std::uint32_t n = 0;
    for (std::int64_t j = first; j < last && n + 1 < t.stride; ++j, ++n) {
      const double d = std::fabs((j + 0.5 - center) / support);
      w[n] = d < 1 ? 1 - d : 0;
      sum += w[n];
    }
    if (sum <= 0) {  // cannot happen for in, out >= 1, but never divide by zero
      w[0] = 1;
      sum = 1;
      n = std::max<std::uint32_t>(n, 1);
    }
    std::int32_t total = 0;
    std::uint32_t biggest = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      fixed[k] = static_cast<std::int32_t>(std::lround(w[k] / sum * kWeightOne));
      total += fixed[k];
      if (w[k] > w[biggest]) biggest = k;
    }
    fixed[biggest] += static_cast<std::int32_t>(kWeightOne) - total;
    // Taps that rounded to nothing at either end cost time and add nothing.
    std::uint32_t skip = 0;
    while (skip < n && fixed[skip] == 0) ++skip;
    while (n > skip + 1 && fixed[n - 1] == 0) --n;
    for (std::uint32_t k = skip; k < n; ++k) {
      t.weights[std::size_t{i} * t.stride + (k - skip)] = static_cast<std::uint16_t>(fixed[k]);
    }
    t.first[i] = static_cast<std::uint32_t>(first) + skip;
    t.count[i] = n - skip;
  }
  return t;
}

// GCC's portable vector types: SSE2 or NEON where the target has them, plain loops elsewhere.
// The passes are also built for AVX2, taken where the processor has it (the same integer
// arithmetic, so the same pixels, in lanes twice as wide).
using U8x8 = std::uint8_t __attribute__((vector_size(8)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));
using U8x16 = std::uint8_t __attribute__((vector_size(16)));
using U16x16 = std::uint16_t __attribute__((vector_size(32)));

// One output row's vertical pass: the weighted sum of the rows it covers, rounded back to
// 8-bit values (kept in 16-bit lanes for the horizontal pass). No lane overflows: the weights
// add up to 256 and the samples are at most 255.
ZZ_WIDE_CLONES
void vertical_pass(const std::uint8_t* src, std::size_t row_bytes, const std::uint16_t* w,
                   std::uint32_t count, std::uint16_t* dst) {
  std::size_t i = 0;
  // 64 bytes at a time, so each weight is spread over its vector once for four of them.
  for (; i + 64 <= row_bytes; i += 64) {
    U16x16 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    const std::uint8_t* p = src + i;
    for (std::uint32_t k = 0; k < count; ++k, p += row_bytes) {
      const U16x16 wk = U16x16{} + w[k];
      U8x16 b0, b1, b2, b3;
      std::memcpy(&b0, p, 16);
      std::memcpy(&b1, p + 16, 16);
      std::memcpy(&b2, p + 32, 16);
      std::memcpy(&b3, p + 48, 16);
      a0 += __builtin_convertvector(b0, U16x16) * wk;
      a1 += __builtin_convertvector(b1, U16x16) * wk;
      a2 += __builtin_convertvector(b2, U16x16) * wk;
      a3 += __builtin_convertvector(b3, U16x16) * wk;
    }
    const auto store = [&](std::size_t at, U16x16 acc) {
      acc = (acc + std::uint16_t{kWeightOne / 2}) >> kWeightBits;
      std::memcpy(dst + at, &acc, sizeof acc);
    };
    store(i, a0);
    store(i + 16, a1);
    store(i + 32, a2);
    store(i + 48, a3);
  }
  for (; i < row_bytes; ++i) {
    std::uint32_t acc = 0;
    for (std::uint32_t k = 0; k < count; ++k) acc += w[k] * src[k * row_bytes + i];
    dst[i] = static_cast<std::uint16_t>((acc + kWeightOne / 2) >> kWeightBits);
  }
}

// The horizontal weights as vectors: taps k and k + 1 of a sample side by side, each repeated
// for a pixel's four channels; `pairs` of them per sample, zero past the sample's taps.
std::vector<U16x8> paired_weights(const Taps& t, std::uint32_t pairs) {
  const std::size_t samples = t.first.size();
  std::vector<U16x8> out(samples * pairs);
  for (std::size_t x = 0; x < samples; ++x) {
    const std::uint16_t* w = t.weights.data() + x * t.stride;
    for (std::uint32_t k = 0; k < 2 * pairs; k += 2) {
      out[x * pairs + k / 2] =
          U16x8{w[k], w[k], w[k], w[k], w[k + 1], w[k + 1], w[k + 1], w[k + 1]};
    }
  }
  return out;
}

// Output sample `x` of a row's horizontal pass, `n` pairs of taps for every sample. Always
// inlined, so a constant `n` unrolls and the caller's clone picks the instructions.
[[gnu::always_inline]] inline void horizontal_sample(const std::uint16_t* src, const Taps& t,
                                                     const U16x8* pairs, std::uint32_t n,
                                                     std::uint32_t x, std::uint8_t* dst) {
  const U16x8* w = pairs + std::size_t{x} * n;
  const std::uint16_t* p = src + std::size_t{t.first[x]} * 4;
  U16x8 acc = {};
  for (std::uint32_t k = 0; k < n; ++k, p += 8) {
    U16x8 two;
    std::memcpy(&two, p, sizeof two);
    acc += two * w[k];
  }
  const U16x8 swapped = __builtin_shufflevector(acc, acc, 4, 5, 6, 7, 0, 1, 2, 3);
  acc = (acc + swapped + std::uint16_t{kWeightOne / 2}) >> kWeightBits;
  const U8x8 px = __builtin_convertvector(acc, U8x8);
  std::memcpy(dst + std::size_t{x} * 4, &px, 4);
}

// One row's horizontal pass over 4-channel pixels, two taps at a time, `Pairs` pairs for every
// sample (zero weights past its taps), so the loop has no branch of its own. `src` holds zero
// pixels past the row for the taps that run over its end.
template <std::uint32_t Pairs>
ZZ_WIDE_CLONES void horizontal_pass(const std::uint16_t* src, const Taps& t, const U16x8* pairs,
                                    std::uint32_t width, std::uint8_t* dst) {
  using U8x16 = std::uint8_t __attribute__((vector_size(16)));
  std::uint32_t x = 0;
  // Two samples side by side in one wide vector.
  for (; x + 2 <= width; x += 2) {
    const U16x8* w0 = pairs + std::size_t{x} * Pairs;
    const U16x8* w1 = w0 + Pairs;
    const std::uint16_t* p0 = src + std::size_t{t.first[x]} * 4;
    const std::uint16_t* p1 = src + std::size_t{t.first[x + 1]} * 4;
    U16x16 acc = {};
    for (std::uint32_t k = 0; k < Pairs; ++k, p0 += 8, p1 += 8) {
      U16x8 a;
      U16x8 b;
      std::memcpy(&a, p0, sizeof a);
      std::memcpy(&b, p1, sizeof b);
      const U16x16 two =
          __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
      const U16x16 wk = __builtin_shufflevector(w0[k], w1[k], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                12, 13, 14, 15);
      acc += two * wk;
    }
    const U16x16 swapped =
        __builtin_shufflevector(acc, acc, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11);
    acc = (acc + swapped + std::uint16_t{kWeightOne / 2}) >> kWeightBits;
    const U8x16 px = __builtin_convertvector(acc, U8x16);
    const std::uint8_t both[8] = {px[0], px[1], px[2], px[3], px[8], px[9], px[10], px[11]};
    std::memcpy(dst + std::size_t{x} * 4, both, 8);
  }
  for (; x < width; ++x) horizontal_sample(src, t, pairs, Pairs, x, dst);
}

// The same for any number of pairs (a strong downscale).
void horizontal_pass_any(const std::uint16_t* src, const Taps& t, const U16x8* pairs,
                         std::uint32_t n, std::uint32_t width, std::uint8_t* dst) {
  for (std::uint32_t x = 0; x < width; ++x) horizontal_sample(src, t, pairs, n, x, dst);
}

}  // namespace

ImageSize target_size(std::uint32_t area_w, std::uint32_t area_h, std::uint32_t max_long_edge) {
  const std::uint32_t w0 = std::max<std::uint32_t>(area_w, 1);
  const std::uint32_t h0 = std::max<std::uint32_t>(area_h, 1);
  const std::uint32_t longest = std::max(w0, h0);
  if (max_long_edge == 0 || longest <= max_long_edge) return {w0, h0};
  const double ratio = static_cast<double>(max_long_edge) / longest;
  return {round_u32_at_least_1(w0 * ratio), round_u32_at_least_1(h0 * ratio)};
}

int clamp_jpeg_quality(std::uint8_t stored) { return std::clamp<int>(stored, 30, 95); }

RgbaImage resize_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  RgbaImage out{width, height, take_pixel_buffer(std::size_t{width} * height * 4), {}, 0, 0};
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) {
    std::fill(out.pixels.begin(), out.pixels.end(), 0);
    return out;
  }
  const Taps tx = triangle_taps(image.width, width);
  const Taps ty = triangle_taps(image.height, height);
  // Vertical pass first, one output row at a time: the horizontal pass, which is the dearer one,
  // then runs over the fewer output rows, and the only intermediate is one row.
  // Every sample runs as many tap pairs as the widest one needs.
  std::uint32_t widest = 1;
  for (std::uint32_t c : tx.count) widest = std::max(widest, c);
  const std::uint32_t n = (widest + 1) / 2;
  const std::vector<U16x8> pairs = paired_weights(tx, n);
  const std::size_t in_row = std::size_t{image.width} * 4;
  // Zero pixels past the end for the pairs that run over it.
  std::vector<std::uint16_t> row(in_row + std::size_t{2 * n + 2} * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    vertical_pass(image.pixels.data() + std::size_t{ty.first[y]} * in_row, in_row,
                  ty.weights.data() + std::size_t{y} * ty.stride, ty.count[y], row.data());
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 4;
    switch (n) {
      case 1:
        horizontal_pass<1>(row.data(), tx, pairs.data(), width, dst);
        break;
      case 2:
        horizontal_pass<2>(row.data(), tx, pairs.data(), width, dst);
        break;
      case 3:
        horizontal_pass<3>(row.data(), tx, pairs.data(), width, dst);
        break;
      default:
        horizontal_pass_any(row.data(), tx, pairs.data(), n, width, dst);
        break;
    }
  }
  return out;
}

namespace {

// The encoder and its output buffer, kept between screenshots: a fresh buffer of the encoder's
// worst-case size page-faults on every use and cost as much as the encoding itself.
struct JpegEncoder {
  std::mutex mutex;
  tjhandle tj = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;

  void release() {
    tjFree(buffer);
    buffer = nullptr;
    capacity = 0;
    if (tj != nullptr) tjDestroy(tj);
    tj = nullptr;
  }
};

JpegEncoder& kept_encoder() {
  static JpegEncoder encoder;
  return encoder;
}

Result<std::vector<std::uint8_t>, std::string> encode_jpeg_with(tjhandle tj, unsigned char** buf,
                                                                unsigned long* size, int flags,
                                                                const RgbaImage& image,
                                                                int quality) {
  // TJPF_RGBX reads the RGBA rows as they are and ignores the alpha byte.
  const int rc = tjCompress2(tj, image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGBX, buf, size, TJSAMP_420,
                             quality, TJFLAG_FASTDCT | flags);
  if (rc != 0) return zz::err("JPEG encoding failed: " + std::string(tjGetErrorStr2(tj)));
  return std::vector<std::uint8_t>(*buf, *buf + *size);
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaImage& image, int quality) {
  JpegEncoder& kept = kept_encoder();
  if (std::unique_lock lock(kept.mutex, std::try_to_lock); lock) {
    if (kept.tj == nullptr) kept.tj = tjInitCompress();
    const unsigned long need =
        tjBufSize(static_cast<int>(image.width), static_cast<int>(image.height), TJSAMP_420);
    if (kept.tj != nullptr && need <= static_cast<unsigned long>(INT_MAX)) {
      if (kept.capacity < need) {
        tjFree(kept.buffer);
        kept.buffer = tjAlloc(static_cast<int>(need));
        kept.capacity = kept.buffer != nullptr ? need : 0;
      }
      if (kept.buffer != nullptr) {
        unsigned long size = kept.capacity;
        return encode_jpeg_with(kept.tj, &kept.buffer, &size, TJFLAG_NOREALLOC, image, quality);
      }
    }
  }
  // Another screenshot holds the kept encoder (or it could not be set up): a one-off one.
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return zz::err(std::string(tjGetErrorStr2(nullptr)));
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  auto out = encode_jpeg_with(tj, &buf, &size, 0, image, quality);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

void release_screenshot_buffers() {
  release_pixel_buffers();
  JpegEncoder& kept = kept_encoder();
  if (std::unique_lock lock(kept.mutex, std::try_to_lock); lock) kept.release();
}

namespace {
void png_write_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void png_flush_nothing(png_structp) {}
void png_error_to_exception(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  png_longjmp(png, 1);
}
void png_warning_ignored(png_structp, png_const_charp) {}
}  // namespace

Result<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image) {
  std::string why = "PNG encoding failed";
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &why, png_error_to_exception,
                                            png_warning_ignored);
  if (png == nullptr) return zz::err(std::string("PNG encoding failed: out of memory"));
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> out;
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.width * 4);
  }
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return zz::err(std::string(why));
  }
  png_set_write_fn(png, &out, png_write_to_vector, png_flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<CapturedScreenshot, std::string> capture_screenshot(
    DesktopBackend& backend, const ComputerConfig& config, std::uint64_t monitor_index,
    const std::optional<CaptureRect>& region) {
  auto listed = backend.monitors();
  if (!listed) return zz::err(std::move(listed).error());
  const std::vector<MonitorInfo>& monitors = *listed;
  if (monitors.empty()) return zz::err(std::string("no monitors found"));
  if (monitor_index >= monitors.size()) {
    return zz::err(fmt::format("monitor {} does not exist; monitors are 0..={}", monitor_index,
                               monitors.size() - 1));
  }
  const MonitorInfo& monitor = monitors[monitor_index];
  auto captured = backend.capture(monitor);
  if (!captured) return zz::err(std::move(captured).error());
  RgbaImage image = std::move(captured).value();
  std::string outside_note;
  if (image.on_screen) {
    const MonitorRect& in = *image.on_screen;
    outside_note = fmt::format(
        " Monitor {} \"{}\" lies partly outside the screen ({}\u00d7{}): only its {}\u00d7{} at "
        "({}, {}) is on the screen; the rest of the image is black.",
        monitor.index, monitor.name, image.screen_width, image.screen_height, in.w, in.h, in.x,
        in.y);
  }

  // Capture space: the monitor's rectangle, rescaled when the image came in another size.
  MonitorRect rect = monitor.rect;
  double display_scale = 1.0;
  if (image.width != rect.w || image.height != rect.h) {
    display_scale = static_cast<double>(image.width) / std::max<std::uint32_t>(rect.w, 1);
    rect = MonitorRect{round_to_i32(rect.x * display_scale), round_to_i32(rect.y * display_scale),
                       image.width, image.height};
  }

  MonitorRect area = rect;
  if (region) {
    const std::int64_t left = std::max<std::int64_t>(region->x, rect.x);
    const std::int64_t top = std::max<std::int64_t>(region->y, rect.y);
    const std::int64_t right =
        std::min<std::int64_t>(std::int64_t{region->x} + region->w, std::int64_t{rect.x} + rect.w);
    const std::int64_t bottom =
        std::min<std::int64_t>(std::int64_t{region->y} + region->h, std::int64_t{rect.y} + rect.h);
    if (right - left <= 0 || bottom - top <= 0) {
      return zz::err(std::string("the region is outside the monitor"));
    }
    area = MonitorRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                       static_cast<std::uint32_t>(right - left),
                       static_cast<std::uint32_t>(bottom - top)};
  }

  if (!same_rect(area, rect)) {
    const auto cx = static_cast<std::uint32_t>(
        std::min<std::int64_t>(std::int64_t{area.x} - rect.x, image.width));
    const auto cy = static_cast<std::uint32_t>(
        std::min<std::int64_t>(std::int64_t{area.y} - rect.y, image.height));
    RgbaImage cut = crop(image, cx, cy, std::min(area.w, image.width - cx),
                         std::min(area.h, image.height - cy));
    give_back_pixel_buffer(std::move(image.pixels));
    image = std::move(cut);
  }

  const ImageSize size = target_size(area.w, area.h, config.max_long_edge);
  if (image.width != size.width || image.height != size.height) {
    RgbaImage resized = resize_triangle(image, size.width, size.height);
    give_back_pixel_buffer(std::move(image.pixels));
    image = std::move(resized);
  }

  auto encoded =
      config.png ? encode_png(image) : encode_jpeg(image, clamp_jpeg_quality(config.jpeg_quality));
  give_back_pixel_buffer(std::move(image.pixels));
  if (!encoded) return zz::err(std::move(encoded).error());

  CapturedScreenshot out;
  out.shot.monitor_name = monitor.name;
  out.shot.monitor_index = monitor.index;
  out.shot.monitor_rect = rect;
  out.shot.area = area;
  out.shot.width = size.width;
  out.shot.height = size.height;
  out.shot.mime = config.png ? "image/png" : "image/jpeg";
  out.shot.data_b64 = base64_encode(*encoded);
  out.shot.capture_scale = display_scale;
  out.shot.outside_note = std::move(outside_note);
  out.display_scale = display_scale;
  return out;
}

std::string describe_screenshot(const LatestScreenshot& s) {
  const std::string subject =
      same_rect(s.area, s.monitor_rect)
          ? fmt::format("monitor {} \"{}\" ({}\u00d7{} at ({}, {}))", s.monitor_index,
                        s.monitor_name, s.monitor_rect.w, s.monitor_rect.h, s.monitor_rect.x,
                        s.monitor_rect.y)
          : fmt::format("region {}\u00d7{} at ({}, {}) of monitor {} \"{}\"", s.area.w, s.area.h,
                        s.area.x, s.area.y, s.monitor_index, s.monitor_name);
  const double scale = static_cast<double>(s.width) / std::max<std::uint32_t>(s.area.w, 1);
  return fmt::format(
      "Screenshot is {}\u00d7{} of {}, scale {:.3f}. Give coordinates in this image's pixels.{}",
      s.width, s.height, subject, scale, s.outside_note);
}

}  // namespace zz::computer_use
