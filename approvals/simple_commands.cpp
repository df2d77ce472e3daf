#include "approvals/simple_commands.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <utility>

namespace zz::approvals {
namespace {

// Bodies of `sh -c`, `eval` and backticks read inside each other; deeper ones are not read.
constexpr int kMaxDepth = 32;
// Words one word may grow into by brace expansion; past it the word is not judged.
constexpr std::size_t kMaxBraceWords = 256;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Characters that end an unquoted word.
bool ends_word(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_glob_meta(char c) { return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'; }

bool one_of(std::string_view word, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// Builds the fields of one word; an unquoted expansion may split it into several.
class WordBuilder {
 public:
  void plain(char c) {
    if (c == '*' || c == '?' || c == '[') cur_.glob = true;
    if (c == '\\') cur_.pattern.push_back('\\');
    cur_.value.push_back(c);
    cur_.pattern.push_back(c);
    started_ = true;
  }
  void quoted(char c) {
    if (is_glob_meta(c)) cur_.pattern.push_back('\\');
    cur_.value.push_back(c);
    cur_.pattern.push_back(c);
    mark_quoted();
  }
  void quoted(std::string_view text) {
    for (char c : text) quoted(c);
    mark_quoted();
  }
  void mark_quoted() {
    cur_.quoted = true;
    started_ = true;
  }
  void unknown() {
    cur_.unknown = true;
    started_ = true;
  }
  // An expansion outside quotes: split at blanks, its glob characters active.
  void expanded(std::string_view text) {
    for (char c : text) {
      if (is_blank(c) || c == '\n') {
        split();
      } else {
        plain(c);
      }
    }
  }
  void add(const std::optional<std::string>& value, bool in_quotes) {
    if (!value) {
      unknown();
    } else if (in_quotes) {
      quoted(*value);
    } else {
      expanded(*value);
    }
  }
  std::vector<Word> finish() {
    split();
    return std::move(fields_);
  }

 private:
  void split() {
    if (started_) fields_.push_back(std::move(cur_));
    cur_ = Word{};
    started_ = false;
  }

  std::vector<Word> fields_;
  Word cur_;
  bool started_ = false;
};

struct RawCommand {
  std::vector<Word> words;
  std::vector<Redirect> redirects;
  std::string separator;
  bool ignored = false;               // `for ... in`, `[[ ... ]]`: no command runs
  std::vector<std::size_t> heredocs;  // into the reader's pending here-documents
};

// What every reader of one text and of the bodies read again from it shares.
struct State {
  explicit State(const ShellHome& h) : home(h) {}

  const ShellHome& home;
  std::map<std::string, std::optional<std::string>, std::less<>> vars;  // nullopt: unknown
  std::optional<std::string> cwd;
  std::vector<std::string> groups;  // open `{` and `(`: the function each is the body of
  std::string pending_function;     // named by `f()` or `function f`, body not yet open
  ShellReading out;
  int depth = 0;

  std::optional<std::string> lookup(std::string_view name) const {
    if (name == "PWD") return cwd;
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : it->second;
  }
  std::string function() const {
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      if (!it->empty()) return *it;
    }
    return {};
  }
};

struct WrapperSpec {
  std::string_view name;
  OptionSpec options;
  std::size_t positionals = 0;  // words between the options and the command (timeout's limit)
};

constexpr std::array<std::string_view, 11> kSudoLongs = {
    "--user", "--group", "--host",       "--prompt",          "--close-from", "--chdir",
    "--role", "--type",  "--other-user", "--command-timeout", "--chroot"};
constexpr std::array<std::string_view, 3> kEnvLongs = {"--unset", "--chdir", "--split-string"};
constexpr std::array<std::string_view, 1> kNiceLongs = {"--adjustment"};
constexpr std::array<std::string_view, 2> kTimeLongs = {"--format", "--output"};
constexpr std::array<std::string_view, 2> kTimeoutLongs = {"--signal", "--kill-after"};
constexpr std::array<std::string_view, 3> kStdbufLongs = {"--input", "--output", "--error"};

const std::array<WrapperSpec, 11> kWrappers = {{
    {"sudo", {"ughpCDrtUTR", kSudoLongs, "elKVv", true}},
    {"doas", {"uC", {}, {}, false}},
    {"env", {"uCS", kEnvLongs, {}, true}},
    {"nice", {"n", kNiceLongs, {}, false}},
    {"nohup", {}},
    {"exec", {"a", {}, {}, false}},
    {"time", {"fo", kTimeLongs, {}, false}},
    {"timeout", {"sk", kTimeoutLongs, {}, false}, 1},
    {"setsid", {}},
    {"command", {"", {}, "vV", false}},
    {"stdbuf", {"ioe", kStdbufLongs, {}, false}},
}};

constexpr std::array<std::string_view, 3> kPlainWrappers = {"builtin", "busybox", "nocorrect"};
constexpr std::array<std::string_view, 7> kShells = {"sh",  "bash", "dash", "zsh",
                                                     "ksh", "ash",  "mksh"};
constexpr std::array<std::string_view, 5> kDeclarations = {"export", "readonly", "declare",
                                                           "typeset", "local"};
constexpr std::array<std::string_view, 10> kKeywords = {"if",    "then",  "elif", "else", "fi",
                                                        "while", "until", "do",   "done", "!"};

std::string normalise(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    out.push_back('/');
    out += p;
  }
  return out.empty() ? "/" : out;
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
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      i = parameter_end(text, i + 1);
    } else if (c == '{' || c == '}' || c == ',') {
      marks[i] = true;
    }
  }
  return marks;
}

// Brace expansion of a word as written (`a{b,c}d` is `abd acd`), which the shell does before
// every other expansion. Appends the words to `out`; false past kMaxBraceWords.
bool expand_braces(const std::string& text, std::vector<std::string>& out) {
  const std::vector<bool> marks = brace_marks(text);
  // The leftmost brace pair with a comma of its own; an unmatched brace stays as written.
  struct Open {
    std::size_t at;
    std::vector<std::size_t> commas;
  };
  std::vector<Open> open;
  std::optional<Open> first;
  std::size_t close = 0;
  std::size_t pairs = 0;  // each one at least doubles the words: too many is past the bound
  for (std::size_t j = 0; j < text.size(); ++j) {
    if (!marks[j]) continue;
    if (text[j] == '{') {
      open.push_back(Open{j, {}});
    } else if (text[j] == ',' && !open.empty()) {
      open.back().commas.push_back(j);
    } else if (text[j] == '}' && !open.empty()) {
      if (!open.back().commas.empty()) ++pairs;
      if (!open.back().commas.empty() && (!first || open.back().at < first->at)) {
        first = std::move(open.back());
        close = j;
      }
      open.pop_back();
    }
  }
  if (pairs > kMaxBraceWords) return false;
  if (!first) {
    out.push_back(text);
    return out.size() <= kMaxBraceWords;
  }
  first->commas.push_back(close);
  const std::string prefix = text.substr(0, first->at);
  const std::string suffix = text.substr(close + 1);
  std::size_t from = first->at + 1;
  for (std::size_t cut : first->commas) {
    if (!expand_braces(prefix + text.substr(from, cut - from) + suffix, out)) return false;
    from = cut + 1;
  }
  return true;
}

// Reads one text; the bodies read again get readers of their own over the same state.
class Reader {
 public:
  Reader(std::string_view text, State& state) : s_(text), st_(state) {}

