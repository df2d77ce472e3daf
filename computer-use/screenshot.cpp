#include "computer-use/screenshot.hpp"

#include <fmt/format.h>
#include <png.h>
#include <turbojpeg.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

// After <cstdio>: the header uses FILE without including it.
#include <jpeglib.h>

#include "computer-use/coordinates.hpp"
#include "computer-use/desktop_backend.hpp"
#include "computer-use/pixel_buffers.hpp"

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
// Fewer output pixels than this per part and starting a thread costs more than it saves.
constexpr std::size_t kMinPartPixels = 64 * 1024;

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
// Where the processor has AVX2 the passes below these take over (the same integer arithmetic,
// so the same pixels).
using U8x8 = std::uint8_t __attribute__((vector_size(8)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));
using U8x16 = std::uint8_t __attribute__((vector_size(16)));
using U16x16 = std::uint16_t __attribute__((vector_size(32)));

// One output row's vertical pass: the weighted sum of the rows it covers, rounded back to
// 8-bit values (kept in 16-bit lanes for the horizontal pass). No lane overflows: the weights
// add up to 256 and the samples are at most 255.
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
void horizontal_pass(const std::uint16_t* src, const Taps& t, const U16x8* pairs,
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

#if defined(__x86_64__) && defined(__GNUC__)
#define ZZ_RESIZE_AVX2 1

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i widened(const std::uint8_t* at) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i loaded(const std::uint16_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The vertical pass in AVX2: each 16 bytes widen to 16-bit lanes in one instruction (the portable
// form takes four), and the rounding starts in the sums.
[[gnu::target("avx2")]] void vertical_pass_avx2(const std::uint8_t* src, std::size_t row_bytes,
                                                const std::uint16_t* w, std::uint32_t count,
                                                std::uint16_t* dst) {
  const __m256i half = _mm256_set1_epi16(kWeightOne / 2);
  std::size_t i = 0;
  for (; i + 64 <= row_bytes; i += 64) {
    __m256i a0 = half, a1 = half, a2 = half, a3 = half;
    const std::uint8_t* p = src + i;
    for (std::uint32_t k = 0; k < count; ++k, p += row_bytes) {
      const __m256i wk = _mm256_set1_epi16(static_cast<short>(w[k]));
      a0 = _mm256_add_epi16(a0, _mm256_mullo_epi16(widened(p), wk));
      a1 = _mm256_add_epi16(a1, _mm256_mullo_epi16(widened(p + 16), wk));
      a2 = _mm256_add_epi16(a2, _mm256_mullo_epi16(widened(p + 32), wk));
      a3 = _mm256_add_epi16(a3, _mm256_mullo_epi16(widened(p + 48), wk));
    }
    auto* out = reinterpret_cast<__m256i*>(dst + i);
    _mm256_storeu_si256(out, _mm256_srli_epi16(a0, kWeightBits));
    _mm256_storeu_si256(out + 1, _mm256_srli_epi16(a1, kWeightBits));
    _mm256_storeu_si256(out + 2, _mm256_srli_epi16(a2, kWeightBits));
    _mm256_storeu_si256(out + 3, _mm256_srli_epi16(a3, kWeightBits));
  }
  for (; i < row_bytes; ++i) {
    std::uint32_t acc = 0;
    for (std::uint32_t k = 0; k < count; ++k) acc += w[k] * src[k * row_bytes + i];
    dst[i] = static_cast<std::uint16_t>((acc + kWeightOne / 2) >> kWeightBits);
  }
}

// The horizontal weights for AVX2: four taps to a vector, each repeated for a pixel's four
// channels; `groups` vectors per sample, zero past the sample's taps.
std::vector<std::uint16_t> quad_weights(const Taps& t, std::uint32_t groups) {
  const std::size_t samples = t.first.size();
  std::vector<std::uint16_t> out(samples * groups * 16, 0);
  for (std::size_t x = 0; x < samples; ++x) {
    const std::uint16_t* w = t.weights.data() + x * t.stride;
    for (std::uint32_t k = 0; k < std::min(t.count[x], groups * 4); ++k) {
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>((x * groups * 4 + k) * 4), 4, w[k]);
    }
  }
  return out;
}

// One sample's products: lanes 4t..4t+3 of the vector hold tap t (of each group, summed).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i sample_products(
    const std::uint16_t* src, const std::uint32_t* first, const std::uint16_t* weights,
    std::uint32_t groups, std::uint32_t x) {
  const std::uint16_t* p = src + std::size_t{first[x]} * 4;
  const std::uint16_t* w = weights + std::size_t{x} * groups * 16;
  __m256i acc = _mm256_mullo_epi16(loaded(p), loaded(w));
  for (std::uint32_t g = 1; g < groups; ++g) {
    acc = _mm256_add_epi16(acc, _mm256_mullo_epi16(loaded(p + 16 * g), loaded(w + 16 * g)));
  }
  return acc;
}

// The horizontal pass in AVX2, four samples at a time: their products are summed across taps by
// halves and quarters of the vectors together, and leave as four pixels in one store. `src`
// holds readable pixels past the row for the groups that run over its end. A constant `Groups`
// (the common ratios: up to 4 and 8 taps) unrolls; 0 reads `groups`.
template <std::uint32_t Groups>
[[gnu::target("avx2")]] void horizontal_pass_avx2(const std::uint16_t* src,
                                                  const std::uint32_t* first,
                                                  const std::uint16_t* weights,
                                                  std::uint32_t runtime_groups, std::uint32_t width,
                                                  std::uint8_t* dst) {
  const std::uint32_t groups = Groups != 0 ? Groups : runtime_groups;
  const __m256i half = _mm256_set1_epi16(kWeightOne / 2);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
  std::uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m256i a = sample_products(src, first, weights, groups, x);
    const __m256i b = sample_products(src, first, weights, groups, x + 1);
    const __m256i c = sample_products(src, first, weights, groups, x + 2);
    const __m256i d = sample_products(src, first, weights, groups, x + 3);
    // Taps 0 + 2 and 1 + 3: a's in the low half, b's in the high one (c and d alike).
    const __m256i ab = _mm256_add_epi16(_mm256_permute2x128_si256(a, b, 0x20),
                                        _mm256_permute2x128_si256(a, b, 0x31));
    const __m256i cd = _mm256_add_epi16(_mm256_permute2x128_si256(c, d, 0x20),
                                        _mm256_permute2x128_si256(c, d, 0x31));
    // All four taps: a and c in the low half, b and d in the high one.
    const __m256i sums =
        _mm256_add_epi16(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
    const __m256i values = _mm256_srli_epi16(_mm256_add_epi16(sums, half), kWeightBits);
    const __m256i bytes = _mm256_packus_epi16(values, values);  // a c a c | b d b d
    const __m256i pixels = _mm256_permutevar8x32_epi32(bytes, order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + std::size_t{x} * 4),
                     _mm256_castsi256_si128(pixels));
  }
  for (; x < width; ++x) {
    const __m256i a = sample_products(src, first, weights, groups, x);
    __m128i sum = _mm_add_epi16(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    sum = _mm_add_epi16(sum, _mm_unpackhi_epi64(sum, sum));
    sum = _mm_srli_epi16(_mm_add_epi16(sum, _mm256_castsi256_si128(half)), kWeightBits);
    const auto pixel = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(sum, sum)));
    std::memcpy(dst + std::size_t{x} * 4, &pixel, 4);
  }
}
#endif

