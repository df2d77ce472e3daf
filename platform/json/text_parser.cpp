#include "platform/json/text_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json/decimal.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace zz::platform::json::detail {
namespace {

// Length of the well-formed UTF-8 character at p (lead byte >= 0x80), or 0.
inline std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned b0 = p[0];
  const auto left = end - p;
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (b0 < 0xF0) {
    if (left < 3) return 0;
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (b0 > 0xF4 || left < 4) return 0;
  const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
  const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
  return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
}

// What a two-byte escape decodes to, or 0 for \u and for the letters that are no escape.
constexpr auto kSimpleEscapes = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Hex digits' values; every other byte 0x10000, which a number made of four stays above.
constexpr auto kHexDigits = [] {
  std::array<std::uint32_t, 256> t{};
  for (auto& v : t) v = 0x10000;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint32_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint32_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint32_t>(c - 'A' + 10);
  return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the eight bytes at p when all of them are digits (the first the most
// significant), converted together: a long fraction otherwise costs a multiplication in a chain
// per digit.
inline bool eight_digits(const char* p, std::uint64_t& value) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);  // the first byte lowest
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
  if (((v & kHigh) | (((v + 0x0606060606060606ULL) & kHigh) >> 4)) != 0x3333333333333333ULL) {
    return false;
  }
  v -= 0x3030303030303030ULL;
  v = v * 10 + (v >> 8);  // even bytes: pairs of digits
  constexpr std::uint64_t kPairs = 0x000000FF000000FFULL;
  v = ((v & kPairs) * (100 + (1000000ULL << 32)) + ((v >> 16) & kPairs) * (1 + (10000ULL << 32))) >>
      32;
  value = v & 0xFFFFFFFFULL;
  return true;
}

// Reads the digits at p into m (m * 10 + each digit, modulo 2^64) up to the first non-digit.
inline const char* read_digits(const char* p, const char* end, std::uint64_t& m) {
  std::uint64_t eight;
  while (end - p >= 8 && eight_digits(p, eight)) {
    m = m * 100000000 + eight;
    p += 8;
  }
  while (p != end && is_digit(*p)) m = m * 10 + static_cast<std::uint64_t>(*p++ - '0');
  return p;
}

// Strings longer than this are kept in a string of their own.
constexpr std::size_t kOwnedStringBytes = 4096;

// The text parser. Failures stop it at once; the first one is kept.
class Parser {
 public:
  // `doc.chars` must hold text.size() + kCopySlack bytes: strings decode to no more than they
  // are written with, so their bytes are written there without further checks.
  Parser(std::string_view text, DocumentData& doc)
      : base_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        doc_(doc),
        chars_(doc.chars.data()),
        out_(doc.chars.data()) {}

  bool parse_document(Node& root) {
    // Every depth's level is there before the parse, so the references the parser holds into
    // one stay valid while deeper ones are made.
    if (doc_.levels.capacity() < static_cast<std::size_t>(kMaxDepth))
      doc_.levels.reserve(kMaxDepth);
    const bool ok = parse_value(root, 0);
    doc_.chars.resize_uninitialized(static_cast<std::size_t>(out_ - chars_));
    if (!ok) return false;
    skip_blanks();
    if (p_ != end_) return fail_peek("trailing characters");
    return true;
  }

  std::string take_error() { return std::move(error_); }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(p_ - base_); }
  bool eof() const { return p_ == end_; }

  // A failure noticed at the next byte (not yet read) / after the bytes read so far.
  [[gnu::noinline]] bool fail_peek(std::string_view message) {
    return fail_index(std::min(offset() + 1, static_cast<std::size_t>(end_ - base_)), message);
  }
  [[gnu::noinline]] bool fail_here(std::string_view message) {
    return fail_index(offset(), message);
  }
  bool fail_index(std::size_t index, std::string_view message) {
    // Line feeds after the failure were not seen yet; the ones before it all were.
    error_ = with_position(doc_, index, message);
    return false;
  }