  // Reads commands to the end of the text, or, with `to_paren`, to the `)` that closes a
  // command substitution opened just before.
  std::vector<RawCommand> read_list(bool to_paren) {
    std::vector<RawCommand> done;
    RawCommand cur;
    int parens = 0;
    auto finish = [&](std::string separator) {
      cur.separator = std::move(separator);
      if (!cur.words.empty() || !cur.redirects.empty()) {
        process(cur);
        done.push_back(std::move(cur));
      }
      cur = RawCommand{};
    };
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_blank(c)) {
        ++i_;
      } else if (c == '\\' && peek(1) == '\n') {
        i_ += 2;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '\n') {
        ++i_;
        finish("\n");
        read_heredocs();
      } else if (c == ';') {
        const std::string op = take_op({";;&", ";;", ";&", ";"});
        finish(op);
        if (op != ";" && case_depth_ > 0) case_patterns_ = true;
      } else if (c == '&' && peek(1) == '>') {
        redirect(cur);
      } else if (c == '&' || c == '|') {
        finish(take_op({"&&", "||", "|&", "&", "|"}));
      } else if (c == '(' && case_patterns_) {
        ++i_;  // `(pattern)` in a `case`
      } else if (c == '(') {
        if (peek(1) == '(') {  // an arithmetic command: no command runs in it
          i_ += 2;
          skip_arithmetic();
          continue;
        }
        const std::size_t close = next_nonblank(i_ + 1);
        const bool empty_parens = close < s_.size() && s_[close] == ')';
        if (empty_parens && cur.words.size() == 1 && !cur.words[0].quoted) {  // f() body
          st_.pending_function = cur.words[0].value;
          cur = RawCommand{};
          i_ = close + 1;
        } else if (empty_parens && cur.words.empty() && !st_.pending_function.empty()) {
          i_ = close + 1;  // `function f () body`
        } else {
          ++i_;
          finish("(");
          open_group();
          ++parens;
        }
      } else if (c == ')') {
        ++i_;
        if (case_patterns_) {  // the end of a `case` pattern list
          cur = RawCommand{};
          case_patterns_ = false;
        } else if (parens > 0) {
          finish(")");
          close_group();
          --parens;
        } else {
          finish(")");
          if (to_paren) return done;
        }
      } else if ((c == '<' || c == '>') && peek(1) == '(') {  // process substitution
        i_ += 2;
        read_substitution();
        Word w;
        w.unknown = true;
        cur.words.push_back(std::move(w));
      } else if (c == '<' || c == '>') {
        redirect(cur);
      } else if (std::isdigit(static_cast<unsigned char>(c)) && fd_redirect_follows()) {
        while (std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        redirect(cur);
      } else {
        add_words(cur, read_word());
      }
    }
    finish("");
    return done;
  }

