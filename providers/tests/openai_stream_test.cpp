/*
 * Plays hand-written event texts into the chat-completions stream decoder and checks the list of
 * events that comes out. Most cases go through decode(), which prepares a state, feeds it the
 * texts in order and then signals the end of the body; small readers pick texts, completed calls
 * or the closing event out of the result. The state carries the ids, the model and half-built tool
 * calls from one chunk to the next, so the order of the texts in a case matters. Argument parsing,
 * usage counting, finish reasons and transport errors are also tested by direct calls.
 */
#include "providers/openai_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zz::providers {
namespace {

using nlohmann::json;

// The state is kept beside the events so that a test can also drive the decoder by hand, as the
// transport error case does.
struct Decoded {
  std::vector<StreamEvent> events;
  OpenAiStreamState state;
};

// Plays the data texts as events, then the body's end (unless `end` is false).
Decoded decode(std::vector<std::string> datas, ProviderId kind = ProviderId::openrouter,
               bool end = true, std::uint32_t images = 0) {
  // These fields have to be set before the first chunk. The model is what a finish reports when no
  // chunk names one, the kind decides how the cost is filled in, and the image count comes back in
  // the usage.
  Decoded r;
  r.state.requested_model = "req-model";
  r.state.kind = kind;
  r.state.image_count = images;
  // Each call appends to the same vector, so it holds the whole stream in order and a test can
  // index into it.
  for (auto& d : datas) decode_openai_event(r.state, SseEvent{d, std::nullopt}, r.events);
  // This runs even when the texts already held [DONE] or an error, so a case that counts terminal
  // events also proves that the end adds no second one.
  if (end) on_openai_stream_end(r.state, r.events);
  return r;
}

// The prefixes T: and R: let one vector comparison check the kind, the content and the order of
// the deltas together. Events of other kinds are skipped, so an expected list says nothing about
// them.
std::vector<std::string> texts(const Decoded& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) {
    if (auto* t = e.get_if<StreamEvent::TextDelta>()) out.push_back("T:" + t->text);
    if (auto* t = e.get_if<StreamEvent::ReasoningDelta>()) out.push_back("R:" + t->text);
  }
  return out;
}

// Copies the completed calls in the order they were emitted, which is what the tests on call order
// rely on.
std::vector<ToolCall> done_calls(const Decoded& r) {
  std::vector<ToolCall> out;
  for (const auto& e : r.events) {
    if (auto* d = e.get_if<StreamEvent::ToolCallDone>()) out.push_back(d->call);
  }
  return out;
}

// Looks at the last event alone, so a non-null result also proves that nothing follows the finish.
// The pointer goes into r.events: keep the Decoded in a variable for as long as the pointer is
// used.
const StreamEvent::Finished* finished(const Decoded& r) {
  return r.events.empty() ? nullptr : r.events.back().get_if<StreamEvent::Finished>();
}
// The counterpart for streams that break off. A stream that finished normally gives null here, and
// a failed one gives null from finished().
const StreamEvent::Failed* failed(const Decoded& r) {
  return r.events.empty() ? nullptr : r.events.back().get_if<StreamEvent::Failed>();
}

// finished() and failed() see the last event only; this count catches a terminal event emitted too
// early, with others after it.
int terminal_count(const Decoded& r) {
  int n = 0;
  for (const auto& e : r.events) n += e.is_terminal() ? 1 : 0;
  return n;
}

// Pastes its arguments in as raw JSON, so delta must be a complete value and extra must bring its
// own leading comma. A delta of {} with the extra ,"a":1 gives {"choices":[{"delta":{}}],"a":1}.
std::string chunk(const std::string& delta, const std::string& extra = "") {
  return R"({"choices":[{"delta":)" + delta + "}]" + extra + "}";
}