  void skip_blanks() {
    // Most values follow their comma or colon directly.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    skip_some_blanks();
  }
  void skip_some_blanks() {
    while (p_ != end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        doc_.newlines.push_back(offset());
        ++p_;
      } else {
        break;
      }
    }
  }

  // Reads one value into n, a child of the container `depth` deep (0: the root itself). The
  // node is written where it stays: while its own children are read, only deeper levels grow.
  [[gnu::always_inline]] bool parse_value(Node& n, int depth) {
    skip_blanks();
    if (eof()) return fail_peek("EOF while parsing a value");
    const auto begin = static_cast<std::uint32_t>(offset());
    const char c = *p_;
    n.begin = begin;
    if (c == '[' || c == '{') return parse_container(n, depth, c == '[');
    if (c == '"') {
      n.kind = Kind::string;
      if (!parse_string_value(n)) return false;
    } else if (c == '-' || is_digit(c)) {
      if (!parse_number(n)) return false;
    } else if (!parse_literal(n, c)) {
      return false;
    }
    n.end = static_cast<std::uint32_t>(offset());
    return true;
  }

  bool parse_container(Node& n, int depth, bool array) {
    if (depth + 1 > kMaxDepth) return fail_peek("recursion limit exceeded");
    if (doc_.levels.size() <= static_cast<std::size_t>(depth)) doc_.levels.emplace_back();
    Level& level = doc_.levels[static_cast<std::size_t>(depth)];
    n.kind = array ? Kind::array : Kind::object;
    if (!(array ? parse_array(n, level.nodes, depth + 1)
                : parse_object(n, level.members, depth + 1))) {
      return false;
    }
    n.end = static_cast<std::uint32_t>(offset());
    return true;
  }

  // null, true or false, its first letter `c` at p_.
  bool parse_literal(Node& n, char c) {
    switch (c) {
      case 'n':
        n.kind = Kind::null;
        return parse_ident("null");
      case 't':
        n.kind = Kind::boolean;
        n.boolean = true;
        return parse_ident("true");
      case 'f':
        n.kind = Kind::boolean;
        n.boolean = false;
        return parse_ident("false");
      default:
        return fail_peek("expected value");
    }
  }

  bool parse_ident(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    ++p_;  // the first letter was checked by the caller
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (eof()) return fail_here("EOF while parsing a value");
      const char c = *p_++;
      if (c != word[i]) return fail_here("expected ident");
    }
    return true;
  }

  // After a comma: the next element must follow, not the closing bracket.
  bool after_comma(char close) {
    ++p_;
    skip_blanks();
    if (eof()) return fail_peek("EOF while parsing a value");
    if (*p_ == close) return fail_peek("trailing comma");
    return true;
  }

  // The elements of the array `n`, one after another in `items`.
  bool parse_array(Node& n, Run<Node>& items, int depth) {
    ++p_;
    n.first = static_cast<std::uint32_t>(items.size());
    skip_blanks();
    if (eof()) return fail_peek("EOF while parsing a list");
    if (*p_ != ']') {
      for (;;) {
        if (!parse_value(items.emplace_back(), depth)) return false;
        skip_blanks();
        if (eof()) return fail_peek("EOF while parsing a list");
        if (*p_ == ']') break;
        if (*p_ != ',') return fail_peek("expected `,` or `]`");
        if (!after_comma(']')) return false;
      }
    }
    ++p_;
    n.size = static_cast<std::uint32_t>(items.size() - n.first);
    return true;
  }

  // The members of the object `n`, one after another in `members`.
  bool parse_object(Node& n, Run<Member>& members, int depth) {
    ++p_;
    n.first = static_cast<std::uint32_t>(members.size());
    skip_blanks();
    if (eof()) return fail_peek("EOF while parsing an object");
    if (*p_ != '}') {
      for (;;) {
        if (!parse_member(members, depth)) return false;
        skip_blanks();
        if (eof()) return fail_peek("EOF while parsing an object");
        if (*p_ == '}') break;
        if (*p_ != ',') return fail_peek("expected `,` or `}`");
        if (!after_comma('}')) return false;
      }
    }
    ++p_;
    n.size = static_cast<std::uint32_t>(members.size() - n.first);
    return true;
  }

  // One member, from its key's opening quote at p_ to the end of its value.
  [[gnu::always_inline]] bool parse_member(Run<Member>& members, int depth) {
    if (*p_ != '"') return fail_peek("key must be a string");
    Member& m = members.emplace_back();
    m.key_offset = static_cast<std::uint32_t>(out_ - chars_);
    if (!parse_string()) return false;
    m.key_size = static_cast<std::uint32_t>(out_ - chars_ - m.key_offset);
    m.key_end = static_cast<std::uint32_t>(offset());
    if (p_ == end_ || *p_ != ':') {
      skip_blanks();
      if (eof()) return fail_peek("EOF while parsing an object");
      if (*p_ != ':') return fail_peek("expected `:`");
    }
    ++p_;
    return parse_value(m.value, depth);
  }

  bool parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return fail_peek("EOF while parsing a string");
      const char c = *p_++;
      const int d = text::hex_value(c);
      if (d < 0) return fail_here("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // Decodes the escape at p_ (its backslash) into out_: the forms the string loop does not
  // decode itself (\u escapes) and the failures.
  [[gnu::noinline]] bool parse_escape() {
    ++p_;  // the backslash
    if (eof()) return fail_peek("EOF while parsing a string");
    const char c = *p_++;
    if (const char simple = kSimpleEscapes[static_cast<unsigned char>(c)]; simple != 0) {
      *out_++ = simple;
      return true;
    }
    if (c != 'u') return fail_here("invalid escape");
    std::uint32_t first;
    if (!parse_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) {
      return fail_here("lone leading surrogate in hex escape");
    }
    if (first < 0xD800 || first > 0xDBFF) {
      out_ = platform::text::write_utf8(out_, first);
      return true;
    }
    return parse_trailing_surrogate(first);
  }

  // A leading surrogate must be followed by an escaped trailing one.
  bool parse_trailing_surrogate(std::uint32_t first) {
    if (eof()) return fail_peek("EOF while parsing a string");
    if (*p_ != '\\') {
      ++p_;
      return fail_here("unexpected end of hex escape");
    }
    ++p_;
    if (eof()) return fail_peek("EOF while parsing a string");
    if (*p_ != 'u') {
      ++p_;
      return fail_here("unexpected end of hex escape");
    }
    ++p_;
    std::uint32_t second;
    if (!parse_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) {
      return fail_here("lone leading surrogate in hex escape");
    }
    out_ = platform::text::write_utf8(out_, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  [[gnu::always_inline]] bool parse_string_value(Node& n) {
    const char* const written = p_;
    const std::size_t start = static_cast<std::size_t>(out_ - chars_);
    if (!parse_string()) return false;
    const std::size_t size = static_cast<std::size_t>(out_ - chars_) - start;
    // The quotes do not count.
    if (static_cast<std::size_t>(p_ - written) - 2 <= kOwnedStringBytes) {
      n.first = static_cast<std::uint32_t>(start);
      n.size = static_cast<std::uint32_t>(size);
      return true;
    }
    keep_owned(n, start, size);
    return true;
  }

  [[gnu::noinline]] void keep_owned(Node& n, std::size_t start, std::size_t size) {
    n.owned = true;
    n.first = static_cast<std::uint32_t>(doc_.owned.size());
    doc_.owned.emplace_back(chars_ + start, size);
    out_ = chars_ + start;
  }

  // Reads the string at p_ (its opening quote) and writes what it decodes to at out_.
  // Inlined into its two callers so that the positions stay in registers: strings are most of
  // what a parse does.
  [[gnu::always_inline]] bool parse_string() {
    const char* p = p_ + 1;  // the opening quote
    char* out = out_;
    const char* by_byte_until = p;  // a block found no UTF-8 is read byte by byte, up to here
    for (;;) {
#if defined(__SSE2__)
      if (p < by_byte_until || !copy_blocks(p, out, by_byte_until)) goto scalar;
      if (*p == '"') {
        p_ = p + 1;
        out_ = out;
        return true;
      }
      goto stop;
    scalar:
#endif
      for (; p != end_; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        *out++ = static_cast<char>(c);
      }
#if defined(__SSE2__)
    stop:
#endif
      if (p == end_) {
        p_ = p;
        out_ = out;
        return fail_here("EOF while parsing a string");
      }
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        p_ = p + 1;
        out_ = out;
        return true;
      }
      if (c == '\\') {
        if (decode_common_escape(p, out)) continue;
        p_ = p;
        out_ = out;
        if (!parse_escape()) return false;
        p = p_;
        out = out_;
        continue;
      }
      if (c >= 0x80) {
        if (!copy_checked_run(p, out)) return false;
        continue;
      }
      p_ = p + 1;
      out_ = out;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

#if defined(__SSE2__)
  // Copies plain bytes a block at a time, each block stored before its stop byte is looked
  // for; characters beyond ASCII are checked a block at a time and copied with it. Returns
  // true at a stop byte (a quote, a backslash or a control byte) with p at it; false where the
  // bytes must be read one by one: near the end of the text, or at a block that holds a byte
  // sequence that is no UTF-8 (p then moved back to a character's start, and by_byte_until
  // past the block, so the failure is found where the byte-wise reading finds it).
  [[gnu::always_inline]] bool copy_blocks(const char*& p, char*& out, const char*& by_byte_until) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    bool after_high = false;  // the block before held bytes beyond ASCII
    for (;;) {
      if (end_ - p < 16) break;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
      const __m128i others = _mm_or_si128(
          _mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
      const auto other = static_cast<unsigned>(_mm_movemask_epi8(others));
      // movemask of the bytes themselves marks the ones with the high bit set.
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
      const unsigned stops = quotes | other;
      if ((stops | high | static_cast<unsigned>(after_high)) == 0) {
        p += 16;
        out += 16;
        continue;
      }
      if ((high | static_cast<unsigned>(after_high)) != 0) {
        // A character cut by the block's end is finished in the next block; one cut by a stop
        // byte shows at the stop byte, which the check covers.
        const unsigned upto = stops != 0 ? ((stops & -stops) << 1) - 1 : 0xFFFF;
        if (p - base_ < 3 || (utf8_block_errors(p) & upto) != 0) {
          by_byte_until = p + 16;
          back_to_character_start(p, out);
          return false;
        }
        after_high = high != 0;
      }
      if (stops == 0) {
        p += 16;
        out += 16;
        continue;
      }
      const auto k = static_cast<unsigned>(__builtin_ctz(stops));
      p += k;
      out += k;
      return true;
    }
    if (after_high) back_to_character_start(p, out);
    return false;
  }

  // Where the 16 bytes at p break UTF-8, one bit a byte: a continuation byte where none is due
  // or none where one is, a byte that never occurs (C0, C1, F5..FF), and a second byte out of
  // its lead's range (overlong forms, surrogates, values beyond U+10FFFF). The three bytes
  // before p are read too (p - base_ >= 3); they are the string's or the bytes before its
  // opening quote.
  static unsigned utf8_block_errors(const char* p) {
    const auto load = [](const char* at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    const __m128i cur = load(p);
    const __m128i prev1 = load(p - 1);
    const __m128i prev2 = load(p - 2);
    const __m128i prev3 = load(p - 3);
    // Unsigned byte comparisons: v >= k where max(v, k) == v.
    const auto at_least = [](__m128i v, char k) {
      return _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(k)), v);
    };
    const auto equal = [](__m128i v, char k) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(k)); };
    const __m128i continuation =
        _mm_cmpeq_epi8(_mm_and_si128(cur, _mm_set1_epi8(static_cast<char>(0xC0))),
                       _mm_set1_epi8(static_cast<char>(0x80)));
    const __m128i due = _mm_or_si128(at_least(prev1, static_cast<char>(0xC0)),
                                     _mm_or_si128(at_least(prev2, static_cast<char>(0xE0)),
                                                  at_least(prev3, static_cast<char>(0xF0))));
    __m128i bad = _mm_xor_si128(continuation, due);
    bad = _mm_or_si128(bad, equal(_mm_and_si128(cur, _mm_set1_epi8(static_cast<char>(0xFE))),
                                  static_cast<char>(0xC0)));
    bad = _mm_or_si128(bad, at_least(cur, static_cast<char>(0xF5)));
    const __m128i from_a0 = at_least(cur, static_cast<char>(0xA0));
    const __m128i from_90 = at_least(cur, static_cast<char>(0x90));
    bad = _mm_or_si128(bad, _mm_andnot_si128(from_a0, equal(prev1, static_cast<char>(0xE0))));
    bad = _mm_or_si128(bad, _mm_and_si128(from_a0, equal(prev1, static_cast<char>(0xED))));
    bad = _mm_or_si128(bad, _mm_andnot_si128(from_90, equal(prev1, static_cast<char>(0xF0))));
    bad = _mm_or_si128(bad, _mm_and_si128(from_90, equal(prev1, static_cast<char>(0xF4))));
    return static_cast<unsigned>(_mm_movemask_epi8(bad));
  }
#endif

  // Moves p (and out with it) back to the start of the character that the byte before p
  // belongs to, when that character has more than one byte: it may be cut, or finished past p,
  // and is then read once more byte by byte. The string's opening quote stops it.
  static void back_to_character_start(const char*& p, char*& out) {
    const char* q = p - 1;
    for (int k = 0; k < 3 && (static_cast<unsigned char>(*q) & 0xC0) == 0x80; ++k) --q;
    if (static_cast<unsigned char>(*q) < 0xC0) return;
    out -= p - q;
    p = q;
  }

  // The escapes most text holds, decoded where the string loop meets them: the two-byte ones,
  // and \u escapes of a character or a surrogate pair with room after them. False leaves the
  // rest (and every failure) to parse_escape.
  [[gnu::always_inline]] bool decode_common_escape(const char*& p, char*& out) {
    if (end_ - p < 2) return false;
    if (const char e = kSimpleEscapes[static_cast<unsigned char>(p[1])]; e != 0) {
      *out++ = e;
      p += 2;
      return true;
    }
    if (p[1] != 'u' || end_ - p < 12) return false;
    const std::uint32_t u = hex4(p + 2);
    if (u < 0xD800 || (u > 0xDFFF && u <= 0xFFFF)) {
      out = platform::text::write_utf8(out, u);
      p += 6;
      return true;
    }
    if (u > 0xDBFF || p[6] != '\\' || p[7] != 'u') return false;
    const std::uint32_t low = hex4(p + 8);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    out = platform::text::write_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
    p += 12;
    return true;
  }

  // The four hex digits at p as a number, or a value above 0xFFFF when one is no hex digit.
  static std::uint32_t hex4(const char* p) {
    const auto d = [p](int i) { return kHexDigits[static_cast<unsigned char>(p[i])]; };
    return (d(0) << 12) | (d(1) << 8) | (d(2) << 4) | d(3);
  }

  // Checks and copies the run of characters beyond ASCII at p.
  bool copy_checked_run(const char*& p, char*& out) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const auto* const end = reinterpret_cast<const unsigned char*>(end_);
    do {
      const std::size_t len = utf8_length(u, end);
      if (len == 0) {
        p_ = reinterpret_cast<const char*>(u) + 1;
        out_ = out;
        return fail_here("invalid unicode code point");
      }
      for (std::size_t k = 0; k < len; ++k) out[k] = static_cast<char>(u[k]);
      u += len;
      out += len;
    } while (u != end && *u >= 0x80);
    p = reinterpret_cast<const char*>(u);
    return true;
  }

  // The number at p_ (a minus or a digit): integers without fraction or exponent that fit 64
  // bits stay integers, the rest become doubles.
  bool parse_number(Node& n) {
    const char* p = p_;
    const char* const start = p;
    const bool negative = *p == '-';
    if (negative) {
      ++p;
      if (p == end_) {
        p_ = p;
        return fail_here("EOF while parsing a value");
      }
    }
    const char* const digits = p;
    // The digits of the integer and the fraction part, modulo 2^64: exact while there are no
    // more than 19 of them after leading zeros.
    std::uint64_t m = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (m > 9) {
      p_ = p + 1;
      return fail_here("invalid number");
    }
    ++p;
    if (m == 0) {
      if (p != end_ && is_digit(*p)) {
        p_ = p;
        return fail_peek("invalid number");
      }
    } else {
      p = read_digits(p, end_, m);
    }
    const char* const int_end = p;
    if (p == end_ || (*p != '.' && *p != 'e' && *p != 'E')) {
      p_ = p;
      if (store_integer(n, negative, m, digits, int_end)) return true;
      return parse_double(n, start, digits);
    }
    std::int64_t fraction_digits = 0;
    if (*p == '.') {
      ++p;
      p_ = p;
      if (p == end_) return fail_peek("EOF while parsing a value");
      if (!is_digit(*p)) return fail_peek("invalid number");
      const char* const fraction = p;
      p = read_digits(p, end_, m);
      fraction_digits = p - fraction;
    }
    std::int64_t exponent = 0;
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      bool minus = false;
      if (p != end_ && (*p == '+' || *p == '-')) minus = *p++ == '-';
      p_ = p;
      if (p == end_) return fail_peek("EOF while parsing a value");
      if (!is_digit(*p)) return fail_peek("invalid number");
      // Beyond a million the value is zero or out of range whatever the digits say.
      for (; p != end_ && is_digit(*p); ++p) {
        if (exponent < 1'000'000) exponent = exponent * 10 + (*p - '0');
      }
      if (minus) exponent = -exponent;
    }
    p_ = p;
    if (significant_digits(digits, int_end, fraction_digits) <= 19) {
      if (const auto d = exact_double(m, exponent - fraction_digits, negative)) {
        n.kind = Kind::floating;
        n.number.d = *d;
        return true;
      }
    }
    return parse_double(n, start, digits);
  }

  // Digits of the integer and fraction parts without the leading zeros.
  static std::int64_t significant_digits(const char* digits, const char* int_end,
                                         std::int64_t fraction_digits) {
    const std::int64_t all = (int_end - digits) + fraction_digits;
    if (all <= 19 || *digits != '0') return all;
    std::int64_t zeros = 1;
    for (const char* p = int_end + 1; zeros < all && *p == '0'; ++p) ++zeros;
    return all - zeros;
  }

  // An integer of the text (digits from `digits` to `end`, `m` their value modulo 2^64), when
  // it fits: unsigned when not negative, signed when negative.
  static bool store_integer(Node& n, bool negative, std::uint64_t m, const char* digits,
                            const char* end) {
    if (end - digits > 19) {
      const auto [ptr, ec] = std::from_chars(digits, end, m);
      if (ec != std::errc() || ptr != end) return false;
    }
    if (!negative) {
      n.kind = Kind::unsigned_int;
      n.number.u = m;
      return true;
    }
    // -0 is no integer; beyond the signed range the number becomes a double.
    if (m == 0 || m > (std::uint64_t{1} << 63)) return false;
    n.kind = Kind::signed_int;
    n.number.i = m == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(m);
    return true;
  }

  // The number from `start` to p_ read by the exact conversion.
  [[gnu::noinline]] bool parse_double(Node& n, const char* start, const char* digits) {
    const bool negative = *start == '-';
    double d = 0;
    const auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(digits, p_)) return fail_here("number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      return fail_here("invalid number");
    }
    n.kind = Kind::floating;
    n.number.d = d;
    return true;
  }

  // For a number that does not fit a double: true when it is too large (rather than too small).
  static bool overflows(const char* digits, const char* end) {
    bool seen_nonzero = false;
    long long int_digits = 0;
    long long frac_zeros = 0;
    const char* p = digits;
    for (; p != end && is_digit(*p); ++p) {
      if (*p != '0') seen_nonzero = true;
      if (seen_nonzero) ++int_digits;
    }
    if (p != end && *p == '.') {
      for (++p; p != end && is_digit(*p); ++p) {
        if (seen_nonzero) continue;
        if (*p == '0') {
          ++frac_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    }
    // The decimal exponent of the first non-zero digit, without the 'e' part.
    const long long leading = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
    long long exponent = 0;
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg = false;
      if (p != end && (*p == '+' || *p == '-')) neg = *p++ == '-';
      for (; p != end; ++p) {
        if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
      }
      if (neg) exponent = -exponent;
    }
    return leading + exponent > 0;
  }

  const char* base_;
  const char* p_;
  const char* end_;
  DocumentData& doc_;
  char* const chars_;  // doc_.chars
  char* out_;          // where the next decoded byte goes
  std::string error_;
};

}  // namespace

bool parse_text(std::string_view text, DocumentData& doc, std::string& error) {
  Parser parser(text, doc);
  if (parser.parse_document(doc.root)) return true;
  error = parser.take_error();
  return false;
}

std::string with_position(const DocumentData& doc, std::size_t index, std::string_view message) {
  // Line and column of the byte just before `index`: the column counts the bytes of the line up
  // to and including it, so a failure noticed at a byte names that byte's column.
  const auto& nl = doc.newlines;
  const auto it = std::lower_bound(nl.begin(), nl.end(), index);
  const std::size_t line = 1 + static_cast<std::size_t>(it - nl.begin());
  const std::size_t line_start = it == nl.begin() ? 0 : *(it - 1) + 1;
  return fmt::format("{} at line {} column {}", message, line, index - line_start);
}

}  // namespace zz::platform::json::detail