 private:
  struct Heredoc {
    std::string delimiter;
    bool strip_tabs = false;
    bool feeds_shell = false;
  };

  char peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  std::size_t next_nonblank(std::size_t from) const {
    while (from < s_.size() && is_blank(s_[from])) ++from;
    return from;
  }
  std::string take_op(std::initializer_list<std::string_view> ops) {
    for (std::string_view op : ops) {
      if (s_.substr(i_).starts_with(op)) {
        i_ += op.size();
        return std::string(op);
      }
    }
    return std::string(1, s_[i_++]);
  }
  bool fd_redirect_follows() const {
    std::size_t j = i_;
    while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
    return j < s_.size() && (s_[j] == '<' || s_[j] == '>') && (i_ == 0 || ends_word(s_[i_ - 1]));
  }

  void open_group() { st_.groups.push_back(std::exchange(st_.pending_function, {})); }
  void close_group() {
    if (!st_.groups.empty()) st_.groups.pop_back();
  }

  // Reserved words count only unquoted and where a command starts.
  void add_words(RawCommand& cur, std::vector<Word> fields) {
    if (fields.empty()) return;
    const Word& first = fields.front();
    const bool reserved_place =
        cur.words.empty() && fields.size() == 1 && !first.quoted && !first.unknown && !cur.ignored;
    if (case_header_ || case_patterns_) {  // `case WORD in` and the patterns before `)`
      if (first.value == "in" && case_header_) {
        case_header_ = false;
        case_patterns_ = true;
      } else if (first.value == "esac" && case_patterns_) {
        case_patterns_ = false;
        --case_depth_;
      }
      return;
    }
    if (reserved_place) {
      const std::string_view v = first.value;
      if (v == "{") return open_group();
      if (v == "}") return close_group();
      if (one_of(v, kKeywords) || v == "esac") return;
      if (v == "function") {
        expect_function_name_ = true;
        return;
      }
      if (expect_function_name_) {
        expect_function_name_ = false;
        st_.pending_function = first.value;
        return;
      }
      if (v == "case") {
        case_header_ = true;
        ++case_depth_;
        return;
      }
      if (v == "for" || v == "select" || v == "[[") cur.ignored = true;
    }
    for (auto& f : fields) cur.words.push_back(std::move(f));
  }

