#include "platform/json/decimal.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace zz::platform::json::detail {
namespace {

using u128 = unsigned __int128;

// Powers of ten a single correctly rounded multiplication or division reaches exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 5^q scaled by 2^scale into [2^127, 2^128) and cut to an integer (never rounded up), for the
// powers whose products can give a normal double from a 64-bit significand.
struct Pow5 {
  std::uint64_t hi;
  std::uint64_t lo;
  int scale;
};
constexpr int kMinPower = -342;
constexpr int kMaxPower = 308;
using Pow5Table = std::array<Pow5, kMaxPower - kMinPower + 1>;

// A non-negative integer in 32-bit limbs, least significant first: just what the table needs.
struct Big {
  std::vector<std::uint32_t> limbs;

  int bits() const {
    for (std::size_t i = limbs.size(); i-- > 0;) {
      if (limbs[i] != 0) return static_cast<int>(i * 32 + 32 - std::countl_zero(limbs[i]));
    }
    return 0;
  }
  bool bit(int i) const {
    const auto limb = static_cast<std::size_t>(i / 32);
    return limb < limbs.size() && ((limbs[limb] >> (i % 32)) & 1) != 0;
  }
  void multiply(std::uint32_t k) {
    std::uint64_t carry = 0;
    for (std::uint32_t& l : limbs) {
      const std::uint64_t v = std::uint64_t{l} * k + carry;
      l = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  void divide(std::uint32_t k) {  // rounds down
    std::uint64_t rest = 0;
    for (std::size_t i = limbs.size(); i-- > 0;) {
      const std::uint64_t v = (rest << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(v / k);
      rest = v % k;
    }
  }
  // The top 128 bits (shifted up when there are fewer), and how far they were shifted down.
  u128 top128(int& shifted_down) const {
    const int n = bits();
    shifted_down = n - 128;
    u128 out = 0;
    for (int i = 127; i >= 0; --i) {
      const int from = i + shifted_down;
      out = (out << 1) | static_cast<u128>(from >= 0 && bit(from));
    }
    return out;
  }
};

Pow5 entry_of(const Big& b, int scale_base) {
  int shifted_down = 0;
  const u128 top = b.top128(shifted_down);
  return Pow5{static_cast<std::uint64_t>(top >> 64), static_cast<std::uint64_t>(top),
              scale_base - shifted_down};
}

const Pow5Table& pow5_table() {
  static const Pow5Table table = [] {
    Pow5Table t{};
    // Non-negative powers exactly: 5^q itself.
    Big power{{1}};
    for (int q = 0; q <= kMaxPower; ++q) {
      t[static_cast<std::size_t>(q - kMinPower)] = entry_of(power, 0);
      power.multiply(5);
    }
    // Negative powers as floor(2^K / 5^n), which dividing by 5 again and again keeps exact
    // (floor(floor(x / a) / b) == floor(x / (a b))); K leaves well over 128 bits at 5^342.
    constexpr int kReciprocalBits = 1120;
    Big reciprocal;
    reciprocal.limbs.assign(kReciprocalBits / 32 + 1, 0);
    reciprocal.limbs.back() = 1;  // 2^1120
    for (int n = 1; n <= -kMinPower; ++n) {
      reciprocal.divide(5);
      t[static_cast<std::size_t>(-n - kMinPower)] = entry_of(reciprocal, kReciprocalBits);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::optional<double> exact_double(std::uint64_t w, std::int64_t q, bool negative) {
  if (w == 0) return negative ? -0.0 : 0.0;
  if (q >= -22 && q <= 22 && w <= (std::uint64_t{1} << 53)) {
    // Both operands exact, so the one operation rounds the true value.
    double d = static_cast<double>(w);
    d = q < 0 ? d / kExactPowers[-q] : d * kExactPowers[q];
    return negative ? -d : d;
  }
  if (q < kMinPower || q > kMaxPower) return std::nullopt;
  const Pow5& p = pow5_table()[static_cast<std::size_t>(q - kMinPower)];
  // w * 10^q = W * P * 2^(q - lz - scale), where W = w * 2^lz and P = 5^q * 2^scale; with P
  // cut to 128 bits, the top 128 bits U of W * P lie in [U, U + 2) of their last bit.
  const int lz = std::countl_zero(w);
  const std::uint64_t wn = w << lz;
  const u128 upper = static_cast<u128>(wn) * p.hi + ((static_cast<u128>(wn) * p.lo) >> 64);
  const int msb = (upper >> 127) != 0 ? 127 : 126;
  const int cut = msb - 52;
  std::uint64_t m = static_cast<std::uint64_t>(upper >> cut);
  const u128 rest = upper & ((u128{1} << cut) - 1);
  const u128 half = u128{1} << (cut - 1);
  // The whole interval [rest, rest + 2) must lie on one side of the half and below the next
  // unit; anything closer to a tie is left to the exact conversion.
  if (rest > half && rest + 2 <= (u128{1} << cut)) {
    ++m;
  } else if (rest + 2 > half) {
    return std::nullopt;
  }
  std::int64_t e = msb + 64 + q - lz - p.scale;
  if (m == (std::uint64_t{1} << 53)) {
    m >>= 1;
    ++e;
  }
  if (e < -1022 || e > 1023) return std::nullopt;
  const std::uint64_t bits = (static_cast<std::uint64_t>(e + 1023) << 52) |
                             (m & ((std::uint64_t{1} << 52) - 1)) |
                             (static_cast<std::uint64_t>(negative) << 63);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace zz::platform::json::detail
