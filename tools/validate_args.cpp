/*
 * Checks a tool call's JSON arguments against a schema and words the first problem found as one
 * sentence. validate_args looks at the object as a whole first (its shape, the marker for
 * unparsable input, required names, unknown names), then hands each member that has an object
 * schema to check_member, which tests type, enum and bounds in that order. Enum options are
 * compared with json_strict_equal, and limits are printed through plain_double_text. The functions
 * share no state, and a schema part of the wrong shape is skipped rather than reported.
 */
#include "tools/validate_args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "platform/text/utf8.hpp"

namespace zz::tools {
namespace {

using nlohmann::json;

constexpr std::size_t kInvalidJsonShown = 200;  // code points of the raw text quoted back

enum class NumberForm { unsigned_int, signed_int, floating };

// Programmatically built values hold non-negative integers as signed; the reader holds them as
// unsigned. Both are the unsigned form.
NumberForm number_form(const json& v) {
  // The value must be a number, since get throws on other kinds. A 5 stored as signed and a 5
  // stored as unsigned both give unsigned_int; -5 gives signed_int.
  if (v.is_number_float()) return NumberForm::floating;
  if (v.is_number_unsigned()) return NumberForm::unsigned_int;
  return v.get<std::int64_t>() < 0 ? NumberForm::signed_int : NumberForm::unsigned_int;
}

// Reads the number in the form it is stored in, so an unsigned value above the signed 64-bit
// maximum does not turn negative on the way to double.
double as_double(const json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  return static_cast<double>(v.get<std::int64_t>());
}

// "integer" refuses 1.0, because it is held as a float, while "number" takes both forms.
bool type_matches(std::string_view type, const json& v) {
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") return v.is_number_integer();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return true;  // "null" and unknown names check nothing
}

std::optional<std::string> check_member(const std::string& name, const json& schema,
                                        const json& value) {
  if (auto t = schema.find("type"); t != schema.end() && t->is_string()) {
    const auto& type = t->get_ref<const std::string&>();
    if (!type_matches(type, value)) {
      return fmt::format("argument `{}` must be of type {}", name, type);
    }
  }
  // An enum that is not an array is ignored, but an empty array refuses every value, as nothing
  // can set found.
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool found = false;
    for (const auto& option : *e) {
      if (json_strict_equal(option, value)) {
        found = true;
        break;
      }
    }
    if (!found) return fmt::format("argument `{}` must be one of {}", name, e->dump());
  }
  // Bounds apply to any number, even when the schema names no type. Both are inclusive: with a
  // maximum of 10, 10 passes and 10.5 fails.
  if (value.is_number()) {
    if (auto mx = schema.find("maximum"); mx != schema.end() && mx->is_number()) {
      if (as_double(value) > as_double(*mx)) {
        return fmt::format("argument `{}` must be \xE2\x89\xA4 {}", name,
                           plain_double_text(as_double(*mx)));
      }
    }
    if (auto mn = schema.find("minimum"); mn != schema.end() && mn->is_number()) {
      if (as_double(value) < as_double(*mn)) {
        return fmt::format("argument `{}` must be \xE2\x89\xA5 {}", name,
                           plain_double_text(as_double(*mn)));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// A float gives no value even when it is whole, so 3.0 is absent while 3 is 3.
std::optional<std::uint64_t> non_negative_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

bool json_strict_equal(const json& a, const json& b) {
  // Numbers are settled before the type comparison below, because a signed 5 and an unsigned 5
  // have different json types and would be called unequal there.
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    const NumberForm fa = number_form(a);
    if (fa != number_form(b)) return false;
    switch (fa) {
      case NumberForm::floating:
        return a.get<double>() == b.get<double>();
      case NumberForm::unsigned_int:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case NumberForm::signed_int:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return false;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_strict_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      // With equal sizes and unique keys, finding each key of a in b is enough to show that b has
      // no extra key.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_strict_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;  // binary values, which the reader never produces
  }
}

std::string plain_double_text(double d) {
  if (!std::isfinite(d)) return fmt::format("{}", d);
  // {fmt} gives the shortest round-trip digits, sometimes with an exponent; spell it out.
  std::string s = fmt::format("{}", d);
  const std::size_t e = s.find_first_of("eE");
  if (e == std::string::npos) {
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
  }
  // Parsing starts just after the "e", and atoi takes the sign: "+21" gives 21 and "-07" gives -7.
  const int exponent = std::atoi(s.c_str() + e + 1);
  std::string mantissa = s.substr(0, e);
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point in the mantissa
  for (char c : mantissa) {
    if (c == '.') {
      point = static_cast<int>(digits.size());
    } else {
      digits += c;
    }
  }
  if (mantissa.find('.') == std::string::npos) point = static_cast<int>(digits.size());
  // Where the decimal point lands among the digits. For "1.5e-07" the digits are "15", point is 1
  // and the exponent -7, so this is -6 and the result is "0." plus six zeros plus "15".
  const int int_digits = point + exponent;
  std::string out;
  if (int_digits <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-int_digits), '0') + digits;
  } else if (int_digits >= static_cast<int>(digits.size())) {
    // The point lies at or past the last digit, so zeros fill the gap: "1e+21" has one digit and
    // int_digits 22, which adds 21 zeros.
    out = digits + std::string(static_cast<std::size_t>(int_digits) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(int_digits)) + "." +
          digits.substr(static_cast<std::size_t>(int_digits));
  }
  return sign + out;
}

std::optional<std::string> validate_args(const json& schema, const json& args) {
  if (!args.is_object()) return std::string("arguments must be a JSON object");
  // Tested before the required names, so that unparsable input is reported as such and not as a
  // missing argument. The text is made valid UTF-8 before it is cut by code points.
  if (auto raw = args.find("__invalid_json"); raw != args.end() && raw->is_string()) {
    const auto& text = raw->get_ref<const std::string&>();
    return fmt::format(
        "arguments are not valid JSON: {}",
        platform::text::first_code_points(platform::text::lossy_utf8(text), kInvalidJsonShown));
  }
  if (!schema.is_object()) return std::nullopt;
  if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
    for (const auto& name : *req) {
      if (!name.is_string()) continue;
      const auto& n = name.get_ref<const std::string&>();
      auto member = args.find(n);
      // An explicit null counts as missing.
      if (member == args.end() || member->is_null()) {
        return fmt::format("missing required argument `{}`", n);
      }
    }
  }
  auto props = schema.find("properties");
  // Without a properties object there are no known names, so additionalProperties is not looked at
  // either.
  if (props == schema.end() || !props->is_object()) return std::nullopt;
  if (auto extra = schema.find("additionalProperties");
      extra != schema.end() && extra->is_boolean() && !extra->get<bool>()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (!props->contains(it.key())) return fmt::format("unknown argument `{}`", it.key());
    }
  }
  for (auto it = args.begin(); it != args.end(); ++it) {
    auto member_schema = props->find(it.key());
    if (member_schema == props->end() || !member_schema->is_object()) continue;
    // A null for an optional member is not skipped: against type "string" it fails like any other
    // wrong type.
    if (auto problem = check_member(it.key(), *member_schema, it.value())) return problem;
  }
  return std::nullopt;
}

}  // namespace zz::tools