  void redirect(RawCommand& cur) {
    const std::string op =
        take_op({"&>>", "&>", ">>", ">|", ">&", "<<<", "<<-", "<<", "<>", "<&", ">", "<"});
    i_ = next_nonblank(i_);
    if (i_ >= s_.size() || ends_word(s_[i_])) return;
    std::vector<Word> fields = read_word();
    Redirect r{op, fields.empty() ? Word{} : std::move(fields.front())};
    if (op == "<<" || op == "<<-") {
      pending_.push_back(Heredoc{r.target.value, op == "<<-", false});
      cur.heredocs.push_back(pending_.size() - 1);
    }
    cur.redirects.push_back(std::move(r));
  }

  // The bodies of the here-documents opened on the line just ended.
  void read_heredocs() {
    for (const Heredoc& h : pending_) {
      std::string body;
      while (i_ < s_.size()) {
        std::size_t end = s_.find('\n', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view line = s_.substr(i_, end - i_);
        i_ = std::min(end + 1, s_.size());
        if (h.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == h.delimiter) break;
        body += line;
        body.push_back('\n');
      }
      if (h.feeds_shell) read_again(body);
    }
    pending_.clear();
  }

  void skip_arithmetic() {
    int depth = 2;
    while (i_ < s_.size() && depth > 0) {
      if (s_[i_] == '(') ++depth;
      if (s_[i_] == ')') --depth;
      ++i_;
    }
  }

  // The end of the word at i_ as written, when it holds no command substitution (which brace
  // expansion would run more than once).
  std::optional<std::size_t> plain_word_end() const {
    std::size_t j = i_;
    bool in_double = false;
    while (j < s_.size() && (in_double || !ends_word(s_[j]))) {
      const char c = s_[j];
      if (c == '`' || (c == '$' && j + 1 < s_.size() && s_[j + 1] == '(')) return std::nullopt;
      if (c == '\\') {
        ++j;
      } else if (c == '\'' && !in_double) {
        j = std::min(s_.find('\'', j + 1), s_.size());
      } else if (c == '"') {
        in_double = !in_double;
      } else if (c == '$' && j + 1 < s_.size() && s_[j + 1] == '{') {
        j = parameter_end(s_, j + 1);
      }
      ++j;
    }
    return std::min(j, s_.size());
  }

  std::vector<Word> read_word() {
    if (const auto end = plain_word_end();
        end && s_.substr(i_, *end - i_).find('{') != std::string_view::npos) {
      std::vector<std::string> alternatives;
      const bool bounded = expand_braces(std::string(s_.substr(i_, *end - i_)), alternatives);
      if (!bounded || alternatives.size() > 1) {
        i_ = *end;
        std::vector<Word> out;
        if (!bounded) out.emplace_back().unknown = true;
        for (std::size_t k = 0; bounded && k < alternatives.size(); ++k) {
          Reader one(alternatives[k], st_);
          for (Word& w : one.read_word()) out.push_back(std::move(w));
        }
        return out;
      }
    }
    WordBuilder b;
    const std::size_t start = i_;
    std::size_t name_end = start;
    while (name_end < s_.size() && is_name_char(s_[name_end])) ++name_end;
    const bool assignment =
        name_end > start && is_name_start(s_[start]) && name_end < s_.size() && s_[name_end] == '=';
    while (i_ < s_.size() && !ends_word(s_[i_])) {
      const char c = s_[i_];
      if (c == '\\') {
        if (peek(1) == '\n') {
          i_ += 2;
        } else if (i_ + 1 < s_.size()) {
          b.quoted(s_[i_ + 1]);
          i_ += 2;
        } else {
          b.quoted('\\');
          ++i_;
        }
      } else if (c == '\'') {
        ++i_;
        b.mark_quoted();
        while (i_ < s_.size() && s_[i_] != '\'') b.quoted(s_[i_++]);
        if (i_ < s_.size()) ++i_;
      } else if (c == '"') {
        ++i_;
        read_double_quoted(b);
      } else if (c == '$') {
        read_dollar(b, false);
      } else if (c == '`') {
        read_backticks(b, false);
      } else if (c == '~' &&
                 (i_ == start || (assignment && (i_ == name_end + 1 || s_[i_ - 1] == ':')))) {
        read_tilde(b);
      } else {
        b.plain(c);
        ++i_;
      }
    }
    return b.finish();
  }

  // After the opening quote, up to and past the closing one.
  void read_double_quoted(WordBuilder& b) {
    b.mark_quoted();
    while (i_ < s_.size() && s_[i_] != '"') {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char d = s_[i_ + 1];
        if (d == '\n') {
          i_ += 2;
        } else if (d == '$' || d == '`' || d == '"' || d == '\\') {
          b.quoted(d);
          i_ += 2;
        } else {
          b.quoted('\\');
          ++i_;
        }
      } else if (c == '$') {
        read_dollar(b, true);
      } else if (c == '`') {
        read_backticks(b, true);
      } else {
        b.quoted(c);
        ++i_;
      }
    }
    if (i_ < s_.size()) ++i_;
  }

