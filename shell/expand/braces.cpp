// Brace expansion: `a{b,c}d` and `{1..9..2}`, counted before it is made so that a word that
// would make more than the budget allows is not made at all.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "shell/expand/expander.hpp"

namespace zz::shell {

namespace {

// Brace pairs nested deeper than this are not expanded.
constexpr int kMaxBraceNesting = 64;

// Saturating arithmetic for counting what brace expansion would make.
std::size_t sat_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}
std::size_t sat_mul(std::size_t a, std::size_t b) {
  if (a == 0 || b == 0) return 0;
  return a > std::numeric_limits<std::size_t>::max() / b ? std::numeric_limits<std::size_t>::max()
                                                         : a * b;
}

// The closing brace of the `${` whose brace is at `open`, or the text's size.
std::size_t parameter_end(std::string_view text, std::size_t open) {
  int depth = 1;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i;
  }
  return text.size();
}

// Where in a word as written a brace or comma is the shell's own: not quoted, not in `${...}`.
std::vector<bool> brace_marks(std::string_view text) {
  std::vector<bool> marks(text.size(), false);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      i = std::min(text.find('\'', i + 1), text.size());
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '$' && i + 1 < text.size() && (text[i + 1] == '{' || text[i + 1] == '(')) {
      if (text[i + 1] == '{') {
        i = parameter_end(text, i + 1);
      } else {
        int depth = 0;
        for (++i; i < text.size(); ++i) {
          if (text[i] == '(') ++depth;
          if (text[i] == ')' && --depth == 0) break;
        }
      }
    } else if (c == '{' || c == '}' || c == ',') {
      marks[i] = true;
    }
  }
  return marks;
}

// A brace expression as a tree: a sequence of texts and of alternatives, each a sequence.
struct BraceSeq;
struct BraceSeg {
  std::string text;               // when `options` is empty
  std::vector<BraceSeq> options;  // {a,b}, or the items of a range
};
struct BraceSeq {
  std::vector<BraceSeg> segs;
  std::size_t count = 1;  // words it makes
  std::size_t bytes = 0;  // their bytes together
};

// `{1..5}`, `{a..e}`, `{01..10..2}`: the items, when `inner` is a range. Past `limit` items
// the range is too long to make.
std::optional<std::vector<std::string>> range_items(std::string_view inner, std::size_t limit,
                                                    bool& too_long) {
  const std::size_t dots = inner.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  const std::string_view a = inner.substr(0, dots);
  std::string_view b = inner.substr(dots + 2);
  long long step = 1;
  if (const std::size_t more = b.find(".."); more != std::string_view::npos) {
    const std::string s(b.substr(more + 2));
    char* end = nullptr;
    step = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0') return std::nullopt;
    b = b.substr(0, more);
    if (step < 0) step = -step;
    if (step == 0) step = 1;
  }
  const auto number = [](std::string_view t, long long& v) {
    if (t.empty() || t.size() > 18) return false;
    std::size_t k = t[0] == '-' || t[0] == '+' ? 1 : 0;
    if (k == t.size()) return false;
    for (std::size_t j = k; j < t.size(); ++j) {
      if (!std::isdigit(static_cast<unsigned char>(t[j]))) return false;
    }
    v = std::strtoll(std::string(t).c_str(), nullptr, 10);
    return true;
  };
  long long x = 0;
  long long y = 0;
  std::vector<std::string> out;
  if (number(a, x) && number(b, y)) {
    const std::size_t width = (a.size() > 1 && a[a.find_first_not_of("-+")] == '0') ||
                                      (b.size() > 1 && b[b.find_first_not_of("-+")] == '0')
                                  ? std::max(a.size(), b.size())
                                  : 0;
    const unsigned long long n = static_cast<unsigned long long>(x > y ? x - y : y - x) /
                                     static_cast<unsigned long long>(step) +
                                 1;
    if (n > limit) {
      too_long = true;
      return std::vector<std::string>{};
    }
    for (long long v = x;; v += x <= y ? step : -step) {
      if ((x <= y && v > y) || (x > y && v < y)) break;
      std::string t = std::to_string(v < 0 ? -v : v);
      if (t.size() + (v < 0 ? 1 : 0) < width) t.insert(0, width - t.size() - (v < 0 ? 1 : 0), '0');
      if (v < 0) t.insert(0, 1, '-');
      out.push_back(std::move(t));
    }
    return out;
  }
  if (a.size() == 1 && b.size() == 1 && std::isalpha(static_cast<unsigned char>(a[0])) &&
      std::isalpha(static_cast<unsigned char>(b[0]))) {
    for (int c = a[0];; c += a[0] <= b[0] ? static_cast<int>(step) : -static_cast<int>(step)) {
      if ((a[0] <= b[0] && c > b[0]) || (a[0] > b[0] && c < b[0])) break;
      out.emplace_back(1, static_cast<char>(c));
    }
    return out;
  }
  return std::nullopt;
}

