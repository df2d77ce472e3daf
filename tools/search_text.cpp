#include "tools/search_text.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "platform/text/utf8.hpp"

namespace zz::tools::search {
namespace {

namespace text = zz::platform::text;

// Tests one line (without its line feed and the carriage return before it); reports it.
void test_line(const Matcher& m, FileLines& out, ReportedName& name, std::size_t number,
               std::string_view line) {
  if (!re2::RE2::PartialMatch(line, m.pattern)) return;
  out.lines.push_back(fmt::format("{}:{}: {}", name.get(), number,
                                  text::first_code_points(line, FsSearchTool::kLineCut)));
}

std::string_view line_at(std::string_view t, std::size_t start, std::size_t& end_out) {
  const void* nl = std::memchr(t.data() + start, '\n', t.size() - start);
  const std::size_t end = nl ? static_cast<const char*>(nl) - t.data() : t.size();
  end_out = end;
  std::string_view line = t.substr(start, end - start);
  if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The lines that hold one of the matcher's literals, each tested once, in file order.
void search_literal_lines(const Matcher& m, FileLines& out, ReportedName& name,
                          std::string_view t) {
  auto find = [&](const std::string& lit, std::size_t from) -> std::size_t {
    const void* at = ::memmem(t.data() + from, t.size() - from, lit.data(), lit.size());
    return at ? static_cast<const char*>(at) - t.data() : std::string_view::npos;
  };
  // Where each literal is next found; searched again only once the scan has passed it.
  std::size_t next[kMaxRequiredLiterals];
  const std::size_t count = m.literals.size();
  for (std::size_t i = 0; i < count; ++i) next[i] = find(m.literals[i], 0);
  std::size_t pos = 0;  // start of the next line to look at
  std::size_t number = 1;
  while (pos < t.size() && !out.full()) {
    std::size_t hit = std::string_view::npos;
    for (std::size_t i = 0; i < count; ++i) {
      if (next[i] < pos) next[i] = find(m.literals[i], pos);
      hit = std::min(hit, next[i]);
    }
    if (hit == std::string_view::npos) return;
    std::size_t line_start = pos;
    if (hit > pos) {
      const void* nl = ::memrchr(t.data() + pos, '\n', hit - pos);
      if (nl != nullptr) {
        line_start = static_cast<const char*>(nl) - t.data() + 1;
        number +=
            static_cast<std::size_t>(std::count(t.begin() + pos, t.begin() + line_start, '\n'));
      }
    }
    std::size_t end = 0;
    test_line(m, out, name, number, line_at(t, line_start, end));
    ++number;
    pos = end + 1;
  }
}

}  // namespace

void search_text(const Matcher& m, FileLines& out, ReportedName& name, std::string_view t) {
  if (!m.literals.empty()) {
    search_literal_lines(m, out, name, t);
    return;
  }
  std::size_t pos = 0;  // start of the next line to look at
  std::size_t number = 1;
  bool whole = m.candidates != nullptr &&
               !(m.candidates_need_no_cr && std::memchr(t.data(), '\r', t.size()) != nullptr);
  std::size_t scanned = 0;  // work spent on whole-text searches, to fall back when it grows
  const std::size_t scan_budget = 4 * t.size() + 65536;
  while (pos < t.size() && !out.full()) {
    if (whole) {
      re2::StringPiece found;
      if (!m.candidates->Match(t, pos, t.size(), re2::RE2::UNANCHORED, &found, 1)) return;
      const auto match_start = static_cast<std::size_t>(found.data() - t.data());
      scanned += match_start + found.size() - pos;
      if (scanned > scan_budget) whole = false;  // matches that span lines: go line by line
      // Jump to the line holding the match start; no line before it matches alone.
      std::size_t line_start = pos;
      if (match_start > pos) {
        const void* nl = ::memrchr(t.data() + pos, '\n', match_start - pos);
        if (nl != nullptr) line_start = static_cast<const char*>(nl) - t.data() + 1;
      }
      number += static_cast<std::size_t>(std::count(t.begin() + pos, t.begin() + line_start, '\n'));
      pos = line_start;
      if (pos >= t.size()) return;  // the end after a final line feed starts no line
    }
    std::size_t end = 0;
    const std::string_view line = line_at(t, pos, end);
    test_line(m, out, name, number, line);
    ++number;
    pos = end + 1;
  }
}

}  // namespace zz::tools::search