// One stream mixes good chunks with noise. Text that is not JSON and JSON that is not an object
// are passed over without ending the stream, and content after [DONE] is dropped.
TEST(OpenAiDecoder, TextReasoningModelAndGenerationId) {
  auto r = decode({
      R"({"id":"g1","model":"m1","choices":[{"delta":{"content":"Hel"}}]})",
      R"({"id":"g2","model":"m2","choices":[{"delta":{"content":""}}]})",
      R"({"model":"","choices":[{"delta":{"reasoning":"a","reasoning_content":"b"}}]})",
      "  " + chunk(R"({"content":"lo"})") + "\n",
      "data that is not json",
      "[1,2]",
      R"({"choices":[{"delta":{}, "finish_reason":"stop"}]})",
      "[DONE]",
      chunk(R"({"content":"after done"})"),
  });
  // The empty content yields no delta at all. The chunk with two reasoning keys yields two, and
  // the spaces and line break around the "lo" chunk do no harm.
  EXPECT_EQ(texts(r), (std::vector<std::string>{"T:Hel", "R:a", "R:b", "T:lo"}));
  ASSERT_NE(finished(r), nullptr);
  EXPECT_EQ(terminal_count(r), 1);
  // The id and the model follow opposite rules: the first id stays, so g2 is ignored, while the
  // last non-empty model wins, so m2 replaces m1 and the later empty string changes nothing.
  EXPECT_EQ(finished(r)->generation_id, "g1");
  EXPECT_EQ(finished(r)->model_actual, "m2");
  EXPECT_EQ(finished(r)->finish_reason, FinishReason::Stop);
  EXPECT_FALSE(finished(r)->usage_reported);

  // The barest complete stream: no id, model or finish reason before [DONE], so the model falls
  // back to the one in the request and the id stays unset.
  auto plain = decode({chunk(R"({"content":"x"})"), "[DONE]"});
  ASSERT_NE(finished(plain), nullptr);
  EXPECT_EQ(finished(plain)->model_actual, "req-model");
  EXPECT_EQ(finished(plain)->generation_id, std::nullopt);
  EXPECT_EQ(finished(plain)->finish_reason, FinishReason::Stop);  // none named
}

// The texts are moved out of the parsed chunk; each must still come out once, whole and in order.
TEST(OpenAiDecoder, TextsOfOneChunk) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"text and both reasoning keys of one delta",
       chunk(R"({"reasoning_content":"b","content":"t","reasoning":"a"})"),
       {"T:t", "R:a", "R:b"}},
      {"a doubled key gives its last value only",
       chunk(R"({"content":"x","content":"y"})"),
       {"T:y"}},
      {"the same text under two keys",
       chunk(R"({"content":"same","reasoning":"same"})"),
       {"T:same", "R:same"}},
      {"every choice",
       R"({"choices":[{"delta":{"content":"0"}},{"delta":{"content":"1"}}]})",
       {"T:0", "T:1"}},
      {"escapes and non-ASCII",
       chunk(R"({"content":"a\"\n\u00e9€"})"),
       {"T:a\"\n\xc3\xa9\xe2\x82\xac"}},
      {"a text that is no string", chunk(R"({"content":5,"reasoning":null})"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The end is not signalled here, since the decoding of a single chunk is all that is compared.
    EXPECT_EQ(texts(decode({c.data}, ProviderId::openrouter, false)), c.expected);
  }
  // Usage in the same chunk as a text is still read.
  auto r = decode({chunk(R"({"content":"t"})", R"(,"usage":{"prompt_tokens":3})"), "[DONE]"});
  EXPECT_EQ(texts(r), (std::vector<std::string>{"T:t"}));
  ASSERT_NE(finished(r), nullptr);
  EXPECT_TRUE(finished(r)->usage_reported);
  // With no cache details in the chunk nothing is subtracted, so all 3 prompt tokens count as
  // input.
  EXPECT_EQ(finished(r)->usage.input_tokens, 3u);
}

