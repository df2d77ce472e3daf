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

// The operators that test whether the value is set, or with `:` set and not empty: the test's
// letter and whether it has the `:`.
std::optional<std::pair<char, bool>> set_test(ParamOp o) {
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
}

// ${x#p}, ${x##p}, ${x%p}, ${x%%p}: the value without the shortest or longest match of the
// glob `pattern` at its front or back.
std::string without_match(std::string value, const std::string& pattern, ParamOp op) {
  const bool longest = op == ParamOp::remove_long_prefix || op == ParamOp::remove_long_suffix;
  const bool front = op == ParamOp::remove_prefix || op == ParamOp::remove_long_prefix;
  const std::size_t n = value.size();
  std::optional<std::size_t> cut;
  for (std::size_t step = 0; step <= n; ++step) {
    const std::size_t k = longest ? n - step : step;
    const std::string piece = front ? value.substr(0, k) : value.substr(n - k);
    if (::fnmatch(pattern.c_str(), piece.c_str(), 0) == 0) {
      cut = k;
      break;
    }
  }
  if (cut) value = front ? value.substr(*cut) : value.substr(0, n - *cut);
  return value;
}

}  // namespace

bool Expander::Named::any_unknown() const {
  return std::any_of(elements.begin(), elements.end(), [](const Value& v) { return !v.known(); });
}

bool Expander::Named::empty() const {
  return elements.empty() ||
         (elements.size() == 1 && elements[0].known() && elements[0].text.empty());
}

void Expander::parameter(Builder& b, const WordPart& p, bool quoted) {
  const ParamOp op = p.op;
  std::optional<Variable> var;
  if (!named_variable(b, p, quoted, var)) return;
  // The lookup made a copy of the variable: past the budget the value is not known, and nothing
  // more of it is built.
  if (var && !host_.spend(cost_of(var->elements))) {
    return b.unknown("a value past the budget", quoted);
  }
  std::optional<Named> named = named_elements(p, std::move(var));
  if (!named) return b.unknown(p.source, quoted);
  Named& n = *named;
  if (op == ParamOp::plain) return add_elements(b, n, n.elements, quoted);
  if (op == ParamOp::length) {
    if (n.all && n.any_unknown() && lost(Variable{n.elements})) return b.unknown(p.source, quoted);
    if (n.all) return b.value(known_value(std::to_string(n.elements.size())), quoted);
    if (n.any_unknown()) return b.unknown(p.source, quoted);
    return b.value(known_value(std::to_string(n.elements.empty() ? 0 : n.elements[0].text.size())),
                   quoted);
  }
  if (const auto test = set_test(op)) return tested(b, p, n, quoted, test->first, test->second);
  if (op == ParamOp::transform) expand_prompts(b, p, n);
  if (op == ParamOp::substring && n.all) return slice(b, p, n, quoted);
  // The rest change a known value.
  if (n.all) return unknown_elements(b, p, n, quoted);
  if (n.any_unknown() || n.elements.size() != 1) return b.unknown(p.source, quoted);
  change_value(b, p, quoted, n.elements[0].text);
}

// The variable `p` names (through the name `${!ref}` holds when indirect); nothing when it is
// not set. False when the name cannot be known: the expansion is then written as unknown.
bool Expander::named_variable(Builder& b, const WordPart& p, bool quoted,
                              std::optional<Variable>& var) {
  const auto not_known = [&] {
    b.unknown(p.source, quoted);
    return false;
  };
  if (p.indirect && p.op != ParamOp::plain) return not_known();
  if (!p.indirect) {
    var = lookup(p.text);
    return true;
  }
  if (!p.index.empty()) return not_known();  // ${!a[@]}: the keys
  // ${!ref} of a name reference is the name it holds.
  if (const auto it = host_.state().vars.find(p.text);
      it != host_.state().vars.end() && it->second.nameref) {
    return not_known();
  }
  const auto ref = lookup(p.text);
  if (!ref || ref->elements.empty()) {
    var = std::nullopt;
    return true;
  }
  if (!ref->elements.front().known()) return not_known();
  const std::string& target = ref->elements.front().text;
  const std::size_t bracket = target.find('[');
  if (target.ends_with("[@]") || target.ends_with("[*]")) {
    b.unknown_fields(p.source);
    return false;
  }
  if (bracket != std::string::npos) {
    // The shell expands the subscript of the name it finds, substitutions and all.
    if (expands_again(std::string_view(target).substr(bracket))) {
      host_.doubt("a substitution in the subscript of `" + target.substr(0, 80) + "`, the name " +
                  p.source + " expands to");
    }
    return not_known();
  }
  if (target.empty() ||
      !(is_name_start(target[0]) || std::isdigit(static_cast<unsigned char>(target[0])) ||
        target == "@" || target == "*")) {
    return not_known();
  }
  var = lookup(target);
  return true;
}

