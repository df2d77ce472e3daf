/*
 * Pins down the JSON form of messages, their parts, usage records and provider ids, so that a
 * change in a member's name, order or default fails a comparison. Records built by hand are
 * written, compared with literal text and read back; broken or loosely written texts go straight
 * to the readers, and the failure messages are compared word for word. The sample usage record and
 * its text are a pair that must change together. Later tests cover the nesting limit and the
 * helpers that collect text, tool calls and images from a message's parts.
 */
#include "providers/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "platform/text/ids.hpp"

namespace zz::providers {
namespace {

namespace pjson = platform::json;

// The failure text without its position suffix, which the position tests check on their own.
std::string without_position(const std::string& message) {
  // The search runs from the end, so a message that quotes these words itself loses only its real
  // suffix. A message without a suffix gets a note added, which makes the caller's comparison
  // fail: callers thus also require that a position is present, without checking which one.
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message + " (no position)" : message.substr(0, at);
}

// The counters hold seven different values, 1 to 7, so two members swapped by the writer or the
// reader cannot cancel out in a comparison.
NormalizedUsage full_usage() {
  NormalizedUsage u;
  u.input_tokens = 1;
  u.cached_input_tokens = 2;
  u.cache_write_5m_tokens = 3;
  u.cache_write_1h_tokens = 4;
  u.output_tokens = 5;
  u.reasoning_tokens = 6;
  u.image_count = 7;
  u.cost_usd = 0.0015;
  u.cost_source = CostSource::computed;
  return u;
}

// The text of full_usage() in the order the members are written. It serves as the expected output
// and also as the base from which the failure test cuts a member, so a change here reaches both.
constexpr const char* kFullUsageText =
    R"({"input_tokens":1,"cached_input_tokens":2,"cache_write_5m_tokens":3,)"
    R"("cache_write_1h_tokens":4,"output_tokens":5,"reasoning_tokens":6,"image_count":7,)"
    R"("cost_usd":0.0015,"cost_source":"computed"})";

// The exact text shows that optional members left unset are omitted from a message, not written as
// null.
TEST(Records, NewMessageWritesOnlyIdRoleAndParts) {
  const Message m = new_message(Role::user, {});
  EXPECT_TRUE(platform::text::is_uuid_text(m.id));
  // Index 14 is the version digit of the UUID text: eight digits, a hyphen, four digits and a
  // hyphen take indexes 0 to 13. A '4' there means a random id.
  EXPECT_EQ(m.id[14], '4');
  EXPECT_EQ(serialize_message(m), R"({"id":")" + m.id + R"(","role":"user","parts":[]})");
  auto back = deserialize_message(serialize_message(m));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, m);
  // A second call must give another id even though the role and the parts are the same.
  EXPECT_NE(new_message(Role::user, {}).id, m.id);
}

// Each case is checked in both directions: the record gives exactly this text, and the text gives
// back an equal record, once as text and once as a parsed value.
TEST(Records, WrittenFormsAreExact) {
  struct Case {
    const char* name;
    Message message;
    std::string expected;
  };
  Message full;
  full.id = "m1";
  full.role = Role::assistant;
  // The args are given with b before a, and the expected text has a first: the JSON library's
  // default object keeps its keys sorted, so the order of the source text is not kept.
  full.parts = {Part::text("a"),
                Part::tool_call({"c1", "fs_read", nlohmann::json::parse(R"({"b":[true],"a":1})"),
                                 nlohmann::json::parse(R"({"thoughtSignature":"sig"})")})};
  full.model_requested = "req";
  full.model_actual = "act";
  full.provider = ProviderId::openrouter;
  full.fallback_reason = "why";
  full.usage = full_usage();

  Message parts;
  parts.id = "m2";
  parts.role = Role::tool;
  // These parts tell an absent value from an empty one. A width of 0 is written while a missing
  // width is left out; args is written as null when it holds null, but an unset provider_meta
  // disappears. The results show that is_error is written even when false, and that a result can
  // hold another result whose parts are empty.
  parts.parts = {
      Part::image("image/png", "AAAA"),
      Part::image("image/jpeg", "BBBB", 0),
      Part::image("image/jpeg", "CCCC", 10, 20),
      Part::tool_call({"c2", "shell_exec", nullptr, std::nullopt}),
      Part::tool_result("c2", "shell_exec",
                        {Part::text("out"), Part::tool_result("c3", "inner", {}, true)}, false),
  };

  const Case cases[] = {
      {"full assistant message", full,
       R"({"id":"m1","role":"assistant","parts":[{"type":"text","text":"a"},)"
       R"({"type":"tool_call","id":"c1","name":"fs_read","args":{"a":1,"b":[true]},)"
       R"("provider_meta":{"thoughtSignature":"sig"}}],"model_requested":"req",)"
       R"("model_actual":"act","provider":"openrouter","fallback_reason":"why","usage":)" +
           std::string(kFullUsageText) + "}"},
      {"every part form", parts,
       R"({"id":"m2","role":"tool","parts":[{"type":"image","mime":"image/png","data_b64":"AAAA"},)"
       R"({"type":"image","mime":"image/jpeg","data_b64":"BBBB","width":0},)"
       R"({"type":"image","mime":"image/jpeg","data_b64":"CCCC","width":10,"height":20},)"
       R"({"type":"tool_call","id":"c2","name":"shell_exec","args":null},)"
       R"({"type":"tool_result","call_id":"c2","name":"shell_exec","parts":[)"
       R"({"type":"text","text":"out"},)"
       R"({"type":"tool_result","call_id":"c3","name":"inner","parts":[],"is_error":true}],)"
       R"("is_error":false}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_message(c.message), c.expected);
    auto back = deserialize_message(c.expected);
    // Stops the test before the dereference below, since a failed read has no message to compare.
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, c.message);
    // The page may send the same form as a parsed value.
    auto from_page = pjson::read_value<Message>(nlohmann::json::parse(c.expected));
    // The parsed object hands out its keys sorted, so a part's type arrives after args, id and
    // name. This read therefore also shows that the reader does not need the tag first or the
    // members in written order.
    ASSERT_TRUE(from_page.ok()) << from_page.error().message;
    EXPECT_EQ(*from_page, c.message);
  }
}

// Unlike a message's optional members, an unset cost stays in the text as null, so the written
// usage record has the same nine members whatever was reported.
TEST(Records, UsageCostIsNullWhenAbsentOrNotFinite) {
  NormalizedUsage u;
  EXPECT_EQ(serialize_normalized_usage(u),
            R"({"input_tokens":0,"cached_input_tokens":0,"cache_write_5m_tokens":0,)"
            R"("cache_write_1h_tokens":0,"output_tokens":0,"reasoning_tokens":0,"image_count":0,)"
            R"("cost_usd":null,"cost_source":"unknown"})");
  // A cost of zero is a known cost and must not turn into null. It is written as 0.0, with the
  // fraction, which keeps it a floating point number in the text.
  u.cost_usd = 0.0;
  u.cost_source = CostSource::free;
  EXPECT_NE(serialize_normalized_usage(u).find(R"("cost_usd":0.0,"cost_source":"free")"),
            std::string::npos);
  // JSON has no form for NaN or infinity. Both are written as null, so a value that was set comes
  // back as unset: this is the one place where writing and reading do not give the same record.
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    u.cost_usd = bad;
    const std::string text = serialize_normalized_usage(u);
    EXPECT_NE(text.find(R"("cost_usd":null)"), std::string::npos);
    auto back = deserialize_normalized_usage(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->cost_usd, std::nullopt);
  }
  // An integer cost reads as a double.
  auto whole = deserialize_normalized_usage(R"([1,2,3,4,5,6,7,2,"computed"])");
  // The array form takes the members by position, in written order: the seventh value, 7, is
  // image_count, the eighth, 2, is the cost, and the ninth is the source.
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->cost_usd, 2.0);
  EXPECT_EQ(whole->image_count, 7u);
}