// A resize's tap tables and weight vectors for one pair of sizes, shared by the threads that
// each produce some of its rows.
struct ResizePlan {
  std::uint32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0;
  bool asked_wide = false;
  Taps tx;
  Taps ty;
  bool wide = false;
  std::uint32_t groups = 0;  // AVX2: vectors of four taps per sample
  std::vector<std::uint16_t> quads;
  std::uint32_t n = 0;  // portable: pairs of taps per sample
  std::vector<U16x8> pairs;
};

std::shared_ptr<const ResizePlan> make_plan(std::uint32_t in_w, std::uint32_t in_h,
                                            std::uint32_t out_w, std::uint32_t out_h, bool wide) {
  auto plan = std::make_shared<ResizePlan>();
  plan->in_w = in_w;
  plan->in_h = in_h;
  plan->out_w = out_w;
  plan->out_h = out_h;
  plan->asked_wide = wide;
  plan->tx = triangle_taps(in_w, out_w);
  plan->ty = triangle_taps(in_h, out_h);
  // Every sample runs as many taps as the widest one needs.
  std::uint32_t widest = 1;
  for (std::uint32_t c : plan->tx.count) widest = std::max(widest, c);
#ifdef ZZ_RESIZE_AVX2
  plan->wide = wide && has_avx2();
  if (plan->wide) {
    plan->groups = (widest + 3) / 4;
    plan->quads = quad_weights(plan->tx, plan->groups);
    return plan;
  }
#endif
  plan->n = (widest + 1) / 2;
  plan->pairs = paired_weights(plan->tx, plan->n);
  return plan;
}

