// The strict reading layer every record uses: primitive readers with their "expected" words,
// enumerations by name, lists and maps, and declared records read from an object or an array
// through a field table. See platform/json/json.hpp for an example.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/json/document.hpp"

namespace zz::platform::json {

using Status = Result<void, Error>;

// ---- Enumerations ---------------------------------------------------------------------------
// An enumeration joins by declaring, in its own namespace, a function that lists its names in
// value order (the enumerators must be 0, 1, 2, ...):
//   std::span<const std::string_view> json_enum_names(Role);
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { json_enum_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <NamedEnum E>
std::string_view enum_name(E e) {
  return json_enum_names(e)[static_cast<std::size_t>(e)];
}

// The value with exactly this name (case-sensitive), or nothing.
template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto names = json_enum_names(E{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "unknown variant `x`, expected one of `a`, `b`, `c`" (two names: "expected `a` or `b`").
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);

// An enumeration value: its name as a string, or an object whose single member is the name with
// null as its value. Gives the index of the name.
Result<std::size_t, Error> read_variant(Value v, std::span<const std::string_view> names);
// Member i's name of object v as an enumeration (a map key): only the plain name.
Result<std::size_t, Error> read_variant_key(Value object, std::size_t i,
                                            std::span<const std::string_view> names);

template <NamedEnum E>
Status read_json(Value v, E& out) {
  auto index = read_variant(v, json_enum_names(E{}));
  if (!index) return zz::err(std::move(index).error());
  out = static_cast<E>(*index);
  return {};
}

// ---- Primitives -----------------------------------------------------------------------------
// Numbers keep their kinds apart: an integer field refuses 1.5 and 1.0 ("invalid type: floating
// point `1.5`, expected u32") and names integers outside its width ("invalid value: integer
// `-1`, expected u64"); a double field takes any number.
Status read_json(Value v, bool& out);            // "a boolean"
Status read_json(Value v, std::string& out);     // "a string"
Status read_json(Value v, double& out);          // "f64"
Status read_json(Value v, std::uint8_t& out);    // "u8"
Status read_json(Value v, std::uint16_t& out);   // "u16"
Status read_json(Value v, std::uint32_t& out);   // "u32"
Status read_json(Value v, std::uint64_t& out);   // "u64"
Status read_json(Value v, std::int32_t& out);    // "i32"
Status read_json(Value v, std::int64_t& out);    // "i64"
Status read_usize(Value v, std::size_t& out);    // "usize" (size_t is uint64_t here)
Status read_json(Value v, nlohmann::json& out);  // any value; of a doubled key the last wins
Status read_unit(Value v);                       // null only: "unit"

// null reads as absent; anything else as T.
template <class T>
Status read_json(Value v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto s = read_json(v, value); !s) return s;
  out = std::move(value);
  return {};
}

// "a sequence"
template <class T, class A>
Status read_json(Value v, std::vector<T, A>& out) {
  if (!v.is_array()) return zz::err(v.invalid_type("a sequence"));
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T& item = out.emplace_back();
    if (auto s = read_json(v.element(i), item); !s) return s;
  }
  return {};
}

namespace detail {
template <class K>
Status read_key(Value object, std::size_t i, K& out) {
  if constexpr (std::is_same_v<K, std::string>) {
    out = std::string(object.key(i));
    return {};
  } else {
    static_assert(NamedEnum<K>, "map keys are strings or named enumerations");
    auto index = read_variant_key(object, i, json_enum_names(K{}));
    if (!index) return zz::err(std::move(index).error());
    out = static_cast<K>(*index);
    return {};
  }
}

template <class Map>
Status read_map(Value v, Map& out) {
  if (!v.is_object()) return zz::err(v.invalid_type("a map"));
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    typename Map::key_type key{};
    if (auto s = read_key(v, i, key); !s) return s;
    typename Map::mapped_type value{};
    if (auto s = read_json(v.member(i), value); !s) return s;
    out.insert_or_assign(std::move(key), std::move(value));  // a doubled key: the later wins
  }
  return {};
}
}  // namespace detail

// "a map"; keys are strings or named enumerations (then only plain names are accepted).
template <class K, class V, class C, class A>
Status read_json(Value v, std::map<K, V, C, A>& out) {
  return detail::read_map(v, out);
}
template <class K, class V, class H, class E, class A>
Status read_json(Value v, std::unordered_map<K, V, H, E, A>& out) {
  return detail::read_map(v, out);
}

// ---- Records --------------------------------------------------------------------------------
// How a member that is not given is treated:
//   required   missing in an object: "missing field `x`"; short array: "invalid length ...".
//   optional   missing in an object: the value the record started with (std::nullopt);
//              a short array still fails (all members are positional).
//   defaulted  missing in either form: the value the record started with.
// null is a value like any other here: an std::optional member reads it as absent, any other
// member refuses it with its type's text.
enum class Presence { required, optional, defaulted };

