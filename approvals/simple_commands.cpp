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
// Times one command's words may be rewritten (`env -S`, `xargs`); past it the reading is cut
// short, so each rewrite, which copies the words after it, stays a bounded cost.
constexpr int kMaxRewrites = 16;
// Bytes that `printf` reusing its format, or `xargs -I` copying its arguments, may produce for
// one command; past it the reading is cut short.
constexpr std::size_t kMaxPrinted = std::size_t{1} << 20;
// Bytes that all of those and brace expansion may produce over one whole reading, however many
// commands the text holds; past it the reading is cut short.
constexpr std::size_t kMaxProduced = std::size_t{16} << 20;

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

// What a command reads on its standard input, where that can be known: a text, or a
// here-document whose body may come only after the line.
struct Stdin {
  std::optional<std::string> text;
  std::optional<std::size_t> heredoc;  // into the reader's here-documents
  // Into the reading's commands: the `echo` or `printf` whose output it is, worked out only
  // where a shell or xargs reads it.
  std::optional<std::size_t> printer;
};

struct RawCommand {
  std::vector<Word> words;
  std::vector<Redirect> redirects;
  std::string separator;
  bool ignored = false;               // `for ... in`, `[[ ... ]]`: no command runs
  std::vector<std::size_t> heredocs;  // into the reader's here-documents, one for each `<<`
  Stdin piped;                        // what the command before it wrote into the pipe
  bool after_pipe = false;            // a pipeline's later member: run in a subshell
};

}  // namespace

Word literal_word(std::string value) {
  Word w;
  for (char c : value) {
    if (is_glob_meta(c)) w.pattern.push_back('\\');
    w.pattern.push_back(c);
  }
  w.value = std::move(value);
  w.quoted = true;
  return w;
}

namespace {

// The value of an octal or hex digit; not below `base` for any other character.
int digit_value(char c, int base) {
  const char h = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (std::isdigit(static_cast<unsigned char>(h))) return h - '0';
  return base == 16 && h >= 'a' && h <= 'f' ? h - 'a' + 10 : base;
}

// The backslash escape at s[i] of `echo -e`, `printf %b` (`zero_octal`: octal digits follow a
// `\0`, and `\c` ends all output, setting `stop`) or a `printf` format: appends what it stands for
// and returns the index after it.
std::size_t unescape_printed(std::string_view s, std::size_t i, std::string& out, bool zero_octal,
                             bool& stop) {
  if (i + 1 >= s.size()) {
    out.push_back('\\');
    return s.size();
  }
  const char e = s[i + 1];
  constexpr std::string_view kFrom = "abefnrtvE\\\"'";
  constexpr std::string_view kTo = "\a\b\x1b\f\n\r\t\v\x1b\\\"'";
  if (const auto k = kFrom.find(e); k != std::string_view::npos) {
    out.push_back(kTo[k]);
    return i + 2;
  }
  if (e == 'c' && zero_octal) {
    stop = true;
    return s.size();
  }
  const bool octal = zero_octal ? e == '0' : e >= '0' && e <= '7';
  if (octal || e == 'x') {
    const int base = e == 'x' ? 16 : 8;
    std::size_t j = zero_octal || e == 'x' ? i + 2 : i + 1;
    const std::size_t digits = e == 'x' ? 2 : 3;
    int v = 0;
    std::size_t n = 0;
    for (; n < digits && j < s.size(); ++n, ++j) {
      const int d = digit_value(s[j], base);
      if (d >= base) break;
      v = v * base + d;
    }
    if (e != 'x' || n > 0) {
      out.push_back(static_cast<char>(v));
      return j;
    }
  }
  out.push_back('\\');
  out.push_back(e);
  return i + 2;
}

// What `echo ARGS` writes, as bash's echo does (escapes only with `-e`).
std::optional<std::string> echo_output(std::span<const Word> args) {
  std::size_t k = 0;
  bool newline = true;
  bool escapes = false;
  for (; k < args.size(); ++k) {
    const std::string& v = args[k].value;
    if (args[k].unknown || v.size() < 2 || v[0] != '-' ||
        v.find_first_not_of("neE", 1) != std::string::npos) {
      break;
    }
    for (char f : std::string_view(v).substr(1)) {
      if (f == 'n') newline = false;
      if (f == 'e' || f == 'E') escapes = f == 'e';
    }
  }
  std::string out;
  for (std::size_t first = k; k < args.size(); ++k) {
    if (args[k].unknown) return std::nullopt;
    if (k > first) out.push_back(' ');
    if (!escapes) {
      out += args[k].value;
      continue;
    }
    const std::string_view v = args[k].value;
    bool stop = false;
    for (std::size_t i = 0; i < v.size() && !stop;) {
      if (v[i] != '\\') {
        out.push_back(v[i++]);
      } else {
        i = unescape_printed(v, i, out, true, stop);
      }
    }
    if (stop) return out;
  }
  if (newline) out.push_back('\n');
  return out;
}

// What `printf FORMAT ARGS` writes, for the conversions that print their argument as it is
// (`%s`, `%b`, `%c`, `%d`, `%i`, `%u`, `%%`); nothing for the others. The format is reused while
// arguments remain; past kMaxPrinted bytes `too_long` is set.
std::optional<std::string> printf_output(std::span<const Word> args, bool& too_long) {
  std::size_t k = 0;
  if (k < args.size() && args[k].value == "--") ++k;
  if (k >= args.size() || args[k].unknown ||
      (args[k].value.size() > 1 && args[k].value[0] == '-')) {
    return std::nullopt;  // `printf -v NAME` prints nothing; other options are errors
  }
  const std::string_view fmt = args[k].value;
  const std::span<const Word> rest = args.subspan(k + 1);
  std::size_t next = 0;
  std::string out;
  bool stop = false;  // `\c` in a `%b` argument ends all output
  while (!stop) {
    const std::size_t used = next;
    for (std::size_t i = 0; i < fmt.size() && !stop;) {
      if (out.size() > kMaxPrinted) {
        too_long = true;
        return std::nullopt;
      }
      if (fmt[i] == '\\') {
        i = unescape_printed(fmt, i, out, false, stop);
        continue;
      }
      if (fmt[i] != '%') {
        out.push_back(fmt[i++]);
        continue;
      }
      if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
        out.push_back('%');
        i += 2;
        continue;
      }
      std::size_t j = i + 1;
      bool left = false;
      while (j < fmt.size() && std::string_view("-+ #0").find(fmt[j]) != std::string_view::npos) {
        left = left || fmt[j] == '-';
        ++j;
      }
      std::size_t width = 0;
      for (; j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j])); ++j) {
        width = std::min(width * 10 + static_cast<std::size_t>(fmt[j] - '0'), kMaxPrinted + 1);
      }
      std::optional<std::size_t> precision;
      if (j < fmt.size() && fmt[j] == '.') {
        precision = 0;
        for (++j; j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j])); ++j) {
          *precision =
              std::min(*precision * 10 + static_cast<std::size_t>(fmt[j] - '0'), kMaxPrinted + 1);
        }
      }
      if (j >= fmt.size()) return std::nullopt;
      const char conv = fmt[j];
      i = j + 1;
      std::string arg;
      const bool have = next < rest.size();
      if (have) {
        if (rest[next].unknown) return std::nullopt;
        arg = rest[next++].value;
      }
      std::string field;
      if (conv == 's') {
        field = std::move(arg);
      } else if (conv == 'b') {
        for (std::size_t a = 0; a < arg.size() && !stop;) {
          if (arg[a] != '\\') {
            field.push_back(arg[a++]);
          } else {
            a = unescape_printed(arg, a, field, true, stop);
          }
        }
      } else if (conv == 'c') {
        field = arg.substr(0, 1);
      } else if (conv == 'd' || conv == 'i' || conv == 'u') {
        if (!have) arg = "0";
        const std::size_t digits = arg.starts_with('-') || arg.starts_with('+') ? 1 : 0;
        if (digits == arg.size() ||
            arg.find_first_not_of("0123456789", digits) != std::string::npos) {
          return std::nullopt;
        }
        field = std::move(arg);
      } else {
        return std::nullopt;
      }
      if (precision && (conv == 's' || conv == 'b') && field.size() > *precision) {
        field.resize(*precision);
      }
      if (field.size() < width) {
        field.insert(left ? field.end() : field.begin(), width - field.size(), ' ');
      }
      out += field;
      if (stop) break;
    }
    if (out.size() > kMaxPrinted) {
      too_long = true;
      return std::nullopt;
    }
    if (next >= rest.size() || next == used) break;
  }
  return out;
}

