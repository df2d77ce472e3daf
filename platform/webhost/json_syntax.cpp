// Whether a text is one JSON value, read once from start to end without building anything: the
// bridge checks every reply and message before it goes into a page's stream, and a long reply
// (ten thousand sessions) must not cost a parse.
//
// It accepts what nlohmann::json::accept accepts: RFC 8259 JSON with a leading UTF-8 byte order
// mark allowed, strings of well-formed UTF-8 with paired surrogate escapes, no nesting limit, and
// no number whose value overflows a double; but where nlohmann takes a NUL byte for the end of the
// input and ignores what follows, here it is a byte like any other (a page refuses such a line).
#include "platform/webhost/json_syntax.hpp"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace zz::platform::webhost {

namespace {

// Numbers are read as JSON writes them, whatever the program's locale says of decimal points.
double read_double(const std::string& token) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(token.c_str(), nullptr, c_locale);
}

class Checker {
 public:
  explicit Checker(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool text() {
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
    if (!value()) return false;
    space();
    return p_ == end_;
  }

 private:
  const unsigned char* p_;
  const unsigned char* const end_;
  // Open arrays (false) and objects (true), innermost last.
  std::vector<bool> open_;

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(char c) {
    space();
    if (p_ < end_ && *p_ == static_cast<unsigned char>(c)) {
      ++p_;
      return true;
    }
    return false;
  }

  // Iterative over nesting, so that no depth runs out of stack.
  bool value() {
    for (;;) {
      space();
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      bool opened = false;
      if (c == '[' || c == '{') {
        ++p_;
        open_.push_back(c == '{');
        if (take(c == '[' ? ']' : '}')) {
          open_.pop_back();
        } else {
          if (c == '{' && !member_key()) return false;
          opened = true;
        }
      } else if (!scalar()) {
        return false;
      }
      if (opened) continue;
      // After a value: the next element, the next member, or the end of what holds it.
      for (;;) {
        if (open_.empty()) return true;
        const bool object = open_.back();
        if (take(',')) {
          if (object && !member_key()) return false;
          break;
        }
        if (!take(object ? '}' : ']')) return false;
        open_.pop_back();
      }
    }
  }

  // A member's key and its colon.
  bool member_key() {
    space();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    return string_rest() && take(':');
  }

  bool scalar() {
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return string_rest();
    }
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    return number();
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size()) return false;
    if (std::string_view(reinterpret_cast<const char*>(p_), w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const unsigned char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    bool exponent = false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    // Only an exponent or more digits than a double's range has can overflow it.
    if (exponent || p_ - start > 300) {
      const std::string token(reinterpret_cast<const char*>(start), p_ - start);
      if (!std::isfinite(read_double(token))) return false;
    }
    return true;
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int escape_unit() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  bool in(unsigned char lo, unsigned char hi) {
    if (p_ == end_ || *p_ < lo || *p_ > hi) return false;
    ++p_;
    return true;
  }

  // After the opening quote, through the closing one.
  bool string_rest() {
    for (;;) {
      // Plain ASCII text runs on.
      while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ == end_) return false;
      const unsigned char c = *p_++;
      if (c == '"') return true;
      if (c == '\\') {
        if (p_ == end_) return false;
        const unsigned char e = *p_++;
        if (e == 'u') {
          const int unit = escape_unit();
          if (unit < 0) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int low = escape_unit();
            if (low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                   e != 'r' && e != 't') {
          return false;
        }
        continue;
      }
      if (c < 0x20) return false;
      // Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
      if (c >= 0xC2 && c <= 0xDF) {
        if (!in(0x80, 0xBF)) return false;
      } else if (c == 0xE0) {
        if (!in(0xA0, 0xBF) || !in(0x80, 0xBF)) return false;
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        if (!in(0x80, 0xBF) || !in(0x80, 0xBF)) return false;
      } else if (c == 0xED) {
        if (!in(0x80, 0x9F) || !in(0x80, 0xBF)) return false;
      } else if (c == 0xF0) {
        if (!in(0x90, 0xBF) || !in(0x80, 0xBF) || !in(0x80, 0xBF)) return false;
      } else if (c >= 0xF1 && c <= 0xF3) {
        if (!in(0x80, 0xBF) || !in(0x80, 0xBF) || !in(0x80, 0xBF)) return false;
      } else if (c == 0xF4) {
        if (!in(0x80, 0x8F) || !in(0x80, 0xBF) || !in(0x80, 0xBF)) return false;
      } else {
        return false;
      }
    }
  }
};

}  // namespace

bool json_syntax_ok(std::string_view text) { return Checker(text).text(); }

}  // namespace zz::platform::webhost