// The last plan, kept: a run takes screenshot after screenshot of the same sizes, and making
// the tables took a sixth of a millisecond before the work could be split.
struct KeptPlan {
  std::mutex mutex;
  std::shared_ptr<const ResizePlan> plan;
};

KeptPlan& kept_plan() {
  static KeptPlan kept;
  return kept;
}

std::shared_ptr<const ResizePlan> plan_for(std::uint32_t in_w, std::uint32_t in_h,
                                           std::uint32_t out_w, std::uint32_t out_h, bool wide) {
  KeptPlan& kept = kept_plan();
  {
    std::lock_guard lock(kept.mutex);
    const ResizePlan* p = kept.plan.get();
    if (p != nullptr && p->in_w == in_w && p->in_h == in_h && p->out_w == out_w &&
        p->out_h == out_h && p->asked_wide == wide) {
      return kept.plan;
    }
  }
  auto plan = make_plan(in_w, in_h, out_w, out_h, wide);
  std::lock_guard lock(kept.mutex);
  kept.plan = plan;
  return plan;
}

// One resize of the pixels of an image of the plan's input size by the plan.
class TriangleResizer {
 public:
  TriangleResizer(const RgbaImage& image, std::uint32_t width, std::uint32_t height, bool wide)
      : TriangleResizer(plan_for(image.width, image.height, width, height, wide),
                        image.pixels.data()) {}
  TriangleResizer(std::shared_ptr<const ResizePlan> plan, const std::uint8_t* pixels)
      : pixels_(pixels), plan_(std::move(plan)) {}

  // How many input rows from the top output rows [y0, y1) read.
  std::uint32_t source_rows(std::uint32_t y0, std::uint32_t y1) const {
    std::uint32_t end = 0;
    for (std::uint32_t y = y0; y < y1; ++y) {
      end = std::max(end, plan_->ty.first[y] + plan_->ty.count[y]);
    }
    return end;
  }

  // Output rows [y0, y1) into `dst`, the first of them. Vertical pass first, one output row at a
  // time: the horizontal pass, which is the dearer one, then runs over the fewer output rows,
  // and the only intermediate is one row.
  void rows(std::uint32_t y0, std::uint32_t y1, std::uint8_t* dst) const {
    const ResizePlan& p = *plan_;
    const std::size_t in_row = std::size_t{p.in_w} * 4;
    // Zero pixels past the end for the taps that run over it.
    std::vector<std::uint16_t> row(in_row + std::size_t{4 * p.groups + 2 * p.n + 4} * 4);
    for (std::uint32_t y = y0; y < y1; ++y, dst += std::size_t{p.out_w} * 4) {
      const std::uint8_t* src = pixels_ + std::size_t{p.ty.first[y]} * in_row;
      const std::uint16_t* wy = p.ty.weights.data() + std::size_t{y} * p.ty.stride;
#ifdef ZZ_RESIZE_AVX2
      if (p.wide) {
        vertical_pass_avx2(src, in_row, wy, p.ty.count[y], row.data());
        const auto pass = p.groups == 1   ? &horizontal_pass_avx2<1>
                          : p.groups == 2 ? &horizontal_pass_avx2<2>
                                          : &horizontal_pass_avx2<0>;
        pass(row.data(), p.tx.first.data(), p.quads.data(), p.groups, p.out_w, dst);
        continue;
      }
#endif
      vertical_pass(src, in_row, wy, p.ty.count[y], row.data());
      switch (p.n) {
        case 1:
          horizontal_pass<1>(row.data(), p.tx, p.pairs.data(), p.out_w, dst);
          break;
        case 2:
          horizontal_pass<2>(row.data(), p.tx, p.pairs.data(), p.out_w, dst);
          break;
        case 3:
          horizontal_pass<3>(row.data(), p.tx, p.pairs.data(), p.out_w, dst);
          break;
        default:
          horizontal_pass_any(row.data(), p.tx, p.pairs.data(), p.n, p.out_w, dst);
          break;
      }
    }
  }

