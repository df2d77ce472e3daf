// The bridge's protocol without an engine: reading call lines, framing stream lines and the
// stream buffer's bound.
#include "platform/webhost/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zz::platform::webhost {
namespace {

TEST(BridgeProtocol, CallLinesAreRunRefusedOrReportedUnread) {
  using Kind = CallLine::Kind;
  struct Case {
    const char* name;
    std::string line;
    Kind kind;
    std::uint64_t id;
    std::string command;
    std::string error;
  };
  const Case cases[] = {
      {"a call", R"({"kind":"invoke","id":7,"cmd":"app_info","args":{"a":1}})", Kind::call, 7,
       "app_info", ""},
      {"a call without args", R"({"kind":"invoke","id":8,"cmd":"app_info"})", Kind::call, 8,
       "app_info", ""},
      {"not JSON", "{\"kind\":", Kind::unread, 0, "",
       "the bridge could not read this call: it is not JSON"},
      {"not an object", "[1,2]", Kind::unread, 0, "",
       "the bridge could not read this call: it is not a JSON object"},
      {"no id", R"({"kind":"invoke","cmd":"x"})", Kind::unread, 0, "",
       "the bridge could not read this call: it has no call id"},
      {"a negative id", R"({"kind":"invoke","id":-1,"cmd":"x"})", Kind::unread, 0, "",
       "the bridge could not read this call: it has no call id"},
      {"another kind", R"({"kind":"other","id":3,"cmd":"x"})", Kind::refuse, 3, "",
       "the bridge could not read call 3: its kind is not \"invoke\""},
      {"no command", R"({"kind":"invoke","id":4,"cmd":5})", Kind::refuse, 4, "",
       "the bridge could not read call 4: it names no command"},
      {"a lone surrogate", R"({"kind":"invoke","id":5,"cmd":"x","args":{"t":"\ud83d"}})",
       Kind::refuse, 5, "x",
       "the call of command x holds text that is not valid Unicode (a lone UTF-16 surrogate)"},
      {"a whole pair", R"({"kind":"invoke","id":6,"cmd":"x","args":{"t":"\ud83d\ude00"}})",
       Kind::call, 6, "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallLine got = read_call_line(c.line);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.command, c.command);
    EXPECT_EQ(got.error, c.error);
  }
  EXPECT_EQ(read_call_line(cases[0].line).args, (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(read_call_line(cases[1].line).args, nlohmann::json::object());
}

TEST(BridgeProtocol, BodiesSplitIntoTheirNonEmptyLinesAndUnreadLinesAreNamed) {
  const auto lines = call_body_lines("a\n\nb\nc");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_EQ(lines[2], "c");
  EXPECT_TRUE(call_body_lines("").empty());
  EXPECT_EQ(nlohmann::json::parse(unread_answer({{1, "why"}, {3, "bad \xff"}})),
            nlohmann::json::parse(R"({"unread":[[1,"why"],[3,"bad )"
                                  "\xEF\xBF\xBD"
                                  R"("]]})"));
}

TEST(BridgeProtocol, StreamLinesAreOneLineOfJsonEach) {
  struct Case {
    const char* name;
    std::string kind, args, expected;
  };
  const Case cases[] = {
      {"a reply", "reply", "1,true,{\"a\":\"b\"}", "[\"reply\",1,true,{\"a\":\"b\"}]\n"},
      {"line breaks in the JSON", "message", "2,{\n\"a\":\r\n1}", "[\"message\",2,{ \"a\":  1}]\n"},
      {"a close", "close", "9", "[\"close\",9]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = stream_line(c.kind, c.args);
    EXPECT_EQ(line, c.expected);
    EXPECT_TRUE(nlohmann::json::accept(line.substr(0, line.size() - 1)));
  }
}

// A page that reads nothing while the bound fills is reported, nothing of the refused line is
// kept, and what the page does read frees room again.
TEST(BridgeProtocol, TheStreamBufferKeepsToItsBound) {
  StreamBuffer buffer(10);
  EXPECT_TRUE(buffer.append("abcd"));
  EXPECT_TRUE(buffer.append("efgh"));
  EXPECT_FALSE(buffer.append("ijk"));
  EXPECT_EQ(buffer.pending(), "abcdefgh");
  buffer.consume(6);
  EXPECT_EQ(buffer.pending(), "gh");
  EXPECT_TRUE(buffer.append("ijklmnop"));
  EXPECT_EQ(buffer.pending(), "ghijklmnop");
  EXPECT_FALSE(buffer.append("q"));
  buffer.consume(100);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(buffer.append("0123456789"));
  buffer.clear();
  EXPECT_EQ(buffer.pending(), "");
}

}  // namespace
}  // namespace zz::platform::webhost