// What every reader of one text and of the bodies read again from it shares.
struct State {
  explicit State(const ShellHome& h) : home(h) {}

  const ShellHome& home;
  std::map<std::string, std::optional<std::string>, std::less<>> vars;  // nullopt: unknown
  std::optional<std::string> cwd;
  // What a child shell changes, undone when it ends.
  struct Scope {
    std::optional<std::string> cwd;
    std::size_t undo_mark = 0;
  };
  struct Group {
    std::string function;        // the function it is the body of, if any
    std::optional<Scope> scope;  // a subshell or a function body: its changes do not outlast it
  };
  std::vector<Group> groups;     // open `{` and `(`
  std::string pending_function;  // named by `f()` or `function f`, body not yet open
  ShellReading out;
  int depth = 0;
  int children = 0;          // child shells being read, whose assignments are undone at their end
  std::size_t produced = 0;  // bytes made by printf, xargs -I and braces, against kMaxProduced
  // A variable's value before a child shell set it, or nothing when it was not set.
  std::vector<std::pair<std::string, std::optional<std::optional<std::string>>>> undo;

  std::optional<std::string> lookup(std::string_view name) const {
    if (name == "PWD") return cwd;
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : it->second;
  }
  std::string function() const {
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      if (!it->function.empty()) return it->function;
    }
    return {};
  }
  // Counts `n` more bytes made; past kMaxProduced the reading is cut short (false).
  bool spend(std::size_t n) {
    produced += n;
    if (produced <= kMaxProduced) return true;
    out.cut_short = true;
    return false;
  }
  Scope enter_child() {
    ++children;
    return Scope{cwd, undo.size()};
  }
  void leave_child(Scope s) {
    for (; undo.size() > s.undo_mark; undo.pop_back()) {
      auto& [name, old] = undo.back();
      if (old) {
        vars[name] = std::move(*old);
      } else {
        vars.erase(name);
      }
    }
    cwd = std::move(s.cwd);
    --children;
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
constexpr std::array<std::string_view, 1> kNiceLongs = {"--adjustment"};
constexpr std::array<std::string_view, 2> kTimeLongs = {"--format", "--output"};
constexpr std::array<std::string_view, 2> kTimeoutLongs = {"--signal", "--kill-after"};
constexpr std::array<std::string_view, 3> kStdbufLongs = {"--input", "--output", "--error"};
constexpr std::array<std::string_view, 2> kIoniceLongs = {"--class", "--classdata"};
constexpr std::array<std::string_view, 3> kChrtLongs = {"--sched-runtime", "--sched-period",
                                                        "--sched-deadline"};
constexpr std::array<std::string_view, 3> kFlockLongs = {"--wait", "--timeout",
                                                         "--conflict-exit-code"};
constexpr std::array<std::string_view, 2> kChrootLongs = {"--userspec", "--groups"};
constexpr std::array<std::string_view, 2> kWatchLongs = {"--interval", "--equexit"};

// `flock FILE -c BODY` is read in the reader; its other form is a wrapper like these. `env` is
// read on its own (env_options), since `-S` splits its string into more words.
const std::array<WrapperSpec, 14> kWrappers = {{
    {"sudo", {"ughpCDrtUTR", kSudoLongs, "elKVv", true}},
    {"doas", {"uC", {}, {}, false}},
    {"nice", {"n", kNiceLongs, {}, false}},
    {"nohup", {}},
    {"exec", {"a", {}, {}, false}},
    {"time", {"fo", kTimeLongs, {}, false}},
    {"timeout", {"sk", kTimeoutLongs, {}, false}, 1},
    {"setsid", {}},
    {"command", {"", {}, "vV", false}},
    {"stdbuf", {"ioe", kStdbufLongs, {}, false}},
    {"ionice", {"cn", kIoniceLongs, "pPu", false}},
    {"taskset", {"", {}, "p", false}, 1},
    {"chrt", {"TPD", kChrtLongs, "pm", false}, 1},
    {"flock", {"wE", kFlockLongs, {}, false}, 1},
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
// every other expansion. Appends the words to `out`, spending their bytes from `bytes_left`;
// stops past kMaxBraceWords or past what is left.
enum class Braces { expanded, too_many, too_large };
Braces expand_braces(const std::string& text, std::vector<std::string>& out,
                     std::size_t& bytes_left) {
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
  if (pairs > kMaxBraceWords) return Braces::too_many;
  if (!first) {
    if (text.size() > bytes_left) return Braces::too_large;
    bytes_left -= text.size();
    out.push_back(text);
    return out.size() <= kMaxBraceWords ? Braces::expanded : Braces::too_many;
  }
  first->commas.push_back(close);
  const std::string prefix = text.substr(0, first->at);
  const std::string suffix = text.substr(close + 1);
  std::size_t from = first->at + 1;
  for (std::size_t cut : first->commas) {
    const Braces b =
        expand_braces(prefix + text.substr(from, cut - from) + suffix, out, bytes_left);
    if (b != Braces::expanded) return b;
    from = cut + 1;
  }
  return Braces::expanded;
}

bool is_stdin_path(std::string_view path) {
  return path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0";
}

// How `env` begins: the index of the command word, or the `-S` string to split in place.
struct EnvStep {
  std::size_t next = 0;  // the command word, or the word after the `-S` string
  std::optional<std::string> split;
  bool unknown = false;  // the `-S` string cannot be known
};

constexpr std::array<std::string_view, 13> kEnvLongNames = {"--ignore-environment",
                                                            "--null",
                                                            "--unset",
                                                            "--chdir",
                                                            "--split-string",
                                                            "--block-signal",
                                                            "--default-signal",
                                                            "--ignore-signal",
                                                            "--list-signal-handling",
                                                            "--debug",
                                                            "--argv0",
                                                            "--help",
                                                            "--version"};

EnvStep env_options(std::span<const Word> words, std::size_t k) {
  const auto split_at = [&](std::string attached, std::size_t value_at) {
    if (!attached.empty()) return EnvStep{value_at, std::move(attached), false};
    if (value_at >= words.size()) return EnvStep{value_at, std::nullopt, false};
    return EnvStep{value_at + 1, words[value_at].value, words[value_at].unknown};
  };
  for (; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (words[k].unknown) break;
    if (is_assignment(v) || v == "-") continue;
    if (v == "--") return EnvStep{k + 1, std::nullopt, false};
    if (v.size() < 2 || v[0] != '-') break;
    if (v[1] == '-') {
      const std::size_t eq = v.find('=');
      const std::string_view name = long_option(v, kEnvLongNames);
      if (name == "--split-string") {
        if (eq != std::string::npos) return EnvStep{k + 1, v.substr(eq + 1), false};
        return split_at({}, k + 1);
      }
      if ((name == "--unset" || name == "--chdir" || name == "--argv0") &&
          eq == std::string::npos) {
        ++k;
      }
      continue;
    }
    for (std::size_t j = 1; j < v.size(); ++j) {
      if (v[j] == 'S') return split_at(v.substr(j + 1), k + 1);
      if (std::string_view("uCa").find(v[j]) != std::string_view::npos) {
        if (j + 1 == v.size()) ++k;
        break;
      }
    }
  }
  return EnvStep{k, std::nullopt, false};
}

// How `xargs` reads its items and where its command begins.
struct XargsCall {
  std::size_t command = 0;  // past the end: xargs runs echo
  bool null = false;
  std::optional<char> delimiter;
  bool bad_delimiter = false;
  std::optional<std::string> replace;  // -I: an item per line, put in place of this string
  std::optional<std::string> eof;
  bool from_file = false;
};

constexpr std::array<std::string_view, 18> kXargsLongs = {"--null",
                                                          "--arg-file",
                                                          "--delimiter",
                                                          "--eof",
                                                          "--replace",
                                                          "--max-lines",
                                                          "--max-args",
                                                          "--max-procs",
                                                          "--max-chars",
                                                          "--interactive",
                                                          "--verbose",
                                                          "--exit",
                                                          "--no-run-if-empty",
                                                          "--open-tty",
                                                          "--show-limits",
                                                          "--help",
                                                          "--process-slot-var",
                                                          "--version"};
constexpr std::array<std::string_view, 6> kXargsValues = {
    "--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"};

void xargs_option(XargsCall& x, char letter, const std::string& value) {
  if (letter == 'a') x.from_file = true;
  if (letter == 'E' || letter == 'e') x.eof = value.empty() ? std::nullopt : std::optional(value);
  if (letter == 'I') x.replace = value;
  if (letter == 'i') x.replace = value.empty() ? "{}" : value;
  if (letter == 'd') {
    std::string d;
    bool stop = false;
    if (value.size() > 1 && value[0] == '\\' &&
        unescape_printed(value, 0, d, false, stop) == value.size() && d.size() == 1) {
      x.delimiter = d[0];
    } else if (value.size() == 1) {
      x.delimiter = value[0];
    } else {
      x.bad_delimiter = true;  // xargs refuses it and runs nothing
    }
  }
}

XargsCall xargs_options(std::span<const Word> words, std::size_t k) {
  XargsCall x;
  for (; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (words[k].unknown || v.size() < 2 || v[0] != '-') break;
    if (v == "--") {
      ++k;
      break;
    }
    if (v[1] == '-') {
      const std::size_t eq = v.find('=');
      const std::string_view name = long_option(v, kXargsLongs);
      std::string value = eq == std::string::npos ? std::string() : v.substr(eq + 1);
      if (eq == std::string::npos && one_of(name, kXargsValues) && k + 1 < words.size()) {
        value = words[++k].value;
      }
      constexpr std::array<std::pair<std::string_view, char>, 5> kLetters = {{{"--arg-file", 'a'},
                                                                              {"--delimiter", 'd'},
                                                                              {"--eof", 'e'},
                                                                              {"--replace", 'i'},
                                                                              {"--null", '0'}}};
      for (const auto& [long_name, letter] : kLetters) {
        if (name == long_name && letter == '0') x.null = true;
        if (name == long_name && letter != '0') xargs_option(x, letter, value);
      }
      continue;
    }
    for (std::size_t j = 1; j < v.size(); ++j) {
      const char f = v[j];
      if (f == '0') x.null = true;
      const bool required = std::string_view("adEILnPs").find(f) != std::string_view::npos;
      if (required || std::string_view("eil").find(f) != std::string_view::npos) {
        std::string value = v.substr(j + 1);
        if (required && value.empty() && k + 1 < words.size()) value = words[++k].value;
        xargs_option(x, f, value);
        break;
      }
    }
  }
  x.command = k;
  return x;
}

// The items xargs reads from `text`: split at NULs or the delimiter, else at blanks and
// newlines with quotes and backslashes taken out (with -I, at newlines only).
std::optional<std::vector<std::string>> xargs_items(std::string_view text, const XargsCall& x) {
  if (x.bad_delimiter) return std::nullopt;
  std::vector<std::string> items;
  if (x.null || x.delimiter) {
    const char d = x.null ? '\0' : *x.delimiter;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find(d, at), text.size());
      items.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    return items;
  }
  std::string cur;
  bool started = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0 && c == '\n') break;  // xargs stops at an unmatched quote
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      cur.push_back(text[++i]);
      started = true;
    } else if (c == '\'' || c == '"') {
      quote = c;
      started = true;
    } else if (c == '\n' || (is_blank(c) && (!x.replace || !started))) {
      if (!started) continue;
      if (x.eof && cur == *x.eof) return items;
      items.push_back(std::exchange(cur, {}));
      started = false;
    } else {
      cur.push_back(c);
      started = true;
    }
  }
  if (started && !(x.eof && cur == *x.eof)) items.push_back(std::move(cur));
  return items;
}

