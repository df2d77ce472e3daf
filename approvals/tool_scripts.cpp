#include "approvals/tool_scripts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

namespace zz::approvals {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (blank(s.front()) || s.front() == '\n' || s.front() == ';'))
    s.remove_prefix(1);
  while (!s.empty() && (blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Past a sed address: a line number, `$`, `/re/` or `\cREc`, maybe a range and `!`.
std::size_t skip_address(std::string_view s, std::size_t i) {
  for (int part = 0; part < 2; ++part) {
    while (i < s.size() && blank(s[i])) ++i;
    if (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '$')) {
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '$' ||
                              s[i] == '~' || s[i] == '+')) {
        ++i;
      }
    } else if (i < s.size() && (s[i] == '/' || s[i] == '\\')) {
      char d = s[i] == '\\' && i + 1 < s.size() ? s[++i] : '/';
      for (++i; i < s.size() && s[i] != d; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
    }
    while (i < s.size() && blank(s[i])) ++i;
    if (part == 0 && i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  while (i < s.size() && (blank(s[i]) || s[i] == '!')) ++i;
  return i;
}

// The rest of the line from i: a file name or a command.
std::string rest_of_line(std::string_view s, std::size_t& i) {
  while (i < s.size() && blank(s[i])) ++i;
  const std::size_t end = std::min(s.find('\n', i), s.size());
  std::string out(trim(s.substr(i, end - i)));
  i = end;
  return out;
}

}  // namespace

ScriptEffects sed_script(std::string_view s) {
  ScriptEffects out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() &&
           (blank(s[i]) || s[i] == '\n' || s[i] == ';' || s[i] == '{' || s[i] == '}')) {
      ++i;
    }
    if (i >= s.size()) break;
    if (s[i] == '#') {
      i = std::min(s.find('\n', i), s.size());
      continue;
    }
    i = skip_address(s, i);
    if (i >= s.size()) break;
    const char cmd = s[i++];
    if (cmd == 'w' || cmd == 'W') {
      out.writes.push_back(rest_of_line(s, i));
    } else if (cmd == 'e') {
      const std::string command = rest_of_line(s, i);
      if (command.empty()) {
        out.runs_its_text = true;  // runs the pattern space
      } else {
        out.shell.push_back(command);
      }
    } else if (cmd == 'r' || cmd == 'R' || cmd == 'a' || cmd == 'i' || cmd == 'c' || cmd == ':' ||
               cmd == 'b' || cmd == 't' || cmd == 'T' || cmd == 'L' || cmd == 'q' || cmd == 'Q' ||
               cmd == 'l') {
      if (cmd == 'a' || cmd == 'i' || cmd == 'c' || cmd == 'r' || cmd == 'R' || cmd == ':') {
        rest_of_line(s, i);
      } else {
        while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') ++i;
      }
    } else if (cmd == 's' || cmd == 'y') {
      if (i >= s.size()) break;
      const char d = s[i++];
      for (int field = 0; field < 2 && i < s.size(); ++field) {
        for (; i < s.size() && s[i] != d; ++i) {
          if (s[i] == '\\') ++i;
        }
        ++i;
      }
      if (cmd == 'y') continue;
      // The flags: `e` runs the result, `w FILE` writes it (the rest of the line).
      while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
        if (s[i] == 'e') out.runs_its_text = true;
        if (s[i] == 'w') {
          ++i;
          out.writes.push_back(rest_of_line(s, i));
          break;
        }
        ++i;
      }
    }
  }
  return out;
}

namespace {

// The literal strings handed to `system(...)` and `systemlist(...)` in an expression, when each
// call has one ('...' with '' for a quote, or "..." with backslash escapes); nothing when the
// expression calls anything else or a call's argument is not one literal.
std::optional<std::vector<std::string>> system_calls(std::string_view expr) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while ((i = expr.find('(', i)) != std::string_view::npos) {
    std::size_t b = i;
    while (b > 0 && (std::isalnum(static_cast<unsigned char>(expr[b - 1])) || expr[b - 1] == '_')) {
      --b;
    }
    const std::string_view fn = expr.substr(b, i - b);
    if (fn != "system" && fn != "systemlist") return std::nullopt;
    std::size_t j = i + 1;
    while (j < expr.size() && blank(expr[j])) ++j;
    if (j >= expr.size() || (expr[j] != '\'' && expr[j] != '"')) return std::nullopt;
    const char q = expr[j];
    std::string lit;
    for (++j; j < expr.size(); ++j) {
      if (q == '\'' && expr[j] == '\'' && j + 1 < expr.size() && expr[j + 1] == '\'') {
        lit.push_back('\'');
        ++j;
      } else if (expr[j] == q) {
        break;
      } else if (q == '"' && expr[j] == '\\' && j + 1 < expr.size()) {
        const char e = expr[++j];
        lit.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
      } else {
        lit.push_back(expr[j]);
      }
    }
    ++j;
    while (j < expr.size() && blank(expr[j])) ++j;
    if (j >= expr.size() || expr[j] != ')') return std::nullopt;
    out.push_back(std::move(lit));
    i = j + 1;
  }
  return out;
}

