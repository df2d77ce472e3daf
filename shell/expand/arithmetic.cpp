// Shell arithmetic over known text, and the one place that decides when a text would be
// expanded again where the shell evaluates it.
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "platform/text/ascii.hpp"
#include "shell/expand/builder.hpp"
#include "shell/expand/expander.hpp"

namespace zz::shell {

namespace {

// Shell arithmetic over known text: integers, variables, the C operators without assignment.
class ArithmeticText {
 public:
  ArithmeticText(std::string_view s, Expander& ex, int depth) : s_(s), ex_(ex), depth_(depth) {}

  // An answer needs the whole text read: `1 2` stops at the 2 and gives nothing. Empty or blank
  // text gives nothing too, because an operand is required.
  std::optional<long long> all() {
    auto v = comma();
    skip();
    if (!v || i_ != s_.size() || failed_) return std::nullopt;
    return v;
  }

 private:
  using R = std::optional<long long>;
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Skips blanks even when it then refuses. The refusals matter because tighter levels look first:
  // in `1||0` the `|` level sees the bars before the `||` level does, and would take one of them.
  // `2**3` is refused as `*` and, as nothing else takes `**`, has no value.
  bool eat(std::string_view op) {
    skip();
    if (s_.substr(i_).starts_with(op)) {
      // `<` must not be the start of `<<` or `<=` unless asked for.
      const std::size_t after = i_ + op.size();
      if (op.size() == 1 && after < s_.size()) {
        const char n = s_[after];
        if ((op == "<" || op == ">") && (n == op[0] || n == '=')) return false;
        if ((op == "&" || op == "|") && n == op[0]) return false;
        if ((op == "=" || op == "!") && n == '=') return false;
        if ((op == "*" && n == '*')) return false;
      }
      i_ = after;
      return true;
    }
    return false;
  }
  // The last value is the result, `1,2` giving 2, but one operand without a value ends the list
  // with none.
  R comma() {
    R v = ternary();
    while (v && eat(",")) v = ternary();
    return v;
  }
  // Both branches are read whichever is chosen, since reading is what moves `i_` past them. Both
  // must therefore have a value: `1 ? 2 : 1/0` gives nothing.
  R ternary() {
    R c = binary(0);
    if (!c) return c;
    if (eat("?")) {
      R a = ternary();
      if (!eat(":")) return fail();
      R b = ternary();
      if (!a || !b) return std::nullopt;
      return *c ? a : b;
    }
    return c;
  }
  R fail() {
    failed_ = true;
    return std::nullopt;
  }
  // Reads one precedence level, 0 binding loosest, with operands from the next level up. There is
  // no short circuit: `1 || 1/0` gives nothing, as the right side has no value.
  R binary(int level) {
    static const std::vector<std::vector<std::string_view>> kLevels = {{"||"},
                                                                       {"&&"},
                                                                       {"|"},
                                                                       {"^"},
                                                                       {"&"},
                                                                       {"==", "!="},
                                                                       {"<=", ">=", "<", ">"},
                                                                       {"<<", ">>"},
                                                                       {"+", "-"},
                                                                       {"*", "/", "%"}};
    if (level == static_cast<int>(kLevels.size())) return unary();
    R v = binary(level + 1);
    for (;;) {
      if (!v) return v;
      std::string_view found;
      for (std::string_view op : kLevels[static_cast<std::size_t>(level)]) {
        if (eat(op)) {
          found = op;
          break;
        }
      }
      if (found.empty()) return v;
      // Reading the right side one level tighter keeps operators grouped to the left: `10-3-2`
      // becomes 7, then 5.
      R r = binary(level + 1);
      if (!r) return r;
      const long long a = *v;
      const long long b = *r;
      if (found == "||")
        v = (a || b) ? 1 : 0;
      else if (found == "&&")
        v = (a && b) ? 1 : 0;
      else if (found == "|")
        v = a | b;
      else if (found == "^")
        v = a ^ b;
      else if (found == "&")
        v = a & b;
      else if (found == "==")
        v = a == b;
      else if (found == "!=")
        v = a != b;
      else if (found == "<=")
        v = a <= b;
      else if (found == ">=")
        v = a >= b;
      else if (found == "<")
        v = a < b;
      else if (found == ">")
        v = a > b;
      else if (found == "<<")
        v = static_cast<long long>(static_cast<unsigned long long>(a) << (b & 63));
      else if (found == ">>")
        v = a >> (b & 63);
      else if (found == "+")
        v = static_cast<long long>(static_cast<unsigned long long>(a) +
                                   static_cast<unsigned long long>(b));
      else if (found == "-")
        v = static_cast<long long>(static_cast<unsigned long long>(a) -
                                   static_cast<unsigned long long>(b));
      else if (found == "*")
        v = static_cast<long long>(static_cast<unsigned long long>(a) *
                                   static_cast<unsigned long long>(b));
      else {
        // The lowest value divided by -1 does not fit in a long long, so both `/` and `%` would be
        // undefined there, as they are for a zero divisor.
        if (b == 0 || (a == std::numeric_limits<long long>::min() && b == -1)) return fail();
        v = found == "/" ? a / b : a % b;
      }
    }
  }
  R unary() {
    skip();
    // Each level of operators or parentheses costs a dozen frames of this reader: past 64 the
    // value is not worked out (and is not known) rather than the stack run out.
    if (++nesting_ > kMaxNesting) return fail();
    R out;
    if (eat("-")) {
      out = unary();
      // Negated as unsigned so that the lowest value wraps to itself instead of overflowing a
      // signed type.
      if (out) out = static_cast<long long>(0ULL - static_cast<unsigned long long>(*out));
    } else if (eat("+")) {
      out = unary();
    } else if (eat("!")) {
      out = unary();
      if (out) out = !*out;
    } else if (eat("~")) {
      out = unary();
      if (out) out = ~*out;
    } else {
      out = primary();
    }
    // Counts operands open at once, not operands read, so a long flat sum never nears the limit.
    // 63 parentheses around a number pass and 64 fail, the number itself taking one level.
    --nesting_;
    return out;
  }
  R primary() {
    skip();
    if (eat("(")) {
      R v = comma();
      if (!eat(")")) return fail();
      return v;
    }
    if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      // Letters are taken along with the digits so that `0x1F` and `16#ff` are one token. `12ab`
      // is one too, and fails at `a`, whose value 10 is not below base 10.
      std::size_t j = i_;
      while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '#' ||
                               s_[j] == '@' || s_[j] == '_')) {
        ++j;
      }
      const std::string t(s_.substr(i_, j - i_));
      i_ = j;
      int base = 10;
      std::string digits = t;
      if (const auto hash = t.find('#'); hash != std::string::npos) {
        // `16#ff` gives base 16 and digits `ff`, 15*16+15 = 255. Letters count the same in either
        // case, so the digits run out at base 36.
        base = std::atoi(t.substr(0, hash).c_str());
        digits = t.substr(hash + 1);
        if (base < 2 || base > 36) return fail();
      } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        digits = t.substr(2);
      } else if (t.size() > 1 && t[0] == '0') {
        // `010` is 8, and `08` fails because 8 is no octal digit. A lone `0` stays decimal, or no
        // digits would be left.
        base = 8;
        digits = t.substr(1);
      }
      if (digits.empty()) return fail();
      unsigned long long v = 0;
      for (char c : digits) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : std::isalpha(static_cast<unsigned char>(c))
                    ? platform::text::ascii_lower(c) - 'a' + 10
                    : 99;
        if (d >= base) return fail();
        // Wraps modulo 2^64: 18446744073709551615 comes out as -1.
        v = v * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
      }
      return static_cast<long long>(v);
    }
    if (i_ < s_.size() && is_name_start(s_[i_])) {
      std::size_t j = i_;
      while (j < s_.size() && is_name_char(s_[j])) ++j;
      const std::string name(s_.substr(i_, j - i_));
      i_ = j;
      // Blanks go first so that `x = 1` is seen as an assignment like `x=1`.
      skip();
      // An assignment or increment changes the variable: its value is not followed.
      if (i_ < s_.size() && (s_.substr(i_).starts_with("++") || s_.substr(i_).starts_with("--") ||
                             (s_[i_] == '=' && !s_.substr(i_).starts_with("==")))) {
        return fail();
      }
      const auto var = ex_.lookup(name);
      // An unset name counts as 0; for several elements only the first is used.
      if (!var || var->elements.empty()) return 0;
      const Value& v = var->elements.front();
      if (!v.known()) return fail();
      // Must come before the recursion, where empty text would give no value instead of 0.
      if (v.text.empty()) return 0;
      // Ends chains such as `x=y`, `y=x`, which would otherwise recurse without end.
      if (depth_ > 8) return fail();
      // The value is read as an expression of its own: with x holding `1+2`, `x*3` is 9, not 7.
      // Going through `arithmetic_text` also checks it for substitutions.
      return ex_.arithmetic_text(v.text, depth_ + 1);
    }
    return fail();
  }

  // A view, so the text must outlive the reader.
  std::string_view s_;
  Expander& ex_;
  int depth_;
  std::size_t i_ = 0;
  bool failed_ = false;
  static constexpr int kMaxNesting = 64;
  int nesting_ = 0;
};

}  // namespace