// The elements named: all of them for [@] and [*], one for a subscript, the first otherwise.
// Nothing when the subscript cannot be known.
std::optional<Expander::Named> Expander::named_elements(const WordPart& p,
                                                        std::optional<Variable> var) {
  Named n;
  n.all = p.text == "@" || p.text == "*";
  n.star = p.text == "*" || p.index == "*";
  n.set = var.has_value();
  if (!var) return n;
  if (p.index == "@" || p.index == "*") {
    n.all = true;
    n.elements = std::move(var->elements);
  } else if (!p.index.empty()) {
    auto k = arithmetic_text(p.index);
    if (!k || lost(*var)) return std::nullopt;
    // A negative subscript counts back from the end.
    if (*k < 0) *k += static_cast<long long>(var->elements.size());
    if (*k >= 0 && static_cast<std::size_t>(*k) < var->elements.size()) {
      n.elements.push_back(var->elements[static_cast<std::size_t>(*k)]);
    } else if (!var->array && !var->elements.empty() && !var->elements.front().known()) {
      n.elements.push_back(std::move(var->elements.front()));
    }
  } else if (n.all) {
    n.elements = std::move(var->elements);
  } else if (!var->elements.empty()) {
    n.elements.push_back(std::move(var->elements.front()));
  }
  return n;
}