// Texts every reader of these records may meet, with the exact failure text.
TEST(Records, MessageReadFailures) {
  // The expected text includes the line and the column, so these cases also fix where the reader
  // notices a fault, not only how it words it.
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // Cuts one required member together with its comma, which leaves valid JSON, so the read fails
  // for the missing member and not for the syntax. The searched text must match kFullUsageText
  // exactly: if it is not found, erase throws because its start lies past the end.
  const std::string usage_without = [] {
    std::string s = kFullUsageText;
    const auto at = s.find(R"("reasoning_tokens":6,)");
    s.erase(at, std::string(R"("reasoning_tokens":6,)").size());
    return s;
  }();
  // Columns count from 1 and mostly mark the last character read. In the first case the value
  // "User" fills columns 18 to 23, so the fault is at 23; a missing member is noticed only at the
  // closing brace, as at 24 in the third. With twelve elements the eleventh ends at column 54 and
  // the comma is at 55, so the surplus one is reported at 56, where it starts. The value
  // 4294967296 is 2 to the power 32, one more than a u32 can hold.
  const Case cases[] = {
      {"role in capitals", R"({"id":"a","role":"User","parts":[]})",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 "
       "column 23"},
      {"role as number", R"({"id":"a","role":5,"parts":[]})", "expected value at line 1 column 18"},
      {"missing parts", R"({"id":"a","role":"user"})", "missing field `parts` at line 1 column 24"},
      {"first missing named", R"({"parts":[]})", "missing field `id` at line 1 column 12"},
      {"id not a string", R"({"id":1,"role":"user","parts":[]})",
       "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"parts not an array", R"({"id":"a","role":"user","parts":{}})",
       "invalid type: map, expected a sequence at line 1 column 33"},
      {"duplicate member", R"({"id":"a","id":"a","role":"user","parts":[]})",
       "duplicate field `id` at line 1 column 14"},
      {"short array", R"(["a","user"])",
       "invalid length 2, expected struct Message with 11 elements at line 1 column 12"},
      {"array of twelve", R"(["a","user",[],null,null,null,null,null,null,null,null,null])",
       "trailing characters at line 1 column 56"},
      {"record of wrong type", R"("a")",
       "invalid type: string \"a\", expected struct Message at line 1 column 3"},
      {"trailing comma", R"({"id":"a","role":"user","parts":[],})",
       "trailing comma at line 1 column 36"},
      {"second value", R"({"id":"a","role":"user","parts":[]} 1)",
       "trailing characters at line 1 column 37"},
      {"usage without reasoning_tokens",
       R"({"id":"a","role":"user","parts":[],"usage":)" + usage_without + "}",
       "missing field `reasoning_tokens` at line 1 column 214"},
      {"usage without cost_source",
       R"({"id":"a","role":"user","parts":[],"usage":{"input_tokens":0,)"
       R"("cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,)"
       R"("output_tokens":0,"reasoning_tokens":0,"image_count":0}})",
       "missing field `cost_source` at line 1 column 192"},
      {"usage array of eight",
       R"({"id":"a","role":"user","parts":[],"usage":[0,0,0,0,0,0,0,null]})",
       "invalid length 8, expected struct NormalizedUsage with 9 elements at line 1 column 63"},
      {"image_count above u32",
       R"({"id":"a","role":"user","parts":[],"usage":[0,0,0,0,0,0,4294967296,null,"free"]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 66"},
      {"input_tokens negative",
       R"({"id":"a","role":"user","parts":[],"usage":[-1,0,0,0,0,0,0,null,"free"]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 46"},
      {"input_tokens fraction",
       R"({"id":"a","role":"user","parts":[],"usage":[1.5,0,0,0,0,0,0,null,"free"]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 47"},
      {"cost as text", R"({"id":"a","role":"user","parts":[],"usage":[0,0,0,0,0,0,0,"1","free"]})",
       "invalid type: string \"1\", expected f64 at line 1 column 61"},
      {"cost source unknown",
       R"({"id":"a","role":"user","parts":[],"usage":[0,0,0,0,0,0,0,null,"paid"]})",
       "unknown variant `paid`, expected one of `provider_reported`, `computed`, `estimated`, "
       "`free`, `unknown` at line 1 column 69"},
      {"provider in capitals", R"({"id":"a","role":"user","parts":[],"provider":"Gemini"})",
       "unknown variant `Gemini`, expected one of `openrouter`, `openai`, `anthropic`, `gemini`, "
       "`ollama` at line 1 column 54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deserialize_message(c.text);
    // The assertion comes first because error() is read next, and only a failed read has one.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.expected);
  }
}

