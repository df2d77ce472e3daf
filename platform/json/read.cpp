/*
 * Turns a Value into typed C++ data or into a worded Error. The number readers switch on the
 * value's kind and share two range checks, the variant readers turn a name into its index in the
 * caller's list, and read_record matches an object or array against a field table and calls back
 * for the members it finds. The first failure is returned at once, placed at a key, at a value or
 * at its end, depending on where it is noticed. By then read_record may have filled part of the
 * output, so a record is usable only after success.
 */
#include "platform/json/read.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace zz::platform::json {
namespace {

// Integers within [0, max] of a field named `expected` ("u32", ...).
Status read_unsigned(Value v, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  switch (v.kind()) {
    case Kind::unsigned_int:
      if (v.as_unsigned() > max) return zz::err(v.invalid_value(expected));
      out = v.as_unsigned();
      return {};
    // A negative number is still an integer, so it is refused for its value and not its type: -1
    // for a u32 gives "invalid value: integer `-1`, expected u32".
    case Kind::signed_int:
      return zz::err(v.invalid_value(expected));
    default:
      return zz::err(v.invalid_type(expected));
  }
}

Status read_signed(Value v, std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out) {
  switch (v.kind()) {
    case Kind::unsigned_int:
      // Compared as unsigned before the cast, because 9223372036854775808 would turn negative as
      // an int64_t and slip under max. Both callers pass a max above zero, so casting max itself
      // loses nothing.
      if (v.as_unsigned() > static_cast<std::uint64_t>(max)) {
        return zz::err(v.invalid_value(expected));
      }
      out = static_cast<std::int64_t>(v.as_unsigned());
      return {};
    case Kind::signed_int:
      if (v.as_signed() < min || v.as_signed() > max) return zz::err(v.invalid_value(expected));
      out = v.as_signed();
      return {};
    default:
      return zz::err(v.invalid_type(expected));
  }
}

// The limit of U is checked on the 64-bit value, so the narrowing cast cannot lose bits: for
// uint8_t 255 passes and 256 is refused. On failure `out` is left as it was.
template <class U>
Status read_width(Value v, std::string_view expected, U& out) {
  std::uint64_t wide = 0;
  if (auto s = read_unsigned(v, std::numeric_limits<U>::max(), expected, wide); !s) return s;
  out = static_cast<U>(wide);
  return {};
}

// Compares bytes exactly and gives the first match. The index doubles as the enumerator's value in
// read_json for enumerations, so the order of `names` matters.
std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                     std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

std::string elements_text(std::string_view record, std::size_t count) {
  return fmt::format("{} with {} element{}", record, count, count == 1 ? "" : "s");
}

}  // namespace

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, ", found);
  // Lists of up to two names have their own wording, so the loop below runs for three or more, and
  // an empty list is never indexed.
  switch (names.size()) {
    case 0:
      out += "there are no variants";
      break;
    case 1:
      out += fmt::format("expected `{}`", names[0]);
      break;
    case 2:
      out += fmt::format("expected `{}` or `{}`", names[0], names[1]);
      break;
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
  }
  return out;
}

Result<std::size_t, Error> read_variant(Value v, std::span<const std::string_view> names) {
  if (v.is_string()) {
    const auto index = find_name(names, v.as_string());
    if (!index) return zz::err(v.error(unknown_variant(v.as_string(), names)));
    return *index;
  }
  if (v.is_object()) {
    // Text is read as it streams: the name first, then its value, then the closing brace; a
    // parsed value is checked for its single member first.
    if (v.direct_text()) {
      // In text an empty object fails at its closing brace, where the name should have started.
      if (v.size() == 0) return zz::err(v.error_at_end("expected value"));
    } else if (v.size() != 1) {
      return zz::err(v.error("invalid value: map, expected map with a single key"));
    }
    // Both forms have at least one member by now, so key 0 exists. An unknown name is reported
    // before its value is looked at.
    const auto index = find_name(names, v.key(0));
    if (!index) return zz::err(v.error_at_key(0, unknown_variant(v.key(0), names)));
    // The name carries no data: {"run":null} is accepted, while {"run":1} fails as not being a
    // unit.
    if (auto s = read_unit(v.member(0)); !s) return zz::err(std::move(s).error());
    // Only text gets here with a second member. The failure stands at the end of the first value,
    // where a closing brace was due.
    if (v.size() > 1) return zz::err(v.member(0).error_at_end("expected value"));
    return *index;
  }
  if (v.direct_text()) return zz::err(v.error_at_start("expected value"));
  return zz::err(v.invalid_type("string or map"));
}