  void read_dollar(WordBuilder& b, bool in_quotes) {
    const char d = peek(1);
    if (d == '\'' && !in_quotes) {
      i_ += 2;
      read_ansi_c(b);
    } else if (d == '"' && !in_quotes) {
      i_ += 2;
      read_double_quoted(b);
    } else if (d == '(' && peek(2) == '(') {
      i_ += 3;
      skip_arithmetic();
      b.unknown();
    } else if (d == '(') {
      i_ += 2;
      b.add(substitution_value(read_substitution()), in_quotes);
    } else if (d == '{') {
      i_ += 2;
      read_braced(b, in_quotes);
    } else if (is_name_start(d)) {
      std::size_t j = i_ + 1;
      while (j < s_.size() && is_name_char(s_[j])) ++j;
      const std::string_view name = s_.substr(i_ + 1, j - i_ - 1);
      i_ = j;
      b.add(st_.lookup(name), in_quotes);
    } else if (d != '\0' && (std::isdigit(static_cast<unsigned char>(d)) ||
                             std::string_view("@*#?$!-").find(d) != std::string_view::npos)) {
      i_ += 2;
      b.unknown();
    } else {
      ++i_;
      if (in_quotes) {
        b.quoted('$');
      } else {
        b.plain('$');
      }
    }
  }

  // After `${`: `${NAME}`, and `${NAME:?...}` and its kin, which give NAME's value when it is
  // set and not empty. Everything else is unknown.
  void read_braced(WordBuilder& b, bool in_quotes) {
    std::size_t j = i_;
    while (j < s_.size() && is_name_char(s_[j])) ++j;
    const std::string_view name = s_.substr(i_, j - i_);
    std::size_t close = j;
    for (int depth = 1; close < s_.size(); ++close) {
      const char c = s_[close];
      if (c == '\\') {
        ++close;
      } else if (c == '\'') {
        close = std::min(s_.find('\'', close + 1), s_.size());
      } else if (c == '$' && close + 1 < s_.size() && s_[close + 1] == '{') {
        ++depth;
        ++close;
      } else if (c == '}' && --depth == 0) {
        break;
      }
    }
    const std::string_view op = s_.substr(j, std::min(close, s_.size()) - j);
    i_ = std::min(close + 1, s_.size());
    const std::optional<std::string> value =
        name.empty() || !is_name_start(name[0]) ? std::nullopt : st_.lookup(name);
    constexpr std::array<std::string_view, 6> kSetOps = {":?", "?", ":-", "-", ":=", "="};
    const bool plain = op.empty() || std::any_of(kSetOps.begin(), kSetOps.end(),
                                                 [&](auto o) { return op.starts_with(o); });
    b.add(plain && value && !value->empty() ? value : std::nullopt, in_quotes);
  }

