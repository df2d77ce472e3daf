// The bridge's protocol without an engine: which request is which, reading call lines, answering
// call requests, framing stream lines, the stream buffer's bound and the stream's write pacing.
#include "platform/webhost/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

// The line a page makes of what a long line came as, done as the page's script does it; null
// when the parts do not make a line.
nlohmann::json put_back(const std::string& sent) {
  std::vector<std::string> texts;
  nlohmann::json line;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < sent.size();) {
    const std::size_t end = sent.find('\n', at);
    if (end == std::string::npos) return nullptr;
    const auto args = nlohmann::json::parse(sent.substr(at, end - at));
    at = end + 1;
    ++lines;
    if (args[0] == kTextPartLine) {
      for (std::size_t i = 1; i < args.size(); ++i) texts.push_back(args[i].get<std::string>());
    } else if (args[0] == kMorePartLine) {
      if (texts.empty()) return nullptr;
      texts.back() += args[1].get<std::string>();
    } else if (args[0] == kLiftedLine) {
      if (at != sent.size() || args[1].size() != texts.size()) return nullptr;
      line = args[2];
      for (std::size_t k = 0; k < texts.size(); ++k) {
        nlohmann::json* place = &line;
        for (const auto& step : args[1][k]) {
          place = step.is_number() ? &(*place)[step.get<std::size_t>()]
                                   : &(*place)[step.get<std::string>()];
        }
        if (!place->is_null()) return nullptr;
        *place = texts[k];
      }
    } else {
      return lines == 1 && at == sent.size() ? args : nullptr;
    }
  }
  return line;
}