// Two calls are interleaved to show that fragments are joined per index. Index 1 collects {"pa and
// th":"x"} into {"path":"x"}, while index 0 joins the name pieces fs_ and read into fs_read.
TEST(OpenAiDecoder, ToolCallsSplitArgumentsIndicesAndPositions) {
  auto r = decode({
      // Index 1 first, then index 0; the arguments are cut inside a member name.
      chunk(
          R"({"tool_calls":[{"index":1,"id":"call_b","function":{"name":"fs_list","arguments":"{\"pa"}}]})"),
      chunk(
          R"({"tool_calls":[{"index":0,"id":"call_a","function":{"name":"fs_","arguments":""}}]})"),
      chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"th\":\"x\"}"}}]})"),
      chunk(
          R"({"tool_calls":[{"index":0,"function":{"name":"read","arguments":"{\"b\":1,\"a\":2}"}}]})"),
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      "[DONE]",
  });
  // Four chunks carry one item each, and each gives a delta at once, even the one whose arguments
  // are empty. The chunk with the finish reason adds none.
  int deltas = 0;
  for (const auto& e : r.events) deltas += e.get_if<StreamEvent::ToolCallDelta>() ? 1 : 0;
  EXPECT_EQ(deltas, 4);
  auto first = r.events[0].get_if<StreamEvent::ToolCallDelta>();
  ASSERT_NE(first, nullptr);
  // A delta passes on just what its own chunk held, so the arguments are still a broken piece of
  // JSON at this point.
  EXPECT_EQ(*first, (StreamEvent::ToolCallDelta{1, "call_b", "fs_list", "{\"pa"}));
  auto third = r.events[2].get_if<StreamEvent::ToolCallDelta>();
  // The id and name are unset rather than filled in from the first chunk; a consumer of deltas has
  // to match them by index.
  EXPECT_EQ(*third, (StreamEvent::ToolCallDelta{1, std::nullopt, std::nullopt, "th\":\"x\"}"}));

  // Completed calls come out by index, not by arrival: call_b was opened first but is second here.
  auto calls = done_calls(r);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "call_a");
  EXPECT_EQ(calls[0].name, "fs_read");
  // The arguments are compared as parsed JSON, so the member order b, a in the stream does not
  // matter.
  EXPECT_EQ(calls[0].args, json::parse(R"({"a":2,"b":1})"));
  EXPECT_EQ(calls[1].id, "call_b");
  EXPECT_EQ(calls[1].args, json::parse(R"({"path":"x"})"));
  ASSERT_NE(finished(r), nullptr);
  EXPECT_EQ(finished(r)->finish_reason, FinishReason::ToolCalls);
  // Completed calls come right before the finish.
  EXPECT_NE(r.events[r.events.size() - 2].get_if<StreamEvent::ToolCallDone>(), nullptr);

  // Without `index`, items are numbered by their position in the chunk's list; a non-object
  // item still takes its position.
  auto pos = decode({
      chunk(
          R"({"tool_calls":[{"id":"x","function":{"name":"a"}},"junk",{"id":"z","function":{"name":"c","arguments":"[1,2]"}}]})"),
      "[DONE]",
  });
  auto pc = done_calls(pos);
  ASSERT_EQ(pc.size(), 3u);
  // The positions are 0 for x, 1 for the string and 2 for z, so z would land in the wrong place if
  // the string were skipped without counting it.
  EXPECT_EQ(pc[0].id, "x");
  EXPECT_EQ(pc[2].id, "z");
  EXPECT_EQ(pc[2].args, json::parse("[1,2]"));
  // The item without id or name still becomes a call, with a made-up id.
  EXPECT_EQ(pc[1].name, "");
  // The length is 5 for the prefix call_ plus 32 hex digits. The digit check below starts at
  // offset 5, because the prefix itself has letters outside the hex set.
  ASSERT_EQ(pc[1].id.size(), 37u);
  EXPECT_TRUE(pc[1].id.starts_with("call_"));
  EXPECT_EQ(pc[1].id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  // A call that never received argument text gets an empty object, not null.
  EXPECT_EQ(pc[1].args, json::object());
}

