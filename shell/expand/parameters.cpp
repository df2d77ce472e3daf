// Parameter expansion: `${x...}` with its operators, over the variables the host holds.
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "platform/text/ascii.hpp"
#include "shell/expand/builder.hpp"
#include "shell/expand/expander.hpp"

namespace zz::shell {

namespace {

// Values longer than this are not matched against patterns (${x%...}): the matching is
// quadratic in the value's length.
constexpr std::size_t kMaxPatternValue = 4096;

// What a copy of these values builds, spent from the budget before it is made.
std::size_t cost_of(const std::vector<Value>& values) {
  std::size_t n = 0;
  for (const Value& v : values) n += sizeof(Value) + v.text.size() + v.pattern.size();
  return n;
}

// An array whose elements are not known: any subscript of it is not known either.
bool lost(const Variable& v) {
  return std::any_of(v.elements.begin(), v.elements.end(), [](const Value& e) { return e.many; });
}

}  // namespace

void Expander::parameter(Builder& b, const WordPart& p, bool quoted) {
  const ParamOp op = p.op;
  if (p.indirect && op != ParamOp::plain) return b.unknown(p.source, quoted);
  std::optional<Variable> var;
  if (p.indirect) {
    if (!p.index.empty()) return b.unknown(p.source, quoted);  // ${!a[@]}: the keys
    // ${!ref} of a name reference is the name it holds.
    if (const auto it = host_.state().vars.find(p.text);
        it != host_.state().vars.end() && it->second.nameref) {
      return b.unknown(p.source, quoted);
    }
    const auto ref = lookup(p.text);
    if (!ref || ref->elements.empty()) {
      var = std::nullopt;
    } else if (!ref->elements.front().known()) {
      return b.unknown(p.source, quoted);
    } else {
      const std::string& target = ref->elements.front().text;
      const std::size_t bracket = target.find('[');
      if (target.ends_with("[@]") || target.ends_with("[*]")) return b.unknown_fields(p.source);
      if (bracket != std::string::npos) {
        // The shell expands the subscript of the name it finds, substitutions and all.
        if (expands_again(std::string_view(target).substr(bracket))) {
          host_.doubt("a substitution in the subscript of `" + target.substr(0, 80) +
                      "`, the name " + p.source + " expands to");
        }
        return b.unknown(p.source, quoted);
      }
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
  // The lookup made a copy of the variable: past the budget the value is not known, and nothing
  // more of it is built.
  if (var && !host_.spend(cost_of(var->elements))) {
    return b.unknown("a value past the budget", quoted);
  }
  // The elements named: all of them for [@] and [*], one for a subscript, the first otherwise.
  bool all = p.text == "@" || p.text == "*";
  bool star = p.text == "*" || p.index == "*";
  std::vector<Value> elements;
  const bool set = var.has_value();
  if (var) {
    if (p.index == "@" || p.index == "*") {
      all = true;
      elements = std::move(var->elements);
    } else if (!p.index.empty()) {
      auto k = arithmetic_text(p.index);
      if (!k || lost(*var)) return b.unknown(p.source, quoted);
      // A negative subscript counts back from the end.
      if (*k < 0) *k += static_cast<long long>(var->elements.size());
      if (*k >= 0 && static_cast<std::size_t>(*k) < var->elements.size()) {
        elements.push_back(var->elements[static_cast<std::size_t>(*k)]);
      } else if (!var->array && !var->elements.empty() && !var->elements.front().known()) {
        elements.push_back(std::move(var->elements.front()));
      }
    } else if (all) {
      elements = std::move(var->elements);
    } else if (!var->elements.empty()) {
      elements.push_back(std::move(var->elements.front()));
    }
  }
  // What cannot be known of all the elements may be any number of fields.
  const auto unknown_here = [&] {
    if (all) return b.unknown_fields(p.source);
    return b.unknown(p.source, quoted);
  };
  const bool any_unknown =
      std::any_of(elements.begin(), elements.end(), [](const Value& v) { return !v.known(); });
  const bool empty =
      elements.empty() || (elements.size() == 1 && elements[0].known() && elements[0].text.empty());
  const auto add_elements = [&](const std::vector<Value>& els) {
    if (quoted || b.splits()) b.reserve_fields(els.size());
    for (std::size_t k = 0; k < els.size(); ++k) {
      if (k > 0) {
        if (quoted && star) {
          b.quoted(b.ifs().substr(0, 1));
        } else if (quoted || b.splits()) {
          b.boundary();
        } else {
          b.literal(" ");
        }
      }
      if (els[k].many) {
        b.unknown_fields(els[k].what);
      } else {
        b.value(els[k], quoted);
      }
    }
    if (quoted && all && els.empty()) return;  // "$@" with nothing: no field at all
  };
  if (op == ParamOp::plain) return add_elements(elements);
  if (op == ParamOp::length) {
    if (all && any_unknown && lost(Variable{elements})) return b.unknown(p.source, quoted);
    if (all) return b.value(known_value(std::to_string(elements.size())), quoted);
    if (any_unknown) return b.unknown(p.source, quoted);
    return b.value(known_value(std::to_string(elements.empty() ? 0 : elements[0].text.size())),
                   quoted);
  }
  // The operators that test whether the value is set, or with `:` set and not empty.
  const auto test = [](ParamOp o) -> std::optional<std::pair<char, bool>> {
    switch (o) {
      case ParamOp::default_unset:
        return std::pair{'-', false};
      case ParamOp::default_empty:
        return std::pair{'-', true};
      case ParamOp::assign_unset:
        return std::pair{'=', false};
      case ParamOp::assign_empty:
        return std::pair{'=', true};
      case ParamOp::error_unset:
        return std::pair{'?', false};
      case ParamOp::error_empty:
        return std::pair{'?', true};
      case ParamOp::alternative_set:
        return std::pair{'+', false};
      case ParamOp::alternative_nonempty:
        return std::pair{'+', true};
      default:
        return std::nullopt;
    }
  }(op);
  if (test) {
    const auto [kind, colon] = *test;
    // The word is read whether it is used or not: what it runs is judged either way.
    const bool use_word = !set || (colon && empty);
    if (any_unknown) {
      Builder ignored(host_, b.ifs(), false);
      parts(ignored, p.parts, true);
      return unknown_here();
    }
    const bool substitute = kind == '+' ? !use_word : use_word;
    if (kind == '?') {
      Builder ignored(host_, b.ifs(), false);
      parts(ignored, p.parts, true);
      if (use_word) return unknown_here();  // the shell stops there
      return add_elements(elements);
    }
    if (!substitute) {
      Builder ignored(host_, b.ifs(), false);
      parts(ignored, p.parts, true);
      if (kind == '+') return;
      return add_elements(elements);
    }
    if (kind == '=') {
      Builder one(host_, b.ifs(), false);
      parts(one, p.parts, true);
      std::vector<Word> w = one.finish();
      const Value v = w.empty() ? known_value("") : value_of(w.front());
      host_.state().vars[p.text] = Variable{{v}, false};
      return b.value(v, quoted);
    }
    if (quoted) b.mark_quoted();
    return parts(b, p.parts, quoted);
  }
  if (op == ParamOp::transform) {
    // `${x@P}` expands the value as a prompt: the substitutions in it run.
    Builder lb(host_, b.ifs(), false);
    parts(lb, p.parts, true);
    std::vector<Word> letter = lb.finish();
    if (letter.empty() || letter.front().unknown || letter.front().value == "P") {
      for (const Value& v : elements) {
        if (!v.known()) {
          host_.doubt("the prompt `" + v.what + "` expanded by " + p.source);
        } else if (expands_again(v.text)) {
          host_.read_text(v.text);
        }
      }
    }
  }
  // ${a[@]:offset:length}: the elements from the offset on ($0 first for $@).
  if (op == ParamOp::substring && all) {
    if (lost(Variable{elements})) return unknown_here();
    RawWord off;
    off.parts = p.parts;
    const auto o = arithmetic(off);
    std::optional<long long> l;
    if (!p.length.empty()) {
      RawWord lw;
      lw.parts = p.length;
      l = arithmetic(lw);
      if (!l || *l < 0) return unknown_here();
    }
    if (!o) return unknown_here();
    if (p.text == "@" || p.text == "*") elements.insert(elements.begin(), host_.state().zero);
    const auto n = static_cast<long long>(elements.size());
    const long long start = *o < 0 ? n + *o : *o;
    std::vector<Value> slice;
    for (long long k = std::max<long long>(start, 0); k < n && start >= 0; ++k) {
      if (l && static_cast<long long>(slice.size()) == *l) break;
      slice.push_back(std::move(elements[static_cast<std::size_t>(k)]));
    }
    return add_elements(slice);
  }
  // The rest change a known value.
  if (all) return unknown_here();
  if (any_unknown || elements.size() != 1) return b.unknown(p.source, quoted);
  std::string value = elements[0].text;
  Builder pb(host_, b.ifs(), false);
  // The pattern is its own word: its wildcards are active inside double quotes too.
  parts(pb, p.parts, false);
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
      const std::size_t k = longest ? n - step : step;
      const std::string piece = front ? value.substr(0, k) : value.substr(n - k);
      if (::fnmatch(pattern.pattern.c_str(), piece.c_str(), 0) == 0) {
        cut = k;
        break;
      }
    }
    if (cut) value = front ? value.substr(*cut) : value.substr(0, n - *cut);
    return b.value(known_value(std::move(value)), quoted);
  }
  if (op == ParamOp::replace_first || op == ParamOp::replace_all || op == ParamOp::replace_prefix ||
      op == ParamOp::replace_suffix) {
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
        if (hit == std::string::npos || (once && op == ParamOp::replace_first)) {
          out += value.substr(at);
          break;
        }
        out += value.substr(at, hit - at);
        out += rep.value;
        at = hit + pat.size();
        once = true;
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
    long long start = *o < 0 ? static_cast<long long>(value.size()) + *o : *o;
    start = std::clamp<long long>(start, 0, static_cast<long long>(value.size()));
    long long len = static_cast<long long>(value.size()) - start;
    if (!p.length.empty()) {
      RawWord l;
      l.parts = p.length;
      const auto lv = arithmetic(l);
      if (!lv) return b.unknown(p.source, quoted);
      len = *lv < 0 ? static_cast<long long>(value.size()) + *lv - start : *lv;
      len = std::max<long long>(len, 0);
    }
    return b.value(
        known_value(value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(len))),
        quoted);
  }
  const bool upper = op == ParamOp::upper_first || op == ParamOp::upper_all;
  const bool lower = op == ParamOp::lower_first || op == ParamOp::lower_all;
  if ((upper || lower) && pattern.value.empty()) {
    const bool every = op == ParamOp::upper_all || op == ParamOp::lower_all;
    for (std::size_t k = 0; k < value.size() && (k == 0 || every); ++k) {
      value[k] =
          upper ? platform::text::ascii_upper(value[k]) : platform::text::ascii_lower(value[k]);
    }
    return b.value(known_value(std::move(value)), quoted);
  }
  b.unknown(p.source, quoted);
}

}  // namespace zz::shell
