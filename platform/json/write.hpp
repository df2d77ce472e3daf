// JSON writing: declared records member by member in declaration order, free values
// (nlohmann::json) with sorted keys, one escaping and one number form for both.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/read.hpp"

namespace zz::platform::json {

// Appends the shortest decimal that reads back to the same double; a whole value written
// without an exponent keeps ".0" (0.0, 1.0, 0.1, 1e+300, 1e-7). Not for non-finite values.
void append_double(std::string& out, double d);
// Appends s as a JSON string: quotation mark and backslash escaped, \b \f \n \r \t, other
// control characters as \u00xx (lower-case hex), everything else as UTF-8 (the solidus too).
// Invalid UTF-8 is replaced by U+FFFD, so tool output never makes writing fail.
void append_string(std::string& out, std::string_view s);

class Writer {
 public:
  // Compact: no blank anywhere. Pretty: one member or element per line, indented by two
  // spaces, ": " after names, empty containers as {} and [], no final line break.
  enum class Style { compact, pretty };

  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The name of the next member of the current object.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool b);
  template <std::integral I>
  Writer& integer(I i) {
    if constexpr (std::is_signed_v<I>) {
      return signed_integer(static_cast<std::int64_t>(i));
    } else {
      return unsigned_integer(static_cast<std::uint64_t>(i));
    }
  }
  Writer& floating(double d);  // non-finite values as null
  Writer& string(std::string_view s);
  // A free value: object members in ascending byte order of their names.
  Writer& free(const nlohmann::json& value);
  // Text that already is one JSON value (a stored record), copied unchecked.
  Writer& raw(std::string_view json_text);

  // Any value with a write_json overload (records, enumerations, lists, maps, optionals).
  template <class T>
  Writer& value(const T& v) {
    write_json(*this, v);
    return *this;
  }
  // A member that is always written (an absent std::optional as null).
  template <class T>
  Writer& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  // A member left out when absent.
  template <class T>
  Writer& field_if(std::string_view name, const std::optional<T>& v) {
    if (v) field(name, *v);
    return *this;
  }

  std::string& out() { return out_; }

 private:
  Writer& signed_integer(std::int64_t i);
  Writer& unsigned_integer(std::uint64_t u);
  void before_value();
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  Style style_;
  int depth_ = 0;
  bool need_comma_ = false;  // the current container has an item already
  bool after_key_ = false;   // the next value belongs to the key just written
};

// ---- write_json overloads for the building blocks -------------------------------------------
inline void write_json(Writer& w, bool b) { w.boolean(b); }
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) void write_json(Writer& w, I i) {
  w.integer(i);
}
inline void write_json(Writer& w, double d) { w.floating(d); }
inline void write_json(Writer& w, std::string_view s) { w.string(s); }
inline void write_json(Writer& w, const std::string& s) { w.string(s); }
inline void write_json(Writer& w, const char* s) { w.string(s); }
template <class J>
requires std::same_as<J, nlohmann::json>
void write_json(Writer& w, const J& j) { w.free(j); }
template <NamedEnum E>
void write_json(Writer& w, E e) {
  w.string(enum_name(e));
}
template <class T>
void write_json(Writer& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}
template <class T, class A>
void write_json(Writer& w, const std::vector<T, A>& list) {
  w.begin_array();
  for (const auto& item : list) write_json(w, item);
  w.end_array();
}
// Maps keyed by text or by a named enumeration, in the map's order (for an enumeration that is
// its declared order).
template <class K, class V, class C, class A>
void write_json(Writer& w, const std::map<K, V, C, A>& map) {
  w.begin_object();
  for (const auto& [k, v] : map) {
    if constexpr (std::is_same_v<K, std::string>) {
      w.key(k);
    } else {
      static_assert(NamedEnum<K>, "map keys are strings or named enumerations");
      w.key(enum_name(k));
    }
    write_json(w, v);
  }
  w.end_object();
}

// The whole value as text.
template <class T>
std::string to_text(const T& v, Writer::Style style = Writer::Style::compact) {
  std::string out;
  Writer w(out, style);
  write_json(w, v);
  return out;
}

}  // namespace zz::platform::json