// Different texts that must all give the same message: id a, role user, no parts and nothing else
// set. Null and absence mean the same for an optional member, and an array may stop after the
// three required elements, while the failure test above shows that two are too few.
TEST(Records, MessageReadsLenientForms) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The unknown member holds nested arrays and objects, so the reader must skip a whole value and
  // not just one token. An enumeration may also be written as an object whose single key is the
  // name and whose value is null.
  const Case cases[] = {
      {"nulls for optional members",
       R"({"id":"a","role":"user","parts":[],"usage":null,"provider":null})"},
      {"array of three", R"(["a","user",[]])"},
      {"array with trailing nulls", R"(["a","user",[],null,null])"},
      {"unknown member with any value",
       R"({"x":{"y":[1,{"z":[]}]},"id":"a","parts":[],"role":"user"})"},
      {"enumeration as object", R"({"id":"a","role":{"user":null},"parts":[]})"},
      {"blanks around", " \n{\"id\":\"a\",\"role\":\"user\",\"parts\":[]}\r\n\t "},
  };
  // Built by hand and not with new_message, which would give it a random id that no fixed text
  // could match.
  Message expected;
  expected.id = "a";
  expected.role = Role::user;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deserialize_message(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, expected);
  }
}

// A part names its form in its type member, so a fault can lie in the tag or in the members that
// the chosen form needs. Members that allow null elsewhere differ here: text and is_error refuse
// it, though is_error may be left out.
TEST(Records, PartReadFailures) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;  // without the position suffix
  };
  // In the array form the tag is the first element and the lengths in the messages count only what
  // follows it: ["text"] has length 0 and ["image","m"] has length 1. Too few and too many
  // elements are worded differently. A tool call with five values after its tag, one more than its
  // four, gives the wording for too many.
  const Case cases[] = {
      {"tag in capitals", R"({"type":"Text","text":"a"})",
       "unknown variant `Text`, expected one of `text`, `image`, `tool_call`, `tool_result`"},
      {"no tag", R"({"text":"a"})", "missing field `type`"},
      {"tag twice", R"({"type":"text","type":"text","text":"a"})", "duplicate field `type`"},
      {"tag not a string", R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier"},
      {"not an object", R"("text")",
       "invalid type: string \"text\", expected internally tagged enum Part"},
      {"text missing", R"({"type":"text"})", "missing field `text`"},
      {"text twice", R"({"type":"text","text":"a","text":"b"})", "duplicate field `text`"},
      {"text null", R"({"type":"text","text":null})",
       "invalid type: unit value, expected a string"},
      {"width negative", R"({"type":"image","mime":"m","data_b64":"d","width":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"width above u32", R"({"type":"image","mime":"m","data_b64":"d","width":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"width fraction", R"({"type":"image","mime":"m","data_b64":"d","width":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"image without data", R"({"type":"image","mime":"m"})", "missing field `data_b64`"},
      {"tool call without args", R"({"type":"tool_call","id":"c","name":"n"})",
       "missing field `args`"},
      {"is_error null",
       R"({"type":"tool_result","call_id":"c","name":"n","parts":[],"is_error":null})",
       "invalid type: unit value, expected a boolean"},
      {"parts not an array", R"({"type":"tool_result","call_id":"c","name":"n","parts":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {"nested part fails",
       R"({"type":"tool_result","call_id":"c","name":"n","parts":[{"type":"x"}]})",
       "unknown variant `x`, expected one of `text`, `image`, `tool_call`, `tool_result`"},
      {"empty array", "[]", "missing field `type`"},
      {"text array short", R"(["text"])",
       "invalid length 0, expected struct variant Part::Text with 1 element"},
      {"text array long", R"(["text","a","b"])",
       "invalid length 2, expected 1 element in sequence"},
      {"image array short", R"(["image","m"])",
       "invalid length 1, expected struct variant Part::Image with 4 elements"},
      {"tool call array short", R"(["tool_call","c","n"])",
       "invalid length 2, expected struct ToolCall with 4 elements"},
      {"tool call array long", R"(["tool_call","c","n",{},null,1])",
       "invalid length 5, expected 4 elements in sequence"},
      {"tool result array short", R"(["tool_result","c","n"])",
       "invalid length 2, expected struct variant Part::ToolResult with 4 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pjson::read_text<Part>(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(without_position(r.error().message), c.expected);
  }
}

// Each case names both the part that is read and the text it gives when written again, which shows
// what the reader normalises: array forms become objects, unknown keys vanish and defaults appear.
TEST(Records, PartReadsLenientForms) {
  struct Case {
    const char* name;
    const char* text;
    Part expected;
    const char* written;
  };
  // For args, a repeated key keeps its last value and the keys are sorted: b 1, a 2, b 3 becomes a
  // 2, b 3. This differs from the part's own members, where a repeated one is a failure. A width
  // of 0 survives the round trip, while a null width comes back as absent.
  const Case cases[] = {
      {"tag last", R"({"text":"a","type":"text"})", Part::text("a"),
       R"({"type":"text","text":"a"})"},
      {"unknown key dropped", R"({"type":"text","note":[1],"text":"a"})", Part::text("a"),
       R"({"type":"text","text":"a"})"},
      {"width null", R"({"type":"image","mime":"m","data_b64":"d","width":null})",
       Part::image("m", "d"), R"({"type":"image","mime":"m","data_b64":"d"})"},
      {"width zero", R"({"type":"image","mime":"m","data_b64":"d","width":0})",
       Part::image("m", "d", 0), R"({"type":"image","mime":"m","data_b64":"d","width":0})"},
      {"args null, meta null",
       R"({"type":"tool_call","id":"c","name":"n","args":null,"provider_meta":null})",
       Part::tool_call({"c", "n", nullptr, std::nullopt}),
       R"({"type":"tool_call","id":"c","name":"n","args":null})"},
      {"args keys sorted, last duplicate wins",
       R"({"type":"tool_call","id":"c","name":"n","args":{"b":1,"a":2,"b":3}})",
       Part::tool_call({"c", "n", nlohmann::json::parse(R"({"a":2,"b":3})"), std::nullopt}),
       R"({"type":"tool_call","id":"c","name":"n","args":{"a":2,"b":3}})"},
      {"is_error missing", R"({"type":"tool_result","call_id":"c","name":"n","parts":[]})",
       Part::tool_result("c", "n", {}, false),
       R"({"type":"tool_result","call_id":"c","name":"n","parts":[],"is_error":false})"},
      {"text array", R"(["text","a"])", Part::text("a"), R"({"type":"text","text":"a"})"},
      {"image array without sizes", R"(["image","m","d"])", Part::image("m", "d"),
       R"({"type":"image","mime":"m","data_b64":"d"})"},
      {"tool call array", R"(["tool_call","c","n",[1]])",
       Part::tool_call({"c", "n", nlohmann::json::array({1}), std::nullopt}),
       R"({"type":"tool_call","id":"c","name":"n","args":[1]})"},
      {"tool result array", R"(["tool_result","c","n",[["text","x"]]])",
       Part::tool_result("c", "n", {Part::text("x")}, false),
       R"({"type":"tool_result","call_id":"c","name":"n","parts":[{"type":"text","text":"x"}],)"
       R"("is_error":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pjson::read_text<Part>(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(pjson::to_text(*r), c.written);
  }
}

// The message object is level 1, its parts array level 2, a part level 3; arrays inside args
// add one level each.
TEST(Records, NestingLimitCountsEveryLevelOfTheMessageText) {
  // Builds args as nothing but nested empty arrays, so the argument is exactly the number of
  // levels added below the part.
  auto message_with_args_depth = [](int levels) {
    return R"({"id":"a","role":"assistant","parts":[{"type":"tool_call","id":"c","name":"n","args":)" +
           std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}]}";
  };
  // Three levels lie outside args, so 124 arrays reach level 127, the deepest one accepted, and
  // 125 reach 128.
  EXPECT_TRUE(deserialize_message(message_with_args_depth(124)).ok());
  auto r = deserialize_message(message_with_args_depth(125));
  ASSERT_FALSE(r.ok());
  // The text before the arrays is 85 characters long, so column 210 is the 125th opening bracket:
  // the reader stops at the level that goes too far and does not read on to the end.
  EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 210");

  // Each tool result nested in another adds two levels (its parts array and the part).
  auto nested_results = [](int depth) {
    std::string s = R"({"id":"a","role":"tool","parts":[)";
    for (int i = 0; i < depth; ++i)
      s += R"({"type":"tool_result","call_id":"c","name":"n","parts":[)";
    // Closes the inner parts arrays and their parts from the inside out; the last pair added on
    // return closes the message's own array and object.
    for (int i = 0; i < depth; ++i) s += "]}";
    return s + "]}";
  };
  EXPECT_TRUE(deserialize_message(nested_results(62)).ok());  // innermost parts array: level 127
  // With 63 results the text opens 2 + 2 * 63 = 128 levels, again one past the limit, this time
  // through parts and not through args.
  auto deep = deserialize_message(nested_results(63));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(without_position(deep.error().message), "recursion limit exceeded");
}

TEST(Records, Operations) {
  Message m = new_message(Role::assistant, {Part::text("a"), Part::tool_call({"c1", "t", 1, {}}),
                                            Part::text("b"), Part::tool_call({"c2", "u", 2, {}})});
  // The text parts are joined in order with nothing between them, and the tool calls between them
  // are skipped.
  EXPECT_EQ(message_text(m), "ab");
  const auto calls = message_tool_calls(m);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]->id, "c1");
  // The calls are pointers into the message's own parts, not copies, so they hold only while the
  // message lives and its parts are not moved or replaced.
  EXPECT_EQ(calls[1], &std::get<ToolCall>(m.parts[3].value));
  EXPECT_EQ(text_parts(m.parts), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(message_text(new_message(Role::user, {})), "");

  // Images are counted at any depth of nested results: two directly inside and one in the inner
  // result make 3, and the text beside it adds nothing.
  const Part result = Part::tool_result(
      "c", "n",
      {Part::image("m", "d"), Part::image("m", "d"),
       Part::tool_result("c", "n", {Part::image("m", "d"), Part::text("x")}, false)},
      false);
  EXPECT_EQ(count_images(result), 3u);
  EXPECT_EQ(count_images(Part::image("m", "d")), 1u);
  EXPECT_EQ(count_images(Part::text("x")), 0u);
  EXPECT_EQ(count_images(Part::tool_call({"c", "n", nullptr, {}})), 0u);
}

// Names are matched exactly, case included, and an unknown or empty name gives no value instead of
// a default provider.
TEST(Records, ProviderIdNamesAndMapOrder) {
  EXPECT_EQ(parse_provider_id("gemini"), ProviderId::gemini);
  EXPECT_EQ(parse_provider_id("Gemini"), std::nullopt);
  EXPECT_EQ(parse_provider_id("OpenAI"), std::nullopt);
  EXPECT_EQ(parse_provider_id(""), std::nullopt);
  // Writing a name and parsing it must agree for the whole id list, so a provider added to that
  // list without a matching name fails here.
  for (const ProviderId id : kProviderIds) EXPECT_EQ(parse_provider_id(provider_name(id)), id);
  EXPECT_EQ(role_name(Role::assistant), "assistant");

  // The map is ordered by the enumeration's values, so openrouter is written before ollama
  // although ollama was inserted first and comes first by alphabet. Reading accepts the keys in
  // either order.
  const std::map<ProviderId, int> m{{ProviderId::ollama, 1}, {ProviderId::openrouter, 2}};
  EXPECT_EQ(pjson::to_text(m), R"({"openrouter":2,"ollama":1})");
  auto back = pjson::read_text<std::map<ProviderId, int>>(R"({"ollama":1,"openrouter":2})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
  // Only plain names as keys; a page value of another type is named as such.
  using ProviderMap = std::map<ProviderId, int>;
  // Column 9 is the closing quote of the key, so a bad key is reported before its value is read.
  EXPECT_EQ(pjson::read_text<ProviderMap>(R"({"OpenAI":1})").error().message,
            "unknown variant `OpenAI`, expected one of `openrouter`, `openai`, `anthropic`, "
            "`gemini`, `ollama` at line 1 column 9");
  // A parsed value has no text behind it, so this message carries no position. The same number
  // read from text fails earlier and with other words, as the next check shows.
  EXPECT_EQ(pjson::read_value<ProviderId>(nlohmann::json(3)).error().message,
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(pjson::read_text<ProviderId>("3").error().message, "expected value at line 1 column 1");
}

}  // namespace
}  // namespace zz::providers
