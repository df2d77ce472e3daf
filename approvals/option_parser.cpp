#include "approvals/option_parser.hpp"

#include <algorithm>

namespace zz::approvals {

bool ParsedOptions::has(char letter) const { return find(letter) != nullptr; }
bool ParsedOptions::has(std::string_view name) const { return find(name) != nullptr; }

const ParsedOption* ParsedOptions::find(char letter) const {
  for (const auto& o : options) {
    if (o.letter == letter) return &o;
  }
  return nullptr;
}

const ParsedOption* ParsedOptions::find(std::string_view name) const {
  for (const auto& o : options) {
    if (!o.name.empty() && o.name == name) return &o;
  }
  return nullptr;
}

namespace {

// The long option `words[i]`, its value attached (`--user=x`) or, where it takes one, the next
// word; `i` moves onto the value it took.
void take_long(std::span<const Word> words, std::size_t& i, const OptionGrammar& g,
               ParsedOptions& out) {
  const std::string& v = words[i].value;
  ParsedOption o;
  o.at = i;
  const LongOption* known = long_option(v, g.options);
  if (known != nullptr) o.name = known->name;
  const std::size_t eq = v.find('=');
  if (eq != std::string::npos) {
    o.value = v.substr(eq + 1);
    o.has_value = true;
  } else if (known != nullptr && known->takes_value && i + 1 < words.size()) {
    o.value_word = &words[++i];
    o.value = o.value_word->value;
    o.has_value = true;
  }
  out.options.push_back(std::move(o));
}

// The short options of `cluster`, the word `words[i]` without its dash: letters up to one that
// takes a value, which is the rest of the word or the next word (`i` moves onto it). True when
// one of them is a stop option.
bool take_cluster(std::span<const Word> words, std::size_t& i, std::string_view cluster,
                  const OptionGrammar& g, ParsedOptions& out) {
  bool stop = false;
  for (std::size_t k = 0; k < cluster.size(); ++k) {
    ParsedOption o;
    o.at = i;
    o.letter = cluster[k];
    if (g.stops.find(cluster[k]) != std::string_view::npos) stop = true;
    if (g.short_values.find(cluster[k]) != std::string_view::npos) {
      o.has_value = true;
      if (k + 1 < cluster.size()) {
        o.value = std::string(cluster.substr(k + 1));
      } else if (i + 1 < words.size()) {
        o.value_word = &words[++i];
        o.value = o.value_word->value;
      } else {
        o.has_value = false;
      }
      out.options.push_back(std::move(o));
      break;
    }
    out.options.push_back(std::move(o));
  }
  return stop;
}

}  // namespace

ParsedOptions parse_options(std::span<const Word> words, std::size_t from, const OptionGrammar& g) {
  ParsedOptions out;
  bool over = false;
  std::size_t i = from;
  const auto operand = [&](std::size_t k) {
    out.operands.push_back(k);
    if (g.first_operand_ends) over = true;
  };
  for (; i < words.size(); ++i) {
    const Word& w = words[i];
    const std::string& v = w.value;
    if (over) {
      out.operands.push_back(i);
      continue;
    }
    if (w.unknown) {
      // It may be an option only when its known start allows it.
      if (v.empty() || v[0] == '-') out.unknown_options.push_back(i);
      operand(i);
      if (g.first_operand_ends) break;
      continue;
    }
    if (g.assignments && is_assignment(v)) continue;
    if (v == "--") {
      out.dashdash = true;
      out.dashdash_at = i;
      over = true;
      if (g.first_operand_ends) {
        ++i;
        break;
      }
      continue;
    }
    const bool plus = g.plus_options && v.size() > 1 && v[0] == '+';
    if (v.size() < 2 || (v[0] != '-' && !plus)) {
      operand(i);
      if (g.first_operand_ends) break;
      continue;
    }
    if (v[1] == '-' && !plus) {
      take_long(words, i, g, out);
      continue;
    }
    const std::string_view cluster = std::string_view(v).substr(1);
    if (!g.letters.empty() && cluster.find_first_not_of(g.letters) != std::string_view::npos) {
      operand(i);
      if (g.first_operand_ends) break;
      continue;
    }
    if (take_cluster(words, i, cluster, g, out)) {
      out.stopped = true;
      out.end = words.size();
      return out;
    }
  }
  out.end = g.first_operand_ends ? std::min(i, words.size()) : words.size();
  if (g.first_operand_ends && !out.operands.empty()) out.end = out.operands.front();
  return out;
}

const LongOption* long_option(std::string_view written, std::span<const LongOption> options) {
  written = written.substr(0, written.find('='));
  for (const LongOption& o : options) {
    if (o.name == written) return &o;  // a whole name, even where it begins longer ones
  }
  const LongOption* found = nullptr;
  for (const LongOption& o : options) {
    if (o.name.starts_with(written)) {
      if (found != nullptr) return nullptr;
      found = &o;
    }
  }
  return found;
}

std::string_view base_name(std::string_view word) {
  const auto slash = word.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == word.size()) return word;
  return word.substr(slash + 1);
}

}  // namespace zz::approvals