 private:
  const std::uint8_t* pixels_;
  std::shared_ptr<const ResizePlan> plan_;
};

RgbaImage resize_with(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                      bool wide) {
  RgbaImage out{width, height, take_pixel_buffer(std::size_t{width} * height * 4), {}, 0, 0};
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) {
    std::fill(out.pixels.begin(), out.pixels.end(), 0);
    return out;
  }
  const TriangleResizer resizer(image, width, height, wide);
  // Output rows are independent: a few parts of them at once.
  const std::size_t parts = std::clamp<std::size_t>(std::size_t{width} * height / kMinPartPixels, 1,
                                                    std::min<std::size_t>(pixel_workers(), height));
  run_parts(parts, [&](std::size_t part) {
    const auto y0 = static_cast<std::uint32_t>(std::uint64_t{height} * part / parts);
    const auto y1 = static_cast<std::uint32_t>(std::uint64_t{height} * (part + 1) / parts);
    resizer.rows(y0, y1, out.pixels.data() + std::size_t{y0} * width * 4);
  });
  return out;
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
  return resize_with(image, width, height, true);
}

RgbaImage resize_triangle_plain(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  return resize_with(image, width, height, false);
}

namespace {

// A strip's JPEG fed a few rows at a time as they are made, through the library's scanline
// interface (TurboJPEG has none), set up as JpegEncoder's call sets up RGBX 4:2:0 with the fast
// DCT, so the bytes are the same. Kept between screenshots with its output buffer.
class RowJpegEncoder {
 public:
  RowJpegEncoder() {
    cinfo_.err = jpeg_std_error(&errors_.base);
    errors_.base.error_exit = &RowJpegEncoder::fail;
    errors_.failure = &failure_;
    errors_.base.output_message = [](j_common_ptr) {};  // warnings: the bytes are what count
    if (setjmp(errors_.jump) != 0) return;
    jpeg_create_compress(&cinfo_);
    created_ = true;
    dest_.self = this;
    dest_.base.init_destination = [](j_compress_ptr c) { self_of(c)->rewind(); };
    dest_.base.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      self_of(c)->grow();
      return TRUE;
    };
    dest_.base.term_destination = [](j_compress_ptr) {};
    cinfo_.dest = &dest_.base;
  }
  RowJpegEncoder(const RowJpegEncoder&) = delete;
  RowJpegEncoder& operator=(const RowJpegEncoder&) = delete;
  ~RowJpegEncoder() {
    if (created_) jpeg_destroy_compress(&cinfo_);
  }