  // After `$'`: ANSI-C quoting.
  void read_ansi_c(WordBuilder& b) {
    b.mark_quoted();
    while (i_ < s_.size() && s_[i_] != '\'') {
      if (s_[i_] != '\\' || i_ + 1 >= s_.size()) {
        b.quoted(s_[i_++]);
        continue;
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      constexpr std::string_view kFrom = "ntrabefv";
      constexpr std::string_view kTo = "\n\t\r\a\b\x1b\f\v";
      if (const auto k = kFrom.find(e); k != std::string_view::npos) {
        b.quoted(kTo[k]);
      } else if (e == 'x' || (e >= '0' && e <= '7')) {
        const int base = e == 'x' ? 16 : 8;
        // Up to two hex digits, or two octal digits after the first one.
        int v = e == 'x' ? 0 : e - '0';
        for (int n = 0; n < 2 && i_ < s_.size(); ++n) {
          const char h = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_])));
          const int digit = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                            : (base == 16 && h >= 'a' && h <= 'f')      ? h - 'a' + 10
                                                                        : 99;
          if (digit >= base) break;
          v = v * base + digit;
          ++i_;
        }
        b.quoted(static_cast<char>(v));
      } else {
        b.quoted(e);
      }
    }
    if (i_ < s_.size()) ++i_;
  }

  // The commands of a `$(...)`, `<(...)` or `>(...)` opened just before i_. Nested past the
  // bound, the rest of the text is left unread and the reading marked cut short.
  std::vector<RawCommand> read_substitution() {
    if (st_.depth >= kMaxDepth) {
      st_.out.cut_short = true;
      i_ = s_.size();
      return {};
    }
    ++st_.depth;
    std::vector<RawCommand> inner = read_list(true);
    --st_.depth;
    return inner;
  }

  void read_backticks(WordBuilder& b, bool in_quotes) {
    ++i_;
    std::string body;
    while (i_ < s_.size() && s_[i_] != '`') {
      const char d = peek(1);
      if (s_[i_] == '\\' && (d == '`' || d == '\\' || d == '$' || (in_quotes && d == '"'))) {
        body.push_back(d);
        i_ += 2;
      } else {
        body.push_back(s_[i_++]);
      }
    }
    if (i_ < s_.size()) ++i_;
    if (st_.depth >= kMaxDepth) {
      st_.out.cut_short = true;
      return b.unknown();
    }
    ++st_.depth;
    Reader inner(body, st_);
    const std::vector<RawCommand> commands = inner.read_list(false);
    --st_.depth;
    b.add(substitution_value(commands), in_quotes);
  }

  // `~`, `~/...`, `~+`, and `~NAME` for the user whose home is known.
  void read_tilde(WordBuilder& b) {
    std::size_t j = i_ + 1;
    while (j < s_.size() && (is_name_char(s_[j]) || s_[j] == '.' || s_[j] == '-' || s_[j] == '+')) {
      ++j;
    }
    if (j < s_.size() && s_[j] != '/' && !ends_word(s_[j])) {
      b.plain('~');  // `~"x"`: no tilde prefix
      ++i_;
      return;
    }
    const std::string_view name = s_.substr(i_ + 1, j - i_ - 1);
    i_ = j;
    if (name.empty()) {
      b.add(st_.lookup("HOME"), true);
    } else if (name == "+") {
      b.add(st_.cwd, true);
    } else if (!st_.home.user.empty() && name == st_.home.user && !st_.home.home.empty()) {
      b.quoted(st_.home.home);
    } else {
      b.unknown();
    }
  }

  // What `$(...)` gives, where its one command only names something: `which X`,
  // `command -v X`, `type -p X`, `echo ...`, `printf %s X`, `pwd`.
  std::optional<std::string> substitution_value(const std::vector<RawCommand>& commands) const {
    if (commands.size() != 1 || commands[0].ignored) return std::nullopt;
    std::span<const Word> words = commands[0].words;
    while (!words.empty() && is_assignment(words.front().value)) words = words.subspan(1);
    if (words.empty() ||
        std::any_of(words.begin(), words.end(), [](const Word& w) { return w.unknown; })) {
      return std::nullopt;
    }
    const std::string_view name = base_name(words[0].value);
    const std::span<const Word> args = words.subspan(1);
    const auto has_option = [&](std::string_view letters) {
      return std::any_of(args.begin(), args.end(), [&](const Word& w) {
        return w.value.size() > 1 && w.value[0] == '-' &&
               w.value.find_first_of(letters) != std::string::npos;
      });
    };
    const auto first_operand = [&]() -> std::optional<std::string> {
      const std::size_t k = skip_options(args, 0, OptionSpec{});
      if (k >= args.size()) return std::nullopt;
      return args[k].value;
    };
    if (name == "which" || name == "whence" || (name == "command" && has_option("vV")) ||
        (name == "type" && has_option("pP"))) {
      return first_operand();
    }
    if (name == "pwd") return st_.cwd;
    if (name == "printf" && args.size() == 2 && args[0].value == "%s") return args[1].value;
    if (name == "echo") {
      std::size_t k = 0;
      while (k < args.size() && args[k].value.size() > 1 && args[k].value[0] == '-' &&
             args[k].value.find_first_not_of("neE", 1) == std::string::npos) {
        ++k;
      }
      std::string out;
      for (; k < args.size(); ++k) {
        if (!out.empty()) out.push_back(' ');
        out += args[k].value;
      }
      return out;
    }
    return std::nullopt;
  }

  void read_again(const std::string& text) {
    if (st_.depth >= kMaxDepth) {
      st_.out.cut_short = true;
      return;
    }
    st_.out.texts.push_back(text);
    ++st_.depth;
    Reader inner(text, st_);
    inner.read_list(false);
    --st_.depth;
  }

  void emit(std::string name, std::span<const Word> args, const RawCommand& raw) {
    st_.out.commands.push_back(Command{std::move(name),
                                       {args.begin(), args.end()},
                                       raw.redirects,
                                       st_.cwd,
                                       st_.function(),
                                       raw.separator});
  }

  void assign(const Word& w) {
    const std::size_t eq = w.value.find('=');
    st_.vars[w.value.substr(0, eq)] =
        w.unknown ? std::nullopt : std::optional<std::string>(w.value.substr(eq + 1));
  }

  // Takes the wrappers off a finished command, reads the bodies it runs, and keeps what `cd`
  // and assignments change for the commands after it.
  void process(const RawCommand& raw) {
    if (raw.ignored) return;
    const std::span<const Word> words = raw.words;
    std::size_t at = 0;
    while (at < words.size() && is_assignment(words[at].value)) ++at;
    if (at == words.size()) {
      for (const Word& w : words) assign(w);
      if (!raw.redirects.empty()) emit("", {}, raw);
      return;
    }
    for (;;) {
      if (at >= words.size() || words[at].unknown) return emit("", {}, raw);
      const std::string name(base_name(words[at].value));
      const std::span<const Word> args = words.subspan(at + 1);
      const auto wrapper = std::find_if(kWrappers.begin(), kWrappers.end(),
                                        [&](const WrapperSpec& w) { return w.name == name; });
      if (wrapper != kWrappers.end()) {
        at = skip_options(words, at + 1, wrapper->options);
        if (at == std::string_view::npos) return emit(name, args, raw);
        at += wrapper->positionals;
        continue;
      }
      if (one_of(name, kPlainWrappers)) {
        ++at;
        continue;
      }
      emit(name, args, raw);
      if (name == "eval") {
        std::string text;
        for (const Word& w : args) {
          if (w.unknown) return;
          if (!text.empty()) text.push_back(' ');
          text += w.value;
        }
        return read_again(text);
      }
      if (one_of(name, kShells)) return read_shell_body(raw, args);
      if ((name == "cd" || name == "pushd")) {
        const std::size_t k = skip_options(args, 0, OptionSpec{});
        if (k >= args.size()) {
          const auto home = st_.lookup("HOME");
          st_.cwd = home ? std::optional<std::string>(normalise(*home)) : std::nullopt;
        } else {
          st_.cwd = args[k].value == "-" ? std::nullopt : resolve_folder(st_.cwd, args[k]);
        }
      }
      if (one_of(name, kDeclarations)) {
        for (const Word& w : args) {
          if (is_assignment(w.value)) assign(w);
        }
      }
      return;
    }
  }

  // `sh -c BODY`, or a shell reading its script from a here-document or here-string.
  void read_shell_body(const RawCommand& raw, std::span<const Word> args) {
    bool inline_body = false;
    std::size_t k = 0;
    while (k < args.size()) {
      const std::string& v = args[k].value;
      if (v == "--" || v == "-") {
        ++k;
        break;
      }
      if (v.size() < 2 || (v[0] != '-' && v[0] != '+')) break;
      ++k;
      if (v[1] == '-') {
        if (v == "--rcfile" || v == "--init-file") ++k;
        continue;
      }
      if (v[0] == '-' && v.find('c') != std::string::npos) inline_body = true;
      if (v.find_first_of("oO") != std::string::npos) ++k;
    }
    if (inline_body) {
      if (k < args.size() && !args[k].unknown) read_again(args[k].value);
      return;
    }
    if (k < args.size()) return;  // a script file
    for (std::size_t h : raw.heredocs) pending_[h].feeds_shell = true;
    for (const Redirect& r : raw.redirects) {
      if (r.op == "<<<" && !r.target.unknown) read_again(r.target.value);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  State& st_;
  std::vector<Heredoc> pending_;
  bool expect_function_name_ = false;
  int case_depth_ = 0;
  bool case_header_ = false;
  bool case_patterns_ = false;
};

}  // namespace