// Chunk sequences as the chat-completions streaming reference and real servers send them: the
// first delta of a call carries index, id, type and name, later ones only argument fragments;
// some servers repeat the id on every delta, and a local model server numbers every call of a
// parallel set 0, telling them apart only by their ids.
TEST(OpenAiDecoder, ToolCallAssemblyFromChunkSequences) {
  // Ids are compared exactly, so a made-up id in place of the server's would fail the case.
  struct Call {
    std::string id;
    std::string name;
    json args;
  };
  struct Case {
    const char* name;
    std::vector<std::string> tool_call_lists;  // the delta's tool_calls, one chunk each
    std::vector<Call> expected;
  };
  // An item continues the call at its index unless it brings a non-empty id that differs from that
  // call's id. In the reused-index row, call_1 collects {"path": and "a"}; then call_2 arrives at
  // index 0 and opens a second call instead of being appended. The chunks without an index work
  // the same way: c1 and c2 are both at position 0 of their lists, and the ids alone separate
  // them.
  const Case cases[] = {
      {"id on the first delta only",
       {R"([{"index":0,"id":"call_a","type":"function","function":{"name":"fs_read","arguments":""}}])",
        R"([{"index":0,"function":{"arguments":"{\"path\""}}])",
        R"([{"index":0,"function":{"arguments":":\"a.txt\"}"}}])",
        R"([{"index":1,"id":"call_b","type":"function","function":{"name":"fs_list","arguments":"{}"}}])"},
       {{"call_a", "fs_read", json{{"path", "a.txt"}}}, {"call_b", "fs_list", json::object()}}},
      {"same id repeated on every delta",
       {R"([{"index":0,"id":"call_a","type":"function","function":{"name":"fs_read","arguments":"{\"pa"}}])",
        R"([{"index":0,"id":"call_a","function":{"arguments":"th\":\"x\"}"}}])"},
       {{"call_a", "fs_read", json{{"path", "x"}}}}},
      {"empty id on a continuation keeps the call's id",
       {R"([{"index":0,"id":"call_a","function":{"name":"fs_read","arguments":"{"}}])",
        R"([{"index":0,"id":"","function":{"arguments":"}"}}])"},
       {{"call_a", "fs_read", json::object()}}},
      {"new id at a reused index opens a new call",
       {R"([{"index":0,"id":"call_1","type":"function","function":{"name":"fs_read","arguments":"{\"path\":"}}])",
        R"([{"index":0,"function":{"arguments":"\"a\"}"}}])",
        R"([{"index":0,"id":"call_2","type":"function","function":{"name":"fs_read","arguments":"{\"path\":\"b\"}"}}])"},
       {{"call_1", "fs_read", json{{"path", "a"}}}, {"call_2", "fs_read", json{{"path", "b"}}}}},
      {"parallel calls without index, one chunk each",
       {R"([{"id":"c1","type":"function","function":{"name":"fs_read","arguments":"{\"path\":\"a\"}"}}])",
        R"([{"id":"c2","type":"function","function":{"name":"fs_list","arguments":"{}"}}])"},
       {{"c1", "fs_read", json{{"path", "a"}}}, {"c2", "fs_list", json::object()}}},
      {"parallel calls without index in one chunk",
       {R"([{"id":"c1","function":{"name":"fs_read","arguments":"{}"}},{"id":"c2","function":{"name":"fs_list","arguments":"{}"}}])"},
       {{"c1", "fs_read", json::object()}, {"c2", "fs_list", json::object()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each list travels in its own chunk, so the state has to carry the open calls across chunks;
    // the finish reason and [DONE] then close them.
    std::vector<std::string> datas;
    for (const auto& list : c.tool_call_lists)
      datas.push_back(chunk(R"({"tool_calls":)" + list + "}"));
    datas.push_back(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
    datas.push_back("[DONE]");
    auto r = decode(datas);
    auto calls = done_calls(r);
    // The sizes must agree before the loop, which indexes both lists with the same i.
    ASSERT_EQ(calls.size(), c.expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].id, c.expected[i].id);
      EXPECT_EQ(calls[i].name, c.expected[i].name);
      EXPECT_EQ(calls[i].args, c.expected[i].args);
    }
    ASSERT_NE(finished(r), nullptr);
  }
}

