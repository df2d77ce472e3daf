#include "tools/display_name.hpp"

#include <fmt/format.h>

#include <optional>

#include "platform/os/paths.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace zz::tools {
namespace {

namespace text = zz::platform::text;

constexpr std::string_view kOpen = "$'";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A character that would break or hide a line: C0, DEL, C1, and the two Unicode line breaks.
bool breaks_lines(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// True when some ":<digits>:" lies in the name, or it ends in ":<digits>".
bool looks_like_line_number(std::string_view name) {
  for (std::size_t i = name.find(':'); i != std::string_view::npos; i = name.find(':', i + 1)) {
    std::size_t j = i + 1;
    while (j < name.size() && is_digit(name[j])) ++j;
    if (j > i + 1 && (j == name.size() || name[j] == ':')) return true;
  }
  return false;
}

// One character of the name at `i`: its code point, and whether its bytes are valid UTF-8
// (a U+FFFD that is really in the name is valid).
struct Char {
  char32_t c;
  bool valid;
};
Char next_char(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  const char32_t c = text::decode_at(s, i);
  return {c, c != 0xFFFD || s.substr(start, i - start) == kReplacement};
}

bool needs_quotes(std::string_view name) {
  if (name.starts_with(kOpen) || looks_like_line_number(name)) return true;
  if (text::trim_white_space(name).size() != name.size()) return true;
  for (std::size_t i = 0; i < name.size();) {
    const Char ch = next_char(name, i);
    if (!ch.valid || breaks_lines(ch.c)) return true;
  }
  return false;
}

void append_hex(std::string& out, std::string_view bytes) {
  for (const char b : bytes) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(b));
}

std::string quoted(std::string_view name) {
  std::string out(kOpen);
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const Char ch = next_char(name, i);
    const std::string_view bytes = name.substr(start, i - start);
    if (!ch.valid || (breaks_lines(ch.c) && ch.c != '\n' && ch.c != '\t' && ch.c != '\r')) {
      append_hex(out, bytes);
    } else if (ch.c == '\n') {
      out += "\\n";
    } else if (ch.c == '\t') {
      out += "\\t";
    } else if (ch.c == '\r') {
      out += "\\r";
    } else if (ch.c == '\\') {
      out += "\\\\";
    } else if (ch.c == '\'') {
      out += "\\'";
    } else if (ch.c == ':') {
      out += "\\x3a";
    } else {
      out += bytes;
    }
  }
  out += '\'';
  return out;
}

using text::hex_value;

// The bytes a quoted component stands for; nothing when it is not a well-formed one.
std::optional<std::string> unquoted(std::string_view component) {
  if (component.size() < kOpen.size() + 1 || !component.starts_with(kOpen) ||
      component.back() != '\'') {
    return std::nullopt;
  }
  const std::string_view inner = component.substr(kOpen.size(), component.size() - 3);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == '\'') return std::nullopt;  // a quote must be escaped inside
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == inner.size()) return std::nullopt;
    switch (inner[i]) {
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        if (i + 2 >= inner.size()) return std::nullopt;
        const int hi = hex_value(inner[i + 1]);
        const int lo = hex_value(inner[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // No file has such a name: the text was not one of ours.
  if (out.empty() || out == "." || out == ".." ||
      out.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

// Applies `f` to every component of `path`; everything between components (the slashes, and
// "." components) is kept as it stands.
template <typename F>
std::string map_components(std::string_view path, F f) {
  std::string out;
  out.reserve(path.size());
  const char* copied = path.data();
  for (std::string_view c : platform::os::path_components(path)) {
    out.append(copied, c.data());
    f(out, c);
    copied = c.data() + c.size();
  }
  out.append(copied, path.data() + path.size());
  return out;
}

}  // namespace

std::string shown_name(std::string_view name) {
  return needs_quotes(name) ? quoted(name) : std::string(name);
}

std::string shown_path(std::string_view path) {
  return map_components(path, [](std::string& out, std::string_view c) {
    out += needs_quotes(c) ? quoted(c) : std::string(c);
  });
}

std::string path_from_shown(std::string_view text) {
  if (text.find(kOpen) == std::string_view::npos) return std::string(text);
  return map_components(text, [](std::string& out, std::string_view c) {
    if (auto bytes = unquoted(c)) {
      out += *bytes;
    } else {
      out += c;
    }
  });
}

}  // namespace zz::tools