ShellHome ShellHome::of_process() {
  ShellHome h;
  if (const char* v = std::getenv("HOME"); v != nullptr && v[0] == '/') h.home = v;
  if (const char* v = std::getenv("USER"); v != nullptr) h.user = v;
  if (!h.home.empty() && !h.user.empty()) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    if (h.home.empty() && pw.pw_dir != nullptr && pw.pw_dir[0] == '/') h.home = pw.pw_dir;
    if (h.user.empty() && pw.pw_name != nullptr) h.user = pw.pw_name;
  }
  return h;
}

ShellReading read_shell(std::string_view text, const ShellHome& home) {
  State st(home);
  if (!home.home.empty()) st.vars["HOME"] = home.home;
  if (!home.user.empty()) {
    st.vars["USER"] = home.user;
    st.vars["LOGNAME"] = home.user;
  }
  st.out.texts.emplace_back(text);
  Reader(text, st).read_list(false);
  return std::move(st.out);
}

std::size_t skip_options(std::span<const Word> words, std::size_t from, const OptionSpec& spec) {
  std::size_t at = from;
  while (at < words.size()) {
    const std::string& v = words[at].value;
    if (spec.assignments && is_assignment(v)) {
      ++at;
      continue;
    }
    if (v == "--") return at + 1;
    if (v.size() < 2 || v[0] != '-' || words[at].unknown) return at;
    ++at;
    if (v[1] == '-') {
      if (v.find('=') == std::string::npos && one_of(v, spec.long_values)) ++at;
      continue;
    }
    for (std::size_t k = 1; k < v.size(); ++k) {
      if (spec.stops.find(v[k]) != std::string_view::npos) return std::string_view::npos;
      if (spec.short_values.find(v[k]) != std::string_view::npos) {
        if (k + 1 == v.size()) ++at;
        break;
      }
    }
  }
  return std::min(at, words.size());
}

std::optional<std::string> resolve_folder(const std::optional<std::string>& cwd, const Word& word) {
  if (word.unknown || word.glob || word.value.empty()) return std::nullopt;
  if (word.value[0] == '/') return normalise(word.value);
  if (!cwd) return std::nullopt;
  return normalise(*cwd + "/" + word.value);
}

std::string_view base_name(std::string_view word) {
  const auto slash = word.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == word.size()) return word;
  return word.substr(slash + 1);
}

bool is_assignment(std::string_view word) {
  if (word.empty() || !is_name_start(word[0])) return false;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (word[i] == '=') return true;
    if (!is_name_char(word[i])) return false;
  }
  return false;
}

}  // namespace zz::approvals
