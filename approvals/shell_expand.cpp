/*
 * Expands parsed shell words into the fields a command would get, without running a shell, and
 * marks as unknown what it cannot work out. Braces go first, on the word as written; each
 * alternative is lexed again, and its parts are fed to a Builder that grows a value and its match
 * pattern side by side and cuts fields at $IFS. Parameters, substitutions and arithmetic read and
 * change the state held by the ExpandHost, so words have to be expanded in the order the shell
 * would take them. The host's budget is spent as text is made, which bounds words that multiply.
 */
#include "approvals/shell_expand.hpp"

#include <fnmatch.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <utility>

namespace zz::approvals {

namespace {

// `]` and the backslash start no glob, yet they are in the set: a quoted one needs a backslash in
// the pattern to match as itself.
bool is_glob_meta(char c) { return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'; }

// Stands in for $$ and $!: a process id, whose number no judge looks at beyond its sign.
constexpr std::string_view kSomeProcessId = "4194304";
// Values longer than this are not matched against patterns (${x%...}): the matching is
// quadratic in the value's length.
constexpr std::size_t kMaxPatternValue = 4096;
// Brace pairs nested deeper than this are not expanded.
constexpr int kMaxBraceNesting = 64;

}  // namespace

// Value and pattern differ only by the escapes: `a*b` gets the pattern `a\*b`, which matches that
// one text and nothing else.
Word literal_word(std::string value) {
  Word w;
  for (char c : value) {
    if (is_glob_meta(c)) w.pattern.push_back('\\');
    w.pattern.push_back(c);
  }
  // The move comes after the loop, which still reads `value`.
  w.value = std::move(value);
  w.quoted = true;
  return w;
}

// `may_split` tells that the unknown may stand for several fields or none, not just one. The tail
// is not known either, so nothing may be concluded from how the word ends.
Word unknown_word(std::string what, bool may_split) {
  Word w;
  w.unknown = true;
  w.may_split = may_split;
  w.tail_known = false;
  w.what = std::move(what);
  return w;
}

// The environment comes first and the password database fills only what is still empty. A HOME
// that is not absolute is passed over, so `home` is either empty or starts with a slash.
ShellHome ShellHome::of_process() {
  ShellHome h;
  if (const char* v = std::getenv("HOME"); v != nullptr && v[0] == '/') h.home = v;
  if (const char* v = std::getenv("USER"); v != nullptr) h.user = v;
  if (!h.home.empty() && !h.user.empty()) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; the fixed size then stands in.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry is reported as success with a null `found`, so both are tested. The
  // strings in `pw` point into `buf` and are copied into `h` before it goes away.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    if (h.home.empty() && pw.pw_dir != nullptr && pw.pw_dir[0] == '/') h.home = pw.pw_dir;
    if (h.user.empty() && pw.pw_name != nullptr) h.user = pw.pw_name;
  }
  return h;
}

namespace shell {

Value known_value(std::string text) {
  Value v;
  v.text = std::move(text);
  return v;
}

// An empty description is replaced, so that a message built from it still names something.
Value unknown_value(std::string what) {
  Value v;
  v.unknown = what.empty() ? "a value" : std::move(what);
  return v;
}

// One unknown piece makes the whole value unknown, whatever known text the word also holds. The
// pattern is carried over only when a glob is active.
Value value_of(const Word& w) {
  if (w.unknown) return unknown_value(w.what);
  Value v = known_value(w.value);
  if (w.glob) {
    v.glob = true;
    v.pattern = w.pattern;
  }
  return v;
}

// Falls back to blank, tab and newline when the text has not set IFS, has unset it or gave it an
// unknown value. A known value is returned as it is, even an empty one, and then nothing is split.
std::string ifs_of(const ShellState& st) {
  const auto it = st.vars.find("IFS");
  if (it == st.vars.end() || it->second.elements.empty()) return " \t\n";
  const Value& v = it->second.elements.front();
  return v.known() ? v.text : std::string(" \t\n");
}

namespace {

// A user's home folder from the password database; nothing when there is no such user, and
// then the shell leaves `~name` as it stands.
std::optional<std::string> home_of(const std::string& user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // Zero with a null `found` means no such user, so the return code alone is not enough.
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(pw.pw_dir);
}

// Saturating arithmetic for counting what brace expansion would make.
std::size_t sat_add(std::size_t a, std::size_t b) {
  // The limit is compared with a difference, so the test itself cannot overflow.
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}
std::size_t sat_mul(std::size_t a, std::size_t b) {
  // The zero test also guards the division on the next line.
  if (a == 0 || b == 0) return 0;
  return a > std::numeric_limits<std::size_t>::max() / b ? std::numeric_limits<std::size_t>::max()
                                                         : a * b;
}

// The closing brace of the `${` whose brace is at `open`, or the text's size.
std::size_t parameter_end(std::string_view text, std::size_t open) {
  // The brace at `open` is already counted. In `${a:-${b}}` the inner pair takes the depth to 2
  // and back to 1, and the last brace ends it.
  int depth = 1;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i;
  }
  return text.size();
}

// Where in a word as written a brace or comma is the shell's own: not quoted, not in `${...}`.
std::vector<bool> brace_marks(std::string_view text) {
  // One flag for each character. `{a,'b,c'}` marks both braces and the first comma; the comma in
  // the quotes stays unmarked and so does not cut an alternative.
  std::vector<bool> marks(text.size(), false);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      // Steps over the escaped character, so `\{` leaves the brace unmarked.
      ++i;
    } else if (c == '\'') {
      // Without a closing quote find gives npos; the min turns that into the text's size, which
      // ends the loop instead of wrapping the index round to 0.
      i = std::min(text.find('\'', i + 1), text.size());
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '$' && i + 1 < text.size() && (text[i + 1] == '{' || text[i + 1] == '(')) {
      if (text[i + 1] == '{') {
        i = parameter_end(text, i + 1);
      } else {
        // Depth starts at 0 because the loop's first step lands on the opening parenthesis and
        // counts it. `$((1,2))` is therefore passed over as a whole.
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
  // BraceSeq is still incomplete at this point; std::vector allows that as long as the type is
  // complete before the vector's members are used.
  std::vector<BraceSeq> options;  // {a,b}, or the items of a range
};
// A sequence without segments makes one empty word, hence a count of 1 with 0 bytes.
// BraceParser::add keeps both totals as segments arrive, so the size is known before a word is
// built.
struct BraceSeq {
  std::vector<BraceSeg> segs;
  std::size_t count = 1;  // words it makes
  std::size_t bytes = 0;  // their bytes together
};

// `{1..5}`, `{a..e}`, `{01..10..2}`: the items, when `inner` is a range. Past `limit` items
// the range is too long to make.
std::optional<std::vector<std::string>> range_items(std::string_view inner, std::size_t limit,
                                                    bool& too_long) {
  // Three outcomes: nullopt when this is no range and the braces stay as text, the items, or an
  // empty list with `too_long` set.
  const std::size_t dots = inner.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  const std::string_view a = inner.substr(0, dots);
  std::string_view b = inner.substr(dots + 2);
  long long step = 1;
  if (const std::size_t more = b.find(".."); more != std::string_view::npos) {
    const std::string s(b.substr(more + 2));
    char* end = nullptr;
    step = std::strtoll(s.c_str(), &end, 10);
    // A step that is empty or has anything after its number makes the whole thing no range.
    if (s.empty() || *end != '\0') return std::nullopt;
    b = b.substr(0, more);
    if (step < 0) step = -step;
    // A step of 0 would divide by zero in the count below and keep the loop from moving on.
    if (step == 0) step = 1;
  }
  const auto number = [](std::string_view t, long long& v) {
    // Eighteen characters fit a long long, and so does the difference of two such numbers, which
    // the count below relies on.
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
    // A leading zero at either end asks for padding to the longer end: `{01..10}` has width 2 and
    // gives 01, 02 up to 10. A lone `0` does not count as a leading zero.
    const std::size_t width = (a.size() > 1 && a[a.find_first_not_of("-+")] == '0') ||
                                      (b.size() > 1 && b[b.find_first_not_of("-+")] == '0')
                                  ? std::max(a.size(), b.size())
                                  : 0;
    // `{1..10..3}` counts 9 / 3 + 1 = 4 items: 1, 4, 7 and 10. The count is tested against the
    // limit before an item is made.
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
      // The sign counts towards the width. For `{-05..5}` the width is 3, so 5 gets one zero and
      // then its minus, giving -05.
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
  // One end a number and the other a letter is no range, nor is an end left empty.
  return std::nullopt;
}

class BraceParser {
 public:
  // Pairs each closing brace with the nearest opener still waiting. An opener left over keeps npos
  // and is read as text: in `{a,{b}` the pair is the inner one, and the first brace stays a plain
  // character.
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
  // Looks at nested pairs as well: `{x{a,b}}` expands through its inner pair although the outer
  // one has no comma of its own.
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
    // Text gathered so far has to become a segment before the alternatives that follow it, or the
    // pieces would change places.
    const auto flush = [&] {
      if (text.empty()) return;
      BraceSeg g;
      g.text = std::move(text);
      text.clear();
      add(out, std::move(g));
    };
    for (std::size_t i = from; i < to; ++i) {
      const std::size_t close = match_[i];
      // npos covers plain characters and unpaired openers alike. The second test keeps a pair from
      // reaching past the slice being read.
      if (close == std::string_view::npos || close >= to) {
        text.push_back(s_[i]);
        continue;
      }
      if (depth > kMaxBraceNesting) {
        // The sequence returned here is cut short; the flag tells `braces` to discard it. The same
        // holds for too_long.
        too_deep = true;
        return out;
      }
      std::vector<std::size_t> commas;
      for (std::size_t j = i + 1; j < close; ++j) {
        if (match_[j] != std::string_view::npos) {
          // Jumps over an inner pair, so only this level's commas cut: `{a,{b,c}}` has two
          // options, `a` and `{b,c}`.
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
        // With the closing brace as a last cut, the loop also takes the option after the last
        // comma. `{a,}` gives `a` and an empty option.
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
    // With a limit of 1, a numeric range of two or more items is recognised without being built;
    // too_long counts as a yes.
    return range_items(s_.substr(open + 1, match_[open] - open - 1), 1, too_long).has_value() ||
           too_long;
  }
  // For `a{b,cc}`, the text gives count 1 and bytes 1. The options have count 2 and bytes 3, so
  // the bytes become 1*2 + 3*1 = 5 and the count 2, which is `ab` and `acc`.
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
    // Changed after the bytes, whose formula needs the count of the words before this segment.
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

// Starts from one empty word; a text is added to each word so far, and alternatives multiply them.
// Earlier segments vary slowest: `{a,b}{1,2}` gives a1, a2, b1, b2. The list grows as a product,
// so the caller has to have the size paid for first.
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

// Builds the fields of one word; an unquoted expansion may split it into several.
class Expander::Builder {
 public:
  // Without `split`, an unquoted value is added whole instead of being cut at $IFS.
  Builder(ExpandHost& host, std::string ifs, bool split)
      : host_(host), ifs_(std::move(ifs)), split_(split) {}

  void literal(std::string_view text) {
    // `]` is not looked for: unquoted it needs no escape, and by itself it starts no glob.
    if (text.find_first_of("*?[\\") == std::string_view::npos) {  // taken whole
      cur_.value.reserve(cur_.value.size() + text.size());
      cur_.pattern.reserve(cur_.pattern.size() + text.size());
      cur_.value += text;
      cur_.pattern += text;
      if (!text.empty()) known_char();
      return;
    }
    for (char c : text) {
      if (c == '*' || c == '?' || c == '[') cur_.glob = true;
      // A backslash that is part of the text is doubled, so that the pattern matches it as a
      // character and not as an escape for the next one.
      if (c == '\\') cur_.pattern.push_back('\\');
      cur_.value.push_back(c);
      cur_.pattern.push_back(c);
    }
    if (!text.empty()) known_char();
  }
  void quoted(std::string_view text) {
    if (text.find_first_of("*?[]\\") == std::string_view::npos) {  // nothing to escape
      cur_.value += text;
      cur_.pattern += text;
      // Set for an empty text too: a quoted nothing is still a field.
      cur_.quoted = true;
      started_ = true;
      if (!text.empty()) known_char();
      return;
    }
    for (char c : text) {
      if (is_glob_meta(c)) cur_.pattern.push_back('\\');
      cur_.value.push_back(c);
      cur_.pattern.push_back(c);
    }
    cur_.quoted = true;
    started_ = true;
    if (!text.empty()) known_char();
  }
  // Needed for `""`, which has no parts inside and so makes no call to `quoted`; without this the
  // empty field would be lost.
  void mark_quoted() {
    cur_.quoted = true;
    started_ = true;
  }
  // A value from an expansion: split at $IFS and its globs active where unquoted.
  void value(const Value& v, bool in_quotes) {
    if (!v.known()) return unknown(*v.unknown, in_quotes);
    // What a value brings in is built twice (text and pattern): it is spent before it is built,
    // so a value doubled in a loop runs out of the budget instead of out of memory.
    if (!host_.spend(2 * v.text.size() + 1)) return unknown("a value past the budget", in_quotes);
    // A glob's result is added whole, not cut at $IFS, and brings its own pattern instead of one
    // derived from the text.
    if (v.glob) {  // names a glob matched: each one a field of its own, globs active
      cur_.glob = true;
      cur_.value += v.text;
      cur_.pattern += v.pattern;
      started_ = true;
      if (!v.text.empty()) known_char();
      return;
    }
    if (in_quotes) return quoted(v.text);
    // Runs between $IFS characters are taken whole; each $IFS character ends a field.
    const std::string_view t = v.text;
    for (std::size_t i = 0; i < t.size();) {
      // With the default $IFS and two blanks in `a  b`, the first blank ends `a`, the second finds
      // no field started and adds none, and the end of the text leaves `b` open: two fields.
      const std::size_t j = split_ ? std::min(t.find_first_of(ifs_, i), t.size()) : t.size();
      if (j > i) literal(t.substr(i, j - i));
      if (j < t.size()) boundary();
      i = j + 1;
    }
  }
  void unknown(const std::string& what, bool in_quotes) {
    // The first unknown piece gives the field its description; later ones do not replace it.
    if (!cur_.unknown) cur_.what = what;
    cur_.unknown = true;
    // Only an unquoted value in a splitting context can turn into several fields.
    if (!in_quotes && split_) cur_.may_split = true;
    // Known text added later clears this, so in `$X/bin` the end of the word counts as known
    // although its start is not.
    last_unknown_ = true;
    started_ = true;
  }
  void boundary() {
    // A field exists only once something started it, which is why an unquoted empty value leaves
    // none.
    if (started_) {
      host_.spend(sizeof(Word));
      cur_.tail_known = !last_unknown_;
      out_.push_back(std::move(cur_));
    }
    // The old word has been moved from, so it is replaced before more is added to it.
    cur_ = Word{};
    started_ = false;
    last_unknown_ = false;
  }
  Word& current() { return cur_; }
  // Makes `finish` return a field even when nothing was added.
  void start() { started_ = true; }
  // Closes the last field and moves the list out, so a builder is used up by this call.
  std::vector<Word> finish() {
    boundary();
    return std::move(out_);
  }
  bool splits() const { return split_; }
  const std::string& ifs() const { return ifs_; }

 private:
  void known_char() {
    started_ = true;
    last_unknown_ = false;
  }

  ExpandHost& host_;
  std::string ifs_;
  bool split_;
  Word cur_;
  bool started_ = false;
  bool last_unknown_ = false;
  std::vector<Word> out_;
};

// The outcomes must be kept apart: nullopt is a name known to be unset, while an unknown value may
// well be set, to something the text does not show. Operators such as `${x:-w}` choose their
// branch by this. Positional and special names are settled first, then variables the text set,
// then what is known about the user and the folder.
std::optional<Variable> Expander::lookup(std::string_view name) {
  ShellState& st = host_.state();
  const auto positional_array = [&] {
    Variable v;
    v.elements = st.positional;
    v.array = true;
    return v;
  };
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
    const long n = std::strtol(std::string(name).c_str(), nullptr, 10);
    if (n == 0) return Variable{{st.zero}, false};
    // `$3` with two arguments is unset, not unknown.
    if (static_cast<std::size_t>(n) > st.positional.size()) return std::nullopt;
    return Variable{{st.positional[static_cast<std::size_t>(n) - 1]}, false};
  }
  if (name == "@" || name == "*") return positional_array();
  if (name == "#") return Variable{{known_value(std::to_string(st.positional.size()))}, false};
  if (name == "$" || name == "!")
    return Variable{{known_value(std::string(kSomeProcessId))}, false};
  if (name == "?" || name == "-") return Variable{{unknown_value("$" + std::string(name))}, false};
  if (const auto it = st.vars.find(name); it != st.vars.end()) {
    // An entry without elements records an unset. Returning here keeps `unset HOME` from falling
    // through to the user's real home below.
    if (it->second.elements.empty() && !it->second.array) return std::nullopt;  // unset
    return it->second;
  }
  const ShellHome& h = host_.home();
  if (name == "HOME" && !h.home.empty()) return Variable{{known_value(h.home)}, false};
  if ((name == "USER" || name == "LOGNAME") && !h.user.empty()) {
    return Variable{{known_value(h.user)}, false};
  }
  if (name == "IFS") return Variable{{known_value(" \t\n")}, false};
  if (name == "PWD") {
    // Without a known folder this falls through to the unknown value at the end.
    if (st.cwd.path) return Variable{{known_value(*st.cwd.path)}, false};
  }
  if (name == "OLDPWD" && st.oldpwd && st.oldpwd->path) {
    return Variable{{known_value(*st.oldpwd->path)}, false};
  }
  // Not set by the text: it may come from the environment.
  return Variable{{unknown_value("$" + std::string(name))}, false};
}

void Expander::tilde(Builder& b, const WordPart& p) {
  const std::string& user = p.text;
  if (user.empty()) {
    const auto home = lookup("HOME");
    // Passed as quoted, so a home folder with a blank in its name stays one field.
    if (home && !home->elements.empty()) return b.value(home->elements.front(), true);
    return b.unknown("~", true);
  }
  if (user == "+" || user == "-") {
    const Folder* f = user == "+" ? &host_.state().cwd
                                  : (host_.state().oldpwd ? &*host_.state().oldpwd : nullptr);
    if (f && f->path) return b.quoted(*f->path);
    return b.unknown(p.source, true);
  }
  const ShellHome& h = host_.home();
  // The current user's own name is answered from ShellHome, in step with plain `~` when HOME is
  // not set by the text, and without asking the database.
  if (!h.user.empty() && user == h.user && !h.home.empty()) return b.quoted(h.home);
  if (const auto dir = home_of(user)) return b.quoted(*dir);
  b.literal(p.source);  // no such user: the shell leaves it as written
}

// Takes the parts from left to right, which matters because a part can change the state:
// `${x:=a}$x` gives `aa`. `quoted` tells that the parts sit in double quotes, where text starts no
// glob and values are not split.
void Expander::parts(Builder& b, const std::vector<WordPart>& ps, bool quoted) {
  for (const WordPart& p : ps) {
    switch (p.kind) {
      case WordPart::Kind::literal:
        if (quoted) {
          b.quoted(p.text);
        } else {
          b.literal(p.text);
        }
        break;
      case WordPart::Kind::quoted:
        b.quoted(p.text);
        break;
      case WordPart::Kind::dquoted:
        b.mark_quoted();
        parts(b, p.parts, true);
        break;
      case WordPart::Kind::param:
        parameter(b, p, quoted);
        break;
      case WordPart::Kind::command: {
        std::optional<std::string> out = p.program ? host_.substitute(*p.program) : std::nullopt;
        if (!out) {
          b.unknown(p.source, quoted);
          // Set after the unknown piece is added, so the mark lands on the field that holds it.
          if (host_.downloaded()) b.current().network = true;
          break;
        }
        while (!out->empty() && out->back() == '\n') out->pop_back();
        // Newlines inside the output remain and still split an unquoted one: an output of `a`,
        // newline, `b`, newline gives the fields a and b under the default $IFS.
        b.value(known_value(std::move(*out)), quoted);
        break;
      }
      case WordPart::Kind::arith: {
        RawWord expr;
        expr.parts = p.parts;
        const auto v = arithmetic(expr);
        // An expression that cannot be worked out leaves an unknown piece, not a zero.
        if (v) {
          b.value(known_value(std::to_string(*v)), quoted);
        } else {
          b.unknown(p.source, quoted);
        }
        break;
      }
      case WordPart::Kind::process: {
        const auto out = p.program ? host_.process(*p.program, p.text == "<") : std::nullopt;
        // The shell passes a path of this form, whose number can differ; `process` on the field
        // tells it from a path that was typed. The host has read the inner program by then.
        b.quoted("/dev/fd/63");
        b.current().process = true;
        b.current().process_output = out;
        break;
      }
      case WordPart::Kind::tilde:
        if (quoted) {
          b.quoted(p.source);
        } else {
          tilde(b, p);
        }
        break;
    }
  }
}

// Works in three steps: find the variable, pick the elements the subscript names, then apply the
// operator. A form that is not followed adds an unknown piece described by the source text.
void Expander::parameter(Builder& b, const WordPart& p, bool quoted) {
  const ParamOp op = p.op;
  if (p.indirect && op != ParamOp::plain) return b.unknown(p.source, quoted);
  std::optional<Variable> var;
  if (p.indirect) {
    if (!p.index.empty()) return b.unknown(p.source, quoted);  // ${!a[@]}: the keys
    const auto ref = lookup(p.text);
    if (!ref || ref->elements.empty()) {
      // An indirect name that is unset is handled as an unset variable.
      var = std::nullopt;
    } else if (!ref->elements.front().known()) {
      return b.unknown(p.source, quoted);
    } else {
      const std::string& target = ref->elements.front().text;
      const std::size_t bracket = target.find('[');
      // A target such as `a[1]` names an element, which lookup does not resolve.
      if (bracket != std::string::npos) return b.unknown(p.source, quoted);
      if (target.empty() ||
          !(is_name_start(target[0]) || std::isdigit(static_cast<unsigned char>(target[0])) ||
            target == "@" || target == "*")) {
        return b.unknown(p.source, quoted);
      }
      var = lookup(target);
    }
  } else {
    var = lookup(p.text);
  }
  // The elements named: all of them for [@] and [*], one for a subscript, the first otherwise.
  bool all = p.text == "@" || p.text == "*";
  bool star = p.text == "*" || p.index == "*";
  std::vector<Value> elements;
  const bool set = var.has_value();
  if (var) {
    if (p.index == "@" || p.index == "*") {
      all = true;
      elements = var->elements;
    } else if (!p.index.empty()) {
      const auto k = arithmetic_text(p.index);
      if (!k) return b.unknown(p.source, quoted);
      if (*k >= 0 && static_cast<std::size_t>(*k) < var->elements.size()) {
        elements.push_back(var->elements[static_cast<std::size_t>(*k)]);
      } else if (!var->array && !var->elements.empty() && !var->elements.front().known()) {
        // A plain variable with an unknown value stays unknown at a higher subscript too; leaving
        // the list empty would claim that `${X[3]}` is nothing.
        elements.push_back(var->elements.front());
      }
    } else if (all) {
      elements = var->elements;
    } else if (!var->elements.empty()) {
      elements.push_back(var->elements.front());
    }
  }
  const bool any_unknown =
      std::any_of(elements.begin(), elements.end(), [](const Value& v) { return !v.known(); });
  // What the operators with a colon mean by empty. One unknown element does not count as empty.
  const bool empty =
      elements.empty() || (elements.size() == 1 && elements[0].known() && elements[0].text.empty());
  const auto add_elements = [&](const std::vector<Value>& els) {
    for (std::size_t k = 0; k < els.size(); ++k) {
      if (k > 0) {
        if (quoted && star) {
          // `"$*"` joins with the first $IFS character: elements a and b give the single field `a
          // b` by default.
          b.quoted(b.ifs().substr(0, 1));
        } else if (quoted || b.splits()) {
          // `"$@"` gives each element a field of its own, and so does the unquoted form where
          // splitting is on.
          b.boundary();
        } else {
          b.literal(" ");
        }
      }
      b.value(els[k], quoted);
    }
    if (quoted && all && els.empty()) return;  // "$@" with nothing: no field at all
  };
  if (op == ParamOp::plain) return add_elements(elements);
  if (op == ParamOp::length) {
    // `${#a[@]}` is the number of elements, which is known even when their values are not.
    if (all) return b.value(known_value(std::to_string(elements.size())), quoted);
    if (any_unknown) return b.unknown(p.source, quoted);
    return b.value(known_value(std::to_string(elements.empty() ? 0 : elements[0].text.size())),
                   quoted);
  }
  // The operators that test whether the value is set, or with `:` set and not empty.
  const auto test = [](ParamOp o) -> std::optional<std::pair<char, bool>> {
    switch (o) {
      case ParamOp::default_unset: return std::pair{'-', false};
      case ParamOp::default_empty: return std::pair{'-', true};
      case ParamOp::assign_unset: return std::pair{'=', false};
      case ParamOp::assign_empty: return std::pair{'=', true};
      case ParamOp::error_unset: return std::pair{'?', false};
      case ParamOp::error_empty: return std::pair{'?', true};
      case ParamOp::alternative_set: return std::pair{'+', false};
      case ParamOp::alternative_nonempty: return std::pair{'+', true};
      default: return std::nullopt;
    }
  }(op);
  if (test) {
    const auto [kind, colon] = *test;
    // The word is read whether it is used or not: what it runs is judged either way.
    const bool use_word = !set || (colon && empty);
    // Whether the word is taken depends on the unknown value, so it is read into a builder that is
    // thrown away, and the result stays unknown.
    if (any_unknown) {
      Builder ignored(host_, b.ifs(), false);
      parts(ignored, p.parts, true);
      return b.unknown(p.source, quoted);
    }
    // `+` turns the test round: with x set to `a`, use_word is false and `${x:+w}` gives the word.
    const bool substitute = kind == '+' ? !use_word : use_word;
    if (kind == '?') {
      Builder ignored(host_, b.ifs(), false);
      parts(ignored, p.parts, true);
      if (use_word) return b.unknown(p.source, quoted);  // the shell stops there
      return add_elements(elements);
    }
    if (!substitute) {
      Builder ignored(host_, b.ifs(), false);
      parts(ignored, p.parts, true);
      // `${x+w}` with x unset adds nothing.
      if (kind == '+') return;
      return add_elements(elements);
    }
    if (kind == '=') {
      // Built as one field without splitting, since a variable takes the whole text; splitting may
      // come afterwards, when the value is added to the caller's word.
      Builder one(host_, b.ifs(), false);
      parts(one, p.parts, true);
      std::vector<Word> w = one.finish();
      const Value v = w.empty() ? known_value("") : value_of(w.front());
      // The assignment outlasts this word: expansions read later see the new value.
      host_.state().vars[p.text] = Variable{{v}, false};
      return b.value(v, quoted);
    }
    // Keeps the field when the word is empty, as in `"${x:-}"`.
    if (quoted) b.mark_quoted();
    // The parts go to the caller's builder, so an unquoted word can split and its quoted pieces
    // keep their quotes.
    return parts(b, p.parts, quoted);
  }
  if (op == ParamOp::transform) {
    // `${x@P}` expands the value as a prompt: the substitutions in it run.
    Builder lb(host_, b.ifs(), false);
    parts(lb, p.parts, true);
    std::vector<Word> letter = lb.finish();
    // A letter that is empty or unknown is handled like `P`, the case in which text is run.
    if (letter.empty() || letter.front().unknown || letter.front().value == "P") {
      for (const Value& v : elements) {
        if (!v.known()) {
          host_.doubt("the prompt `" + *v.unknown + "` expanded by " + p.source);
        } else if (expands_again(v.text)) {
          // The host reads the value as text of its own. The result of the transformation is not
          // worked out and ends as unknown at the bottom.
          host_.read_text(v.text);
        }
      }
    }
  }
  // The rest change a known value.
  if (any_unknown || elements.size() != 1 || all) return b.unknown(p.source, quoted);
  std::string value = elements[0].text;
  Builder pb(host_, b.ifs(), false);
  parts(pb, p.parts, true);
  std::vector<Word> pw = pb.finish();
  Word pattern = pw.empty() ? literal_word("") : std::move(pw.front());
  if (pattern.unknown) return b.unknown(p.source, quoted);
  if (op == ParamOp::remove_prefix || op == ParamOp::remove_long_prefix ||
      op == ParamOp::remove_suffix || op == ParamOp::remove_long_suffix) {
    if (value.size() > kMaxPatternValue) return b.unknown(p.source, quoted);
    const bool longest = op == ParamOp::remove_long_prefix || op == ParamOp::remove_long_suffix;
    const bool front = op == ParamOp::remove_prefix || op == ParamOp::remove_long_prefix;
    const std::size_t n = value.size();
    std::optional<std::size_t> cut;
    for (std::size_t step = 0; step <= n; ++step) {
      // Counts up for the shortest match and down for the longest, so the first hit is the right
      // one. For `${x%.txt}` with `a.txt`, the pieces grow from the end until `.txt` matches at k
      // = 4, which leaves `a`.
      const std::size_t k = longest ? n - step : step;
      const std::string piece = front ? value.substr(0, k) : value.substr(n - k);
      if (::fnmatch(pattern.pattern.c_str(), piece.c_str(), 0) == 0) {
        cut = k;
        break;
      }
    }
    // Without a match the value stays as it was.
    if (cut) value = front ? value.substr(*cut) : value.substr(0, n - *cut);
    return b.value(known_value(std::move(value)), quoted);
  }
  if (op == ParamOp::replace_first || op == ParamOp::replace_all ||
      op == ParamOp::replace_prefix || op == ParamOp::replace_suffix) {
    // Replacing below compares plain text, so an active glob is not followed, and an empty pattern
    // would match everywhere without moving on.
    if (pattern.glob || pattern.value.empty()) return b.unknown(p.source, quoted);
    Builder rb(host_, b.ifs(), false);
    parts(rb, p.replacement, true);
    std::vector<Word> rw = rb.finish();
    const Word rep = rw.empty() ? literal_word("") : std::move(rw.front());
    if (rep.unknown) return b.unknown(p.source, quoted);
    const std::string& pat = pattern.value;
    if (op == ParamOp::replace_prefix) {
      if (value.starts_with(pat)) value = rep.value + value.substr(pat.size());
    } else if (op == ParamOp::replace_suffix) {
      if (value.ends_with(pat)) value = value.substr(0, value.size() - pat.size()) + rep.value;
    } else {
      std::string out;
      std::size_t at = 0;
      bool once = false;
      while (at <= value.size()) {
        const std::size_t hit = value.find(pat, at);
        // After one replacement, replace_first copies the rest unchanged.
        if (hit == std::string::npos || (once && op == ParamOp::replace_first)) {
          out += value.substr(at);
          break;
        }
        out += value.substr(at, hit - at);
        out += rep.value;
        // The search goes on behind the hit in the old value, so replaced text is not searched
        // again: `aa` with each a turned into `ab` gives `abab`.
        at = hit + pat.size();
        once = true;
        // Paid for at each hit, so many hits with a long replacement stop at the budget while the
        // text is still growing.
        if (!host_.spend(rep.value.size())) return b.unknown(p.source, quoted);
      }
      value = std::move(out);
    }
    return b.value(known_value(std::move(value)), quoted);
  }
  if (op == ParamOp::substring) {
    RawWord off;
    off.parts = p.parts;
    const auto o = arithmetic(off);
    if (!o) return b.unknown(p.source, quoted);
    // A negative offset counts from the end: -3 on `abcdef` starts at 6 - 3 = 3 and gives `def`.
    long long start = *o < 0 ? static_cast<long long>(value.size()) + *o : *o;
    // substr throws when the start lies past the end.
    start = std::clamp<long long>(start, 0, static_cast<long long>(value.size()));
    long long len = static_cast<long long>(value.size()) - start;
    if (!p.length.empty()) {
      RawWord l;
      l.parts = p.length;
      const auto lv = arithmetic(l);
      if (!lv) return b.unknown(p.source, quoted);
      // A negative length names an end counted from the back: `${x:1:-2}` on `abcdef` has length 6
      // - 2 - 1 = 3 and gives `bcd`.
      len = *lv < 0 ? static_cast<long long>(value.size()) + *lv - start : *lv;
      // A length below zero would become a huge size in the cast and take the rest of the value.
      len = std::max<long long>(len, 0);
    }
    return b.value(
        known_value(value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(len))),
        quoted);
  }
  const bool upper = op == ParamOp::upper_first || op == ParamOp::upper_all;
  const bool lower = op == ParamOp::lower_first || op == ParamOp::lower_all;
  // The forms with a pattern, which change only matching characters, fall through to the unknown
  // below.
  if ((upper || lower) && pattern.value.empty()) {
    const bool every = op == ParamOp::upper_all || op == ParamOp::lower_all;
    for (std::size_t k = 0; k < value.size() && (k == 0 || every); ++k) {
      // toupper and tolower are undefined for negative values, which a plain char can hold.
      const auto c = static_cast<unsigned char>(value[k]);
      value[k] = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    }
    return b.value(known_value(std::move(value)), quoted);
  }
  b.unknown(p.source, quoted);
}

// An empty list with `any` false means there is nothing to expand and the word's own parts are to
// be used; nullopt means the expansion is too large or too deep.
std::optional<std::vector<std::string>> Expander::braces(const std::string& raw, bool& any) {
  any = false;
  if (raw.find('{') == std::string::npos) return std::vector<std::string>{};
  // Each item made costs a string of its own: a range may make an eighth of what is left.
  BraceParser bp(raw, host_.parse_context().budget.left());
  if (!bp.any()) return std::vector<std::string>{};
  any = true;
  const BraceSeq seq = bp.seq(0, raw.size(), 0);
  // The size is taken from the tree and paid for before make_words builds anything. Adding the
  // count charges for empty words too.
  if (bp.too_deep || bp.too_long || !host_.spend(sat_add(seq.bytes, seq.count))) {
    host_.spend(std::numeric_limits<std::size_t>::max());
    return std::nullopt;
  }
  std::vector<std::string> out;
  make_words(seq, out);
  return out;
}

std::vector<Word> Expander::fields(const RawWord& w) {
  const std::string ifs = ifs_of(host_.state());
  bool any = false;
  const auto alternatives = braces(w.raw, any);
  if (!alternatives) return {unknown_word("a brace expansion past the budget", true)};
  if (!any) {
    // Without braces the parts already parsed are used, so the word is not lexed a second time.
    Builder b(host_, ifs, true);
    parts(b, w.parts, false);
    return b.finish();
  }
  std::vector<Word> out;
  for (const std::string& alt : *alternatives) {
    // An empty alternative gives no field: `{a,}` leaves just `a`.
    if (alt.empty()) continue;
    // Braces work on the text as written, and an alternative can join pieces from before and after
    // them, so its parts have to be found afresh.
    Lexer lx(alt, host_.parse_context());
    Token t = lx.next();
    Builder b(host_, ifs, true);
    if (t.kind != Token::Kind::word || !lx.at_end()) {
      // An alternative that does not read back as exactly one word is left unknown.
      b.unknown(alt, true);
    } else {
      parts(b, t.word.parts, false);
    }
    for (Word& f : b.finish()) out.push_back(std::move(f));
  }
  return out;
}

// Braces stay as written here, since one_field does not expand them, and an unquoted value is not
// split.
Word Expander::single(const RawWord& w) { return one_field(w, false); }

// The body is read as if in double quotes, so `*` and `~` in it stay plain text.
Word Expander::heredoc(const RawWord& body) { return one_field(body, true); }

Word Expander::one_field(const RawWord& w, bool quoted) {
  Builder b(host_, ifs_of(host_.state()), false);
  parts(b, w.parts, quoted);
  // An empty word still has to give one field, with an empty value.
  b.start();
  std::vector<Word> out = b.finish();
  return out.empty() ? literal_word("") : std::move(out.front());
}

// Expands the parts first and then evaluates the text they make: with n set to 3, `$n * 2` becomes
// `3 * 2` and gives 6. A bare name is left in the text for Arith to look up.
std::optional<long long> Expander::arithmetic(const RawWord& expr) {
  Builder b(host_, " \t\n", false);
  parts(b, expr.parts, true);
  b.start();
  std::vector<Word> out = b.finish();
  if (out.empty()) return 0;
  if (out.front().unknown) return std::nullopt;
  return arithmetic_text(out.front().value);
}

namespace {

// Shell arithmetic over known text: integers, variables, the C operators without assignment.
class Arith {
 public:
  // A recursive descent parser that computes as it reads: comma, ternary, the binary levels,
  // unary, primary. An empty result travels up through them and means the value is not known.
  Arith(std::string_view s, Expander& ex, int depth) : s_(s), ex_(ex), depth_(depth) {}

  std::optional<long long> all() {
    auto v = comma();
    skip();
    // The whole text has to be used up: `1 2` reads a 1, stops before the 2 and has no value.
    if (!v || i_ != s_.size() || failed_) return std::nullopt;
    return v;
  }

 private:
  using R = std::optional<long long>;
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool eat(std::string_view op) {
    skip();
    if (s_.substr(i_).starts_with(op)) {
      // `<` must not be the start of `<<` or `<=` unless asked for.
      const std::size_t after = i_ + op.size();
      // A short operator must not bite into a longer one. In `1||0` the level for `|` runs before
      // the one for `||`; without this test it would take the first bar. `**` is refused too and
      // left over, so `2**3` has no value.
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
  R comma() {
    R v = ternary();
    while (v && eat(",")) v = ternary();
    return v;
  }
  R ternary() {
    R c = binary(0);
    if (!c) return c;
    if (eat("?")) {
      // Both branches are read whichever is chosen, because the text after them has to be reached;
      // one that fails leaves the whole without a value.
      R a = ternary();
      if (!eat(":")) return fail();
      R b = ternary();
      if (!a || !b) return std::nullopt;
      return *c ? a : b;
    }
    return c;
  }
  R fail() {
    // Remembered, so that `all` refuses the expression even if a caller goes on with another
    // value.
    failed_ = true;
    return std::nullopt;
  }
  // Levels run from the loosest to the tightest. In `1+2*3` the level of `+` holds 1 and asks the
  // next level for its right side, which gives 6, so the sum is 7. The loop groups to the left:
  // `8-3-2` is 3.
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
      R r = binary(level + 1);
      if (!r) return r;
      const long long a = *v;
      const long long b = *r;
      // Sums, differences, products and left shifts go through unsigned numbers, since signed
      // overflow is undefined in C++; the result wraps round instead. Shift counts are cut to 0 to
      // 63, so `1<<64` gives 1.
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
        // Besides zero, the smallest number divided by -1 is refused: its result does not fit, and
        // in C++ both the quotient and the remainder are then undefined.
        if (b == 0 || (a == std::numeric_limits<long long>::min() && b == -1)) return fail();
        v = found == "/" ? a / b : a % b;
      }
    }
  }
  R unary() {
    skip();
    // Parentheses and chains of unary operators come back through here, so this bounds the stack
    // they use.
    if (++nesting_ > 256) return fail();
    R out;
    if (eat("-")) {
      out = unary();
      // Negating through unsigned keeps the smallest number from overflowing.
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
      std::size_t j = i_;
      // Takes letters, `#`, `@` and `_` along, so `0x1F` and `16#ff` are each read as one number
      // and a stray letter is refused below instead of starting a new name.
      while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '#' ||
                               s_[j] == '@' || s_[j] == '_')) {
        ++j;
      }
      const std::string t(s_.substr(i_, j - i_));
      i_ = j;
      int base = 10;
      std::string digits = t;
      if (const auto hash = t.find('#'); hash != std::string::npos) {
        base = std::atoi(t.substr(0, hash).c_str());
        digits = t.substr(hash + 1);
        // `16#ff` is 15 * 16 + 15 = 255. Bases above 36, which need more digits than the letters
        // give, are not followed.
        if (base < 2 || base > 36) return fail();
      } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        digits = t.substr(2);
      } else if (t.size() > 1 && t[0] == '0') {
        // A leading zero means octal: `010` is 8, and `08` fails because 8 is no octal digit.
        base = 8;
        digits = t.substr(1);
      }
      if (digits.empty()) return fail();
      unsigned long long v = 0;
      for (char c : digits) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : std::isalpha(static_cast<unsigned char>(c))
                    ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                    : 99;
        if (d >= base) return fail();
        v = v * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
      }
      return static_cast<long long>(v);
    }
    if (i_ < s_.size() && is_name_start(s_[i_])) {
      std::size_t j = i_;
      while (j < s_.size() && is_name_char(s_[j])) ++j;
      const std::string name(s_.substr(i_, j - i_));
      i_ = j;
      skip();
      // An assignment or increment changes the variable: its value is not followed.
      if (i_ < s_.size() && (s_.substr(i_).starts_with("++") || s_.substr(i_).starts_with("--") ||
                             (s_[i_] == '=' && !s_.substr(i_).starts_with("==")))) {
        return fail();
      }
      const auto var = ex_.lookup(name);
      // An unset name counts as 0, as in the shell.
      if (!var || var->elements.empty()) return 0;
      const Value& v = var->elements.front();
      if (!v.known()) return fail();
      if (v.text.empty()) return 0;
      // A variable's text is itself an expression: with x set to `y+1` and y to 2, x is 3. The
      // depth ends a variable that refers to itself.
      if (depth_ > 8) return fail();
      return ex_.arithmetic_text(v.text, depth_ + 1);
    }
    return fail();
  }

  std::string_view s_;
  Expander& ex_;
  int depth_;
  std::size_t i_ = 0;
  bool failed_ = false;
  int nesting_ = 0;
};

}  // namespace

// Looks at the bare characters and not at quotes, so a quoted `$(` counts as well.
bool expands_again(std::string_view text) {
  return text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos ||
         text.find("${") != std::string_view::npos || text.find("$[") != std::string_view::npos;
}

std::optional<long long> Expander::arithmetic_text(std::string_view text, int depth) {
  // Has to come before the evaluation: the shell would expand such text and run what is in it,
  // which Arith does not do. The host is told of the doubt, with at most 80 characters of the
  // text.
  if (expands_again(text)) {
    host_.doubt("a substitution in `" + std::string(text.substr(0, 80)) +
                "` the shell evaluates as arithmetic");
    return std::nullopt;
  }
  // Longer text is not evaluated and its value stays unknown, which bounds the parser's work on
  // one expression.
  if (text.size() > 4096) return std::nullopt;
  return Arith(text, *this, depth).all();
}

}  // namespace shell
}  // namespace zz::approvals