  // Starts an image of width×height RGBA rows.
  bool start(std::uint32_t width, std::uint32_t height, int quality) {
    failure_.clear();
    if (!created_) return failed("cannot create the JPEG encoder");
    if (setjmp(errors_.jump) != 0) return false;
    // A strip left unfinished (its capture was abandoned) is dropped first.
    jpeg_abort_compress(&cinfo_);
    cinfo_.image_width = width;
    cinfo_.image_height = height;
    cinfo_.input_components = 4;
    cinfo_.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&cinfo_);
    jpeg_set_quality(&cinfo_, quality, TRUE);
    jpeg_set_colorspace(&cinfo_, JCS_YCbCr);
    cinfo_.dct_method = JDCT_IFAST;
    cinfo_.comp_info[0].h_samp_factor = 2;
    cinfo_.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
      cinfo_.comp_info[c].h_samp_factor = 1;
      cinfo_.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo_, TRUE);
    return true;
  }

  // The next `count` rows, `stride` bytes apart.
  bool write(const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
    if (!failure_.empty()) return false;
    if (setjmp(errors_.jump) != 0) return false;
    std::array<JSAMPROW, 64> pointers;
    for (std::uint32_t done = 0; done < count;) {
      const std::uint32_t n = std::min<std::uint32_t>(count - done, pointers.size());
      for (std::uint32_t k = 0; k < n; ++k) {
        pointers[k] = const_cast<JSAMPROW>(rows + (done + k) * stride);
      }
      done += jpeg_write_scanlines(&cinfo_, pointers.data(), n);
    }
    return true;
  }

  // The image's bytes after its last row, valid until the next start; or why there are none.
  Result<std::span<const std::uint8_t>, std::string> finish() {
    if (failure_.empty() && setjmp(errors_.jump) == 0) jpeg_finish_compress(&cinfo_);
    if (!failure_.empty()) {
      if (created_) jpeg_abort_compress(&cinfo_);
      return zz::err("JPEG encoding failed: " + failure_);
    }
    return std::span<const std::uint8_t>(out_.data(), out_.size() - dest_.base.free_in_buffer);
  }

 private:
  struct Errors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    std::string* failure;
  };
  struct Destination {
    jpeg_destination_mgr base;
    RowJpegEncoder* self;
  };

  static RowJpegEncoder* self_of(j_compress_ptr c) {
    return reinterpret_cast<Destination*>(c->dest)->self;
  }

  [[noreturn]] static void fail(j_common_ptr c) {
    auto* errors = reinterpret_cast<Errors*>(c->err);
    char text[JMSG_LENGTH_MAX] = {};
    errors->base.format_message(c, text);
    *errors->failure = text[0] != '\0' ? text : "unknown error";
    std::longjmp(errors->jump, 1);
  }

  bool failed(std::string why) {
    failure_ = std::move(why);
    return false;
  }

  void rewind() {
    if (out_.size() < kFirstOutput) out_.resize(kFirstOutput);
    dest_.base.next_output_byte = out_.data();
    dest_.base.free_in_buffer = out_.size();
  }

  // The whole buffer is full: twice the room, writing on after what is there.
  void grow() {
    const std::size_t used = out_.size();
    out_.resize(used * 2);
    dest_.base.next_output_byte = out_.data() + used;
    dest_.base.free_in_buffer = out_.size() - used;
  }

  static constexpr std::size_t kFirstOutput = 64 * 1024;

  jpeg_compress_struct cinfo_{};
  Errors errors_{};
  Destination dest_{};
  bool created_ = false;
  std::string failure_;
  std::vector<std::uint8_t> out_;  // only grows: the kept buffer costs nothing from the second shot
};

// An encoder and its output buffer, kept between screenshots: a fresh buffer of the encoder's
// worst-case size page-faults on every use and cost as much as the encoding itself.
struct JpegEncoder {
  tjhandle tj = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  std::vector<std::uint8_t> scratch;        // the strip's pixels, where they are made for it
  std::unique_ptr<RowJpegEncoder> by_rows;  // for strips made while the capture comes in

  JpegEncoder() = default;
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  ~JpegEncoder() { release(); }

  void release() {
    tjFree(buffer);
    buffer = nullptr;
    capacity = 0;
    if (tj != nullptr) tjDestroy(tj);
    tj = nullptr;
  }

