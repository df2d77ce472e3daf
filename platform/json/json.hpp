// JSON for declared records and free values: one strict reader, one writer.
//
// Reading. Stored text goes through our own parser (Document::parse: members in text order,
// duplicates visible, positions known, nesting limit 127); a value from the page is wrapped
// with Document::from_value. Record readers see both as a Value and are written once:
//
//   // record.hpp                       (in the record's own namespace)
//   enum class Scope { message, run, day };
//   inline constexpr std::string_view kScopeNames[] = {"message", "run", "day"};
//   inline std::span<const std::string_view> json_enum_names(Scope) { return kScopeNames; }
//
//   struct Budget {
//     Scope scope = Scope::run;
//     std::optional<ProviderId> provider;  // null or missing: absent
//     double hard_usd = 0;
//     bool enabled = true;                 // the default when missing
//   };
//
//   // record.cpp
//   json::Status read_json(json::Value v, Budget& out) {
//     static const json::Record<Budget> kRecord("struct Budget", {
//         json::required<&Budget::scope>("scope"),
//         json::optional<&Budget::provider>("provider"),
//         json::required<&Budget::hard_usd>("hard_usd"),
//         json::defaulted<&Budget::enabled>("enabled"),
//     });
//     return kRecord.read(v, out);  // object or array form; `out` starts value-initialised
//   }
//   void write_json(json::Writer& w, const Budget& b) {
//     w.begin_object()
//         .field("scope", b.scope)
//         .field("provider", b.provider)    // absent: null
//         .field("hard_usd", b.hard_usd)
//         .field("enabled", b.enabled)
//         .end_object();                    // field_if(...) leaves an absent member out
//   }
//
//   auto budget = json::read_text<Budget>(stored);       // Result<Budget, json::Error>
//   auto from_page = json::read_value<Budget>(argument);  // same rules, no positions
//   std::string text = json::to_text(budget.value());    // compact; Writer::Style::pretty too
//
// Member types pick their readers: bool, std::string, double ("f64"), the unsigned widths
// (uint8_t "u8" ... uint64_t "u64"; read_usize for "usize"), int32_t/int64_t,
// nlohmann::json (any value), std::optional<T>, std::vector<T>, std::map / std::unordered_map
// keyed by text or a named enumeration, named enumerations, and any type with its own
// read_json(json::Value, T&) found by argument-dependent lookup. Another reader for one member:
// json::required<&T::member, my_reader>("name"). Tagged unions: json::read_tagged finds the
// variant, then that variant's Record reads the rest (see providers/records.cpp for Part).
// Failure texts: "missing field `x`", "duplicate field `x`", "invalid type: string \"x\",
// expected u32", "invalid value: integer `-1`, expected u64", "invalid length 2, expected
// struct Message with 8 elements", "unknown variant `X`, expected one of `a`, `b`, `c`",
// "trailing characters", each with " at line L column C" when found in text.
//
// Writing. Records list their members in declaration order through Writer; free values
// (nlohmann::json) keep their keys in ascending byte order. Doubles take the shortest form that
// reads back ("0.0", "0.1", "1e+300"), non-finite ones are null, invalid UTF-8 becomes U+FFFD.
// Prefer Writer/to_text over nlohmann's dump(): dump() throws on invalid UTF-8 and writes
// exponents and doubles in its own way.
#pragma once

#include "platform/json/document.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
