/*
 * Builds the words and values that expansion passes around. A known one carries text and perhaps a
 * glob pattern, an unknown one a description of what it stands for. value_of turns a word into a
 * value, by copy or by move, and keeps the pattern or the known tail.
 */
#include <utility>

#include "shell/expand/builder.hpp"
#include "shell/expand/expander.hpp"

namespace zz::shell {

Word literal_word(std::string value) {
  Word w;
  for (char c : value) {
    // The pattern gets a backslash before a glob character while the value stays plain: `a*` has
    // the value `a*` and the pattern `a\*`.
    if (is_glob_meta(c)) w.pattern.push_back('\\');
    w.pattern.push_back(c);
  }
  w.value = std::move(value);
  w.quoted = true;
  return w;
}

Word unknown_word(std::string what, bool may_split) {
  Word w;
  w.unknown = true;
  w.may_split = may_split;
  w.tail_known = false;
  w.what = std::move(what);
  return w;
}

Value known_value(std::string text) {
  Value v;
  v.text = std::move(text);
  return v;
}

Value unknown_value(std::string what) {
  Value v;
  v.unknown = true;
  v.what = what.empty() ? "a value" : std::move(what);
  return v;
}

Variable lost_array(const std::string& name) {
  Variable v;
  v.array = true;
  v.elements.push_back(unknown_value("the array " + name));
  v.elements.back().many = true;
  return v;
}

Value value_of(const Word& w) {
  if (w.unknown) {
    Value v = unknown_value(w.what);
    // In an unknown word, `value` counts only when tail_known is set, and then as the tail.
    if (w.tail_known) v.tail = w.value;
    return v;
  }
  Value v = known_value(w.value);
  if (w.glob) {
    v.glob = true;
    v.pattern = w.pattern;
  }
  return v;
}

Value value_of(Word&& w) {
  if (w.unknown) {
    Value v = unknown_value(std::move(w.what));
    if (w.tail_known) v.tail = std::move(w.value);
    return v;
  }
  Value v = known_value(std::move(w.value));
  if (w.glob) {
    v.glob = true;
    v.pattern = std::move(w.pattern);
  }
  return v;
}

std::string ifs_of(const ShellState& st) {
  const auto it = st.vars.find("IFS");
  if (it == st.vars.end() || it->second.elements.empty()) return " \t\n";
  const Value& v = it->second.elements.front();
  // An IFS known to be empty stays empty; the default replaces one that is unset or unknown.
  return v.known() ? v.text : std::string(" \t\n");
}

}  // namespace zz::shell
