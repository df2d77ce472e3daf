// Golden JSON of the approval records, and the policy record's reading rules and errors from
// stored text and from a page value.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "approvals/policy.hpp"
#include "approvals/records.hpp"
#include "platform/json/write.hpp"

namespace zz::approvals {
namespace {

using nlohmann::json;
using platform::json::to_text;

// Compares whole texts, so member order and the way unset values are written are part of what is
// fixed: `kind` comes first, unset optionals are null and empty lists are [].
TEST(RecordJson, ActionDetailGolden) {
  struct Case {
    const char* name;
    ActionDetail detail;
    const char* expected;
  };
  ComputerDetail full;
  full.action = "left_click";
  // Given out of order on purpose: nlohmann's default object sorts its keys, so the text has
  // action, x, y.
  full.params = json{{"y", 2}, {"action", "left_click"}, {"x", 1}};
  full.image = ScreenshotImage{"image/png", "iVBO", 1280, 720};
  // The four numbers are x, y, phys_x and phys_y in that order; a negative physical coordinate
  // must pass through.
  full.points = {{10, 20, 15, -30}};
  full.monitor = "0";
  full.text = "h\u00e9";
  full.keys = {"ctrl", "c"};
  full.notes = {"n"};
  ComputerDetail bare;
  bare.action = "screenshot";
  // An empty object is written as {}, unlike the members left unset below, which come out as null
  // or [].
  bare.params = json::object();

  // The last case holds a lone 0xff byte, which can't occur in UTF-8. The writer puts U+FFFD
  // (bytes ef bf bd) in its place instead of failing, so the result is still valid JSON. Its
  // expected text is an ordinary literal because a raw one would not process the \x escapes.
  const std::vector<Case> cases = {
      {"command, nothing optional", CommandDetail{"ls -la", {}, {}, {}, {}},
       R"({"kind":"command","command":"ls -la","cwd":null,"timeout_s":null,"runs_as":null,"shell":null})"},
      {"command, everything", CommandDetail{"echo \"hi\"\n", "/w", 60, "me", "/bin/bash"},
       R"({"kind":"command","command":"echo \"hi\"\n","cwd":"/w","timeout_s":60,"runs_as":"me","shell":"/bin/bash"})"},
      {"diff", DiffDetail{"/w/a.txt", "--- a\n+++ b\n", true},
       R"({"kind":"diff","path":"/w/a.txt","diff":"--- a\n+++ b\n","new_file":true})"},
      {"url", UrlDetail{"https://example.com/", std::nullopt, false},
       R"({"kind":"url","url":"https://example.com/","resolved_ip":null,"allowlisted":false})"},
      {"url resolved", UrlDetail{"https://example.com/", "93.184.216.34", true},
       R"({"kind":"url","url":"https://example.com/","resolved_ip":"93.184.216.34","allowlisted":true})"},
      {"generic, sorted free value", GenericDetail{json{{"path", "a"}, {"max_bytes", 10}}},
       R"({"kind":"generic","args":{"max_bytes":10,"path":"a"}})"},
      {"computer, everything", full,
       R"({"kind":"computer","action":"left_click","params":{"action":"left_click","x":1,"y":2},)"
       R"("image":{"mime":"image/png","data_b64":"iVBO","width":1280,"height":720},)"
       R"("points":[{"x":10,"y":20,"phys_x":15,"phys_y":-30}],"monitor":"0","text":"hé",)"
       R"("keys":["ctrl","c"],"notes":["n"]})"},
      {"computer, bare", bare,
       R"({"kind":"computer","action":"screenshot","params":{},"image":null,"points":[],"monitor":null,"text":null,"keys":[],"notes":[]})"},
      {"invalid UTF-8 in tool output", CommandDetail{"echo \xff", {}, {}, {}, {}},
       "{\"kind\":\"command\",\"command\":\"echo \xef\xbf\xbd\",\"cwd\":null,\"timeout_s\":null,"
       "\"runs_as\":null,\"shell\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_text(c.detail), c.expected);
  }
}

// grant_key is left unset here, so the expected text ends with an explicit null instead of
// dropping the member. The detail is nested with its own `kind` tag.
TEST(RecordJson, ApprovalRequestGolden) {
  ApprovalRequest r;
  r.id = "3f2b8c1e-9a4d-4e5f-8a6b-7c8d9e0f1a2b";
  r.run_id = "run-1";
  r.step = 3;
  r.call_id = "call_1";
  r.tool = "shell_exec";
  r.risk = ActionClass::execute;
  r.model = "openai/gpt-5.4-mini";
  r.summary = "Run: ls";
  r.reason = "execute action";
  r.detail = CommandDetail{"ls", {}, 30, {}, {}};
  r.session_grant_allowed = true;
  r.always_allow_allowed = true;
  r.run_grant_allowed = false;
  EXPECT_EQ(
      to_text(r),
      R"({"id":"3f2b8c1e-9a4d-4e5f-8a6b-7c8d9e0f1a2b","run_id":"run-1","step":3,)"
      R"("call_id":"call_1","tool":"shell_exec","risk":"execute","model":"openai/gpt-5.4-mini",)"
      R"("summary":"Run: ls","reason":"execute action","detail":{"kind":"command","command":"ls",)"
      R"("cwd":null,"timeout_s":30,"runs_as":null,"shell":null},"session_grant_allowed":true,)"
      R"("always_allow_allowed":true,"run_grant_allowed":false,"grant_key":null})");

  // An enum written alone is a complete JSON string, so the expected names carry their own quotes.
  for (auto [c, name] :
       std::vector<std::pair<ActionClass, const char*>>{{ActionClass::read_only, "\"read_only\""},
                                                        {ActionClass::write, "\"write\""},
                                                        {ActionClass::execute, "\"execute\""},
                                                        {ActionClass::network, "\"network\""},
                                                        {ActionClass::control, "\"control\""}}) {
    EXPECT_EQ(to_text(c), name);
  }
}

TEST(RecordJson, ApprovalResponseReading) {
  using R = ApprovalResponse;
  struct Case {
    json value;
    // nullopt marks a value that must be refused.
    std::optional<R> expected;
    // Left empty, it means that only the refusal is checked and not the wording, as for the null
    // value at the end of the table.
    const char* error = "";
  };
  // The `response` member selects the variant and unknown members are skipped. Feedback is read
  // for deny only: approve_run accepts one and drops it. For deny, an absent or null feedback
  // gives deny(), while an empty string gives deny(""), and surrounding spaces are kept.
  const std::vector<Case> cases = {
      {json{{"response", "approve_once"}}, R::approve_once()},
      {json{{"response", "approve_session"}}, R::approve_session()},
      {json{{"response", "approve_run"}, {"feedback", "ignored"}}, R::approve_run()},
      {json{{"response", "approve_always"}, {"extra", 1}}, R::approve_always()},
      {json{{"response", "deny"}}, R::deny()},
      {json{{"response", "deny"}, {"feedback", nullptr}}, R::deny()},
      {json{{"response", "deny"}, {"feedback", ""}}, R::deny("")},
      {json{{"response", "deny"}, {"feedback", " too far "}, {"x", true}}, R::deny(" too far ")},
      {json{{"response", "Approve_once"}}, std::nullopt,
       "unknown variant `Approve_once`, expected one of `approve_once`, `approve_session`, "
       "`approve_run`, `approve_always`, `deny`"},
      {json{{"feedback", "x"}}, std::nullopt, "missing field `response`"},
      {json{{"response", 1}}, std::nullopt,
       "invalid type: integer `1`, expected variant identifier"},
      {json{{"response", "deny"}, {"feedback", 5}}, std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {json("approve_once"), std::nullopt,
       "invalid type: string \"approve_once\", expected internally tagged enum ApprovalResponse"},
      {json::array({"approve_once"}), std::nullopt,
       "invalid type: sequence, expected internally tagged enum ApprovalResponse"},
      {json(nullptr), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto got = parse_approval_response(c.value);
    if (c.expected) {
      // ASSERT leaves the test here on failure, so the dereference below is reached only with a
      // value present.
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.ok());
      if (*c.error) {
        EXPECT_EQ(got.error().message, c.error);
      }
    }
  }
}

// This case needs text as its source, because an nlohmann object holds each key once and the
// second feedback would be lost before the reader saw it.
TEST(RecordJson, DenyFeedbackGivenTwiceInTextIsRefused) {
  auto doc =
      platform::json::Document::parse(R"({"response":"deny","feedback":"a","feedback":"b"})");
  // The parse itself must succeed: a doubled key is legal at this level, and it is read_json that
  // refuses it when it fills the record.
  ASSERT_TRUE(doc.ok());
  ApprovalResponse out;
  auto s = read_json(doc->root(), out);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message.starts_with("duplicate field `feedback`")) << s.error().message;
}

// Picked to show that nothing is tidied on the way: a domain keeps its capitals and trailing dot,
// and doubled domains and grants stay doubled and in order. The per_tool keys are listed unsorted,
// to be compared with the sorted output.
ApprovalPolicy sample_policy() {
  ApprovalPolicy p;
  p.global = GlobalMode::ask_always;
  p.per_tool = {{"web_fetch", ToolRule::deny},
                {"computer", ToolRule::ask},
                {"computer.control", ToolRule::auto_},
                {"fs_read", ToolRule::inherit}};
  p.allowlisted_domains = {"*.Example.com.", "docs.rs", "docs.rs"};
  p.hard_guard_enabled = false;
  p.always_allow = {{"shell_exec", "ls"}, {"fs_write", "/w/"}, {"shell_exec", "ls"}};
  return p;
}

// The defaults are auto_safe with the hard guard on and everything else empty. In the sample,
// per_tool comes out by key, with `computer` ahead of `computer.control` because a prefix sorts
// first, whereas the two lists keep their given order.
TEST(PolicyJson, WritesDefaultAndSample) {
  std::string out;
  serialize_approval_policy(ApprovalPolicy{}, out);
  EXPECT_EQ(out, R"({"global":"auto_safe","per_tool":{},"allowlisted_domains":[],)"
                 R"("hard_guard_enabled":true,"always_allow":[]})");
  EXPECT_EQ(
      to_text(sample_policy()),
      R"({"global":"ask_always","per_tool":{"computer":"ask","computer.control":"auto",)"
      R"("fs_read":"inherit","web_fetch":"deny"},"allowlisted_domains":["*.Example.com.",)"
      R"("docs.rs","docs.rs"],"hard_guard_enabled":false,"always_allow":[{"tool":"shell_exec",)"
      R"("key":"ls"},{"tool":"fs_write","key":"/w/"},{"tool":"shell_exec","key":"ls"}]})");
  std::string entry;
  serialize_always_allow({"a", "b"}, entry);
  EXPECT_EQ(entry, R"({"tool":"a","key":"b"})");
}

TEST(PolicyJson, RoundTripsFromTextAndFromValue) {
  for (const auto& p : {ApprovalPolicy{}, sample_policy()}) {
    const std::string text = to_text(p);
    auto from_text = parse_approval_policy(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error().message;
    EXPECT_EQ(*from_text, p);
    // json::parse stores members sorted by key, so this reader is handed always_allow ahead of
    // global, unlike the text reader. Both must arrive at the same policy.
    auto from_value = parse_approval_policy_value(json::parse(text));
    ASSERT_TRUE(from_value.ok()) << from_value.error().message;
    EXPECT_EQ(*from_value, p);
  }
}

TEST(PolicyJson, AcceptedForms) {
  struct Case {
    const char* text;
    ApprovalPolicy expected;
  };
  ApprovalPolicy ask_always;
  ask_always.global = GlobalMode::ask_always;
  ApprovalPolicy bypass;
  bypass.global = GlobalMode::bypass_all;
  // Expected from a text that gives fs_read twice, first ask and then deny: in the per_tool map
  // the later entry wins. A doubled field of the policy itself is an error instead.
  ApprovalPolicy later_rule;
  later_rule.per_tool = {{"fs_read", ToolRule::deny}};
  ApprovalPolicy sorted;
  sorted.per_tool = {{"web_fetch", ToolRule::ask},
                     {"computer", ToolRule::auto_},
                     {"fs_read", ToolRule::deny},
                     {"not a tool", ToolRule::inherit}};
  // Expected from the array form, where position replaces the name: global, per_tool,
  // allowlisted_domains, hard_guard_enabled, always_allow.
  ApprovalPolicy arr;
  arr.global = GlobalMode::auto_safe;
  arr.per_tool = {{"x", ToolRule::ask}};
  arr.allowlisted_domains = {"a"};
  arr.hard_guard_enabled = false;
  arr.always_allow = {{"t", "k"}};

  // An enum may be a string or a map with the variant as its single key and null as its value. A
  // record may be an object or an array, and a short array leaves the remaining fields at their
  // defaults, so ["ask_always"] is a full policy. Unknown members are skipped whatever they hold.
  const std::vector<Case> cases = {
      {R"({"global":"auto_safe"})", ApprovalPolicy{}},
      {R"({"global":{"auto_safe":null}})", ApprovalPolicy{}},
      {R"({"global":{"bypass_all":null}})", bypass},  // the reader keeps bypass_all
      {R"(["ask_always"])", ask_always},
      {R"({"extra":[1,2],"global":"ask_always","other":{"a":null}})", ask_always},
      {R"({"global":"auto_safe","per_tool":{"fs_read":"ask","fs_read":"deny"}})", later_rule},
      {R"({"global":"auto_safe","per_tool":{"web_fetch":"ask","computer":{"auto":null},)"
       R"("fs_read":"deny","not a tool":"inherit"}})",
       sorted},
      {R"(["auto_safe",{"x":"ask"},["a"],false,[{"tool":"t","key":"k"}]])", arr},
      {R"(["auto_safe",{"x":"ask"},["a"],false,[["t","k"]]])", arr},
      {R"( { "global" : "auto_safe" , "hard_guard_enabled" : true } )", ApprovalPolicy{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_approval_policy(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.expected);
    // The same value as the page would send it (where the text has no doubled key).
    if (std::string(c.text).find("\"fs_read\":\"ask\",\"fs_read\"") == std::string::npos) {
      auto from_value = parse_approval_policy_value(json::parse(c.text));
      ASSERT_TRUE(from_value.ok()) << from_value.error().message;
      EXPECT_EQ(*from_value, c.expected);
    }
  }
  // Written back in key byte order.
  EXPECT_EQ(to_text(sorted.per_tool),
            R"({"computer":"auto","fs_read":"deny","not a tool":"inherit","web_fetch":"ask"})");
}

constexpr const char* kModes = "one of `ask_always`, `auto_safe`, `bypass_all`";

// Columns count from 1 and restart on each line. A wrong scalar is reported at its last character:
// in {"global":"Auto_safe"} the value spans columns 11 to 21, giving 21. A wrong container is
// reported at its opening bracket, a missing field at the closing brace, and a doubled field at
// the end of its second key. A global that is neither string nor map gives only "expected value",
// at its first character.
TEST(PolicyJson, ErrorsFromStoredText) {
  struct Case {
    const char* text;
    // A std::string, not a const char*, because one case joins its text from pieces with kModes.
    std::string error;
  };
  // An empty array fails although a short one is accepted, since global has no default.
  // AlwaysAllow needs both of its elements, so ["t"] fails with length 1, and a third one is
  // reported where it starts, at column 48.
  const std::vector<Case> cases = {
      {R"(null)", "invalid type: unit value, expected struct ApprovalPolicy at line 1 column 4"},
      {R"("auto_safe")",
       "invalid type: string \"auto_safe\", expected struct ApprovalPolicy at line 1 column 11"},
      {R"({"per_tool":{}})", "missing field `global` at line 1 column 15"},
      {R"({"global":"Auto_safe"})",
       std::string("unknown variant `Auto_safe`, expected ") + kModes + " at line 1 column 21"},
      {R"({"global":{"bypass_all":true}})",
       "invalid type: boolean `true`, expected unit at line 1 column 28"},
      {R"({"global":5})", "expected value at line 1 column 11"},
      {R"({"global":null})", "expected value at line 1 column 11"},
      {R"({"global":{}})", "expected value at line 1 column 12"},
      {R"({"global":{"auto_safe":null,"x":null}})", "expected value at line 1 column 27"},
      {R"({"global":"auto_safe","per_tool":[]})",
       "invalid type: sequence, expected a map at line 1 column 34"},
      {R"({"global":"auto_safe","per_tool":{"fs_read":"Ask"}})",
       "unknown variant `Ask`, expected one of `inherit`, `ask`, `auto`, `deny` at line 1 column "
       "49"},
      {R"({"global":"auto_safe","allowlisted_domains":"a.com"})",
       "invalid type: string \"a.com\", expected a sequence at line 1 column 51"},
      {R"({"global":"auto_safe","allowlisted_domains":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 46"},
      {R"({"global":"auto_safe","hard_guard_enabled":null})",
       "invalid type: unit value, expected a boolean at line 1 column 47"},
      {R"({"global":"auto_safe","always_allow":[{"tool":"t"}]})",
       "missing field `key` at line 1 column 50"},
      {R"({"global":"auto_safe","always_allow":[["t"]]})",
       "invalid length 1, expected struct AlwaysAllow with 2 elements at line 1 column 43"},
      {R"({"global":"auto_safe","always_allow":[["t","k","x"]]})",
       "trailing characters at line 1 column 48"},
      {R"({"global":"auto_safe","always_allow":[{"tool":null,"key":"k"}]})",
       "invalid type: unit value, expected a string at line 1 column 50"},
      {R"({"global":"auto_safe","global":"ask_always"})",
       "duplicate field `global` at line 1 column 30"},
      {R"([])",
       "invalid length 0, expected struct ApprovalPolicy with 5 elements at line 1 column 2"},
      {R"(["auto_safe",{},[],true,[],6])", "trailing characters at line 1 column 28"},
      {"{\"global\":\"auto_safe\",\n \"per_tool\":{},\n \"per_tool\":{}}",
       "duplicate field `per_tool` at line 3 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_approval_policy(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.error);
  }
}

// A value has no source text, so these messages carry no line or column. Some wording differs from
// the text reader too: a global of 5 is an invalid type here, and a sixth array element is an
// invalid length instead of trailing characters.
TEST(PolicyJson, ErrorsFromAPageValue) {
  struct Case {
    json value;
    std::string error;
  };
  // Brace depth matters in these initialisers: a list made up only of key and value pairs becomes
  // an object, and one more level of braces turns it into an array. The always_allow case is
  // therefore an array holding one object. In the last case both members are wrong, and
  // hard_guard_enabled is reported because it sorts before per_tool.
  const std::vector<Case> cases = {
      {json(nullptr), "invalid type: unit value, expected struct ApprovalPolicy"},
      {json(true), "invalid type: boolean `true`, expected struct ApprovalPolicy"},
      {json{{"per_tool", json::object()}}, "missing field `global`"},
      {json{{"global", 5}}, "invalid type: integer `5`, expected string or map"},
      {json{{"global", nullptr}}, "invalid type: unit value, expected string or map"},
      {json{{"global", json::object()}}, "invalid value: map, expected map with a single key"},
      {json{{"global", {{"auto_safe", nullptr}, {"bypass_all", nullptr}}}},
       "invalid value: map, expected map with a single key"},
      {json{{"global", {{"bypass_all", true}}}}, "invalid type: boolean `true`, expected unit"},
      {json{{"global", "auto_safe"}, {"hard_guard_enabled", nullptr}},
       "invalid type: unit value, expected a boolean"},
      {json{{"global", "auto_safe"}, {"per_tool", nullptr}},
       "invalid type: unit value, expected a map"},
      {json{{"global", "auto_safe"}, {"allowlisted_domains", nullptr}},
       "invalid type: unit value, expected a sequence"},
      {json{{"global", "auto_safe"}, {"always_allow", nullptr}},
       "invalid type: unit value, expected a sequence"},
      {json{{"global", "auto_safe"}, {"always_allow", {{{"tool", "t"}}}}}, "missing field `key`"},
      {json::array(), "invalid length 0, expected struct ApprovalPolicy with 5 elements"},
      {json::array({"auto_safe", json::object(), json::array(), true, json::array(), 6}),
       "invalid length 6, expected fewer elements in array"},
      // Several wrong members: the first in key byte order.
      {json{{"global", "auto_safe"}, {"per_tool", 1}, {"hard_guard_enabled", 1}},
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto got = parse_approval_policy_value(c.value);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.error);
  }
}

// The single grant follows the same rules as inside a policy: object or array form, unknown
// members skipped, and positions only in errors from text.
TEST(PolicyJson, AlwaysAllowAlone) {
  auto a = parse_always_allow(R"(["shell_exec","ls"])");
  ASSERT_TRUE(a.ok());
  // The extra parentheses are needed because the preprocessor would split the macro argument at
  // the comma inside the braces.
  EXPECT_EQ(*a, (AlwaysAllow{"shell_exec", "ls"}));
  auto b = parse_always_allow_value(json{{"key", "k"}, {"tool", "t"}, {"other", 1}});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (AlwaysAllow{"t", "k"}));
  auto c = parse_always_allow_value(json(1));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "invalid type: integer `1`, expected struct AlwaysAllow");
  auto d = parse_always_allow_value(json::array({"t", "k", "x"}));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, "invalid length 3, expected fewer elements in array");
  // The closing brace is character 12 of this text, and that is where a missing field is reported.
  auto e = parse_always_allow(R"({"tool":"t"})");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "missing field `key` at line 1 column 12");
  // Too few elements names the record and its full size, while too many, as in the three-element
  // case above, gives only the length found.
  auto f = parse_always_allow_value(json::array());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message, "invalid length 0, expected struct AlwaysAllow with 2 elements");
}

}  // namespace
}  // namespace zz::approvals
