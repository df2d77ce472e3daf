/*
 * Turns URL text into a normalized http or https Url by the rules that browsers and Node follow,
 * and writes it back as text. parse_url cleans the input into a Cursor and hands that one cursor
 * to the steps in a fixed order: scheme, userinfo, host and port, path, then query and fragment.
 * Each step starts where the one before it stopped, so neither their order nor the position a step
 * leaves behind can change alone. A host is either bracketed IPv6 or a domain, which is first made
 * ASCII and may then prove to be an IPv4 number. The first step that fails ends the parse with its
 * UrlError.
 */
#include "platform/net/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace zz::platform::net {
namespace {

namespace text = platform::text;

// Lies beyond the last Unicode code point, 0x10FFFF, so it can't be mistaken for input and fails
// every character test below.
constexpr char32_t kEof = 0xFFFFFFFF;

Err<UrlError> invalid(std::string message) {
  return err(UrlError{UrlError::Kind::invalid, std::move(message)});
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The range check comes before the cast because narrowing would alias: U+0141 would become 0x41,
// the letter "A", and pass as a hex digit.
int hex_value(char32_t c) { return c < 0x80 ? text::hex_value(static_cast<char>(c)) : -1; }

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(char32_t c, EncodeSet set) {
  // Controls, DEL and everything non-ASCII are encoded in every set. "%" is in none of them, so
  // escapes already present in the input are kept and not encoded twice.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    // Answered on its own because the fragment encodes the backquote but not "#", while the query
    // does the reverse.
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
    case EncodeSet::special_query:
    case EncodeSet::path:
    case EncodeSet::userinfo:
      break;
  }
  if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
  if (set == EncodeSet::query) return false;
  // A query of http or https also encodes the apostrophe, so "?'" becomes "?%27"; the path leaves
  // it alone.
  if (set == EncodeSet::special_query) return c == '\'';
  if (c == '?' || c == '`' || c == '{' || c == '}') return true;
  if (set == EncodeSet::path) return false;
  // Userinfo also encodes the characters that would end or split it when the URL is read again;
  // "[" to "^" covers the brackets, the backslash and the caret.
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// UTF-8 encodes c and appends its bytes, those in `set` as %XX.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Whatever is outside the set lies between 0x20 and 0x7E, so it fits one byte and the cast loses
  // nothing.
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  text::append_utf8(bytes, c);
  // The bytes are unsigned so that the shift gives a table index from 0 to 15 for bytes above 0x7F
  // as well.
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

std::string encode_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

// Decodes once and never looks at its own output again: "%2541" gives "%41", not "A". A "%"
// without two hex digits after it is copied as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---- IPv4 ------------------------------------------------------------------------------------

// Any value above this fails every bound the parser checks, so larger numbers saturate here.
constexpr std::uint64_t kIpv4Huge = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal. Empty input fails.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone leaves no digits and counts as 0, while a single "0" is too short for either prefix
  // and is read as decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit keeps the next multiplication far below 64 bits, so a number of
    // any length can't wrap round to a small, valid value.
    if (value > kIpv4Huge) value = kIpv4Huge;
  }
  return value;
}