// `w` with every `mark` in it replaced by `item` (unknown when the item is), as `xargs -I` does.
Word replaced(const Word& w, const std::string& mark, const std::string* item) {
  if (w.unknown || mark.empty() || w.value.find(mark) == std::string::npos) return w;
  if (item == nullptr) {
    Word unknown;
    unknown.unknown = true;
    return unknown;
  }
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = w.value.find(mark, at);
    out.append(w.value, at, hit == std::string::npos ? std::string::npos : hit - at);
    if (hit == std::string::npos) break;
    out += *item;
    at = hit + mark.size();
  }
  return literal_word(std::move(out));
}

// How `su` or `runuser` is called: whose shell runs the `-c` body, or the command of
// `runuser -u USER COMMAND`.
struct SuCall {
  std::string user = "root";  // empty: cannot be known
  std::optional<std::string> body;
  bool body_unknown = false;
  bool login = false;
  bool preserve = false;  // the environment, and so HOME, is kept
  bool extra = false;     // operands after the user go to the shell: a script file
  std::optional<std::size_t> command;
};

constexpr std::array<std::string_view, 13> kSuLongs = {"--command",
                                                       "--session-command",
                                                       "--fast",
                                                       "--group",
                                                       "--supp-group",
                                                       "--login",
                                                       "--preserve-environment",
                                                       "--pty",
                                                       "--shell",
                                                       "--whitelist-environment",
                                                       "--user",
                                                       "--help",
                                                       "--version"};