template <class T>
struct Field {
  std::string_view name;
  Presence presence;
  Status (*read)(Value, T&);
};

namespace detail {
template <class M>
struct member_pointer;
template <class C, class M>
struct member_pointer<M C::*> {
  using owner = C;
};
template <auto Ptr>
using owner_t = typename member_pointer<decltype(Ptr)>::owner;

template <auto Ptr, auto Read>
Status read_member(Value v, owner_t<Ptr>& owner) {
  if constexpr (std::is_null_pointer_v<decltype(Read)>) {
    return read_json(v, owner.*Ptr);
  } else {
    return Read(v, owner.*Ptr);
  }
}

struct FieldInfo {
  std::string_view name;
  Presence presence;
};
using ReadField = Status (*)(const void* record, std::size_t field, Value v, void* out);
Status read_record(Value v, std::string_view record_name, std::span<const FieldInfo> fields,
                   ReadField read, const void* record, void* out, std::string_view skip_key,
                   std::size_t skip_elements);
}  // namespace detail

// Field table entries. The member's type picks its reader; a second template argument names
// another one with the signature Status(Value, Member&), e.g. required<&T::n, read_usize>("n").
template <auto Ptr, auto Read = nullptr>
Field<detail::owner_t<Ptr>> required(std::string_view name) {
  return {name, Presence::required, &detail::read_member<Ptr, Read>};
}
template <auto Ptr, auto Read = nullptr>
Field<detail::owner_t<Ptr>> optional(std::string_view name) {
  return {name, Presence::optional, &detail::read_member<Ptr, Read>};
}
template <auto Ptr, auto Read = nullptr>
Field<detail::owner_t<Ptr>> defaulted(std::string_view name) {
  return {name, Presence::defaulted, &detail::read_member<Ptr, Read>};
}

// An internally tagged union read up to its tag: which variant, and the value whose other
// members (object form) or later elements (array form) hold the variant's fields.
struct Tagged {
  std::size_t variant;
  Value value;
  std::string_view tag_key;
  bool array_form;
};

// The tag member may stand anywhere in an object; in the array form it is the first element.
// Failures: "missing field `type`", "duplicate field `type`", "invalid type: ..., expected
// variant identifier", the unknown-variant text, and for a value that is neither object nor
// array "invalid type: ..., expected <expecting>" (e.g. "internally tagged enum Part").
Result<Tagged, Error> read_tagged(Value v, std::string_view tag_key,
                                  std::span<const std::string_view> variants,
                                  std::string_view expecting);

// A declared record: its failure name and its members in declaration order (which is also the
// element order of the array form).
template <class T>
class Record {
 public:
  // `name` is how failures name the record: "struct Message" gives "invalid type: string
  // \"x\", expected struct Message" and "invalid length 2, expected struct Message with 8
  // elements".
  Record(std::string_view name, std::initializer_list<Field<T>> fields) : name_(name) {
    for (const auto& f : fields) {
      infos_.push_back({f.name, f.presence});
      readers_.push_back(f.read);
    }
  }

  // Reads into `out`, which holds the defaults of the members that may be left out. Object
  // form: members in any order, unknown members skipped, a member given twice refused. Array
  // form: the member values by position; an array longer than the record is refused.
  Status read(Value v, T& out) const {
    return detail::read_record(v, name_, infos_, &Record::read_field, this, &out, {}, 0);
  }

  // The fields of one variant of a tagged union, from the same object (the tag skipped) or
  // from the elements after the tag. Read as a buffered copy, as variants are.
  Status read(const Tagged& t, T& out) const {
    return detail::read_record(t.value, name_, infos_, &Record::read_field, this, &out,
                               t.array_form ? std::string_view() : t.tag_key, t.array_form ? 1 : 0);
  }

 private:
  static Status read_field(const void* record, std::size_t field, Value v, void* out) {
    return static_cast<const Record*>(record)->readers_[field](v, *static_cast<T*>(out));
  }

  std::string_view name_;
  std::vector<detail::FieldInfo> infos_;
  std::vector<Status (*)(Value, T&)> readers_;
};

// ---- Whole texts and page values ------------------------------------------------------------
// Stored text: exactly one value, strict JSON, nesting limit 127, failures with positions.
template <class T>
Result<T, Error> read_text(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return zz::err(std::move(doc).error());
  T out{};
  if (auto s = read_json(doc->root(), out); !s) return zz::err(std::move(s).error());
  return Result<T, Error>(std::move(out));
}

// A value the page sent (already parsed): the same rules, no positions.
template <class T>
Result<T, Error> read_value(const nlohmann::json& value) {
  const Document doc = Document::from_value(value);
  T out{};
  if (auto s = read_json(doc.root(), out); !s) return zz::err(std::move(s).error());
  return Result<T, Error>(std::move(out));
}

}  // namespace zz::platform::json