  // Encodes `height` rows of RGBA pixels from `rows` into the kept buffer; the bytes stay valid
  // until the next call.
  Result<std::span<const std::uint8_t>, std::string> encode(const std::uint8_t* rows,
                                                            std::uint32_t width,
                                                            std::uint32_t height, int quality) {
    if (tj == nullptr) tj = tjInitCompress();
    if (tj == nullptr) return zz::err(std::string(tjGetErrorStr2(nullptr)));
    const unsigned long need =
        tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
    int flags = 0;
    if (need != static_cast<unsigned long>(-1) && need <= static_cast<unsigned long>(INT_MAX)) {
      if (capacity < need) {
        tjFree(buffer);
        buffer = tjAlloc(static_cast<int>(need));
        capacity = buffer != nullptr ? need : 0;
      }
      if (buffer != nullptr) flags = TJFLAG_NOREALLOC;
    }
    // Without a buffer of the worst-case size the library allocates its own (and reports a size
    // it cannot encode).
    unsigned long size = capacity;
    // TJPF_RGBX reads the RGBA rows as they are and ignores the alpha byte.
    const int rc =
        tjCompress2(tj, rows, static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGBX,
                    &buffer, &size, TJSAMP_420, quality, TJFLAG_FASTDCT | flags);
    if (flags == 0) capacity = buffer != nullptr ? size : 0;
    if (rc != 0) return zz::err("JPEG encoding failed: " + std::string(tjGetErrorStr2(tj)));
    return std::span<const std::uint8_t>(buffer, size);
  }
};

using JpegEncoders = std::vector<std::unique_ptr<JpegEncoder>>;

// One encoder per strip, kept between screenshots; a screenshot that finds them in use (another
// one is encoding) makes its own, and writes the same bytes with them.
struct KeptEncoders {
  std::mutex mutex;
  JpegEncoders parts;
};

KeptEncoders& kept_encoders() {
  static KeptEncoders encoders;
  return encoders;
}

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

// The strips' encodings (in order) joined into one JPEG; empty when they come out in a form this
// does not join (then one encoder does it all).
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

// encode_resized_jpeg of a capture made while the capture still comes in: a strip starts as soon
// as the capture's rows that its resize reads are final, so most of the encoding hides behind the
// capture. The strips and their joining are encode_resized_jpeg's, and so are the bytes.
class StreamedJpeg final : public CaptureRows {
 public:
  // For a capture of in_w×in_h resized to out_w×out_h.
  StreamedJpeg(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w, std::uint32_t out_h,
               int quality)
      : in_w_(in_w), in_h_(in_h), quality_(quality), layout_(strip_layout(out_w, out_h)) {
    if (!layout_ || in_w == 0 || in_h == 0) return;
    plan_ = plan_for(in_w, in_h, out_w, out_h, true);
    KeptEncoders& kept = kept_encoders();
    kept_lock_ = std::unique_lock(kept.mutex, std::try_to_lock);
    encoders_ = kept_lock_ ? &kept.parts : &own_;
    while (encoders_->size() < layout_->strips) {
      encoders_->push_back(std::make_unique<JpegEncoder>());
    }
    encoded_.assign(layout_->strips, zz::err(std::string()));
  }

  void begin(const RgbaImage& image) override {
    {
      std::lock_guard lock(mutex_);
      // An image of another size is encoded after the capture, the usual way.
      if (plan_ && !started_ && !closed_ && image.width == in_w_ && image.height == in_h_) {
        pixels_ = image.pixels.data();
        resizer_.emplace(plan_, pixels_);
        started_ = true;
      } else {
        closed_ = true;
      }
    }
    changed_.notify_all();
  }

  void ready(std::uint32_t rows) override {
    bool wanted = false;
    {
      std::lock_guard lock(mutex_);
      ready_ = std::max(ready_, rows);
      wanted = std::any_of(waiting_for_.begin(), waiting_for_.end(),
                           [&](std::uint32_t need) { return need <= ready_; });
    }
    // Only when a strip can start: a woken thread that sleeps again takes a core from the
    // server while it copies.
    if (wanted) changed_.notify_all();
  }