class BraceParser {
 public:
  BraceParser(std::string_view text, std::size_t bytes)
      : s_(text), limit_(bytes / 8), bytes_(bytes) {
    marks_ = brace_marks(text);
    match_.assign(text.size(), std::string_view::npos);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < s_.size(); ++i) {
      if (!marks_[i]) continue;
      if (s_[i] == '{') {
        open.push_back(i);
      } else if (s_[i] == '}' && !open.empty()) {
        match_[open.back()] = i;
        open.pop_back();
      }
    }
  }
  bool any() const {
    for (std::size_t i = 0; i < s_.size(); ++i) {
      if (match_[i] != std::string_view::npos && (has_comma(i) || is_range(i))) return true;
    }
    return false;
  }
  // The sequence of s_[from, to).
  BraceSeq seq(std::size_t from, std::size_t to, int depth) {
    BraceSeq out;
    std::string text;
    const auto flush = [&] {
      if (text.empty()) return;
      BraceSeg g;
      g.text = std::move(text);
      text.clear();
      add(out, std::move(g));
    };
    for (std::size_t i = from; i < to; ++i) {
      const std::size_t close = match_[i];
      if (close == std::string_view::npos || close >= to) {
        text.push_back(s_[i]);
        continue;
      }
      if (depth > kMaxBraceNesting) {
        too_deep = true;
        return out;
      }
      std::vector<std::size_t> commas;
      for (std::size_t j = i + 1; j < close; ++j) {
        if (match_[j] != std::string_view::npos) {
          j = match_[j];
        } else if (marks_[j] && s_[j] == ',') {
          commas.push_back(j);
        }
      }
      bool too_long = false;
      std::optional<std::vector<std::string>> range;
      if (commas.empty()) {
        range = range_items(s_.substr(i + 1, close - i - 1), limit_ - made_, too_long);
        if (range) made_ += range->size();
      }
      if (too_long) {
        this->too_long = true;
        return out;
      }
      if (commas.empty() && !range) {
        text.push_back(s_[i]);  // `{x}`: the braces stay; what is inside may still expand
        continue;
      }
      flush();
      BraceSeg g;
      if (range) {
        for (std::string& item : *range) {
          BraceSeq one;
          BraceSeg t;
          t.text = std::move(item);
          add(one, std::move(t));
          g.options.push_back(std::move(one));
        }
      } else {
        commas.push_back(close);
        std::size_t start = i + 1;
        for (std::size_t cut : commas) {
          g.options.push_back(seq(start, cut, depth + 1));
          start = cut + 1;
        }
      }
      add(out, std::move(g));
      i = close;
      // Past what is left to spend there is no need to read further: the word is not made.
      if (out.bytes > bytes_ || out.count > bytes_) {
        too_long = true;
        return out;
      }
    }
    flush();
    return out;
  }

  bool too_deep = false;
  bool too_long = false;

 private:
  bool has_comma(std::size_t open) const {
    for (std::size_t j = open + 1; j < match_[open]; ++j) {
      if (match_[j] != std::string_view::npos) {
        j = match_[j];
      } else if (marks_[j] && s_[j] == ',') {
        return true;
      }
    }
    return false;
  }
  bool is_range(std::size_t open) const {
    bool too_long = false;
    return range_items(s_.substr(open + 1, match_[open] - open - 1), 1, too_long).has_value() ||
           too_long;
  }
  static void add(BraceSeq& seq, BraceSeg g) {
    std::size_t count = 1;
    std::size_t bytes = g.text.size();
    if (!g.options.empty()) {
      count = 0;
      bytes = 0;
      for (const BraceSeq& o : g.options) {
        count = sat_add(count, o.count);
        bytes = sat_add(bytes, o.bytes);
      }
    }
    // Each earlier word is made once for each of this segment's, and the other way round.
    seq.bytes = sat_add(sat_mul(seq.bytes, count), sat_mul(bytes, seq.count));
    seq.count = sat_mul(seq.count, count);
    seq.segs.push_back(std::move(g));
  }

  std::string_view s_;
  std::size_t limit_;
  std::size_t made_ = 0;  // range items made so far, against the limit
  std::size_t bytes_;     // what is left to spend
  std::vector<bool> marks_;
  std::vector<std::size_t> match_;
};

void make_words(const BraceSeq& seq, std::vector<std::string>& out) {
  out.assign(1, std::string());
  for (const BraceSeg& g : seq.segs) {
    if (g.options.empty()) {
      for (std::string& w : out) w += g.text;
      continue;
    }
    std::vector<std::string> tails;
    for (const BraceSeq& o : g.options) {
      std::vector<std::string> made;
      make_words(o, made);
      for (std::string& m : made) tails.push_back(std::move(m));
    }
    std::vector<std::string> next;
    next.reserve(out.size() * tails.size());
    for (const std::string& w : out) {
      for (const std::string& t : tails) next.push_back(w + t);
    }
    out = std::move(next);
  }
}

}  // namespace

std::optional<std::vector<std::string>> Expander::braces(const std::string& raw, bool& any) {
  any = false;
  if (raw.find('{') == std::string::npos) return std::vector<std::string>{};
  // Each item made costs a string of its own: a range may make an eighth of what is left.
  BraceParser bp(raw, host_.parse_context().budget.left());
  if (!bp.any()) return std::vector<std::string>{};
  any = true;
  const BraceSeq seq = bp.seq(0, raw.size(), 0);
  if (bp.too_deep || bp.too_long || !host_.spend(sat_add(seq.bytes, seq.count))) {
    host_.spend(std::numeric_limits<std::size_t>::max());
    return std::nullopt;
  }
  std::vector<std::string> out;
  make_words(seq, out);
  return out;
}

}  // namespace zz::shell