TEST(OpenAiDecoder, ParseToolArguments) {
  struct Case {
    const char* text;
    json expected;
  };
  // Blank text means no arguments and gives an empty object. Any complete JSON value is returned
  // as it is, even an array or a number. Text that does not parse as a whole is kept in full under
  // __invalid_json, so {} trailing is wrapped too although it begins with a valid object.
  const Case cases[] = {
      {"", json::object()},
      {"  \n\t", json::object()},
      {R"( {"a":1} )", json{{"a", 1}}},
      {"[1,2]", json::array({1, 2})},
      {"7", json(7)},
      {"{\"a\":", json{{"__invalid_json", "{\"a\":"}}},
      {"{} trailing", json{{"__invalid_json", "{} trailing"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_tool_arguments(c.text), c.expected);
  }
}

TEST(OpenAiDecoder, UsageByProviderKind) {
  const std::string usage =
      R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,)"
      R"("prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":10},)"
      R"("completion_tokens_details":{"reasoning_tokens":5},"cost":0.0012}})";
  struct Case {
    ProviderId kind;
    std::optional<double> cost;
    CostSource source;
  };
  // The same usage object is read under three kinds. The cost of 0.0012 it names is taken over for
  // openrouter alone; openai leaves the cost unset, and ollama reports zero as free whatever the
  // chunk says.
  const Case cases[] = {{ProviderId::openrouter, 0.0012, CostSource::provider_reported},
                        {ProviderId::openai, std::nullopt, CostSource::unknown},
                        {ProviderId::ollama, 0.0, CostSource::free}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // A usage-only chunk with an empty choices list, then [DONE].
    auto r = decode({chunk(R"({"content":"x"})"), usage, "[DONE]"}, c.kind, true, 2);
    ASSERT_NE(finished(r), nullptr);
    const auto& u = finished(r)->usage;
    EXPECT_TRUE(finished(r)->usage_reported);
    // The prompt count includes the cached and cache-writing tokens, which are reported apart, so
    // the input is 100 - 30 - 10 = 60. Adding up the three counters gives 100 again.
    EXPECT_EQ(u.input_tokens, 60u);
    EXPECT_EQ(u.cached_input_tokens, 30u);
    // A cache write without a stated lifetime goes to the five-minute counter, and the one-hour
    // counter stays at 0.
    EXPECT_EQ(u.cache_write_5m_tokens, 10u);
    EXPECT_EQ(u.cache_write_1h_tokens, 0u);
    EXPECT_EQ(u.output_tokens, 20u);
    // Reasoning tokens are a share of the output and are not taken off it: the output stays 20.
    EXPECT_EQ(u.reasoning_tokens, 5u);
    // This number comes from the state that decode() filled, not from the chunk.
    EXPECT_EQ(u.image_count, 2u);
    EXPECT_EQ(u.cost_usd, c.cost);
    EXPECT_EQ(u.cost_source, c.source);
  }

  // Cached beyond the prompt gives no negative input; odd number forms count as 0.
  auto odd = openai_usage(json::parse(R"({"prompt_tokens":100,"completion_tokens":1.5,
      "prompt_tokens_details":{"cached_tokens":120},"completion_tokens_details":7})"),
                          ProviderId::openrouter, 0);
  // 100 - 120 stops at 0 instead of wrapping round to a huge unsigned number, and the cached count
  // itself is left at 120.
  EXPECT_EQ(odd.input_tokens, 0u);
  EXPECT_EQ(odd.cached_input_tokens, 120u);
  // 1.5 is no whole number and is not rounded. The completion details are the number 7 instead of
  // an object, which likewise gives 0 and no exception.
  EXPECT_EQ(odd.output_tokens, 0u);
  EXPECT_EQ(odd.reasoning_tokens, 0u);
  // Without a cost member even openrouter has nothing to report.
  EXPECT_EQ(odd.cost_source, CostSource::unknown);

  // No usage at all: zero counts, the request's image count, not reported.
  for (auto kind : {ProviderId::openrouter, ProviderId::ollama}) {
    auto none = decode({chunk(R"({"content":"x"})"), "[DONE]"}, kind, true, 3);
    ASSERT_NE(finished(none), nullptr);
    EXPECT_FALSE(finished(none)->usage_reported);
    EXPECT_EQ(finished(none)->usage.output_tokens, 0u);
    EXPECT_EQ(finished(none)->usage.image_count, 3u);
    EXPECT_EQ(finished(none)->usage.cost_source,
              kind == ProviderId::ollama ? CostSource::free : CostSource::unknown);
  }
}