  void abandon() override {
    std::unique_lock lock(mutex_);
    abandoned_ = true;
    closed_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return readers_ == 0; });
  }

  // The capture has returned: strips still waiting for rows stop waiting.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // One thread's share: the next strip while there is one whose rows come; strips go out top to
  // bottom, the order the rows arrive in.
  void work() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return started_ || closed_; });
      if (!started_) return;
    }
    std::vector<std::uint32_t> needs;  // for each row of a strip, the rows it and those above read
    for (std::size_t i = next_++; i < layout_->strips; i = next_++) {
      const std::uint32_t top = layout_->top(i);
      const std::uint32_t end = top + layout_->rows(i);
      JpegEncoder& encoder = *(*encoders_)[i];
      const std::size_t out_row = std::size_t{layout_->width} * 4;
      encoder.scratch.resize(out_row * layout_->rows(i));
      if (!encoder.by_rows) encoder.by_rows = std::make_unique<RowJpegEncoder>();
      RowJpegEncoder& jpeg = *encoder.by_rows;
      jpeg.start(layout_->width, end - top, quality_);
      // The strip's rows are resized and encoded as the rows they read come in, so once the last
      // of those is in only its last few rows are left to do.
      needs.clear();
      for (std::uint32_t y = top; y < end; ++y) {
        needs.push_back(
            std::max(needs.empty() ? 0 : needs.back(), resizer_->source_rows(y, y + 1)));
      }
      for (std::uint32_t done = top; done < end;) {
        const std::uint32_t needed = needs[done - top];
        std::uint32_t upto = done + 1;
        {
          std::unique_lock lock(mutex_);
          if (ready_ < needed && !closed_) {
            waiting_for_.push_back(needed);
            changed_.wait(lock, [&] { return ready_ >= needed || closed_; });
            waiting_for_.erase(std::find(waiting_for_.begin(), waiting_for_.end(), needed));
          }
          if (abandoned_ || ready_ < needed) return;
          while (upto < end && needs[upto - top] <= ready_) ++upto;
          ++readers_;
        }
        std::uint8_t* made = encoder.scratch.data() + (done - top) * out_row;
        resizer_->rows(done, upto, made);
        {
          std::lock_guard lock(mutex_);
          if (--readers_ == 0) changed_.notify_all();
        }
        jpeg.write(made, upto - done, out_row);
        done = upto;
      }
      encoded_[i] = jpeg.finish();
      std::lock_guard lock(mutex_);
      ++made_;
    }
  }

  // Once no thread is in work() any more: the JPEG, when every strip was made from the pixels of
  // `image` (what the capture returned); nothing when the strips did not start or did not all
  // run on them (then the caller encodes the image the usual way).
  std::optional<Result<std::vector<std::uint8_t>, std::string>> result(const RgbaImage& image) {
    std::optional<Result<std::vector<std::uint8_t>, std::string>> out;
    bool whole = false;
    {
      std::lock_guard lock(mutex_);
      whole = started_ && !abandoned_ && made_ == layout_->strips &&
              image.pixels.data() == pixels_ && image.width == in_w_ && image.height == in_h_;
    }
    if (whole) out = join_strips(*layout_, encoded_);
    // The usual way takes the kept encoders.
    if (kept_lock_) kept_lock_.unlock();
    return out;
  }

 private:
  const std::uint32_t in_w_;
  const std::uint32_t in_h_;
  const int quality_;
  const std::optional<StripLayout> layout_;
  std::shared_ptr<const ResizePlan> plan_;  // null: no strips for this size
  std::unique_lock<std::mutex> kept_lock_;
  JpegEncoders own_;
  JpegEncoders* encoders_ = nullptr;
  std::vector<Result<std::span<const std::uint8_t>, std::string>> encoded_;
  std::atomic<std::size_t> next_{0};

  std::mutex mutex_;  // guards what follows; never held while pixels are read
  std::condition_variable changed_;
  bool started_ = false;    // begin gave an image of the expected size
  bool closed_ = false;     // no more rows will come
  bool abandoned_ = false;  // the rows told of are not the result's
  const std::uint8_t* pixels_ = nullptr;
  std::optional<TriangleResizer> resizer_;
  std::uint32_t ready_ = 0;
  std::vector<std::uint32_t> waiting_for_;  // the rows each waiting strip needs
  std::size_t readers_ = 0;                 // strips being made from the rows now
  std::size_t made_ = 0;
};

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

