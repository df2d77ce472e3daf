/*
 * Checks how JSON is read into C++ values, and the exact failure texts this gives. The sample
 * types declare their fields in a Record or their names in an array, and overloads of read_json
 * and json_enum_names connect them to the reader. The tests then read from two sources: text,
 * where a failure ends with a line and column, and an nlohmann value, where it has no position.
 * Most inputs sit in tables beside the expected text or result, so changing the wording of a
 * message or the byte it points at breaks these tests.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace zz::platform::json {
namespace sample {

// The enumerators count up from 0 in the order of kColorNames, so an enumerator's number is also
// the index of its name: blue is 2 and kColorNames[2] is "blue". Adding or moving one means
// changing both lists.
enum class Color { red, green, blue };
constexpr std::string_view kColorNames[] = {"red", "green", "blue"};
// The argument only selects the overload by its type; its value is not used. The returned span
// points into an array with static storage, so it stays valid after the call.
std::span<const std::string_view> json_enum_names(Color) { return kColorNames; }

// Has two names where Color has three, because the failure text words them differently: "expected
// `off` or `on`" against "expected one of `red`, `green`, `blue`".
enum class Switch { off, on };
constexpr std::string_view kSwitchNames[] = {"off", "on"};
std::span<const std::string_view> json_enum_names(Switch) { return kSwitchNames; }

// One member of each presence kind, the way the project's records declare them.
struct Sample {
  std::string id;                   // required
  std::uint32_t count = 0;          // required
  std::optional<std::string> note;  // optional: missing or null is absent
  bool flag = true;                 // defaulted: true when missing
  // Lets a test compare a whole record in one step, so a member left at a wrong default is noticed
  // as well.
  bool operator==(const Sample&) const = default;
};

// Reads a Sample through a record that is built on the first call and reused by later ones. The
// order of the fields matters twice. It gives the positions of the array form, so
// ["a",1,"n",false] fills id, count, note and flag. It also decides which missing field is
// reported: {"note":"n"} lacks both id and count, and the failure names id.
Status read_json(Value v, Sample& out) {
  static const Record<Sample> kRecord("struct Sample", {
                                                           required<&Sample::id>("id"),
                                                           required<&Sample::count>("count"),
                                                           optional<&Sample::note>("note"),
                                                           defaulted<&Sample::flag>("flag"),
                                                       });
  return kRecord.read(v, out);
}

// Its fields are declared as defaulted below, so a failure case can give just the member it is
// about, as {"levels":[]} does.
struct Holder {
  Color color = Color::red;
  std::optional<Color> maybe;
  std::vector<Sample> samples;
  std::map<Color, std::uint8_t> levels;
  std::size_t size = 0;
  nlohmann::json free;
};

// The size field names its reader, read_usize, explicitly. std::size_t is an alias of some
// unsigned integer type, so an overload chosen by type could not tell it from a fixed-width
// integer and report "usize". The maybe field is defaulted, yet null is still accepted, since its
// type is an optional.
Status read_json(Value v, Holder& out) {
  static const Record<Holder> kRecord("struct Holder",
                                      {
                                          defaulted<&Holder::color>("color"),
                                          defaulted<&Holder::maybe>("maybe"),
                                          defaulted<&Holder::samples>("samples"),
                                          defaulted<&Holder::levels>("levels"),
                                          defaulted<&Holder::size, read_usize>("size"),
                                          defaulted<&Holder::free>("free"),
                                      });
  return kRecord.read(v, out);
}

}  // namespace sample

namespace {

using sample::Color;
using sample::Holder;
using sample::Sample;

// Gives the failure text of reading T from text, or "(read)" when the read succeeds, so an
// unexpected success shows up as a plain mismatch. T has to be named by the caller because no
// argument mentions it.
template <class T>
std::string text_error(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? "(read)" : r.error().message;
}

// The same for a value that nlohmann has parsed first. That parse throws on malformed text, so the
// cases given here must be valid JSON.
template <class T>
std::string value_error(std::string_view text) {
  auto r = read_value<T>(nlohmann::json::parse(text));
  return r ? "(read)" : r.error().message;
}

// The failure texts every record shares, from stored text.
TEST(Read, RecordFailuresFromText) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // The column tells which byte the failure is blamed on. A scalar is blamed on its last byte: in
  // {"id":"a","count":-1} the number fills columns 19 and 20, giving 20. A map or sequence of the
  // wrong type is blamed on its opening bracket, a missing field on the closing brace, and a
  // repeated field on the closing quote of the second key. In the array form an optional field
  // still needs its place, so ["a",1] is too short.
  const Case cases[] = {
      {"missing required", R"({"count":1})", "missing field `id` at line 1 column 11"},
      {"first missing in declaration order", R"({"note":"n"})",
       "missing field `id` at line 1 column 12"},
      {"duplicate", R"({"id":"a","id":"b","count":1})", "duplicate field `id` at line 1 column 14"},
      {"negative", R"({"id":"a","count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"fraction", R"({"id":"a","count":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {"whole double", R"({"id":"a","count":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {"exponent", R"({"id":"a","count":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 21"},
      {"above width", R"({"id":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"string for number", R"({"id":"a","count":"x"})",
       "invalid type: string \"x\", expected u32 at line 1 column 21"},
      {"null for required", R"({"id":null,"count":1})",
       "invalid type: unit value, expected a string at line 1 column 10"},
      {"wrong type of optional", R"({"id":"a","count":1,"note":5})",
       "invalid type: integer `5`, expected a string at line 1 column 28"},
      {"null for defaulted", R"({"id":"a","count":1,"flag":null})",
       "invalid type: unit value, expected a boolean at line 1 column 31"},
      {"object for string", R"({"id":{},"count":1})",
       "invalid type: map, expected a string at line 1 column 7"},
      {"array for string", R"({"id":[],"count":1})",
       "invalid type: sequence, expected a string at line 1 column 7"},
      {"short array", R"(["a"])",
       "invalid length 1, expected struct Sample with 4 elements at "
       "line 1 column 5"},
      {"optional is positional", R"(["a",1])",
       "invalid length 2, expected struct Sample with 4 elements at line 1 column 7"},
      {"empty array", "[]",
       "invalid length 0, expected struct Sample with 4 elements at line 1 "
       "column 2"},
      {"long array", R"(["a",1,null,false,7])", "trailing characters at line 1 column 19"},
      {"neither object nor array", R"("x")",
       "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"number for record", "12",
       "invalid type: integer `12`, expected struct Sample at line 1 "
       "column 2"},
      {"second value", R"({"id":"a","count":1} {})", "trailing characters at line 1 column 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<Sample>(c.text), c.expected);
  }
}

// The same rules for a value from the page: no positions, and the parsed-value forms.
TEST(Read, RecordFailuresFromPageValue) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // A surplus element is worded differently here. Text stops at the fifth element with "trailing
  // characters", while a parsed array is reported by its full length, 5.
  const Case cases[] = {
      {"missing", R"({"count":1})", "missing field `id`"},
      {"negative", R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {"fraction", R"({"id":"a","count":50.0})",
       "invalid type: floating point `50.0`, expected u32"},
      {"short array", R"(["a"])", "invalid length 1, expected struct Sample with 4 elements"},
      {"long array", R"(["a",1,null,false,7])",
       "invalid length 5, expected fewer elements in array"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct Sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_error<Sample>(c.text), c.expected);
  }
  // Duplicates cannot reach a parsed value: the page's parser keeps the last one.
  auto r = read_value<Sample>(nlohmann::json::parse(R"({"id":"a","count":1,"count":2})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->count, 2u);
}

// Each text is read twice, directly and through a parsed value, and both must give the same
// record.
TEST(Read, MissingMembersTakeTheirPresenceRule) {
  struct Case {
    const char* name;
    const char* text;
    Sample expected;
  };
  // The array form may leave out the trailing defaulted flag, but note must be present, if only as
  // null. 4294967295 is the largest count a u32 holds; one more is refused in the failure table
  // above. A repeated name is no failure when it belongs to no declared field, as with x.
  const Case cases[] = {
      {"required only", R"({"id":"a","count":0})", {"a", 0, std::nullopt, true}},
      {"any order, unknown skipped",
       R"({"x":{"y":[1,{"z":null}]},"count":7,"id":"b"})",
       {"b", 7, std::nullopt, true}},
      {"null optional", R"({"id":"a","count":1,"note":null})", {"a", 1, std::nullopt, true}},
      {"all given",
       R"({"id":"a","count":4294967295,"note":"n","flag":false})",
       {"a", 4294967295u, "n", false}},
      {"array without defaulted", R"(["a",1,null])", {"a", 1, std::nullopt, true}},
      {"full array", R"(["a",1,"n",false])", {"a", 1, "n", false}},
      {"unknown member twice", R"({"x":1,"x":2,"id":"a","count":1})", {"a", 1, std::nullopt, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_text = read_text<Sample>(c.text);
    // ASSERT leaves the test on failure, so the result is dereferenced only when it holds a
    // record.
    ASSERT_TRUE(from_text.ok()) << from_text.error().message;
    EXPECT_EQ(*from_text, c.expected);
    auto from_value = read_value<Sample>(nlohmann::json::parse(c.text));
    ASSERT_TRUE(from_value.ok()) << from_value.error().message;
    EXPECT_EQ(*from_value, c.expected);
  }
}

TEST(Read, IntegerWidths) {
  struct Case {
    const char* text;
    const char* expected;  // "" when accepted
  };
  // The first argument serves only to carry the type: T is taken from it with decltype and a fresh
  // T is read for each case.
  auto check = [](auto type_tag, const std::vector<Case>& cases) {
    using T = decltype(type_tag);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      auto doc = Document::parse(c.text);
      // Numbers outside the range of T must still parse. The refusal under test comes from
      // read_json, not from the parser.
      ASSERT_TRUE(doc.ok());
      T out{};
      const Status s = read_json(doc->root(), out);
      // The error is asked for only when the status is a failure; success becomes the empty string
      // that marks an accepted case.
      EXPECT_EQ(s ? std::string() : s.error().message, c.expected);
    }
  };
  // Limits are tested on both sides, here 255 and 256. An integer that does not fit is an "invalid
  // value", while a number written with a fraction is an "invalid type" even when it is whole, as
  // 80.0 is.
  check(std::uint8_t{}, {{"0", ""},
                         {"255", ""},
                         {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
                         {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
                         {"80.0",
                          "invalid type: floating point `80.0`, expected u8 at line 1 "
                          "column 4"}});
  check(std::uint16_t{},
        {{"65535", ""},
         {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"}});
  // 18446744073709551616 is one above the largest 64-bit unsigned value, so the parser has already
  // made it floating. It therefore fails by type, and the message shows the rounded double.
  check(std::uint64_t{},
        {{"18446744073709551615", ""},
         {"18446744073709551616",
          "invalid type: floating point `18446744073709552000.0`, "
          "expected u64 at line 1 column 20"},
         {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
         {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"}});
  // 9223372036854775808 is one above the i64 maximum but still fits an unsigned integer, so unlike
  // the u64 case above it fails by value and its digits are shown exactly.
  check(std::int64_t{},
        {{"-9223372036854775808", ""},
         {"9223372036854775807", ""},
         {"9223372036854775808",
          "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"}});
  check(std::int32_t{},
        {{"-2147483648", ""},
         {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"}});
  // A double takes integers of either sign, but not a number inside a string, nor null.
  check(double{}, {{"1", ""},
                   {"-1", ""},
                   {"1.5", ""},
                   {"\"1\"", "invalid type: string \"1\", expected f64 at line 1 column 3"},
                   {"null", "invalid type: unit value, expected f64 at line 1 column 4"}});

  // Called by name for the same reason as in Holder: the message must say usize.
  auto doc = Document::parse("-1");
  std::size_t size = 0;
  EXPECT_EQ(read_usize(doc->root(), size).error().message,
            "invalid value: integer `-1`, expected usize at line 1 column 2");
}

TEST(Read, EnumerationForms) {
  struct Case {
    const char* name;
    const char* text;
    const char* from_text;   // failure text, or "" when it reads as green
    const char* from_value;  // the same for a page value
  };
  // An enumeration is written as its name or as an object with that name as its single key and
  // null as the value. The two sources word some failures differently. For
  // {"green":null,"red":null} text fails at column 13, the end of the first null, while a parsed
  // value is refused as a map without a single key.
  const Case cases[] = {
      {"name", R"("green")", "", ""},
      {"object with null", R"({"green":null})", "", ""},
      {"wrong case", R"("Green")",
       "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 7",
       "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      {"object with unknown name", R"({"Green":null})",
       "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 8",
       "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      {"object with a value", R"({"green":1})",
       "invalid type: integer `1`, expected unit at line 1 column 10",
       "invalid type: integer `1`, expected unit"},
      {"object with two members", R"({"green":null,"red":null})",
       "expected value at line 1 column 13", "invalid value: map, expected map with a single key"},
      {"empty object", "{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {"number", "5", "expected value at line 1 column 1",
       "invalid type: integer `5`, expected string or map"},
      {"null", "null", "expected value at line 1 column 1",
       "invalid type: unit value, expected string or map"},
      {"array", R"(["green"])", "expected value at line 1 column 1",
       "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = read_text<Color>(c.text);
    // Tests the first character: an empty expectation means the read must succeed and give green.
    if (*c.from_text) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message, c.from_text);
    } else {
      ASSERT_TRUE(t.ok()) << t.error().message;
      EXPECT_EQ(*t, Color::green);
    }
    auto v = read_value<Color>(nlohmann::json::parse(c.text));
    if (*c.from_value) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message, c.from_value);
    } else {
      ASSERT_TRUE(v.ok()) << v.error().message;
      EXPECT_EQ(*v, Color::green);
    }
  }
  EXPECT_EQ(text_error<sample::Switch>(R"("maybe")"),
            "unknown variant `maybe`, expected `off` or `on` at line 1 column 7");
  EXPECT_EQ(enum_name(Color::blue), "blue");
  // Names match by exact case, and an unknown one gives an empty optional rather than a failure.
  EXPECT_EQ(enum_from_name<Color>("blue"), Color::blue);
  EXPECT_EQ(enum_from_name<Color>("Blue"), std::nullopt);
}

TEST(Read, ListsMapsAndFreeValues) {
  // One input covers several rules at once: samples mixes the object and array forms, levels names
  // green twice, and free names b twice with values of different types.
  auto h = read_text<Holder>(R"({
    "color": "blue",
    "maybe": null,
    "samples": [{"id": "a", "count": 1}, ["b", 2, null]],
    "levels": {"green": 2, "red": 1, "green": 3},
    "size": 42,
    "free": {"b": [1, 2.5, "x"], "a": null, "b": true}
  })");
  ASSERT_TRUE(h.ok()) << h.error().message;
  EXPECT_EQ(h->color, Color::blue);
  EXPECT_EQ(h->maybe, std::nullopt);
  // Must stop the test on a wrong size, because the next line indexes the second element.
  ASSERT_EQ(h->samples.size(), 2u);
  EXPECT_EQ(h->samples[1].id, "b");
  // A key named twice in a map: the later value wins.
  EXPECT_EQ(h->levels, (std::map<Color, std::uint8_t>{{Color::red, 1}, {Color::green, 3}}));
  EXPECT_EQ(h->size, 42u);
  // The later b replaces the earlier one whole, so the array [1, 2.5, "x"] leaves no trace.
  EXPECT_EQ(h->free, nlohmann::json::parse(R"({"a":null,"b":true})"));

  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // A repeated key is accepted in a map but refused for a record field, hence the failure on the
  // second size. Map keys take just the plain name, not the object form an enumeration value may
  // have. Positions inside a list still count from the start of the text: the second sample lacks
  // count, and its closing brace is at column 43.
  const Case cases[] = {
      {"map key not a name", R"({"levels":{"Red":1}})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 16"},
      {"map key object form refused", R"({"levels":{"{\"red\":null}":1}})",
       "unknown variant `{\"red\":null}`, expected one of `red`, `green`, `blue` at line 1 column "
       "27"},
      {"map not an object", R"({"levels":[]})",
       "invalid type: sequence, expected a map at line 1 column 11"},
      {"list not an array", R"({"samples":{}})",
       "invalid type: map, expected a sequence at line 1 column 12"},
      {"element failure", R"({"samples":[{"id":"a","count":1},{"id":"b"}]})",
       "missing field `count` at line 1 column 43"},
      {"map value width", R"({"levels":{"red":256}})",
       "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {"optional enum with a bad name", R"({"maybe":"pink"})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 15"},
      {"duplicate among many", R"({"size":1,"color":"red","size":2})",
       "duplicate field `size` at line 1 column 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<Holder>(c.text), c.expected);
  }
}

TEST(Read, TaggedUnionFindsItsTagAnywhere) {
  constexpr std::string_view kVariants[] = {"text", "pair"};
  // Turns each outcome into one string: a parse failure, a tag failure, or the variant's name with
  // the form it was found in. The variant is an index into kVariants, so the order of that array
  // matters.
  auto tag_of = [&](std::string_view text) -> std::string {
    auto doc = Document::parse(text);
    if (!doc) return doc.error().message;
    auto t = read_tagged(doc->root(), "type", kVariants, "internally tagged enum Thing");
    if (!t) return t.error().message;
    return std::string(kVariants[t->variant]) + (t->array_form ? " array" : " object");
  };
  // In an object the tag may stand before or after other members; in an array it is the first
  // element. An empty array therefore counts as a missing tag, not as a wrong length.
  EXPECT_EQ(tag_of(R"({"type":"pair","a":1})"), "pair object");
  EXPECT_EQ(tag_of(R"({"a":1,"type":"text"})"), "text object");
  EXPECT_EQ(tag_of(R"(["pair",1])"), "pair array");
  EXPECT_EQ(tag_of(R"({"a":1})"), "missing field `type` at line 1 column 7");
  EXPECT_EQ(tag_of("[]"), "missing field `type` at line 1 column 2");
  // Repeating the tag is refused even when both values agree. Column 21 is the closing quote of
  // the second key.
  EXPECT_EQ(tag_of(R"({"type":"text","type":"text"})"),
            "duplicate field `type` at line 1 column 21");
  EXPECT_EQ(tag_of(R"({"type":1})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(tag_of(R"({"type":"Text"})"),
            "unknown variant `Text`, expected `text` or `pair` at line 1 column 14");
  EXPECT_EQ(tag_of("null"),
            "invalid type: unit value, expected internally tagged enum Thing at line 1 column 4");
}

}  // namespace
}  // namespace zz::platform::json