Result<std::size_t, Error> read_variant_key(Value object, std::size_t i,
                                            std::span<const std::string_view> names) {
  // Callers keep i below object.size(), as read_map does. The failure points at the key, since the
  // value beside it is not at fault.
  const auto index = find_name(names, object.key(i));
  if (!index) return zz::err(object.error_at_key(i, unknown_variant(object.key(i), names)));
  return *index;
}

Status read_json(Value v, bool& out) {
  if (v.kind() != Kind::boolean) return zz::err(v.invalid_type("a boolean"));
  out = v.as_bool();
  return {};
}

Status read_json(Value v, std::string& out) {
  if (!v.is_string()) return zz::err(v.invalid_type("a string"));
  out = std::string(v.as_string());
  return {};
}

Status read_json(Value v, double& out) {
  switch (v.kind()) {
    case Kind::unsigned_int:
      // Integers beyond 2^53 are rounded to a neighbouring double: 9007199254740993 becomes
      // 9007199254740992.
      out = static_cast<double>(v.as_unsigned());
      return {};
    case Kind::signed_int:
      out = static_cast<double>(v.as_signed());
      return {};
    case Kind::floating:
      out = v.as_double();
      return {};
    default:
      return zz::err(v.invalid_type("f64"));
  }
}

Status read_json(Value v, std::uint8_t& out) { return read_width(v, "u8", out); }
Status read_json(Value v, std::uint16_t& out) { return read_width(v, "u16", out); }
Status read_json(Value v, std::uint32_t& out) { return read_width(v, "u32", out); }
Status read_json(Value v, std::uint64_t& out) { return read_width(v, "u64", out); }
// Has a name of its own because size_t and uint64_t are one type here, so an overload of read_json
// would clash. Only the word in the failure text differs.
Status read_usize(Value v, std::size_t& out) { return read_width(v, "usize", out); }

Status read_json(Value v, std::int32_t& out) {
  std::int64_t wide = 0;
  // The range is checked in 64 bits first: 2147483648 is refused here and never reaches the cast.
  if (auto s = read_signed(v, INT32_MIN, INT32_MAX, "i32", wide); !s) return s;
  out = static_cast<std::int32_t>(wide);
  return {};
}

Status read_json(Value v, std::int64_t& out) {
  return read_signed(v, INT64_MIN, INT64_MAX, "i64", out);
}

Status read_json(Value v, nlohmann::json& out) {
  out = to_nlohmann(v);
  return {};
}

Status read_unit(Value v) {
  if (!v.is_null()) return zz::err(v.invalid_type("unit"));
  return {};
}