// Returns at least one part, even for empty input, so callers may use back() unchecked. Empty
// parts are kept: "a..b" gives "a", "" and "b". The parts are views and live only as long as the
// text behind `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The "ends in a number" checker: whether the host must be parsed as an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  // One final dot is ignored, so "1.2.3.4." is still an address. In "1.2.3.4.." the last part
  // stays empty after the pop, and the host is treated as a name.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
    // Digits alone decide, even when they don't parse: "09" must go to the IPv4 parser and be
    // refused there, and not pass as a domain name.
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last fills all the bytes the others leave. The result is
// written as plain dotted decimal, so every spelling of an address reaches later checks in one
// form.
Result<std::string, UrlError> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid("invalid IPv4 address: more than four parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return invalid("invalid IPv4 address: a part is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid("invalid IPv4 address: a part is above 255");
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid("invalid IPv4 address: out of range");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// ---- IPv6 ------------------------------------------------------------------------------------

using Ipv6Pieces = std::array<std::uint16_t, 8>;

char32_t code_point_at(const std::u32string& in, std::size_t i) {
  return i < in.size() ? in[i] : kEof;
}

// The dotted IPv4 tail of an IPv6 address, from `p` to the end, into the pieces from `piece` on
// (advanced past them): false unless it is four decimal numbers up to 255 without leading zeros.
bool parse_ipv4_in_ipv6(const std::u32string& in, std::size_t p, Ipv6Pieces& address,
                        std::size_t& piece) {
  auto at = [&](std::size_t i) { return code_point_at(in, i); };
  // The four bytes need two free pieces, so the tail can start at piece 6 at the latest.
  if (piece > 6) return false;
  int numbers_seen = 0;
  while (at(p) != kEof) {
    // Empty until a digit was read, which tells a leading zero from no number yet: a digit after a
    // 0 is refused, so "01" fails while "0" passes.
    std::optional<unsigned> v4;
    if (numbers_seen > 0) {
      if (at(p) != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (!is_ascii_digit(at(p))) return false;
    while (is_ascii_digit(at(p))) {
      const unsigned number = at(p) - '0';
      if (!v4) {
        v4 = number;
      } else if (*v4 == 0) {
        return false;
      } else {
        v4 = *v4 * 10 + number;
      }
      if (*v4 > 255) return false;
      ++p;
    }
    // Two numbers share one piece, the first moving up a byte when the second arrives: 127 and 0
    // give 0x7F00. This relies on the piece being zero at the start.
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

// Moves the pieces written after "::" (from `compress` up to `piece`) to the end, so the zeros
// fill the gap.
void expand_compression(Ipv6Pieces& address, std::size_t piece, std::size_t compress) {
  // "1::3" arrives with 1 in piece 0, 3 in piece 2, compress 2 and piece 3. One swap exchanges
  // piece 2 with piece 7, which leaves zeros between the two. Working from the back keeps the
  // moved pieces in order.
  std::size_t swaps = piece - compress;
  piece = 7;
  while (piece != 0 && swaps > 0) {
    std::swap(address[piece], address[compress + swaps - 1]);
    --piece;
    --swaps;
  }
}

// The standard's IPv6 parser over the text between the brackets.
std::optional<Ipv6Pieces> parse_ipv6_pieces(const std::u32string& in) {
  auto at = [&](std::size_t i) { return code_point_at(in, i); };
  Ipv6Pieces address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The increment reserves a zero piece for "::", so it stands for at least one piece, and
    // compress is the index of the first piece written after it.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of both gaps undecided.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    for (; length < 4 && is_ascii_hex(at(p)); ++p, ++length) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
    }
    if (at(p) == '.') {
      // The digits were read as hex before the dot showed up, so the tail is parsed again from
      // their start. It has to end the address, which is why the loop stops here.
      if (length == 0 || !parse_ipv4_in_ipv6(in, p - length, address, piece)) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused; in "1::" another colon follows, and the next round
      // handles it.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    expand_compression(address, piece, *compress);
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out.
    return std::nullopt;
  }
  return address;
}

// The first longest run of two or more zero pieces: the one the serialization writes as "::".
std::optional<std::size_t> compressed_run(const Ipv6Pieces& address) {
  std::optional<std::size_t> best;
  // Starting at 1 keeps a lone zero piece from being compressed. Together with the strict
  // comparison below, the first of several equally long runs wins: 1:0:0:2:0:0:0:3 picks index 4,
  // where the run is three long.
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  return best;
}

// "[" the shortest form "]": lower-case hex pieces without leading zeros, one run compressed.
std::string serialize_ipv6(const Ipv6Pieces& address) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::optional<std::size_t> best = compressed_run(address);
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best && *best == i) {
      // A piece before the run has already written its own colon, so one more completes "::"; at
      // index 0 there is none and both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    std::uint16_t v = address[i];
    // The body runs at least once, so a zero piece outside the run is written as "0".
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

Result<std::string, UrlError> parse_ipv6(const std::u32string& in) {
  const std::optional<Ipv6Pieces> address = parse_ipv6_pieces(in);
  if (!address) return invalid("invalid IPv6 address");
  return serialize_ipv6(*address);
}

// ---- Domains ---------------------------------------------------------------------------------

bool is_forbidden_domain_byte(unsigned char c) {
  // Applied after percent-decoding and domain conversion, so "a%2Fb" is caught by its decoded "/"
  // and "a%25b" by its "%".
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
    case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

using text::ascii_lower;

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--";
}

// Lets unique_ptr return the string to the library that allocated it, as idn2_free requires.
struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// UTS #46 processing of one label (mapping, normalization, validity) and its A-label.
Result<std::string, UrlError> label_to_ascii(std::string_view label) {
  const std::string z(label);
  char* out = nullptr;
  // The non-transitional mode keeps "ß" as a letter of its own, so "faß" becomes "xn--fa-hia" and
  // not "fass".
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(z.c_str()),
                                reinterpret_cast<uint8_t**>(&out), IDN2_NONTRANSITIONAL);
  // Takes ownership before the result is checked, so both the error return and the normal one free
  // the buffer.
  std::unique_ptr<char, Idn2Free> owned(out);
  if (rc != IDN2_OK || out == nullptr) {
    return invalid(std::string("invalid international domain name: ") + idn2_strerror(rc));
  }
  return ascii_lower(out);
}

// The separators UTS #46 maps to a full stop: ".", "。", "．", "｡".
bool is_label_separator(char32_t c) {
  return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

// Domain to ASCII with the standard's relaxed flags (no hyphen checks, no STD3 rules, no DNS
// length limits). A plain ASCII name without "xn--" labels is only lowered. Otherwise each label
// goes through libidn2 on its own, so its IDNA2008 hyphen rules reach only labels that need
// processing.
Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain)) {
    bool ace = false;
    // ASCII labels starting with "xn--" claim to be encoded already and must be validated, so a
    // single one sends the name down the slower path.
    for (std::string_view label : split_dots(domain)) ace = ace || starts_with_ace_prefix(label);
    if (!ace) return ascii_lower(domain);
  }
  std::string out;
  std::string label;
  auto flush = [&]() -> std::optional<UrlError> {
    // Empty and plain ASCII labels skip libidn2, which keeps "a..b" and "-x.com" acceptable. An
    // "xn--" label is lowered first and then checked, so a broken one such as "xn--a" is refused.
    if (!label.empty() && (!is_ascii(label) || starts_with_ace_prefix(label))) {
      auto a = label_to_ascii(is_ascii(label) ? ascii_lower(label) : label);
      if (!a) return std::move(a).error();
      out += *a;
    } else {
      out += ascii_lower(label);
    }
    label.clear();
    return std::nullopt;
  };
  for (std::size_t i = 0; i < domain.size();) {
    const char32_t c = text::decode_at(domain, i);
    // Splitting happens on decoded code points, because the ideographic and full-width dots take
    // several bytes. Each one is written out as ".".
    if (is_label_separator(c)) {
      if (auto e = flush()) return err(std::move(*e));
      out += '.';
    } else {
      text::append_utf8(label, c);
    }
  }
  // The last label has no separator after it and would otherwise be lost.
  if (auto e = flush()) return err(std::move(*e));
  if (out.empty()) return invalid("empty host");
  return out;
}

Result<std::string, UrlError> parse_host(const std::u32string& input) {
  // A leading bracket settles it: the host is IPv6 or an error and never falls back to a domain.
  // Text after the bracket, as in "[::1]x", fails the check for the closing one.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return invalid("invalid IPv6 address: missing \"]\"");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before conversion so that an escaped name is treated like a plain one:
  // "ex%41mple.com" becomes "example.com".
  const std::string domain = text::lossy_utf8(percent_decode(encode_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return invalid("forbidden character in host");
    }
  }
  // Tested on the converted name, because mapping can turn other characters into digits and dots.
  // A host that ends in a number must be a valid IPv4 address or is refused.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- Paths -----------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }

// Encoded dots count as dots. They reach this test still encoded, since the path set leaves "%"
// alone.
bool is_double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::u32string preprocess(std::string_view input) {
  const std::string valid = text::lossy_utf8(input);
  std::u32string cps;
  // decode_at moves `i` past the code point it returns, so the loop has no step of its own.
  for (std::size_t i = 0; i < valid.size();) cps.push_back(text::decode_at(valid, i));
  auto c0_or_space = [](char32_t c) { return c <= 0x20; };
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && c0_or_space(cps[b])) ++b;
  while (e > b && c0_or_space(cps[e - 1])) --e;
  std::u32string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    // Tabs and line breaks vanish anywhere, even inside the scheme, so "ht\ttp" reads as "http".
    // Spaces inside the text stay and are judged by the component they fall in.
    if (cps[i] != '\t' && cps[i] != '\n' && cps[i] != '\r') out.push_back(cps[i]);
  }
  return out;
}

