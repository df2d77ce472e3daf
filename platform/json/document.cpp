#include "platform/json/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace zz::platform::json {
namespace {

// Upper bounds of what a text can hold, so the document's buffers are sized once: growing them
// step by step copied them several times over and touched twice the memory (page faults cost
// as much as the parse on large texts). Bytes inside strings count too: a bound, not a count.
struct Bounds {
  std::size_t members = 0;   // colons
  std::size_t elements = 0;  // commas and opening brackets
};

Bounds bounds_of(std::string_view text) {
  Bounds b;
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  // Byte counters: a match subtracts -1 from its lane; they are summed before they can wrap.
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i bracket = _mm_set1_epi8('[');
  const __m128i zero = _mm_setzero_si128();
  auto sum = [&](__m128i counts) {
    const __m128i halves = _mm_sad_epu8(counts, zero);
    return static_cast<std::size_t>(_mm_cvtsi128_si32(halves)) +
           static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
  };
  while (end - p >= 16) {
    __m128i members = zero;
    __m128i elements = zero;
    for (int i = 0; i < 255 && end - p >= 16; ++i, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      members = _mm_sub_epi8(members, _mm_cmpeq_epi8(v, colon));
      elements = _mm_sub_epi8(elements,
                              _mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, bracket)));
    }
    b.members += sum(members);
    b.elements += sum(elements);
  }
#endif
  for (; p != end; ++p) {
    b.members += *p == ':';
    b.elements += *p == ',' || *p == '[';
  }
  return b;
}

using detail::Chars;
using detail::DocumentData;
using detail::Member;
using detail::Node;

// Buffers of finished documents, kept by the thread for its next parse: a large text otherwise
// maps fresh memory every time, and faulting it in cost as much as the parse. One set per
// thread, and none above kPooledBytes, so what is kept stays bounded.
struct Pool {
  std::vector<Node> nodes;
  std::vector<Member> members;
  Chars chars;
  std::vector<std::size_t> newlines;
  bool filled = false;
  ~Pool();
};
inline constexpr std::size_t kPooledBytes = std::size_t{256} << 20;
// Trivially destructible, so a document destroyed after the thread's pool (one held by a
// thread_local or static of its own) can still see that the pool is gone.
thread_local bool pool_gone = false;
Pool& pool() {
  thread_local Pool p;
  return p;
}
Pool::~Pool() { pool_gone = true; }

// Bytes held by a set of buffers (a pool's or a document's).
template <class Buffers>
std::size_t pooled_bytes(const Buffers& d) {
  return d.nodes.capacity() * sizeof(Node) + d.members.capacity() * sizeof(Member) +
         d.chars.capacity() + d.newlines.capacity() * sizeof(std::size_t);
}

// Any text may take a pooled set this small.
inline constexpr std::size_t kSmallPool = std::size_t{64} << 10;

