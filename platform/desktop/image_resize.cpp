#include "platform/desktop/image_resize.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/desktop/pixel_buffers.hpp"

namespace zz::platform::desktop {

namespace {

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

}  // namespace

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

namespace {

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

// The portable horizontal pass of one row, unrolled for the common numbers of pairs.
void horizontal_pass_by_pairs(const std::uint16_t* row, const ResizePlan& p, std::uint8_t* dst) {
  switch (p.n) {
    case 1:
      return horizontal_pass<1>(row, p.tx, p.pairs.data(), p.out_w, dst);
    case 2:
      return horizontal_pass<2>(row, p.tx, p.pairs.data(), p.out_w, dst);
    case 3:
      return horizontal_pass<3>(row, p.tx, p.pairs.data(), p.out_w, dst);
    default:
      return horizontal_pass_any(row, p.tx, p.pairs.data(), p.n, p.out_w, dst);
  }
}

}  // namespace

std::shared_ptr<const ResizePlan> resize_plan(std::uint32_t in_w, std::uint32_t in_h,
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

void release_resize_plan() {
  std::lock_guard lock(kept_plan().mutex);
  kept_plan().plan.reset();
}

TriangleResizer::TriangleResizer(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                                 bool wide)
    : TriangleResizer(resize_plan(image.width, image.height, width, height, wide),
                      image.pixels.data()) {}

TriangleResizer::TriangleResizer(std::shared_ptr<const ResizePlan> plan, const std::uint8_t* pixels)
    : pixels_(pixels), plan_(std::move(plan)) {}

std::uint32_t TriangleResizer::source_rows(std::uint32_t y0, std::uint32_t y1) const {
  std::uint32_t end = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    end = std::max(end, plan_->ty.first[y] + plan_->ty.count[y]);
  }
  return end;
}

void TriangleResizer::rows(std::uint32_t y0, std::uint32_t y1, std::uint8_t* dst) const {
  std::vector<std::uint16_t> row;
  rows(y0, y1, dst, row);
}

void TriangleResizer::rows(std::uint32_t y0, std::uint32_t y1, std::uint8_t* dst,
                           std::vector<std::uint16_t>& row) const {
  const ResizePlan& p = *plan_;
  const std::size_t in_row = std::size_t{p.in_w} * 4;
  // Zero pixels past the end for the taps that run over it; the passes write only the row.
  const std::size_t row_size = in_row + std::size_t{4 * p.groups + 2 * p.n + 4} * 4;
  if (row.size() != row_size) row.assign(row_size, 0);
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
    horizontal_pass_by_pairs(row.data(), p, dst);
  }
}

namespace {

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

RgbaImage resize_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  return resize_with(image, width, height, true);
}

RgbaImage resize_triangle_plain(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  return resize_with(image, width, height, false);
}

}  // namespace zz::platform::desktop