// ---- The parser's steps ------------------------------------------------------------------------

// The preprocessed input and the position the parser has reached in it; past the end reads kEof.
struct Cursor {
  std::u32string in;
  std::size_t p = 0;

  char32_t at(std::size_t i) const { return code_point_at(in, i); }
  char32_t here() const { return at(p); }
};

bool is_slash(char32_t c) { return c == '/' || c == '\\'; }

// The same characters end the userinfo, the host, the port and a path segment. Backslash counts as
// a slash, as it does for http and https in browsers.
bool ends_authority(char32_t c) { return c == kEof || is_slash(c) || c == '?' || c == '#'; }

// The scheme and its ":", lowered; only http and https pass.
Result<std::string, UrlError> parse_scheme(Cursor& c) {
  if (!is_ascii_alpha(c.here())) return invalid("relative URL without a base");
  std::string scheme;
  while (is_ascii_alpha(c.here()) || is_ascii_digit(c.here()) || c.here() == '+' ||
         c.here() == '-' || c.here() == '.') {
    scheme.push_back(ascii_lower(static_cast<char>(c.here())));
    ++c.p;
  }
  // "example.com" consists of valid scheme characters and fails only here, for want of a colon.
  // With a port, as in "example.com:80", it gets past and is refused below as an unsupported
  // scheme.
  if (c.here() != ':') return invalid("relative URL without a base");
  ++c.p;
  if (scheme != "http" && scheme != "https") {
    return err(UrlError{UrlError::Kind::unsupported_scheme, "unsupported scheme `" + scheme + "`"});
  }
  return scheme;
}