constexpr std::array<std::string_view, 7> kSuValues = {
    "--command", "--session-command",       "--group", "--supp-group",
    "--shell",   "--whitelist-environment", "--user"};

// Options may come after the user, as su takes them in any order.
SuCall su_options(std::span<const Word> words, std::size_t k) {
  SuCall su;
  bool options = true;
  bool user_given = false;
  bool runs_command = false;  // runuser -u
  const auto option = [&](char letter, const Word* value) {
    if (letter == 'c' || letter == 'C') {
      su.body_unknown = value == nullptr || value->unknown;
      su.body = su.body_unknown ? std::nullopt : std::optional(value->value);
    } else if (letter == 'u') {
      runs_command = true;
    } else if (letter == 'l') {
      su.login = true;
    } else if (letter == 'm' || letter == 'p') {
      su.preserve = true;
    }
  };
  for (; k < words.size(); ++k) {
    const Word& w = words[k];
    const std::string& v = w.value;
    if (options && v == "--") {
      options = false;
      continue;
    }
    if (options && v == "-") {
      su.login = true;
      continue;
    }
    if (options && !w.unknown && v.size() > 1 && v[0] == '-') {
      if (v[1] == '-') {
        const std::size_t eq = v.find('=');
        const std::string_view name = long_option(v, kSuLongs);
        Word value;
        const Word* given = nullptr;
        if (eq != std::string::npos) {
          value = literal_word(v.substr(eq + 1));
          given = &value;
        } else if (one_of(name, kSuValues) && k + 1 < words.size()) {
          given = &words[++k];
        }
        const char letter = name == "--command" || name == "--session-command" ? 'c'
                            : name == "--user"                                 ? 'u'
                            : name == "--login"                                ? 'l'
                            : name == "--preserve-environment"                 ? 'm'
                                                                               : '-';
        option(letter, given);
        continue;
      }
      for (std::size_t j = 1; j < v.size(); ++j) {
        if (std::string_view("cCgGswu").find(v[j]) == std::string_view::npos) {
          option(v[j], nullptr);
          continue;
        }
        Word value = literal_word(v.substr(j + 1));
        const Word* given = &value;
        if (j + 1 == v.size()) given = k + 1 < words.size() ? &words[++k] : nullptr;
        option(v[j], given);
        break;
      }
      continue;
    }
    if (runs_command) {
      su.command = k;
      return su;
    }
    if (user_given) {
      su.extra = true;
    } else {
      su.user = w.unknown ? std::string() : v;
      user_given = true;
    }
  }
  return su;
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
      // A pipe opened before a newline or a subshell still feeds the command after them.
      Stdin next = cur.separator == "(" || cur.separator == "\n" ? cur.piped : Stdin{};
      if (!cur.words.empty() || !cur.redirects.empty()) {
        const std::size_t first = st_.out.commands.size();
        const bool child =
            cur.after_pipe || cur.separator == "|" || cur.separator == "|&" || cur.separator == "&";
        std::optional<State::Scope> scope;
        if (child) scope = st_.enter_child();
        process(cur);
        if (scope) st_.leave_child(std::move(*scope));
        next = cur.separator == "|" || cur.separator == "|&" ? output_of(cur, first) : Stdin{};
        done.push_back(std::move(cur));
      }
      const bool carried = cur.separator == "(" || cur.separator == "\n";
      const bool after_pipe = cur.separator == "|" || cur.separator == "|&" ||
                              (carried && cur.words.empty() && cur.after_pipe);
      cur = RawCommand{};
      cur.piped = std::move(next);
      cur.after_pipe = after_pipe;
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
          open_group(true);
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
        int fd = 0;
        for (; std::isdigit(static_cast<unsigned char>(s_[i_])); ++i_) {
          fd = std::min(fd * 10 + (s_[i_] - '0'), 1 << 20);
        }
        redirect(cur, fd);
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
    bool read = false;  // the body below is complete
    std::string body;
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

  void open_group(bool subshell) {
    State::Group g{std::exchange(st_.pending_function, {}), std::nullopt};
    if (subshell || !g.function.empty()) g.scope = st_.enter_child();
    st_.groups.push_back(std::move(g));
  }
  void close_group() {
    if (st_.groups.empty()) return;
    if (st_.groups.back().scope) st_.leave_child(std::move(*st_.groups.back().scope));
    st_.groups.pop_back();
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
      if (v == "{") return open_group(false);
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

  void redirect(RawCommand& cur, int fd = -1) {
    const std::string op =
        take_op({"&>>", "&>", ">>", ">|", ">&", "<<<", "<<-", "<<", "<>", "<&", ">", "<"});
    i_ = next_nonblank(i_);
    if (i_ >= s_.size() || ends_word(s_[i_])) return;
    std::vector<Word> fields = read_word();
    Redirect r{op, fields.empty() ? Word{} : std::move(fields.front()), fd};
    if (op == "<<" || op == "<<-") {
      heredocs_.push_back(Heredoc{r.target.value, op == "<<-", false, false, {}});
      cur.heredocs.push_back(heredocs_.size() - 1);
    }
    cur.redirects.push_back(std::move(r));
  }

  // The bodies of the here-documents opened on the line just ended.
  void read_heredocs() {
    for (; unread_heredoc_ < heredocs_.size(); ++unread_heredoc_) {
      Heredoc& h = heredocs_[unread_heredoc_];
      while (i_ < s_.size()) {
        std::size_t end = s_.find('\n', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view line = s_.substr(i_, end - i_);
        i_ = std::min(end + 1, s_.size());
        if (h.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == h.delimiter) break;
        h.body += line;
        h.body.push_back('\n');
      }
      h.read = true;
      if (h.feeds_shell) read_again(h.body, true);
    }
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
      const std::size_t budget = kMaxProduced - std::min(st_.produced, kMaxProduced);
      std::size_t left = budget;
      const Braces expanded =
          expand_braces(std::string(s_.substr(i_, *end - i_)), alternatives, left);
      // A word past the bytes left is as a reading cut short; one of too many words, unknown.
      const bool bounded =
          expanded == Braces::expanded && (alternatives.size() <= 1 || st_.spend(budget - left));
      if (expanded == Braces::too_large) st_.spend(kMaxProduced + 1);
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
          const int digit = digit_value(s_[i_], base);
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
    State::Scope scope = st_.enter_child();
    std::vector<RawCommand> inner = read_list(true);
    st_.leave_child(std::move(scope));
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
    State::Scope scope = st_.enter_child();
    Reader inner(body, st_);
    const std::vector<RawCommand> commands = inner.read_list(false);
    st_.leave_child(std::move(scope));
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

  // What `$(...)` gives, where its one command only names or prints something: `which X`,
  // `command -v X`, `type -p X`, `echo ...`, `printf ...`, `pwd`.
  std::optional<std::string> substitution_value(const std::vector<RawCommand>& commands) {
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
    std::optional<std::string> out = printed(name, args);
    while (out && out->ends_with('\n')) out->pop_back();  // as the substitution drops them
    return out;
  }

  // What `echo` or `printf` writes.
  std::optional<std::string> printed(std::string_view name, std::span<const Word> args) {
    if (name == "echo") return echo_output(args);
    if (name != "printf") return std::nullopt;
    bool too_long = false;
    std::optional<std::string> out = printf_output(args, too_long);
    if (too_long) st_.out.cut_short = true;
    if (out && !st_.spend(out->size())) return std::nullopt;
    return out;
  }

  // What a command reads on its standard input: its own last input redirection, else the pipe.
  Stdin stdin_of(const RawCommand& raw) const {
    Stdin in = raw.piped;
    std::size_t heredoc = 0;
    for (const Redirect& r : raw.redirects) {
      const bool here_doc = r.op == "<<" || r.op == "<<-";
      std::optional<std::size_t> id;
      if (here_doc && heredoc < raw.heredocs.size()) id = raw.heredocs[heredoc];
      if (here_doc) ++heredoc;
      if (r.fd > 0) continue;
      if (here_doc) {
        in = Stdin{std::nullopt, id, std::nullopt};
      } else if (r.op == "<<<") {
        in = r.target.unknown ? Stdin{} : Stdin{r.target.value + "\n", std::nullopt, std::nullopt};
      } else if (r.op == "<" || r.op == "<&" || r.op == "<>") {
        in = Stdin{};
      }
    }
    if (in.heredoc && heredocs_[*in.heredoc].read) {
      return Stdin{heredocs_[*in.heredoc].body, std::nullopt, std::nullopt};
    }
    return in;
  }

  // What a finished command writes into a pipe, where that can be known: what `echo` or
  // `printf` prints, or what `cat` passes on from its standard input.
  Stdin output_of(const RawCommand& raw, std::size_t first) {
    if (first >= st_.out.commands.size()) return {};
    for (const Redirect& r : raw.redirects) {
      const bool to_stdout = r.op[0] == '&' || (r.op[0] == '>' && (r.fd == -1 || r.fd == 1)) ||
                             (r.op == "<>" && r.fd == 1);
      if (to_stdout) return {};
    }
    const Command& c = st_.out.commands[first];
    if (c.name == "cat" &&
        std::all_of(c.args.begin(), c.args.end(), [](const Word& w) { return w.value == "-"; })) {
      return stdin_of(raw);
    }
    if (c.name != "echo" && c.name != "printf") return {};
    return Stdin{std::nullopt, std::nullopt, first};
  }

  std::optional<std::string> text_of(const Stdin& in) {
    if (in.text || !in.printer) return in.text;
    const Command& c = st_.out.commands[*in.printer];
    return printed(c.name, c.args);
  }

  // Reads `text` as commands; a `child` shell's `cd` and variables do not outlast it. `enter`
  // sets what the child starts with.
  void read_again(const std::string& text, bool child, const std::function<void()>& enter = {}) {
    if (st_.depth >= kMaxDepth) {
      st_.out.cut_short = true;
      return;
    }
    std::optional<State::Scope> scope;
    if (child) scope = st_.enter_child();
    if (enter) enter();
    st_.out.texts.push_back(text);
    ++st_.depth;
    Reader inner(text, st_);
    inner.read_list(false);
    --st_.depth;
    if (scope) st_.leave_child(std::move(*scope));
  }

  // A shell's script on its standard input.
  void feed_script(const Stdin& in, bool child) {
    if (const std::optional<std::string> text = text_of(in)) {
      read_again(*text, child);
    } else if (in.heredoc) {
      heredocs_[*in.heredoc].feeds_shell = true;  // read when its body is
    }
  }

  void emit(std::string name, std::span<const Word> args, const RawCommand& raw) {
    st_.out.commands.push_back(Command{std::move(name),
                                       {args.begin(), args.end()},
                                       raw.redirects,
                                       st_.cwd,
                                       st_.function(),
                                       raw.separator});
  }

  void set_var(const std::string& name, std::optional<std::string> value) {
    if (st_.children > 0) {  // kept to be undone when the child shell ends
      const auto it = st_.vars.find(name);
      st_.undo.emplace_back(name, it == st_.vars.end()
                                      ? std::nullopt
                                      : std::optional<std::optional<std::string>>(it->second));
    }
    st_.vars[name] = std::move(value);
  }

  void assign(const Word& w) {
    const std::size_t eq = w.value.find('=');
    set_var(w.value.substr(0, eq),
            w.unknown ? std::nullopt : std::optional<std::string>(w.value.substr(eq + 1)));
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
    run(raw, words, at, stdin_of(raw));
  }

  // The command whose name is words[at], with `in` on its standard input.
  void run(const RawCommand& raw, std::span<const Word> words, std::size_t at, Stdin in) {
    std::vector<Word> rewritten;
    int rewrites = 0;
    // The words become `front`, words[from...] and `back`, the command word first.
    const auto rewrite = [&](std::vector<Word> front, std::size_t from, std::vector<Word> back) {
      if (++rewrites > kMaxRewrites) {
        st_.out.cut_short = true;
        return false;
      }
      front.insert(front.end(), words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
      front.insert(front.end(), std::make_move_iterator(back.begin()),
                   std::make_move_iterator(back.end()));
      rewritten = std::move(front);
      words = rewritten;
      at = 0;
      return true;
    };
    for (;;) {
      if (at >= words.size() || words[at].unknown) return emit("", {}, raw);
      const std::string name(base_name(words[at].value));
      const std::span<const Word> args = words.subspan(at + 1);
      if (name == "env") {
        const EnvStep step = env_options(words, at + 1);
        if (step.unknown) return emit("", {}, raw);
        if (!step.split) {
          at = step.next;
          continue;
        }
        std::vector<Word> front = split_env_string(*step.split);
        front.insert(front.begin(), literal_word("env"));  // options may follow in the string
        if (!rewrite(std::move(front), step.next, {})) return;
        continue;
      }
      const auto wrapper = std::find_if(kWrappers.begin(), kWrappers.end(),
                                        [&](const WrapperSpec& w) { return w.name == name; });
      if (wrapper != kWrappers.end()) {
        const std::size_t options = at + 1;
        at = skip_options(words, options, wrapper->options);
        if (at == std::string_view::npos) return emit(name, args, raw);
        at += wrapper->positionals;
        if (name == "sudo" && at >= words.size() &&
            std::any_of(words.begin() + static_cast<std::ptrdiff_t>(options), words.end(),
                        [](const Word& w) {
                          return w.value == "--shell" || w.value == "--login" ||
                                 (w.value.size() > 1 && w.value[0] == '-' && w.value[1] != '-' &&
                                  w.value.find_first_of("si") != std::string::npos);
                        })) {
          emit(name, args, raw);
          return feed_script(in, true);  // `sudo -s` or `sudo -i`: a shell reading its input
        }
        if (name == "flock" && at < words.size() &&
            (words[at].value == "-c" || words[at].value == "--command")) {
          emit(name, args, raw);
          if (at + 1 < words.size() && !words[at + 1].unknown)
            read_again(words[at + 1].value, true);
          return;
        }
        continue;
      }
      if (one_of(name, kPlainWrappers)) {
        ++at;
        continue;
      }
      if (name == "chroot") {
        // Into / it changes nothing: the command runs as it would without it.
        const std::size_t root = skip_options(words, at + 1, OptionSpec{"", kChrootLongs});
        if (root >= words.size() || resolve_folder(st_.cwd, words[root]) != "/") {
          return emit(name, args, raw);
        }
        at = root + 1;
        continue;
      }
      if (name == "xargs") {
        const XargsCall x = xargs_options(words, at + 1);
        if (x.command >= words.size()) return emit(name, args, raw);
        std::optional<std::vector<std::string>> items;
        if (const auto text = text_of(in); text && !x.from_file) items = xargs_items(*text, x);
        in = Stdin{};  // what xargs runs reads nothing of it
        if (x.replace && items) {
          // One command for each item, each argument with the item in place of the string.
          std::size_t size = 0;
          for (std::size_t k = x.command; k < words.size(); ++k) size += words[k].value.size() + 1;
          if (items->size() * size > kMaxPrinted) {
            st_.out.cut_short = true;
            return;
          }
          if (!st_.spend(items->size() * size)) return;
          for (const std::string& item : *items) {
            std::vector<Word> one;
            for (std::size_t k = x.command; k < words.size(); ++k) {
              one.push_back(replaced(words[k], *x.replace, &item));
            }
            run(raw, one, 0, Stdin{});
          }
          return;
        }
        std::vector<Word> front;
        std::vector<Word> back;
        if (x.replace) {
          for (std::size_t k = x.command; k < words.size(); ++k) {
            front.push_back(replaced(words[k], *x.replace, nullptr));
          }
        } else if (items) {
          for (std::string& item : *items) back.push_back(literal_word(std::move(item)));
        } else {
          back.emplace_back().unknown = true;
        }
        if (!rewrite(std::move(front), x.replace ? words.size() : x.command, std::move(back))) {
          return;
        }
        continue;
      }
      if (name == "su" || name == "runuser") {
        const SuCall su = su_options(words, at + 1);
        if (su.command) {  // runuser -u USER COMMAND
          at = *su.command;
          continue;
        }
        emit(name, args, raw);
        if (su.body) return read_as(su, *su.body);
        if (!su.body_unknown && !su.extra) feed_script(in, true);
        return;
      }
      if (name == "watch") {
        const std::size_t k = skip_options(words, at + 1, OptionSpec{"nq", kWatchLongs});
        const bool exec =
            std::any_of(words.begin() + static_cast<std::ptrdiff_t>(at + 1),
                        words.begin() + static_cast<std::ptrdiff_t>(k), [](const Word& w) {
                          return w.value == "--exec" ||
                                 (w.value.size() > 1 && w.value[0] == '-' && w.value[1] != '-' &&
                                  w.value.find('x') != std::string::npos);
                        });
        if (exec) {
          at = k;
          continue;
        }
        emit(name, args, raw);
        return read_joined(words.subspan(std::min(k, words.size())), true);  // run by `sh -c`
      }
      emit(name, args, raw);
      if (name == "eval") return read_joined(args, false);
      if (one_of(name, kShells)) return read_shell_body(args, in);
      if ((name == "source" || name == ".") && !args.empty() && is_stdin_path(args[0].value)) {
        return feed_script(in, false);
      }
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

  // The words joined with blanks and read as commands, as `eval` and `watch` do.
  void read_joined(std::span<const Word> words, bool child) {
    std::string text;
    for (const Word& w : words) {
      if (w.unknown) return;
      if (!text.empty()) text.push_back(' ');
      text += w.value;
    }
    if (!text.empty()) read_again(text, child);
  }

  // An `su -c` body, run by the target user's shell: with that user's home unless the
  // environment is kept, and in it for a login shell.
  void read_as(const SuCall& su, const std::string& body) {
    read_again(body, true, [&] {
      if (!su.preserve && su.user != st_.home.user) {
        const bool root = su.user == "root";
        set_var("HOME", root ? std::optional<std::string>("/root") : std::nullopt);
        set_var("USER", su.user);
        set_var("LOGNAME", su.user);
      }
      if (su.login) {
        const auto home = st_.lookup("HOME");
        st_.cwd = home ? std::optional<std::string>(normalise(*home)) : std::nullopt;
      }
    });
  }

  // `env -S STRING` split as env splits it: blanks, quotes, backslash escapes and `${NAME}`.
  std::vector<Word> split_env_string(std::string_view s) const {
    std::vector<Word> out;
    std::string cur;
    bool started = false;
    bool unknown = false;
    char quote = 0;
    const auto end_word = [&] {
      if (started) {
        out.push_back(literal_word(std::move(cur)));
        out.back().unknown = unknown;
      }
      cur.clear();
      started = unknown = false;
    };
    for (std::size_t i = 0; i < s.size();) {
      const char c = s[i];
      if (quote == '\'') {
        if (c == '\'') {
          quote = 0;
          ++i;
        } else if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '\'')) {
          cur.push_back(s[i + 1]);
          i += 2;
        } else {
          cur.push_back(c);
          ++i;
        }
        continue;
      }
      if (c == '\\' && i + 1 < s.size()) {
        const char e = s[i + 1];
        i += 2;
        if (e == '_' && !quote) {
          end_word();
        } else if (e == 'c' && !quote) {
          break;
        } else {
          constexpr std::string_view kFrom = "_fnrtv";
          constexpr std::string_view kTo = " \f\n\r\t\v";
          const auto k = kFrom.find(e);
          cur.push_back(k == std::string_view::npos ? e : kTo[k]);
          started = true;
        }
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = quote == c ? 0 : c;
        started = true;
        ++i;
        continue;
      }
      if (c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
        const std::size_t close = s.find('}', i + 2);
        const std::optional<std::string> value = close == std::string_view::npos
                                                     ? std::nullopt
                                                     : st_.lookup(s.substr(i + 2, close - i - 2));
        if (value) cur += *value;
        unknown = unknown || !value;
        started = true;
        i = close == std::string_view::npos ? s.size() : close + 1;
        continue;
      }
      if (!quote && (is_blank(c) || c == '\n')) {
        end_word();
      } else if (!quote && c == '#' && !started) {
        break;  // a comment to the end
      } else {
        cur.push_back(c);
        started = true;
      }
      ++i;
    }
    end_word();
    return out;
  }

  // `sh -c BODY`, or a shell reading its script from its standard input.
  void read_shell_body(std::span<const Word> args, const Stdin& in) {
    bool inline_body = false;
    bool from_stdin = false;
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
      if (v[0] == '-' && v.find('s') != std::string::npos) from_stdin = true;
      if (v.find_first_of("oO") != std::string::npos) ++k;
    }
    if (inline_body) {
      if (k < args.size() && !args[k].unknown) read_again(args[k].value, true);
      return;
    }
    if (k < args.size() && !from_stdin && !is_stdin_path(args[k].value)) return;  // a script file
    feed_script(in, true);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  State& st_;
  std::vector<Heredoc> heredocs_;
  std::size_t unread_heredoc_ = 0;  // heredocs_ from here on wait for their bodies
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

ShellReading read_shell(std::string_view text, const ShellHome& home, std::string_view cwd) {
  State st(home);
  if (cwd.starts_with('/')) st.cwd = normalise(cwd);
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
      if (v.find('=') == std::string::npos && !long_option(v, spec.long_values).empty()) ++at;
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

std::string_view long_option(std::string_view written, std::span<const std::string_view> names) {
  written = written.substr(0, written.find('='));
  std::string_view found;
  for (std::string_view n : names) {
    if (n == written) return n;
    if (n.starts_with(written)) {
      if (!found.empty()) return {};
      found = n;
    }
  }
  return found;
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