TEST(OpenAiDecoder, EndsAndFailures) {
  // A finish reason and then the body's end without [DONE]: a normal finish.
  auto length = decode(
      {chunk(R"({"content":"x"})"), R"({"choices":[{"delta":{},"finish_reason":"length"}]})"});
  ASSERT_NE(finished(length), nullptr);
  EXPECT_EQ(finished(length)->finish_reason, FinishReason::Length);

  struct Case {
    const char* name;
    std::vector<std::string> datas;
    ProviderErrorKind kind;
    std::string message;
  };
  // Every row first delivers the text "partial" and then fails. In the error row, neither the "no"
  // that shares a chunk with the error nor the later "never" may come out. In the last row the
  // usage does not turn the failure into a finish.
  const Case cases[] = {
      {"body ends without a finish reason",
       {R"({"id":"gen-1","choices":[{"delta":{"content":"partial"}}]})"},
       ProviderErrorKind::interrupted,
       "stream ended before completion"},
      {"error object in the stream",
       {R"({"id":"gen-1","choices":[{"delta":{"content":"partial"}}]})",
        R"({"error":{"code":429,"message":"slow down"},"choices":[{"delta":{"content":"no"}}]})",
        chunk(R"({"content":"never"})")},
       ProviderErrorKind::rate_limited,
       "slow down"},
      {"finish_reason error",
       {R"({"id":"gen-1","choices":[{"delta":{"content":"partial"},"finish_reason":"error"}],)"
        R"("usage":{"prompt_tokens":1}})"},
       ProviderErrorKind::server,
       "provider reported finish_reason=error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.datas);
    // Text sent before the failure stays in the list; a failure takes nothing back.
    EXPECT_EQ(texts(r), (std::vector<std::string>{"T:partial"}));
    ASSERT_NE(failed(r), nullptr);
    EXPECT_EQ(terminal_count(r), 1);
    EXPECT_EQ(failed(r)->error.kind, c.kind);
    EXPECT_EQ(failed(r)->error.message, c.message);
    // The id is taken from the earlier chunk, so the failed request can still be identified.
    EXPECT_EQ(failed(r)->error.generation_id, "gen-1");
  }

  // Built by hand because a transport error does not come from a chunk; the id is placed where an
  // earlier chunk would have left it.
  Decoded t;
  t.state.generation_id = "gen-2";
  // This marks the stream as done, and the call after it depends on that: without the mark, the
  // end would add a second failure for the missing finish reason.
  on_openai_transport_error(t.state, "Recv failure: Connection reset by peer", t.events);
  on_openai_stream_end(t.state, t.events);  // nothing more once done
  ASSERT_EQ(t.events.size(), 1u);
  ASSERT_NE(failed(t), nullptr);
  EXPECT_EQ(failed(t)->error.kind, ProviderErrorKind::interrupted);
  EXPECT_EQ(failed(t)->error.message, "transport error: Recv failure: Connection reset by peer");
  EXPECT_EQ(failed(t)->error.generation_id, "gen-2");
}

TEST(OpenAiDecoder, FinishReasonMapping) {
  struct Case {
    const char* text;
    std::optional<FinishReason> expected;
  };
  // Matching is by exact case, so Stop is Other, as is any unknown word. The word error has no
  // finish reason at all: in a stream it leads to a Failed event, as the finish_reason error case
  // above shows.
  const Case cases[] = {{"stop", FinishReason::Stop},
                        {"end_turn", FinishReason::Stop},
                        {"tool_calls", FinishReason::ToolCalls},
                        {"function_call", FinishReason::ToolCalls},
                        {"length", FinishReason::Length},
                        {"content_filter", FinishReason::ContentFilter},
                        {"Stop", FinishReason::Other},
                        {"whatever", FinishReason::Other},
                        {"error", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(map_openai_finish_reason(c.text), c.expected);
  }
}

}  // namespace
}  // namespace zz::providers