void take_pooled(DocumentData& d) {
  Pool& p = pool();
  d.nodes = std::move(p.nodes);
  d.members = std::move(p.members);
  d.chars = std::move(p.chars);
  d.newlines = std::move(p.newlines);
  p.filled = false;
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

// Bytes the parser may write past the end of what a string decodes to: plain runs are copied a
// block at a time, before the block's stop byte is known.
inline constexpr std::size_t kCopySlack = 16;

// The text parser. Failures stop it at once; `fail` records the first one.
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

  ~Parser() { trim_scratch(); }

  bool parse_document(Node& root) {
    const bool ok = parse_value([&root]() -> Node& { return root; }, 0);
    doc_.chars.resize_uninitialized(static_cast<std::size_t>(out_ - chars_));
    if (!ok) return false;
    skip_blanks();
    if (p_ != end_) return fail_peek("trailing characters");
    return true;
  }

  Error take_error() { return Error{std::move(error_)}; }

 private:
  // Children of the open containers, innermost last, kept by the thread from one parse to the
  // next; a container's run is copied into the document once, at its exact size, when it
  // closes. Stacks that grew past kKeptChildren are let go of after the parse.
  struct Scratch {
    std::vector<Node> items;
    std::vector<Member> members;
  };
  static constexpr std::size_t kKeptChildren = std::size_t{1} << 16;
  // Strings longer than this are kept in a string of their own.
  static constexpr std::size_t kOwnedStringBytes = 4096;
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }
  static void trim_scratch() {
    Scratch& s = scratch();
    s.items.clear();
    s.members.clear();
    if (s.items.capacity() > kKeptChildren) std::vector<Node>().swap(s.items);
    if (s.members.capacity() > kKeptChildren) std::vector<Member>().swap(s.members);
  }
  std::vector<Node>& items_ = scratch().items;
  std::vector<Member>& members_ = scratch().members;

  std::size_t offset() const { return static_cast<std::size_t>(p_ - base_); }
  bool eof() const { return p_ == end_; }

  // A failure noticed at the next byte (not yet read) / after the bytes read so far.
  bool fail_peek(std::string_view message) {
    return fail_index(std::min(offset() + 1, static_cast<std::size_t>(end_ - base_)), message);
  }
  bool fail_here(std::string_view message) { return fail_index(offset(), message); }
  bool fail_index(std::size_t index, std::string_view message) {
    // Line feeds after the failure were not seen yet; the ones before it all were.
    error_ = with_position(doc_, index, message);
    return false;
  }

  void skip_blanks() {
    // Most values follow their comma or colon directly.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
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

  // Reads one value into slot(), which names the node afresh each time: the node may sit on a
  // scratch stack that a container's children grow (and move) before its own fields are known.
  // Nodes are written in place rather than filled elsewhere and copied: copying a node just
  // filled field by field stalls on reading back what the processor has not stored yet.
  template <class Slot>
  bool parse_value(Slot slot, int depth) {
    skip_blanks();
    if (eof()) return fail_peek("EOF while parsing a value");
    const auto begin = static_cast<std::uint32_t>(offset());
    const char c = *p_;
    if (c == '[' || c == '{') {
      if (depth + 1 > kMaxDepth) return fail_peek("recursion limit exceeded");
      std::uint32_t first = 0;
      std::uint32_t size = 0;
      if (!(c == '[' ? parse_array(first, size, depth + 1) : parse_object(first, size, depth + 1)))
        return false;
      Node& n = slot();
      n.kind = c == '[' ? Kind::array : Kind::object;
      n.first = first;
      n.size = size;
      n.begin = begin;
      n.end = static_cast<std::uint32_t>(offset());
      return true;
    }
    Node& n = slot();
    n.begin = begin;
    switch (c) {
      case '"':
        n.kind = Kind::string;
        if (!parse_string_value(n)) return false;
        break;
      case 'n':
        if (!parse_ident("null")) return false;
        n.kind = Kind::null;
        break;
      case 't':
        if (!parse_ident("true")) return false;
        n.kind = Kind::boolean;
        n.boolean = true;
        break;
      case 'f':
        if (!parse_ident("false")) return false;
        n.kind = Kind::boolean;
        n.boolean = false;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!parse_number(n)) return false;
          break;
        }
        return fail_peek("expected value");
    }
    n.end = static_cast<std::uint32_t>(offset());
    return true;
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

  // Appends a closed container's children (the scratch stack from `base` up) to the document's
  // run of them.
  template <class T>
  static void move_into(std::vector<T>& scratch, std::size_t base, std::vector<T>& out,
                        std::uint32_t& first, std::uint32_t& size) {
    first = static_cast<std::uint32_t>(out.size());
    size = static_cast<std::uint32_t>(scratch.size() - base);
    out.insert(out.end(), scratch.begin() + static_cast<std::ptrdiff_t>(base), scratch.end());
    scratch.resize(base);
  }

  bool parse_array(std::uint32_t& first_child, std::uint32_t& size, int depth) {
    ++p_;
    const std::size_t base = items_.size();
    bool first = true;
    for (;;) {
      skip_blanks();
      if (eof()) return fail_peek("EOF while parsing a list");
      if (*p_ == ']') {
        ++p_;
        move_into(items_, base, doc_.nodes, first_child, size);
        return true;
      }
      if (!first) {
        if (*p_ != ',') return fail_peek("expected `,` or `]`");
        ++p_;
        skip_blanks();
        if (eof()) return fail_peek("EOF while parsing a value");
        if (*p_ == ']') return fail_peek("trailing comma");
      }
      first = false;
      const std::size_t at = items_.size();
      items_.emplace_back();
      if (!parse_value([this, at]() -> Node& { return items_[at]; }, depth)) return false;
    }
  }

  bool parse_object(std::uint32_t& first_member, std::uint32_t& size, int depth) {
    ++p_;
    const std::size_t base = members_.size();
    bool first = true;
    for (;;) {
      skip_blanks();
      if (eof()) return fail_peek("EOF while parsing an object");
      if (*p_ == '}') {
        ++p_;
        move_into(members_, base, doc_.members, first_member, size);
        return true;
      }
      if (!first) {
        if (*p_ != ',') return fail_peek("expected `,` or `}`");
        ++p_;
        skip_blanks();
        if (eof()) return fail_peek("EOF while parsing a value");
        if (*p_ == '}') return fail_peek("trailing comma");
      }
      first = false;
      if (*p_ != '"') return fail_peek("key must be a string");
      const std::size_t at = members_.size();
      Member& m = members_.emplace_back();
      m.key_offset = static_cast<std::uint32_t>(out_ - chars_);
      if (!parse_string()) return false;
      m.key_size = static_cast<std::uint32_t>(out_ - chars_ - m.key_offset);
      m.key_end = static_cast<std::uint32_t>(offset());
      skip_blanks();
      if (eof()) return fail_peek("EOF while parsing an object");
      if (*p_ != ':') return fail_peek("expected `:`");
      ++p_;
      if (!parse_value([this, at]() -> Node& { return members_[at].value; }, depth)) return false;
    }
  }

  // Length of the well-formed UTF-8 character at p (lead byte >= 0x80), or 0.
  std::size_t utf8_length(const char* p) const {
    const auto b0 = static_cast<unsigned char>(p[0]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    if (static_cast<std::size_t>(end_ - p) < len) return 0;
    const auto b1 = static_cast<unsigned char>(p[1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
      if ((static_cast<unsigned char>(p[k]) & 0xC0) != 0x80) return 0;
    }
    return len;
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

  // Decodes the escape at p_ (its backslash) into out_.
  bool parse_escape() {
    ++p_;  // the backslash
    if (eof()) return fail_peek("EOF while parsing a string");
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *out_++ = c;
        return true;
      case 'b':
        *out_++ = '\b';
        return true;
      case 'f':
        *out_++ = '\f';
        return true;
      case 'n':
        *out_++ = '\n';
        return true;
      case 'r':
        *out_++ = '\r';
        return true;
      case 't':
        *out_++ = '\t';
        return true;
      case 'u':
        break;
      default:
        return fail_here("invalid escape");
    }
    std::uint32_t first;
    if (!parse_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF)
      return fail_here("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
      out_ = platform::text::write_utf8(out_, first);
      return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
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
    out_ = platform::text::write_utf8(out_,
                                      0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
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
    n.owned = true;
    n.first = static_cast<std::uint32_t>(doc_.owned.size());
    doc_.owned.emplace_back(chars_ + start, size);
    out_ = chars_ + start;
    return true;
  }

  // Reads the string at p_ (its opening quote) and writes what it decodes to at out_.
  // Inlined into its two callers so that the positions stay in registers: strings are most of
  // what a parse does.
  [[gnu::always_inline]] bool parse_string() {
    const char* p = p_ + 1;  // the opening quote
    char* out = out_;
    for (;;) {
      // Plain bytes are copied a block at a time, the block stored before its stop byte is
      // looked for; only quotes, escapes, control and non-ASCII bytes stop, and a well-formed
      // non-ASCII character continues the run.
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i control_max = _mm_set1_epi8(0x1F);
      for (;;) {
        if (end_ - p < 16) goto tail;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
        const __m128i others =
            _mm_or_si128(_mm_cmpeq_epi8(v, backslash),
                         _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
        // movemask of the bytes themselves marks the ones with the high bit set.
        const auto other = static_cast<unsigned>(_mm_movemask_epi8(others) | _mm_movemask_epi8(v));
        if ((quotes | other) == 0) {
          p += 16;
          out += 16;
          continue;
        }
        // The closing quote before any other stop: the common end of a string, decided from
        // the masks alone.
        if (quotes != 0 && ((quotes - 1) & other) == 0) {
          const auto k = static_cast<unsigned>(__builtin_ctz(quotes));
          p_ = p + k + 1;
          out_ = out + k;
          return true;
        }
        const auto k = static_cast<unsigned>(__builtin_ctz(other));
        p += k;
        out += k;
        goto stop;
      }
    tail:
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
      if (c >= 0x80) {
        const std::size_t len = utf8_length(p);
        if (len == 0) {
          p_ = p + 1;
          out_ = out;
          return fail_here("invalid unicode code point");
        }
        for (std::size_t k = 0; k < len; ++k) out[k] = p[k];
        p += len;
        out += len;
        continue;
      }
      p_ = p;
      out_ = out;
      if (c == '\\') {
        if (!parse_escape()) return false;
        p = p_;
        out = out_;
        continue;
      }
      ++p_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool parse_number(Node& n) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (eof()) return fail_here("EOF while parsing a value");
    const char* digits = p_;
    const char first = *p_++;
    // Up to 19 digits cannot overflow 64 bits; longer integers are read again below.
    std::uint64_t magnitude = static_cast<std::uint64_t>(first - '0');
    if (first == '0') {
      if (!eof() && is_digit(*p_)) return fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (!eof() && is_digit(*p_)) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++p_;
      }
    } else {
      return fail_here("invalid number");
    }
    const char* int_end = p_;
    bool is_float = false;
    if (!eof() && *p_ == '.') {
      is_float = true;
      ++p_;
      if (eof()) return fail_peek("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_peek("invalid number");
      while (!eof() && is_digit(*p_)) ++p_;
    }
    if (!eof() && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (!eof() && (*p_ == '+' || *p_ == '-')) ++p_;
      if (eof()) return fail_peek("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_peek("invalid number");
      while (!eof() && is_digit(*p_)) ++p_;
    }
    if (!is_float) {
      bool fits = int_end - digits <= 19;
      if (!fits) {
        const auto [ptr, ec] = std::from_chars(digits, int_end, magnitude);
        fits = ec == std::errc() && ptr == int_end;
      }
      if (fits) {
        if (!negative) {
          n.kind = Kind::unsigned_int;
          n.number.u = magnitude;
          return true;
        }
        // -0 is no integer; beyond the signed range the number becomes a double.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          n.kind = Kind::signed_int;
          n.number.i = magnitude == (std::uint64_t{1} << 63)
                           ? INT64_MIN
                           : -static_cast<std::int64_t>(magnitude);
          return true;
        }
      }
    }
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
    long long leading = 0;  // decimal exponent of the first non-zero digit, without the 'e' part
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
    leading = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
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

void convert(const nlohmann::json& j, Node& n, DocumentData& d) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      n.kind = Kind::null;
      break;
    case T::boolean:
      n.kind = Kind::boolean;
      n.boolean = j.get<bool>();
      break;
    case T::number_unsigned:
      n.kind = Kind::unsigned_int;
      n.number.u = j.get<std::uint64_t>();
      break;
    case T::number_integer: {
      const auto i = j.get<std::int64_t>();
      if (i >= 0) {
        n.kind = Kind::unsigned_int;
        n.number.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Kind::signed_int;
        n.number.i = i;
      }
      break;
    }
    case T::number_float:
      n.kind = Kind::floating;
      n.number.d = j.get<double>();
      break;
    case T::string: {
      n.kind = Kind::string;
      const auto& s = j.get_ref<const std::string&>();
      n.first = static_cast<std::uint32_t>(d.chars.size());
      n.size = static_cast<std::uint32_t>(s.size());
      d.chars.append(s.data(), s.size());
      break;
    }
    case T::array: {
      n.kind = Kind::array;
      std::vector<Node> items(j.size());
      for (std::size_t i = 0; i < j.size(); ++i) convert(j[i], items[i], d);
      n.first = static_cast<std::uint32_t>(d.nodes.size());
      n.size = static_cast<std::uint32_t>(items.size());
      d.nodes.insert(d.nodes.end(), items.begin(), items.end());
      break;
    }
    case T::object: {
      n.kind = Kind::object;
      std::vector<Member> members;
      members.reserve(j.size());
      for (const auto& [key, value] : j.items()) {
        Member& m = members.emplace_back();
        m.key_offset = static_cast<std::uint32_t>(d.chars.size());
        m.key_size = static_cast<std::uint32_t>(key.size());
        d.chars.append(key.data(), key.size());
        convert(value, m.value, d);
      }
      n.first = static_cast<std::uint32_t>(d.members.size());
      n.size = static_cast<std::uint32_t>(members.size());
      d.members.insert(d.members.end(), members.begin(), members.end());
      break;
    }
    case T::binary: {
      n.kind = Kind::array;
      n.first = static_cast<std::uint32_t>(d.nodes.size());
      for (const auto byte : j.get_binary()) {
        Node& b = d.nodes.emplace_back();
        b.kind = Kind::unsigned_int;
        b.number.u = byte;
      }
      n.size = static_cast<std::uint32_t>(d.nodes.size() - n.first);
      break;
    }
  }
}

nlohmann::json to_free(const Node& n, const DocumentData& d) {
  switch (n.kind) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return n.boolean;
    case Kind::unsigned_int:
      return n.number.u;
    case Kind::signed_int:
      return n.number.i;
    case Kind::floating:
      return n.number.d;
    case Kind::string:
      return std::string(d.string_of(n));
    case Kind::array: {
      nlohmann::json a = nlohmann::json::array();
      auto& arr = a.get_ref<nlohmann::json::array_t&>();
      arr.reserve(n.size);
      for (std::size_t i = 0; i < n.size; ++i) arr.push_back(to_free(d.nodes[n.first + i], d));
      return a;
    }
    case Kind::object: {
      nlohmann::json o = nlohmann::json::object();
      auto& obj = o.get_ref<nlohmann::json::object_t&>();
      for (std::size_t i = 0; i < n.size; ++i) {
        const Member& m = d.members[n.first + i];
        obj.insert_or_assign(std::string(d.key_of(m)), to_free(m.value, d));
      }
      return o;
    }
  }
  return nullptr;
}

bool is_printable(char32_t c) {
  // Characters a debug text shows escaped: controls, and the invisible format and separator
  // characters most likely to appear in model or tool output.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  switch (c) {
    case 0xAD:
    case 0x61C:
    case 0x180E:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

namespace detail {

Chars::Chars(Chars&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

Chars& Chars::operator=(Chars&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

Chars::~Chars() { std::free(data_); }

void Chars::reserve(std::size_t n) {
  if (n <= capacity_) return;
  if (size_ == 0) {
    // Nothing to keep: no copy of the old bytes.
    std::free(std::exchange(data_, nullptr));
    capacity_ = 0;
  }
  auto* grown = static_cast<char*>(std::realloc(data_, n));
  if (grown == nullptr) throw std::bad_alloc();
  data_ = grown;
  capacity_ = n;
}

void Chars::append(const char* s, std::size_t n) {
  if (n > capacity_ - size_) reserve(std::max(size_ + n, 2 * capacity_));
  if (n != 0) std::memcpy(data_ + size_, s, n);
  size_ += n;
}

DocumentData::~DocumentData() {
  if (pool_gone) return;
  Pool& p = pool();
  if (p.filled || pooled_bytes(*this) > kPooledBytes) return;
  nodes.clear();
  members.clear();
  chars.clear();
  newlines.clear();
  p.nodes = std::move(nodes);
  p.members = std::move(members);
  p.chars = std::move(chars);
  p.newlines = std::move(newlines);
  p.filled = true;
}

}  // namespace detail

std::size_t Value::size() const {
  return node_->kind == Kind::array || node_->kind == Kind::object ? node_->size : 0;
}

Value Value::element(std::size_t i) const {
  return Value(&doc_->nodes[node_->first + i], doc_, buffered_);
}

Value Value::member(std::size_t i) const {
  return Value(&doc_->members[node_->first + i].value, doc_, buffered_);
}

Error Value::at(std::size_t index, std::string_view message) const {
  if (!doc_->has_positions) return Error{std::string(message)};
  return Error{with_position(*doc_, index, message)};
}

Error Value::error(std::string_view message) const {
  if (node_->kind == Kind::array || node_->kind == Kind::object) {
    return at(node_->begin + 1, message);
  }
  return at(node_->end, message);
}

Error Value::error_at_end(std::string_view message) const { return at(node_->end, message); }

Error Value::error_at_start(std::string_view message) const {
  return at(node_->begin + 1, message);
}

Error Value::error_at_key(std::size_t i, std::string_view message) const {
  return at(doc_->members[node_->first + i].key_end, message);
}

Error Value::invalid_type(std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", unexpected(), expected));
}

Error Value::invalid_value(std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", unexpected(), expected));
}

std::string Value::unexpected() const {
  switch (node_->kind) {
    case Kind::null:
      return "unit value";
    case Kind::boolean:
      return node_->boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_int:
      return fmt::format("integer `{}`", node_->number.u);
    case Kind::signed_int:
      return fmt::format("integer `{}`", node_->number.i);
    case Kind::floating:
      return fmt::format("floating point `{}`", describe_double(node_->number.d));
    case Kind::string:
      return "string " + describe_string(as_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

Result<Document, Error> Document::parse(std::string_view text) {
  if (text.size() > detail::kMaxTextBytes) {
    return zz::err(Error{fmt::format("text of {} bytes too large to read", text.size())});
  }
  auto data = std::make_unique<DocumentData>();
  data->has_positions = true;
  // A small text does not take a large document's buffers: it may be kept for long.
  if (!pool_gone && pool().filled &&
      pooled_bytes(pool()) <= std::max(kSmallPool, 8 * text.size())) {
    take_pooled(*data);
  } else {
    // Fresh buffers are sized once: growing them copies them and faults in twice the memory.
    const Bounds bounds = bounds_of(text);
    data->members.reserve(bounds.members);
    data->nodes.reserve(bounds.elements);
  }
  data->chars.reserve(text.size() + kCopySlack);
  Parser parser(text, *data);
  if (!parser.parse_document(data->root)) return zz::err(parser.take_error());
  return Document(std::move(data));
}

Document Document::from_value(const nlohmann::json& value) {
  auto data = std::make_unique<DocumentData>();
  convert(value, data->root, *data);
  return Document(std::move(data));
}

std::string Document::take_string(Value v) {
  if (v.doc_ != data_.get() || v.node_->kind != Kind::string) {
    throw std::logic_error("take_string: not a string of this document");
  }
  // The node belongs to data_, which this document owns and may change.
  auto& node = *const_cast<Node*>(v.node_);
  std::string out = node.owned ? std::exchange(data_->owned[node.first], std::string())
                               : std::string(data_->string_of(node));
  node.owned = false;
  node.size = 0;
  return out;
}

nlohmann::json to_nlohmann(Value v) { return to_free(*v.node_, *v.doc_); }

std::string describe_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out without an exponent.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // Value = 0.d1d2d3... * 10^(exponent + 1)
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC0 && b < 0xE0 && i + 1 < s.size()) {
      c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && i + 2 < s.size()) {
      c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if (b >= 0xF0 && i + 3 < s.size()) {
      c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
          (s[i + 3] & 0x3F);
      len = 4;
    } else {
      c = 0xFFFD;
    }
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (is_printable(c)) {
          out.append(s.substr(i, len));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace zz::platform::json