// Options whose value the editor runs as a command or evaluates as code.
bool option_runs(std::string_view arg) {
  static constexpr std::array<std::string_view, 14> kRun = {
      "sh",  "prg", "expr",        "exrc", "secure",   "kp",  "func",
      "cmd", "rtp", "runtimepath", "pp",   "packpath", "dll", "pyx"};
  return std::any_of(kRun.begin(), kRun.end(),
                     [&](std::string_view k) { return arg.find(k) != std::string_view::npos; });
}

void ex_line(std::string_view line, ScriptEffects& out);

// One command of a line, from `i`; returns where the next one begins, or npos for the line's end.
std::size_t ex_command(std::string_view text, std::size_t i, ScriptEffects& out) {
  while (i < text.size() && (blank(text[i]) || text[i] == ':')) ++i;
  if (i < text.size() && text[i] == '"') return std::string_view::npos;  // a comment
  // A range before the command: numbers, marks, patterns, `%`, `.`, `$`, offsets.
  while (i < text.size()) {
    const char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '%' || c == ',' || c == '.' ||
        c == '$' || c == '+' || c == '-' || c == ';' || blank(c)) {
      ++i;
    } else if (c == '\'' && i + 1 < text.size()) {
      i += 2;
    } else if (c == '/' || c == '?') {
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else {
      break;
    }
  }
  if (i >= text.size()) return std::string_view::npos;
  std::size_t j = i;
  while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
  const std::string_view name = text.substr(i, j - i);
  if (name.empty()) {
    const char c = text[i];
    if (c == '!') {
      out.shell.emplace_back(trim(text.substr(i + 1)));
      return std::string_view::npos;
    }
    // Shifts and repeats of a substitution change only the buffer; `@` and `*` run a
    // register's text as commands, and anything else is not known.
    if (c == '<' || c == '>' || c == '&' || c == '~' || c == '=' || c == '|') {
      const std::size_t bar = text.find('|', i + 1);
      return bar;
    }
    out.runs_its_text = true;
    return std::string_view::npos;
  }
  const auto is = [&](std::string_view full, std::size_t shortest) {
    return name.size() >= shortest && name.size() <= full.size() && full.starts_with(name);
  };
  // Commands that take the rest of the line, `|` too: another command, keys or a pattern.
  if (is("global", 1) || is("vglobal", 1)) {
    std::size_t k = j;
    if (k < text.size() && text[k] == '!') ++k;
    while (k < text.size() && blank(text[k])) ++k;
    if (k >= text.size()) return std::string_view::npos;
    const char d = text[k];
    for (++k; k < text.size() && text[k] != d; ++k) {
      if (text[k] == '\\') ++k;
    }
    if (k + 1 < text.size()) ex_line(text.substr(k + 1), out);
    return std::string_view::npos;
  }
  if (is("silent", 3) || is("windo", 5) || is("bufdo", 5) || is("argdo", 5) || is("tabdo", 5) ||
      is("noautocmd", 3) || is("keepjumps", 5) || is("keepmarks", 3) || is("keeppatterns", 5) ||
      is("lockmarks", 3) || is("undojoin", 5) || is("vertical", 4) || is("topleft", 2)) {
    std::string_view rest = text.substr(j);
    if (rest.starts_with('!') && !rest.starts_with("!!")) rest.remove_prefix(1);
    ex_line(rest, out);
    return std::string_view::npos;
  }
  if (is("normal", 4)) {
    // Keys: `:` and `Q` reach commands, `@` runs a register, `!` filters through a command.
    std::string_view keys = text.substr(j);
    if (keys.starts_with('!')) keys.remove_prefix(1);  // `normal!`: without the user's maps
    if (keys.find_first_of(":Q@!") != std::string_view::npos) out.runs_its_text = true;
    return std::string_view::npos;
  }
  const std::size_t bar = text.find('|', j);
  std::string_view arg = trim(text.substr(j, bar == std::string_view::npos ? bar : bar - j));
  if (is("write", 1) || is("wq", 2) || is("wall", 2) || is("xit", 1) || is("saveas", 3) ||
      is("update", 2) || is("read", 1) || is("wnext", 2) || is("wprevious", 2) || is("exit", 3) ||
      is("xall", 2) || is("wqall", 3) || is("mksession", 3) || is("mkview", 4) ||
      is("mkvimrc", 3) || is("wviminfo", 2) || is("wshada", 2)) {
    // `w!` forces the write; `w !cmd` and `r !cmd` (or `r!cmd`) hand the text to a command.
    const bool reads = is("read", 1);
    std::size_t k = j;
    if (!reads && k < text.size() && text[k] == '!') ++k;
    std::string_view a = trim(text.substr(k, bar == std::string_view::npos ? bar : bar - k));
    if (a.starts_with(">>")) a = trim(a.substr(2));
    if (a.starts_with('!')) {
      out.shell.emplace_back(trim(text.substr(text.find('!', k) + 1)));
      return std::string_view::npos;
    }
    if (!a.empty() && !reads) out.writes.emplace_back(a);
    return bar;
  }
  if (is("redir", 3)) {
    std::string_view a = arg;
    if (a.starts_with('!')) a.remove_prefix(1);
    a = trim(a);
    if (a.starts_with(">>")) {
      out.writes.emplace_back(trim(a.substr(2)));
    } else if (a.starts_with('>')) {
      out.writes.emplace_back(trim(a.substr(1)));
    }
    return bar;
  }
  if (is("substitute", 1) || is("smagic", 2) || is("snomagic", 3)) {
    // `\=` makes the replacement an expression.
    if (text.substr(j).find("\\=") != std::string_view::npos) out.runs_its_text = true;
    return bar;
  }
  if (is("set", 2) || is("setlocal", 4) || is("setglobal", 4)) {
    if (option_runs(arg)) out.runs_its_text = true;
    return bar;
  }
  if (is("call", 3) || is("echo", 2) || is("echon", 5) || is("echomsg", 5) || is("echoerr", 5) ||
      is("let", 3) || is("eval", 2) || is("if", 2) || is("elseif", 5) || is("while", 2) ||
      is("for", 3) || is("return", 3) || is("unlet", 3)) {
    // An expression: known when every call in it is `system` of a literal string.
    if (arg.find('(') == std::string_view::npos && arg.find("\\=") == std::string_view::npos) {
      return bar;
    }
    const auto calls = system_calls(arg);
    if (!calls) {
      out.runs_its_text = true;
      return std::string_view::npos;
    }
    for (const std::string& c : *calls) out.shell.push_back(c);
    return bar;
  }
  // Commands that change the buffer, move about, or quit: nothing runs.
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 48> kQuiet = {{
      {"quit", 1},     {"qall", 2},       {"quitall", 5},   {"cquit", 2},   {"delete", 1},
      {"yank", 1},     {"put", 2},        {"move", 1},      {"t", 1},       {"copy", 2},
      {"join", 1},     {"left", 2},       {"right", 2},     {"center", 2},  {"retab", 3},
      {"sort", 3},     {"nohlsearch", 3}, {"undo", 1},      {"redo", 3},    {"edit", 1},
      {"enew", 3},     {"bnext", 2},      {"bprevious", 2}, {"bdelete", 2}, {"buffer", 1},
      {"next", 1},     {"previous", 4},   {"rewind", 3},    {"first", 3},   {"last", 2},
      {"file", 1},     {"k", 1},          {"mark", 2},      {"append", 1},  {"insert", 1},
      {"change", 1},   {"endif", 2},      {"endwhile", 4},  {"endfor", 4},  {"else", 2},
      {"filetype", 5}, {"syntax", 2},     {"update", 2},    {"wincmd", 4},  {"ascii", 2},
      {"print", 1},    {"number", 2},     {"list", 1},
  }};
  const bool quiet = std::any_of(kQuiet.begin(), kQuiet.end(),
                                 [&](const auto& q) { return is(q.first, q.second); });
  if (!quiet) {
    // A command of a plugin, a script, another language, a terminal, or a definition that runs
    // later: not known.
    out.runs_its_text = true;
    return std::string_view::npos;
  }
  return bar;
}