// A plain search that ignores quotes and backslashes. `$((` matches through `$(`, while a bare
// `$x` does not count.
bool expands_again(std::string_view text) {
  return text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos ||
         text.find("${") != std::string_view::npos || text.find("$[") != std::string_view::npos;
}

// Follows names through their values without evaluating, so it also covers names in text that has
// no value, and every known element of an array. A find ends only the current call; callers go on
// with their other names.
void Expander::doubt_names(std::string_view text, int depth) {
  if (depth > 8 || text.size() > 4096) return;
  for (std::size_t i = 0; i < text.size();) {
    // The look at the previous character keeps the scan from starting inside a word, such as at
    // the `b` of `$abc` once its `a` is passed over.
    if (!is_name_start(text[i]) || (i > 0 && (is_name_char(text[i - 1]) || text[i - 1] == '$'))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_name_char(text[j])) ++j;
    const std::string name(text.substr(i, j - i));
    i = j;
    const auto var = lookup(name);
    if (!var) continue;
    for (const Value& v : var->elements) {
      if (!v.known()) continue;
      if (expands_again(v.text)) {
        host_.doubt("a substitution in `" + v.text.substr(0, 80) + "`, the value of " + name +
                    " the shell evaluates as arithmetic");
        return;
      }
      doubt_names(v.text, depth + 1);
    }
  }
}

// Substitutions are looked for before the length is checked, so text over 4096 bytes still raises
// the doubt.
std::optional<long long> Expander::arithmetic_text(std::string_view text, int depth) {
  if (expands_again(text)) {
    host_.doubt("a substitution in `" + std::string(text.substr(0, 80)) +
                "` the shell evaluates as arithmetic");
    return std::nullopt;
  }
  if (text.size() > 4096) return std::nullopt;
  return ArithmeticText(text, *this, depth).all();
}

}  // namespace zz::shell