// The elements `els` as fields: each its own when quoted or split, else joined by a blank; "$*"
// joins them with the first of $IFS.
void Expander::add_elements(Builder& b, const Named& n, const std::vector<Value>& els,
                            bool quoted) {
  if (quoted || b.splits()) b.reserve_fields(els.size());
  for (std::size_t k = 0; k < els.size(); ++k) {
    if (k > 0) {
      if (quoted && n.star) {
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
  if (quoted && n.all && els.empty()) return;  // "$@" with nothing: no field at all
}

// What cannot be known of all the elements may be any number of fields.
void Expander::unknown_elements(Builder& b, const WordPart& p, const Named& n, bool quoted) {
  if (n.all) return b.unknown_fields(p.source);
  return b.unknown(p.source, quoted);
}

// ${x-w}, ${x:=w}, ${x?w}, ${x+w} and the like: `kind` is the test's letter, `colon` whether an
// empty value counts as unset.
void Expander::tested(Builder& b, const WordPart& p, const Named& n, bool quoted, char kind,
                      bool colon) {
  // The word is read whether it is used or not: what it runs is judged either way.
  const bool use_word = !n.set || (colon && n.empty());
  if (n.any_unknown()) {
    Builder one(host_, b.ifs(), false);
    parts(one, p.parts, true);
    const std::vector<Word> word = one.finish();
    // Not known whether it is set, a default or an assigned word may be what it holds: what the
    // word shows is kept as what the value shows of its end, as a variable's own end is.
    if ((kind == '-' || kind == '=') && n.elements.size() == 1 && word.size() == 1 &&
        !word.front().unknown && !word.front().value.empty()) {
      Value v = unknown_value(p.source);
      v.tail = word.front().value;
      return b.value(v, quoted);
    }
    return unknown_elements(b, p, n, quoted);
  }
  const bool substitute = kind == '+' ? !use_word : use_word;
  if (kind == '?') {
    Builder ignored(host_, b.ifs(), false);
    parts(ignored, p.parts, true);
    if (use_word) return unknown_elements(b, p, n, quoted);  // the shell stops there
    return add_elements(b, n, n.elements, quoted);
  }
  if (!substitute) {
    Builder ignored(host_, b.ifs(), false);
    parts(ignored, p.parts, true);
    if (kind == '+') return;
    return add_elements(b, n, n.elements, quoted);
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

// `${x@P}` expands the value as a prompt: the substitutions in it run.
void Expander::expand_prompts(Builder& b, const WordPart& p, const Named& n) {
  Builder lb(host_, b.ifs(), false);
  parts(lb, p.parts, true);
  std::vector<Word> letter = lb.finish();
  if (letter.empty() || letter.front().unknown || letter.front().value == "P") {
    for (const Value& v : n.elements) {
      if (!v.known()) {
        host_.doubt("the prompt `" + v.what + "` expanded by " + p.source);
      } else if (expands_again(v.text)) {
        host_.read_text(v.text);
      }
    }
  }
}

// ${a[@]:offset:length}: the elements from the offset on ($0 first for $@).
void Expander::slice(Builder& b, const WordPart& p, Named& n, bool quoted) {
  if (lost(Variable{n.elements})) return unknown_elements(b, p, n, quoted);
  RawWord off;
  off.parts = p.parts;
  const auto o = arithmetic(off);
  std::optional<long long> l;
  if (!p.length.empty()) {
    RawWord lw;
    lw.parts = p.length;
    l = arithmetic(lw);
    if (!l || *l < 0) return unknown_elements(b, p, n, quoted);
  }
  if (!o) return unknown_elements(b, p, n, quoted);
  std::vector<Value>& elements = n.elements;
  if (p.text == "@" || p.text == "*") elements.insert(elements.begin(), host_.state().zero);
  const auto count = static_cast<long long>(elements.size());
  const long long start = *o < 0 ? count + *o : *o;
  std::vector<Value> slice;
  for (long long k = std::max<long long>(start, 0); k < count && start >= 0; ++k) {
    if (l && static_cast<long long>(slice.size()) == *l) break;
    slice.push_back(std::move(elements[static_cast<std::size_t>(k)]));
  }
  return add_elements(b, n, slice, quoted);
}

// The operators that change one known value: removal and replacement of a pattern, a
// substring, a change of case.
void Expander::change_value(Builder& b, const WordPart& p, bool quoted, std::string value) {
  const ParamOp op = p.op;
  Builder pb(host_, b.ifs(), false);
  // The pattern is its own word: its wildcards are active inside double quotes too.
  parts(pb, p.parts, false);
  std::vector<Word> pw = pb.finish();
  Word pattern = pw.empty() ? literal_word("") : std::move(pw.front());
  if (pattern.unknown) return b.unknown(p.source, quoted);
  if (op == ParamOp::remove_prefix || op == ParamOp::remove_long_prefix ||
      op == ParamOp::remove_suffix || op == ParamOp::remove_long_suffix) {
    if (value.size() > kMaxPatternValue) return b.unknown(p.source, quoted);
    return b.value(known_value(without_match(std::move(value), pattern.pattern, op)), quoted);
  }
  if (op == ParamOp::replace_first || op == ParamOp::replace_all || op == ParamOp::replace_prefix ||
      op == ParamOp::replace_suffix) {
    if (pattern.glob || pattern.value.empty()) return b.unknown(p.source, quoted);
    return replace(b, p, quoted, std::move(value), pattern.value);
  }
  if (op == ParamOp::substring) return substring(b, p, quoted, value);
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

// ${x/pat/rep}, ${x//pat/rep}, ${x/#pat/rep}, ${x/%pat/rep} of a pattern without wildcards.
void Expander::replace(Builder& b, const WordPart& p, bool quoted, std::string value,
                       const std::string& pat) {
  const ParamOp op = p.op;
  Builder rb(host_, b.ifs(), false);
  parts(rb, p.replacement, true);
  std::vector<Word> rw = rb.finish();
  const Word rep = rw.empty() ? literal_word("") : std::move(rw.front());
  if (rep.unknown) return b.unknown(p.source, quoted);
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

// ${x:offset} and ${x:offset:length} of one value.
void Expander::substring(Builder& b, const WordPart& p, bool quoted, const std::string& value) {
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

}  // namespace zz::shell