// The userinfo: everything up to the last "@" before the authority's end (each earlier "@" is
// part of it, encoded as %40). Leaves the cursor at the host.
Result<void, UrlError> parse_userinfo(Cursor& c, Url& url) {
  // The search stops at the authority's end, so an "@" in the path or query isn't taken for a
  // separator.
  std::size_t end = c.p;
  while (!ends_authority(c.at(end))) ++end;
  std::size_t last_at = std::u32string::npos;
  for (std::size_t i = c.p; i < end; ++i) {
    if (c.in[i] == '@') last_at = i;
  }
  if (last_at == std::u32string::npos) return {};
  bool password_seen = false;
  for (std::size_t i = c.p; i < last_at; ++i) {
    const char32_t ch = c.in[i];
    // Only the first colon separates; later ones belong to the password and come out as %3A.
    if (ch == ':' && !password_seen) {
      password_seen = true;
      continue;
    }
    percent_encode(password_seen ? url.password : url.username, ch, EncodeSet::userinfo);
  }
  c.p = last_at + 1;
  if (c.p == end) return invalid("missing host");
  return {};
}

// The port after the host's ":": decimal up to 65535, kept only when it is not the default.
Result<void, UrlError> parse_port(Cursor& c, Url& url) {
  std::uint32_t port = 0;
  bool any = false;
  while (is_ascii_digit(c.here())) {
    port = port * 10 + (c.here() - '0');
    // Checked on each digit, so the number stays small enough never to overflow however many
    // digits follow.
    if (port > 65535) return invalid("port out of range");
    any = true;
    ++c.p;
  }
  // Any other character after the digits is an error, which also catches a second colon as in
  // "h:80:80".
  if (!ends_authority(c.here())) return invalid("invalid port");
  // A colon without digits is accepted and means the default port. Leading zeros don't matter:
  // ":0080" on http is 80 and is dropped as the default.
  if (any) {
    const std::uint16_t def = url.scheme == "https" ? 443 : 80;
    if (port != def) url.port = static_cast<std::uint16_t>(port);
  }
  return {};
}