void ex_line(std::string_view line, ScriptEffects& out) {
  std::size_t i = 0;
  while (i != std::string_view::npos && i < line.size()) {
    const std::size_t next = ex_command(line, i, out);
    i = next == std::string_view::npos ? next : next + 1;
  }
}

}  // namespace

ScriptEffects ex_commands(std::string_view text) {
  ScriptEffects out;
  // One command line a line; `|` separates commands, except after those that take the rest.
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = std::min(text.find('\n', start), text.size());
    ex_line(text.substr(start, nl - start), out);
    start = nl + 1;
  }
  return out;
}

bool parted_changes(std::string_view commands) {
  static constexpr std::array<std::string_view, 8> kShows = {
      "print", "help", "unit", "version", "align-check", "select", "quit", "list"};
  static constexpr std::array<std::string_view, 16> kUnits = {
      "s",   "B", "kB",  "MB",  "GB",  "TB",  "compact", "cyl",
      "chs", "%", "KiB", "MiB", "GiB", "TiB", "free",    "all"};
  std::size_t i = 0;
  bool after_unit = false;
  while (i < commands.size()) {
    while (i < commands.size() && blank(commands[i])) ++i;
    const std::size_t j = std::min(commands.find_first_of(" \t", i), commands.size());
    const std::string_view token = commands.substr(i, j - i);
    i = j;
    if (token.empty() || token.front() == '/' ||
        std::isdigit(static_cast<unsigned char>(token.front())))
      continue;
    if (after_unit || std::find(kUnits.begin(), kUnits.end(), token) != kUnits.end()) {
      after_unit = false;
      continue;
    }
    const bool shows = std::any_of(kShows.begin(), kShows.end(),
                                   [&](std::string_view c) { return c.starts_with(token); });
    if (!shows) return true;
    after_unit = std::string_view("unit").starts_with(token) && token.size() >= 2;
  }
  return false;
}

}  // namespace zz::approvals