Result<Tagged, Error> read_tagged(Value v, std::string_view tag_key,
                                  std::span<const std::string_view> variants,
                                  std::string_view expecting) {
  // Shared by both forms. Unlike read_variant it takes only a string, so a tag written as
  // {"name":null} is refused.
  auto read_tag = [&](Value tag) -> Result<std::size_t, Error> {
    if (!tag.is_string()) return zz::err(tag.invalid_type("variant identifier"));
    const auto index = find_name(variants, tag.as_string());
    if (!index) return zz::err(tag.error(unknown_variant(tag.as_string(), variants)));
    return *index;
  };
  if (v.is_object()) {
    std::optional<std::size_t> variant;
    // Runs on after the tag is found, so that a second tag further on is noticed and refused at
    // its own key.
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v.key(i) != tag_key) continue;
      if (variant) {
        return zz::err(v.error_at_key(i, fmt::format("duplicate field `{}`", tag_key)));
      }
      auto index = read_tag(v.member(i));
      if (!index) return zz::err(std::move(index).error());
      variant = *index;
    }
    if (!variant) return zz::err(v.error_at_end(fmt::format("missing field `{}`", tag_key)));
    // Only the tag has been checked so far; the variant's Record reads the rest from this buffered
    // value. tag_key is kept as a view, so its characters must outlive the Tagged.
    return Tagged{*variant, v.buffered(), tag_key, false};
  }
  if (v.is_array()) {
    if (v.size() == 0) return zz::err(v.error_at_end(fmt::format("missing field `{}`", tag_key)));
    auto index = read_tag(v.element(0));
    if (!index) return zz::err(std::move(index).error());
    return Tagged{*index, v.buffered(), tag_key, true};
  }
  return zz::err(v.invalid_type(expecting));
}

namespace detail {

// The part of Record<T>::read that does not depend on T. `record` and `out` are only handed back
// to `read`, which casts them, so all three must belong to the same T.
Status read_record(Value v, std::string_view record_name, std::span<const FieldInfo> fields,
                   ReadField read, const void* record, void* out, std::string_view skip_key,
                   std::size_t skip_elements) {
  if (v.is_object()) {
    // Records have few members: a linear search and a small seen-list beat any map.
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::string_view key = v.key(i);
      // The tag is passed over before the lookup, so it is neither matched to a field nor marked
      // as seen.
      if (!skip_key.empty() && key == skip_key) continue;
      std::size_t f = 0;
      while (f < fields.size() && fields[f].name != key) ++f;
      if (f == fields.size()) continue;  // unknown members are skipped
      // Only declared members are tracked, so an unknown member may be repeated without failing.
      if (seen[f]) return zz::err(v.error_at_key(i, fmt::format("duplicate field `{}`", key)));
      seen[f] = true;
      // Members are read in the order they stand, so a bad value is reported before any missing
      // field.
      if (auto s = read(record, f, v.member(i), out); !s) return s;
    }
    // Goes by table order, so the first required field not seen is the one named. Optional and
    // defaulted ones keep what `out` held on entry.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (!seen[f] && fields[f].presence == Presence::required) {
        return zz::err(v.error_at_end(fmt::format("missing field `{}`", fields[f].name)));
      }
    }
    return {};
  }
  if (v.is_array()) {
    // The array must hold at least skip_elements elements or this unsigned subtraction wraps.
    // read_tagged ensures it by taking the tag from element 0 first.
    const std::size_t given = v.size() - skip_elements;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f < given) {
        if (auto s = read(record, f, v.element(skip_elements + f), out); !s) return s;
      } else if (fields[f].presence != Presence::defaulted) {
        // Optional fields fail here too, since leaving one out would shift the later positions.
        // One element for three required fields gives "invalid length 1, expected ... with 3
        // elements".
        return zz::err(v.error_at_end(fmt::format("invalid length {}, expected {}", f,
                                                  elements_text(record_name, fields.size()))));
      }
    }
    // Checked after the declared fields were read, so a bad value among them is reported before
    // the surplus.
    if (given > fields.size()) {
      // Text is read as it streams and stops at the first element too many; a buffered copy
      // and a parsed value count what is left over.
      if (v.direct_text()) {
        return zz::err(
            v.element(skip_elements + fields.size()).error_at_start("trailing characters"));
      }
      if (v.is_buffered()) {
        return zz::err(
            v.error_at_end(fmt::format("invalid length {}, expected {} element{} in sequence",
                                       given, fields.size(), fields.size() == 1 ? "" : "s")));
      }
      return zz::err(v.error_at_end(
          fmt::format("invalid length {}, expected fewer elements in array", given)));
    }
    return {};
  }
  return zz::err(v.invalid_type(record_name));
}

}  // namespace detail
}  // namespace zz::platform::json