// The host, up to a ":" outside brackets or the authority's end, then the port if one follows.
Result<void, UrlError> parse_host_and_port(Cursor& c, Url& url) {
  std::u32string host_buf;
  bool inside_brackets = false;
  bool has_port = false;
  while (!ends_authority(c.here())) {
    const char32_t ch = c.here();
    // Advancing before the test leaves the cursor after the colon, where parse_port expects the
    // first digit.
    ++c.p;
    if (ch == ':' && !inside_brackets) {
      has_port = true;
      break;
    }
    // Inside brackets a colon belongs to the IPv6 address and doesn't start a port.
    if (ch == '[') inside_brackets = true;
    if (ch == ']') inside_brackets = false;
    host_buf.push_back(ch);
  }
  if (host_buf.empty()) return invalid("missing host");
  auto host = parse_host(host_buf);
  if (!host) return err(std::move(host).error());
  url.host = std::move(*host);
  if (has_port) return parse_port(c, url);
  return {};
}

// The path: segments split at "/" or "\", percent-encoded, dot segments resolved. Never empty.
std::string parse_path(Cursor& c) {
  std::vector<std::string> segments;
  // The leading slash is skipped because each segment gets its own in the output. In "//x" the
  // second slash then ends an empty segment, so both slashes survive.
  if (is_slash(c.here())) ++c.p;
  std::string buffer;
  for (;; ++c.p) {
    const char32_t ch = c.here();
    if (!ends_authority(ch)) {
      percent_encode(buffer, ch, EncodeSet::path);
      continue;
    }
    if (is_double_dot(buffer)) {
      // At the root there is nothing to remove, so surplus ".." segments are dropped.
      // "/a/./b/../c/%2e%2E/d" goes through [a], [a, b], [a], [a, c], [a] to [a, d].
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end still names a directory, so an empty segment adds the trailing
      // slash: "/a/.." gives "/".
      if (!is_slash(ch)) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (!is_slash(ch)) segments.emplace_back();
    } else {
      // An absent path also ends here, with one empty segment that becomes "/".
      segments.push_back(buffer);
    }
    buffer.clear();
    // Leaves before the loop's increment, so the cursor still points at the "?" or "#" the next
    // step looks for.
    if (!is_slash(ch)) break;
  }
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path.empty() ? "/" : path;
}

// The query after "?" and the fragment after "#", each when present.
void parse_query_and_fragment(Cursor& c, Url& url) {
  if (c.here() == '?') {
    ++c.p;
    std::string q;
    while (c.here() != kEof && c.here() != '#')
      percent_encode(q, c.in[c.p++], EncodeSet::special_query);
    // Set even when empty, because a bare "?" differs from no query and href writes it back; the
    // fragment works the same way.
    url.query = std::move(q);
  }
  if (c.here() == '#') {
    ++c.p;
    std::string f;
    while (c.here() != kEof) percent_encode(f, c.in[c.p++], EncodeSet::fragment);
    url.fragment = std::move(f);
  }
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme;
  out += "://";
  // Written when either part is set: ":p@" keeps its empty name, while "u:@" shrinks to "u@" and a
  // lone "@" disappears.
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) {
      out += ':';
      out += password;
    }
    out += '@';
  }
  out += host;
  // Only a port that differs from the scheme's default is stored, so a default one never shows up
  // here.
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

// The result is a view into host and is valid only while this Url lives and its host stays
// unchanged.
std::string_view Url::hostname() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  return scheme == "https" ? 443 : 80;
}

Result<Url, UrlError> parse_url(std::string_view raw) {
  // The cursor owns the cleaned text, and the steps copy what they keep, so the Url doesn't depend
  // on `raw` afterwards.
  Cursor c{preprocess(raw)};
  Url url;
  auto scheme = parse_scheme(c);
  if (!scheme) return err(std::move(scheme).error());
  url.scheme = std::move(*scheme);
  // Special authority (ignore) slashes: any run of slashes and backslashes.
  while (is_slash(c.here())) ++c.p;
  // Userinfo has to come first, since its colon would otherwise be read as the start of a port.
  if (auto r = parse_userinfo(c, url); !r) return err(std::move(r).error());
  if (auto r = parse_host_and_port(c, url); !r) return err(std::move(r).error());
  // Neither of the last two steps can fail, because unusual characters in them are encoded and not
  // refused.
  url.path = parse_path(c);
  parse_query_and_fragment(c, url);
  return url;
}

}  // namespace zz::platform::net