void release_screenshot_buffers() {
  release_pixel_buffers();
  KeptEncoders& kept = kept_encoders();
  if (std::unique_lock lock(kept.mutex, std::try_to_lock); lock) kept.parts.clear();
  std::lock_guard lock(kept_plan().mutex);
  kept_plan().plan.reset();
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

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value, in output order: a screenshot's base64 then takes
// two lookups per three bytes instead of four.
struct Base64Pairs {
  std::array<std::array<char, 2>, 4096> pair{};
  constexpr Base64Pairs() {
    for (std::size_t v = 0; v < pair.size(); ++v) {
      pair[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 63]};
    }
  }
};
constexpr Base64Pairs kBase64Pairs;

// The base64 of `bytes` into out[0 .. (size + 2) / 3 * 4), padding included.
void base64_into(std::span<const std::uint8_t> bytes, char* o) {
  std::size_t i = 0;
  const auto& pairs = kBase64Pairs.pair;
  // Six bytes at a time from one 8-byte load, while eight bytes remain to load.
  for (; i + 8 <= bytes.size(); i += 6, o += 8) {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + i, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(o, pairs[(v >> 52) & 0xfff].data(), 2);
    std::memcpy(o + 2, pairs[(v >> 40) & 0xfff].data(), 2);
    std::memcpy(o + 4, pairs[(v >> 28) & 0xfff].data(), 2);
    std::memcpy(o + 6, pairs[(v >> 16) & 0xfff].data(), 2);
  }
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xfff].data(), 2);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    o[0] = kBase64Alphabet[(v >> 18) & 63];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kBase64Alphabet[(v >> 6) & 63];
  }
}

// Below this a screenshot's text is made on one thread: waking others costs more.
constexpr std::size_t kMinBase64PartBytes = 48 * 1024;

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  // Parts of whole 3-byte groups, each written to its own place in the text.
  const std::size_t groups = bytes.size() / 3;
  const std::size_t parts =
      std::clamp<std::size_t>(bytes.size() / kMinBase64PartBytes, 1, pixel_workers());
  run_parts(parts, [&](std::size_t part) {
    const std::size_t from = groups * part / parts * 3;
    const std::size_t to = part + 1 == parts ? bytes.size() : groups * (part + 1) / parts * 3;
    base64_into(bytes.subspan(from, to - from), out.data() + from / 3 * 4);
  });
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
  const int quality = clamp_jpeg_quality(config.jpeg_quality);
  Result<RgbaImage, std::string> captured = zz::err(std::string());
  // A whole monitor resized into a JPEG is encoded strip by strip while the capture comes in.
  std::optional<Result<std::vector<std::uint8_t>, std::string>> streamed;
  const ImageSize whole = target_size(monitor.rect.w, monitor.rect.h, config.max_long_edge);
  if (!config.png && !region && (whole.width != monitor.rect.w || whole.height != monitor.rect.h)) {
    StreamedJpeg strips(monitor.rect.w, monitor.rect.h, whole.width, whole.height, quality);
    run_beside(
        pixel_workers() - 1, [&] { strips.work(); },
        [&] {
          captured = backend.capture_rows(monitor, strips);
          strips.finish();
          strips.work();
        });
    if (captured) streamed = strips.result(*captured);
  } else {
    captured = backend.capture(monitor);
  }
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
  const bool resize = image.width != size.width || image.height != size.height;
  Result<std::vector<std::uint8_t>, std::string> encoded = zz::err(std::string());
  if (streamed) {
    encoded = std::move(*streamed);
  } else if (!config.png && resize) {
    encoded = encode_resized_jpeg(image, size.width, size.height, quality);
  } else {
    if (resize) {
      RgbaImage resized = resize_triangle(image, size.width, size.height);
      give_back_pixel_buffer(std::move(image.pixels));
      image = std::move(resized);
    }
    encoded = config.png ? encode_png(image) : encode_jpeg(image, quality);
  }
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
