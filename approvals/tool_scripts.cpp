#include "approvals/tool_scripts.hpp"

#include <algorithm>
#include <array>
#include <cctype>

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

ScriptEffects ex_commands(std::string_view text) {
  ScriptEffects out;
  // Commands are separated by `|`, except after `!`, which takes the rest.
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (blank(text[i]) || text[i] == ':' || text[i] == '|')) ++i;
    // A range before the command.
    while (i < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '%' || text[i] == ',' ||
            text[i] == '.' || text[i] == '$')) {
      ++i;
    }
    std::size_t j = i;
    while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
    const std::string_view name = text.substr(i, j - i);
    if (j < text.size() && text[j] == '!' && name.empty()) {
      out.shell.emplace_back(trim(text.substr(j + 1)));
      return out;
    }
    const std::size_t bar = std::min(text.find('|', j), text.size());
    std::string_view arg = trim(text.substr(j, bar - j));
    const auto is = [&](std::string_view full, std::size_t shortest) {
      return name.size() >= shortest && full.starts_with(name);
    };
    if (is("silent", 3) || is("execute", 3) || is("normal", 4) || is("global", 1) ||
        is("vglobal", 1)) {
      // The rest is another command, or keys the reader does not follow.
      if (is("silent", 3)) {
        if (arg.starts_with('!') && !arg.starts_with("!!")) arg.remove_prefix(1);
        const ScriptEffects inner = ex_commands(arg);
        out.writes.insert(out.writes.end(), inner.writes.begin(), inner.writes.end());
        out.shell.insert(out.shell.end(), inner.shell.begin(), inner.shell.end());
        out.runs_its_text = out.runs_its_text || inner.runs_its_text;
        return out;
      }
      out.runs_its_text = true;
      return out;
    }
    if (is("write", 1) || is("wq", 2) || is("wall", 2) || is("xit", 1) || is("saveas", 3) ||
        is("update", 2) || is("read", 1)) {
      const bool reads = is("read", 1);
      if (arg.starts_with('!') && !reads && name.size() <= 5) arg.remove_prefix(1);
      arg = trim(arg);
      if (arg.starts_with(">>")) arg = trim(arg.substr(2));
      if (arg.starts_with('!')) {
        out.shell.emplace_back(trim(arg.substr(1)));
        return out;
      }
      if (!arg.empty() && !reads) out.writes.emplace_back(arg);
    }
    i = bar;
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