// A long line goes as its long texts and the line that places them; put back, it is the line
// as it would have gone whole, whatever falls on the parts' boundaries. Every part line is a JSON
// text of its own (valid UTF-8, no escape cut), so a page reads each in one go.
TEST(BridgeProtocol, LongTextsGoAheadInPartsAndArePutBackExactly) {
  struct Case {
    const char* name;
    std::string line;
  };
  const std::string two = "\xC3\xA9", three = "\xE2\x82\xAC", four = "\xF0\x9F\x98\x80";
  const std::string mixed = "ab" + two + "c" + three + four + "\\\"\\n\\u0001\\ud83d\\ude00\\\\x/";
  std::string long_mixed;
  for (int i = 0; i < 12; ++i) long_mixed += mixed;
  const Case cases[] = {
      {"a reply holding one text", "[\"reply\",7,true,\"" + long_mixed + "\"]"},
      {"texts deep in objects and arrays, beside short ones",
       "[\"message\",3,{\"a\":[1,{\"t\":\"" + long_mixed + "\",\"s\":\"short\"}],\"b\":\"" +
           long_mixed + "\",\"c\":[\"x\",\"" + long_mixed + "\"]}]"},
      {"keys written with escapes", "[\"event\",\"e\",{\"k\\\"\\u00e9y\":\"" + long_mixed +
                                        "\",\"" + two + "\":{\"\\\\\":\"" + long_mixed + "\"}}]"},
      {"an error reply", "[\"reply\",9,false,\"" + long_mixed + "\"]"},
      {"white space around the values",
       "[ \"reply\" , 1 , true , { \"a\" : [ \"" + long_mixed + "\" , null ] } ]"},
      {"texts just at the bound and just below it",
       "[\"reply\",1,true,[\"" + std::string(64, 'x') + "\",\"" + std::string(63, 'y') + "\"]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = nlohmann::json::parse(c.line);
    // Every part size, so that each kind of character and escape lands on a boundary.
    for (std::size_t part = 1; part <= 40; ++part) {
      SCOPED_TRACE(part);
      const auto sent = lift_long_texts(c.line, 64, part);
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(put_back(*sent), whole);
    }
  }
}

// A line without a long text, or that cannot be read as one JSON array, goes whole; so does one
// whose object repeats a key (the page keeps the last of them, and a text put back by its key
// could take the place of another).
TEST(BridgeProtocol, LinesWithoutLongTextsOrNotReadableGoWhole) {
  struct Case {
    const char* name;
    std::string line;
  };
  const std::string text(100, 'x');
  const Case cases[] = {
      {"no long text", "[\"reply\",1,true,{\"a\":\"short\",\"" + text + "\":1}]"},
      {"a repeated key", "[\"reply\",1,true,{\"a\":\"" + text + "\",\"a\":null}]"},
      {"an unended text", "[\"reply\",1,true,\"" + text},
      {"an unended array", "[\"reply\",1,true,[\"" + text + "\"]"},
      {"no array", "{\"a\":\"" + text + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lift_long_texts(c.line, 64, 16), std::nullopt);
  }
}

// Through stream_line: a line up to the bound goes as it is, a longer one in parts, each part
// line far below the bound, and put back it is the line.
TEST(BridgeProtocol, StreamLinesOverTheBoundGoInParts) {
  const std::string text(kLongLineBytes, 'z');
  const auto value = nlohmann::json{{"parts", {{{"type", "text"}, {"text", text}}}}};
  const std::string sent = stream_line(kReplyLine, "4,true," + value.dump());
  std::size_t longest = 0;
  for (std::size_t at = 0; at < sent.size();) {
    const std::size_t end = sent.find('\n', at);
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  EXPECT_LE(longest, kTextPartBytes + 16);
  EXPECT_EQ(put_back(sent), nlohmann::json::parse("[\"reply\",4,true," + value.dump() + "]"));
  const std::string near_bound(kLongLineBytes - 64, 'z');
  const std::string short_line =
      stream_line(kReplyLine, "4,true," + nlohmann::json(near_bound).dump());
  EXPECT_EQ(short_line, "[\"reply\",4,true,\"" + near_bound + "\"]\n");
}

// Line ends between a text's tokens become blanks, wherever and however many they are, and
// nothing else changes; a long line without a long string goes whole, as it is.
TEST(BridgeProtocol, StreamLinesBlankOutLineEndsAndKeepTheRest) {
  std::mt19937 rng(75);
  const char kBytes[] = {'\n', '\r', 'a', ' ', '"', ',', '\xc3', '\xa9'};
  for (int round = 0; round < 2000; ++round) {
    std::string args;
    for (int n = std::uniform_int_distribution<int>(0, 40)(rng); n > 0; --n) {
      args += kBytes[std::uniform_int_distribution<int>(0, sizeof kBytes - 1)(rng)];
    }
    std::string expected = "[\"event\"," + args + "]\n";
    std::replace(expected.begin() + 9, expected.end() - 1, '\n', ' ');
    std::replace(expected.begin(), expected.end(), '\r', ' ');
    ASSERT_EQ(stream_line(kEventLine, args), expected) << testing::PrintToString(args);
  }
  // Many short strings over the bound: nothing is lifted.
  nlohmann::json many = nlohmann::json::array();
  while (many.dump().size() <= kLongLineBytes) many.push_back({{"id", "a\nb"}, {"title", "short"}});
  const std::string text = many.dump(1);
  std::string expected = "[\"reply\",4,true," + text + "]\n";
  std::replace(expected.begin(), expected.end() - 1, '\n', ' ');
  EXPECT_EQ(stream_line(kReplyLine, "4,true," + text), expected);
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

// A call request's answer: refused whole, unread, when its body is not the bridge's text or is
// over the bound; otherwise 204 with every call to run, or 200 naming the lines that are no
// call, the calls beside them still run.
TEST(BridgeProtocol, ACallRequestIsAnsweredFromItsMediaTypeAndBodyAlone) {
  const std::string call_1 = R"({"kind":"invoke","id":1,"cmd":"a"})";
  const std::string call_2 = R"({"kind":"invoke","id":2,"cmd":"b"})";
  struct Case {
    const char* name;
    std::optional<std::string_view> type;
    std::string body;
    int status;
    std::string answer;
    std::vector<std::uint64_t> calls;
    bool body_read;
  };
  const std::string not_text =
      "the bridge refused the call: its body is not text (a Blob or form data is never read)";
  const Case cases[] = {
      {"two calls", kCallContentType, call_1 + "\n" + call_2, 204, "", {1, 2}, true},
      {"no calls", kCallContentType, "", 204, "", {}, true},
      {"a line that is no call",
       kCallContentType,
       call_1 + "\n{\"kind\":\n" + call_2,
       200,
       R"({"unread":[[1,"the bridge could not read this call: it is not JSON"]]})",
       {1, 2},
       true},
      {"no media type", std::nullopt, call_1, 415, not_text, {}, false},
      {"a Blob's type", "text/plain;charset=utf-8", call_1, 415, not_text, {}, false},
      {"form data", "multipart/form-data; boundary=x", call_1, 415, not_text, {}, false},
      {"over the bound",
       kCallContentType,
       std::string(300, 'x'),
       413,
       "the bridge refused the call: its request is larger than 0 MiB",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t at = 0;
    bool read = false;
    const BodyReader reader = [&](char* buffer, std::size_t size) {
      read = true;
      const std::size_t n = std::min<std::size_t>({size, c.body.size() - at, 7});
      std::copy_n(c.body.data() + at, n, buffer);
      at += n;
      return n;
    };
    const auto answer = answer_call_request(c.type, reader, 200);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(read, c.body_read);
    std::vector<std::uint64_t> ids;
    for (const auto& call : answer.calls) ids.push_back(call.id);
    EXPECT_EQ(ids, c.calls);
    EXPECT_EQ(answer.refused.empty(), c.status == 204 || c.status == 200);
  }
}

// Only a marked request of one of our views showing our page reaches the bridge, and then only
// the two requests it knows.
TEST(BridgeProtocol, ABridgeRequestIsRoutedOnlyFromOurOwnMarkedPage) {
  struct Case {
    const char* name;
    BridgeRequest request;
    BridgeRoute route;
    std::string_view why;
  };
  const Case cases[] = {
      {"the event stream", {true, true, true, kBridgeEventsPath, "GET"}, BridgeRoute::events, ""},
      {"calls", {true, true, true, kBridgeCallPath, "POST"}, BridgeRoute::calls, ""},
      {"calls by GET", {true, true, true, kBridgeCallPath, "GET"}, BridgeRoute::not_found, ""},
      {"the stream by POST",
       {true, true, true, kBridgeEventsPath, "POST"},
       BridgeRoute::not_found,
       ""},
      {"another path", {true, true, true, "/__bridge/other", "GET"}, BridgeRoute::not_found, ""},
      {"no window of ours",
       {false, true, true, kBridgeCallPath, "POST"},
       BridgeRoute::refused,
       "it comes from no window of ours"},
      {"no header",
       {true, false, true, kBridgeCallPath, "POST"},
       BridgeRoute::refused,
       "it lacks the bridge's header"},
      {"a foreign page",
       {true, true, false, kBridgeEventsPath, "GET"},
       BridgeRoute::refused,
       "the window shows a page that is not ours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BridgeDecision d = route_bridge_request(c.request);
    EXPECT_EQ(d.route, c.route);
    EXPECT_EQ(d.why, c.why);
  }
}

// A line after a quiet moment, or the first after the page asked, goes at once; lines that follow
// one another closely wait for the spacing since the last write. Each step is a line coming at
// `at` µs, the wait the pacer answers, and whether the stream writes when that wait is over.
TEST(BridgeProtocol, TheStreamWritesAQuietLineAtOnceAndGathersABurst) {
  struct Step {
    std::int64_t at;
    bool page_asked;  // before the line came
    std::int64_t wait;
    bool written;  // the stream writes after the wait (a later line may ride along instead)
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  constexpr std::int64_t s = kStreamWriteSpacingUs;
  constexpr std::int64_t q = kStreamQuietUs;
  const Case cases[] = {
      {"the first line of a stream", {{5, false, 0, true}}},
      {"a burst after a quiet line",
       {{0, false, 0, true}, {10, false, s - 10, false}, {20, false, s - 20, true}}},
      {"a line a quiet moment after the last",
       {{0, false, 0, true}, {q, false, 0, true}, {q + 10, false, s - 10, true}}},
      {"an answer the page waits for, close behind the last write",
       {{0, false, 0, true}, {300, true, 0, true}, {310, false, s - 10, true}}},
      {"a burst long after the last write",
       {{0, false, 0, true}, {10 * s, false, 0, true}, {10 * s + 5, false, s - 5, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePacer pacer;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at);
      if (step.page_asked) pacer.page_asked();
      const std::int64_t wait = pacer.line_came(step.at);
      EXPECT_EQ(wait, step.wait);
      if (step.written && wait == 0) pacer.wrote(step.at);
      if (step.written && wait > 0) pacer.wrote(step.at + wait);
    }
  }
}

}  // namespace
}  // namespace zz::platform::webhost
