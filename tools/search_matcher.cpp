#include "tools/search_matcher.hpp"

#include <re2/re2.h>

#include <cstring>

namespace zz::tools::search {
namespace {

// How common a byte is in source and text files, roughly: a larger rank is more common. The
// literal's rarest byte is the one searched for first, so most files are passed over at memchr
// speed.
int byte_rank(unsigned char c) {
  static constexpr std::string_view kByFrequency =
      " etaoinsrhldcumfpgwybvk\n;=(),._-\"/:0123456789xjqz";
  const std::size_t at = kByFrequency.find(static_cast<char>(c));
  if (at != std::string_view::npos) return 100 - static_cast<int>(at);
  if (c >= 'A' && c <= 'Z') return 40;
  return c < 0x80 ? 30 : 20;
}

}  // namespace

Matcher make_matcher(const re2::RE2& pattern, const Candidates& candidates) {
  Matcher m{
      pattern, candidates.pattern, candidates.need_no_cr, required_literals(pattern.pattern()), {},
      false};
  m.literals_rule_out = !m.literals.empty();
  for (const std::string& lit : m.literals) {
    if (lit.empty() || lit.find("\xEF\xBF\xBD") != std::string::npos) m.literals_rule_out = false;
    std::size_t best = 0;
    for (std::size_t i = 1; i < lit.size(); ++i) {
      if (byte_rank(static_cast<unsigned char>(lit[i])) <
          byte_rank(static_cast<unsigned char>(lit[best]))) {
        best = i;
      }
    }
    m.rare.emplace_back(best, lit.empty() ? '\0' : lit[best]);
  }
  return m;
}

bool holds_a_literal(const Matcher& m, std::string_view t) {
  for (std::size_t k = 0; k < m.literals.size(); ++k) {
    const std::string& lit = m.literals[k];
    const auto [at, byte] = m.rare[k];
    if (lit.size() > t.size()) continue;
    // The rare byte can only sit where the whole literal fits around it.
    const char* from = t.data() + at;
    const char* end = t.data() + (t.size() - lit.size() + at + 1);
    while (from < end) {
      const void* hit = std::memchr(from, byte, static_cast<std::size_t>(end - from));
      if (hit == nullptr) break;
      const char* start = static_cast<const char*>(hit) - at;
      if (std::memcmp(start, lit.data(), lit.size()) == 0) return true;
      from = static_cast<const char*>(hit) + 1;
    }
  }
  return false;
}

}  // namespace zz::tools::search
