/*
 * Checks how a tool call's JSON arguments are held against a schema, where an empty optional means
 * accepted and any other result is one message. The main table sends each row through
 * validate_args, using kSchema when a row brings no schema. The later tests build their input in
 * code to reach what the table leaves out: a long multi-byte marker text, numbers made without
 * parsing, and the decimal text of doubles. Messages are compared whole, so a change of wording
 * must be made here too.
 */
#include "tools/validate_args.hpp"

#include <gtest/gtest.h>

namespace zz::tools {
namespace {

using nlohmann::json;

// Mixes rules that are enforced with forms that are passed over: the 7 in `required` is no name,
// `anything` has a list of types, `nothing` has type null, and `list` and `obj` carry inner
// schemas. In `required`, `path` stands before `mode`, which decides the name reported for an
// empty object.
const json kSchema = json::parse(R"({
  "type": "object",
  "properties": {
    "path": {"type": "string"},
    "offset": {"type": "integer", "minimum": 1},
    "depth": {"type": "integer", "minimum": 1, "maximum": 3},
    "ratio": {"type": "number", "maximum": 0.5},
    "mode": {"type": "string", "enum": ["create", "overwrite", "append"]},
    "flag": {"type": "boolean"},
    "list": {"type": "array", "items": {"type": "string"}},
    "obj": {"type": "object", "properties": {"x": {"type": "string"}}},
    "anything": {"type": ["string", "null"]},
    "nothing": {"type": "null"},
    "count": {"enum": [1, -1, 1.5, null, true, "x", [1], {"a": 1}]}
  },
  "required": ["path", 7, "mode"],
  "additionalProperties": false
})");

// Rows that break two rules at once fix the order of the checks. With `b` and `a` both unknown,
// `a` is reported, and a `mode` of 5 fails both type and enum but gets only the type message.
TEST(ValidateArgs, Table) {
  struct Case {
    std::string name;
    std::string schema;  // empty: kSchema
    std::string args;
    // Holds no value when the arguments must pass, else the complete message.
    std::optional<std::string> expected;
  };
  // The two required members without their braces, so a row can append one more. With both
  // present, the appended member is the only thing left to complain about: adding `"depth":4`
  // breaks just the maximum of 3.
  const std::string ok_base = R"("path":"p","mode":"create")";
  const std::vector<Case> cases = {
      {"array arguments", "", "[1]", "arguments must be a JSON object"},
      {"string arguments", "{}", "\"x\"", "arguments must be a JSON object"},
      {"null arguments", "5", "null", "arguments must be a JSON object"},
      {"marker without properties", "{\"type\":\"object\"}", R"({"__invalid_json":"{oops"})",
       "arguments are not valid JSON: {oops"},
      {"marker that is not a string is a member", "{\"type\":\"object\"}",
       R"({"__invalid_json":1})", std::nullopt},
      {"schema not an object passes", "[1]", R"({"x":1})", std::nullopt},
      {"null required member is missing", "", R"({"path":null,"mode":"create"})",
       "missing required argument `path`"},
      {"first missing name of the list", "", "{}", "missing required argument `path`"},
      {"non-string required entries are skipped", "", R"({"path":"p"})",
       "missing required argument `mode`"},
      {"no properties: nothing more is checked",
       R"({"required":["a"],"additionalProperties":false})", R"({"a":1,"b":2})", std::nullopt},
      {"unknown members are reported in name order", "", "{" + ok_base + R"(,"b":1,"a":2})",
       "unknown argument `a`"},
      {"unknown members pass without additionalProperties false",
       R"({"properties":{"x":{"type":"string"}}})", R"({"y":5})", std::nullopt},
      {"additionalProperties other than false allows them",
       R"({"properties":{},"additionalProperties":0})", R"({"y":5})", std::nullopt},
      {"integer given as 1.0", "", "{" + ok_base + R"(,"offset":1.0})",
       "argument `offset` must be of type integer"},
      {"integer given as 3e0", "", "{" + ok_base + R"(,"offset":3e0})",
       "argument `offset` must be of type integer"},
      {"integer given as 1", "", "{" + ok_base + R"(,"offset":1})", std::nullopt},
      {"negative integer is an integer", "", "{" + ok_base + R"(,"offset":-3})",
       "argument `offset` must be \xE2\x89\xA5 1"},
      {"maximum", "", "{" + ok_base + R"(,"depth":4})", "argument `depth` must be \xE2\x89\xA4 3"},
      {"minimum", "", "{" + ok_base + R"(,"depth":0})", "argument `depth` must be \xE2\x89\xA5 1"},
      {"fractional bound", "", "{" + ok_base + R"(,"ratio":0.75})",
       "argument `ratio` must be \xE2\x89\xA4 0.5"},
      {"number accepts integers", "", "{" + ok_base + R"(,"ratio":0})", std::nullopt},
      {"enum is case-sensitive", "", R"({"path":"p","mode":"Create"})",
       R"(argument `mode` must be one of ["create","overwrite","append"])"},
      {"type is checked before enum", "", R"({"path":"p","mode":5})",
       "argument `mode` must be of type string"},
      {"enum keeps number forms apart", "", "{" + ok_base + R"(,"count":1.0})",
       R"(argument `count` must be one of [1,-1,1.5,null,true,"x",[1],{"a":1}])"},
      {"enum unsigned", "", "{" + ok_base + R"(,"count":1})", std::nullopt},
      {"enum signed", "", "{" + ok_base + R"(,"count":-1})", std::nullopt},
      {"enum double", "", "{" + ok_base + R"(,"count":1.5})", std::nullopt},
      {"enum null", "", "{" + ok_base + R"(,"count":null})", std::nullopt},
      {"enum array", "", "{" + ok_base + R"(,"count":[1]})", std::nullopt},
      {"enum array of another form", "", "{" + ok_base + R"(,"count":[1.0]})",
       R"(argument `count` must be one of [1,-1,1.5,null,true,"x",[1],{"a":1}])"},
      {"enum object", "", "{" + ok_base + R"(,"count":{"a":1}})", std::nullopt},
      {"empty enum rejects everything", R"({"properties":{"e":{"enum":[]}}})", R"({"e":1})",
       "argument `e` must be one of []"},
      {"boolean", "", "{" + ok_base + R"(,"flag":"yes"})",
       "argument `flag` must be of type boolean"},
      {"array", "", "{" + ok_base + R"(,"list":{}})", "argument `list` must be of type array"},
      {"nested items are not checked", "", "{" + ok_base + R"(,"list":[1,2]})", std::nullopt},
      {"object", "", "{" + ok_base + R"(,"obj":[]})", "argument `obj` must be of type object"},
      {"nested properties are not checked", "", "{" + ok_base + R"(,"obj":{"x":1}})", std::nullopt},
      {"a list of types checks nothing", "", "{" + ok_base + R"(,"anything":5})", std::nullopt},
      {"type null checks nothing", "", "{" + ok_base + R"(,"nothing":5})", std::nullopt},
      {"member schema that is not an object", R"({"properties":{"a":true}})", R"({"a":1})",
       std::nullopt},
      {"bounds that are not numbers are ignored",
       R"({"properties":{"a":{"minimum":"5","maximum":null}}})", R"({"a":1})", std::nullopt},
      {"bounds ignore non-numbers", R"({"properties":{"a":{"minimum":5}}})", R"({"a":"x"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json schema = c.schema.empty() ? kSchema : json::parse(c.schema);
    // Parsing keeps the number form of the text: 1 becomes an integer, while 1.0 and 3e0 become
    // floating values. The `offset` and `count` rows depend on this, so arguments are written as
    // text and not built from C++ numbers.
    EXPECT_EQ(validate_args(schema, json::parse(c.args)), c.expected);
  }
}

// The arguments lack `path` and `mode`, and the marker is no member of kSchema, yet the marker's
// message is the one returned, so it is looked at before the other rules. The text has 300
// characters in 450 bytes. Its first 200 characters take 300 bytes, while a cut at 200 bytes would
// keep only 133 characters.
TEST(ValidateArgs, InvalidJsonMarkerQuotesTheFirst200CodePoints) {
  std::string raw;
  for (int i = 0; i < 300; ++i) raw += (i % 2 == 0) ? "\xC3\xA9" : "x";  // multi-byte half the time
  const auto msg = validate_args(kSchema, json{{"__invalid_json", raw}});
  // The message is dereferenced below, so a missing one must end the test here.
  ASSERT_TRUE(msg);
  const std::string prefix = "arguments are not valid JSON: ";
  ASSERT_TRUE(msg->starts_with(prefix));
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += (i % 2 == 0) ? "\xC3\xA9" : "x";
  EXPECT_EQ(msg->substr(prefix.size()), expected);
}

// Strict equality ignores whether an integer is held as signed or unsigned but keeps integers
// apart from floating values, which the library's own == treats as equal for 1 and 1.0. Objects
// must match in full: one extra member makes them differ.
TEST(ValidateArgs, ProgrammaticNonNegativeIntegersEqualParsedOnes) {
  // json(1) is held as a signed integer, json::parse("1") as unsigned: both are the same form.
  const json schema = {{"properties", {{"n", {{"enum", json::array({1})}}}}}};
  EXPECT_EQ(validate_args(schema, json::parse(R"({"n":1})")), std::nullopt);
  EXPECT_TRUE(json_strict_equal(json(-2), json::parse("-2")));
  EXPECT_FALSE(json_strict_equal(json(1), json(1.0)));
  EXPECT_FALSE(json_strict_equal(json::parse("{\"a\":1}"), json::parse("{\"a\":1,\"b\":2}")));
}

// Very large and very small values are written out in full digits: 1e21 becomes a 1 with 21 zeros,
// and 1.5e-7 becomes 0.00000015. Whole numbers get no decimal point.
TEST(PlainDoubleText, ShortestWithoutExponent) {
  struct Case {
    double value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1, "1"},
      {0.5, "0.5"},
      {3, "3"},
      {-2.25, "-2.25"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {123456789012.5, "123456789012.5"},
      {0, "0"},
      {1e16, "10000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(plain_double_text(c.value), c.expected);
  }
}

}  // namespace
}  // namespace zz::tools
