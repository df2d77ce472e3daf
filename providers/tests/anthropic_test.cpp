#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/http/testing/fake_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "providers/anthropic_client.hpp"
#include "providers/anthropic_request.hpp"
#include "providers/anthropic_stream.hpp"
#include "providers/free_json.hpp"
#include "providers/tests/test_support.hpp"

namespace zz::providers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using platform::runtime::CancelToken;
using platform::runtime::deadline_after;

std::string body_text(const ChatRequest& r) { return write_free_json(build_anthropic_body(r)); }

ChatRequest base_request() {
  ChatRequest r;
  r.model = "claude-test";
  return r;
}

ToolDefinition read_tool() {
  return {"fs_read", "Read a file",
          json{{"additionalProperties", false},
               {"properties", {{"path", {{"type", "string"}}}}},
               {"required", {"path"}},
               {"type", "object"}}};
}

// ---- Request body ----------------------------------------------------------------------------

TEST(AnthropicRequest, FullBodyIsWrittenInKeyOrderWithOneCachedSystemBlock) {
  ChatRequest r = base_request();
  r.system = "S";
  r.max_tokens = 1000;
  r.temperature = 0.7f;
  r.tools = {read_tool()};
  r.openrouter = OpenRouterExtras{{"a", "b"}, json{{"order", {"x"}}}};  // ignored here
  ToolCall call{"toolu_1", "fs_read", json{{"path", "a.txt"}}, json{{"thoughtSignature", "sig"}}};
  r.messages = {new_message(Role::user, {Part::text("hi")}),
                new_message(Role::system, {Part::text("T")}),
                new_message(Role::assistant, {Part::text("ok"), Part::tool_call(call)}),
                new_message(Role::tool,
                            {Part::tool_result("toolu_1", "fs_read", {Part::text("data")}, false)}),
                new_message(Role::user, {Part::image("image/png", "iVBOR", 4, 4)})};
  EXPECT_EQ(
      body_text(r),
      R"({"max_tokens":1000,"messages":[)"
      R"({"content":[{"text":"hi","type":"text"}],"role":"user"},)"
      R"({"content":[{"text":"ok","type":"text"},)"
      R"({"id":"toolu_1","input":{"path":"a.txt"},"name":"fs_read","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":[{"text":"data","type":"text"}],"is_error":false,"tool_use_id":"toolu_1","type":"tool_result"},)"
      R"({"source":{"data":"iVBOR","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}],)"
      R"("model":"claude-test","stream":true,)"
      R"("system":[{"cache_control":{"type":"ephemeral"},"text":"S\n\nT","type":"text"}],)"
      R"("temperature":0.699999988079071,)"
      R"("tools":[{"description":"Read a file","input_schema":{"additionalProperties":false,)"
      R"("properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"fs_read"}]})");
}

TEST(AnthropicRequest, BodyMembersAndMessageMerging) {
  struct Case {
    const char* name;
    ChatRequest request;
    const char* expected;
  };
  auto with = [](auto&& f) {
    ChatRequest r = base_request();
    f(r);
    return r;
  };
  const Case cases[] = {
      {"minimal: default limit, no system, stream true", base_request(),
       R"({"max_tokens":4096,"messages":[],"model":"claude-test","stream":true})"},
      {"empty system text still sends a block", with([](ChatRequest& r) { r.system = ""; }),
       R"({"max_tokens":4096,"messages":[],"model":"claude-test","stream":true,)"
       R"("system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}]})"},
      {"a system message without text adds an empty entry", with([](ChatRequest& r) {
         r.system = "S";
         r.messages = {new_message(Role::system, {})};
       }),
       R"({"max_tokens":4096,"messages":[],"model":"claude-test","stream":true,)"
       R"("system":[{"cache_control":{"type":"ephemeral"},"text":"S\n\n","type":"text"}]})"},
      {"infinite temperature is null",
       with([](ChatRequest& r) { r.temperature = std::numeric_limits<float>::infinity(); }),
       R"({"max_tokens":4096,"messages":[],"model":"claude-test","stream":true,"temperature":null})"},
      {"two user messages merge; an empty assistant message is dropped and its neighbours merge",
       with([](ChatRequest& r) {
         r.messages = {new_message(Role::user, {Part::text("a")}),
                       new_message(Role::assistant, {Part::text("")}),
                       new_message(Role::user, {Part::text("b")})};
       }),
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"a","type":"text"},)"
       R"({"text":"b","type":"text"}],"role":"user"}],"model":"claude-test","stream":true})"},
      {"two tool results then a user text form one user message", with([](ChatRequest& r) {
         r.messages = {
             new_message(Role::tool, {Part::tool_result("t1", "x", {}, true),
                                      Part::tool_result("t2", "y", {Part::text("")}, false)}),
             new_message(Role::user, {Part::text("go")})};
       }),
       R"({"max_tokens":4096,"messages":[{"content":[)"
       R"({"content":[],"is_error":true,"tool_use_id":"t1","type":"tool_result"},)"
       R"({"content":[],"is_error":false,"tool_use_id":"t2","type":"tool_result"},)"
       R"({"text":"go","type":"text"}],"role":"user"}],"model":"claude-test","stream":true})"},
      {"a tool result keeps its image inside the block", with([](ChatRequest& r) {
         r.messages = {new_message(
             Role::tool,
             {Part::tool_result("t1", "shot", {Part::text("see"), Part::image("image/jpeg", "AA")},
                                false)})};
       }),
       R"({"max_tokens":4096,"messages":[{"content":[{"content":[{"text":"see","type":"text"},)"
       R"({"source":{"data":"AA","media_type":"image/jpeg","type":"base64"},"type":"image"}],)"
       R"("is_error":false,"tool_use_id":"t1","type":"tool_result"}],"role":"user"}],)"
       R"("model":"claude-test","stream":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_text(c.request), c.expected);
  }
}

// ---- Stream decoding -------------------------------------------------------------------------

struct Decoded {
  std::vector<StreamEvent> events;
  AnthropicStreamState state;
};

SseEvent ev(std::string data, std::optional<std::string> name = std::nullopt) {
  return SseEvent{std::move(data), std::move(name)};
}

Decoded decode(const std::vector<SseEvent>& events, bool end = true,
               std::uint32_t image_count = 0) {
  Decoded d;
  d.state.requested_model = "claude-req";
  d.state.image_count = image_count;
  for (const SseEvent& e : events) decode_anthropic_event(d.state, e, d.events);
  if (end) on_anthropic_stream_end(d.state, d.events);
  return d;
}

const StreamEvent::Finished* finished(const Decoded& d) {
  return d.events.empty() ? nullptr : d.events.back().get_if<StreamEvent::Finished>();
}
const ProviderError* failure(const Decoded& d) {
  if (d.events.empty()) return nullptr;
  auto* f = d.events.back().get_if<StreamEvent::Failed>();
  return f ? &f->error : nullptr;
}

const char* kStart =
    R"({"type":"message_start","message":{"id":"msg_1","model":"m2","usage":{"input_tokens":10,"output_tokens":1}}})";
const char* kStop = R"({"type":"message_stop"})";

std::vector<std::string> canonical_text_turn() {
  return {
      kStart,
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"ping"})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})",
      kStop};
}

void expect_canonical_text_turn(const std::vector<StreamEvent>& events) {
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].get_if<StreamEvent::TextDelta>()->text, "Hel");
  EXPECT_EQ(events[1].get_if<StreamEvent::TextDelta>()->text, "lo");
  auto* fin = events[2].get_if<StreamEvent::Finished>();
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->model_actual, "m2");
  EXPECT_EQ(fin->generation_id, "msg_1");
  EXPECT_EQ(fin->usage.input_tokens, 10u);
  EXPECT_EQ(fin->usage.output_tokens, 5u);  // the later report wins
  EXPECT_TRUE(fin->usage_reported);
  EXPECT_EQ(fin->finish_reason, FinishReason::Stop);
}

TEST(AnthropicDecoder, CanonicalTextTurn) {
  std::vector<SseEvent> events;
  for (auto& d : canonical_text_turn()) events.push_back(ev(d));
  auto d = decode(events);
  expect_canonical_text_turn(d.events);
  EXPECT_TRUE(d.state.done);
}

TEST(AnthropicDecoder, ToolUseAtALaterBlockIndex) {
  auto d = decode({
      ev(kStart),
      ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"Let me look"}})"),
      ev(R"({"type":"content_block_stop","index":0})"),
      ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"fs_read","input":{}}})"),
      ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})"),
      ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a.txt\"}"}})"),
      ev(R"({"type":"content_block_stop","index":1})"),
      ev(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})"),
      ev(kStop),
  });
  ASSERT_EQ(d.events.size(), 6u);
  EXPECT_EQ(d.events[0].get_if<StreamEvent::TextDelta>()->text, "Let me look");
  EXPECT_EQ(*d.events[1].get_if<StreamEvent::ToolCallDelta>(),
            (StreamEvent::ToolCallDelta{1, "toolu_1", "fs_read", ""}));
  EXPECT_EQ(*d.events[2].get_if<StreamEvent::ToolCallDelta>(),
            (StreamEvent::ToolCallDelta{1, std::nullopt, std::nullopt, "{\"path\":"}));
  EXPECT_EQ(*d.events[3].get_if<StreamEvent::ToolCallDelta>(),
            (StreamEvent::ToolCallDelta{1, std::nullopt, std::nullopt, "\"a.txt\"}"}));
  auto* done = d.events[4].get_if<StreamEvent::ToolCallDone>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->call, (ToolCall{"toolu_1", "fs_read", json{{"path", "a.txt"}}, std::nullopt}));
  EXPECT_EQ(finished(d)->finish_reason, FinishReason::ToolCalls);
}

TEST(AnthropicDecoder, OpenToolBlocksAreFinishedAtMessageStopInIndexOrder) {
  auto d = decode({
      ev(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"b","name":"y"}})"),
      ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"a","name":"x"}})"),
      ev(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{oops"}})"),
      ev(kStop),
  });
  ASSERT_EQ(d.events.size(), 6u);
  auto* first = d.events[3].get_if<StreamEvent::ToolCallDone>();
  auto* second = d.events[4].get_if<StreamEvent::ToolCallDone>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->call.id, "a");
  EXPECT_EQ(first->call.args, json::object());  // no input deltas: an empty object
  EXPECT_EQ(second->call.id, "b");
  EXPECT_EQ(second->call.args, json({{"__invalid_json", "{oops"}}));
  auto* fin = finished(d);
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->model_actual, "claude-req");
  EXPECT_FALSE(fin->usage_reported);
}

TEST(AnthropicDecoder, ThinkingEventNamesAndIgnoredEvents) {
  auto d = decode({
      ev("not json"), ev(R"({"type":"ping"})"), ev(R"({"no":"type"})"),
      ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"hidden"}})"),
      ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})"),
      ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"x"}})"),
      ev(R"({"type":"content_block_stop","index":0})"),
      ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"),
      ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":""}})"),
      ev("{}", "message_stop"),  // no type in the data: the event name decides
      ev(kStop),                 // after done: nothing
  });
  ASSERT_EQ(d.events.size(), 3u);
  EXPECT_EQ(d.events[0].get_if<StreamEvent::ReasoningDelta>()->text, "hmm");
  EXPECT_EQ(d.events[1].get_if<StreamEvent::TextDelta>()->text, "");
  EXPECT_NE(finished(d), nullptr);
}

TEST(AnthropicDecoder, StopReasons) {
  struct Case {
    const char* reason;  // nullptr: no message_delta
    FinishReason expected;
  };
  const Case cases[] = {{nullptr, FinishReason::Stop},
                        {"end_turn", FinishReason::Stop},
                        {"pause_turn", FinishReason::Stop},
                        {"stop_sequence", FinishReason::Stop},
                        {"tool_use", FinishReason::ToolCalls},
                        {"max_tokens", FinishReason::Length},
                        {"model_context_window_exceeded", FinishReason::Length},
                        {"refusal", FinishReason::ContentFilter},
                        {"End_Turn", FinishReason::Other},
                        {"something_new", FinishReason::Other}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason ? c.reason : "(none)");
    std::vector<SseEvent> events = {ev(kStart)};
    if (c.reason) {
      events.push_back(ev(std::string(R"({"type":"message_delta","delta":{"stop_reason":")") +
                          c.reason + "\"}}"));
    }
    events.push_back(ev(kStop));
    auto d = decode(events);
    ASSERT_NE(finished(d), nullptr);
    EXPECT_EQ(finished(d)->finish_reason, c.expected);
  }
}

TEST(AnthropicDecoder, UsageMergeAndCacheWriteSplits) {
  struct Case {
    const char* name;
    const char* start_usage;
    const char* delta_usage;
    NormalizedUsage expected;
    bool reported = true;  // false: a count could not be read, and the call is estimated
  };
  auto usage = [](std::uint64_t in, std::uint64_t cached, std::uint64_t w5, std::uint64_t w1,
                  std::uint64_t out) {
    NormalizedUsage u{};
    u.input_tokens = in;
    u.cached_input_tokens = cached;
    u.cache_write_5m_tokens = w5;
    u.cache_write_1h_tokens = w1;
    u.output_tokens = out;
    u.image_count = 2;
    return u;
  };
  const Case cases[] = {
      {"total minus the one-hour part",
       R"({"input_tokens":3,"cache_creation_input_tokens":100,"cache_creation":{"ephemeral_1h_input_tokens":30}})",
       R"({"output_tokens":7})", usage(3, 0, 70, 30, 7)},
      {"one-hour part larger than the total gives no five-minute tokens",
       R"({"cache_creation_input_tokens":20,"cache_creation":{"ephemeral_1h_input_tokens":30}})",
       "{}", usage(0, 0, 0, 30, 0)},
      {"an explicit five-minute count wins over the total",
       R"({"cache_creation_input_tokens":100,"cache_read_input_tokens":40,"cache_creation":{"ephemeral_5m_input_tokens":60,"ephemeral_1h_input_tokens":40}})",
       R"({"output_tokens":2})", usage(0, 40, 60, 40, 2)},
      {"null and negative members neither replace nor count",
       R"({"input_tokens":12,"output_tokens":1})", R"({"input_tokens":null,"output_tokens":-4})",
       usage(12, 0, 0, 0, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode(
        {ev(std::string(R"({"type":"message_start","message":{"usage":)") + c.start_usage + "}}"),
         ev(std::string(R"({"type":"message_delta","delta":{},"usage":)") + c.delta_usage + "}"),
         ev(kStop)},
        true, 2);
    ASSERT_NE(finished(d), nullptr);
    EXPECT_EQ(finished(d)->usage, c.expected);
    EXPECT_EQ(finished(d)->usage_reported, c.reported);
  }

  auto none = decode({ev(R"({"type":"message_start","message":{}})"), ev(kStop)}, true, 3);
  ASSERT_NE(finished(none), nullptr);
  EXPECT_FALSE(finished(none)->usage_reported);
  NormalizedUsage zero{};
  zero.image_count = 3;
  EXPECT_EQ(finished(none)->usage, zero);
}

TEST(AnthropicDecoder, FailuresCarryTheMessageId) {
  auto err_event =
      decode({ev(kStart),
              ev(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
              ev(kStop)});
  ASSERT_EQ(err_event.events.size(), 1u);
  ASSERT_NE(failure(err_event), nullptr);
  EXPECT_EQ(failure(err_event)->kind, ProviderErrorKind::overloaded);
  EXPECT_EQ(failure(err_event)->message, "Overloaded");
  EXPECT_EQ(failure(err_event)->generation_id, "msg_1");

  auto ended = decode({ev(kStart)});
  ASSERT_NE(failure(ended), nullptr);
  EXPECT_EQ(failure(ended)->kind, ProviderErrorKind::interrupted);
  EXPECT_EQ(failure(ended)->message, "stream ended before message_stop");
  EXPECT_EQ(failure(ended)->generation_id, "msg_1");

  Decoded broken = decode({ev(kStart)}, /*end=*/false);
  on_anthropic_transport_error(broken.state, "Connection reset", broken.events);
  on_anthropic_stream_end(broken.state, broken.events);
  ASSERT_EQ(broken.events.size(), 1u);
  EXPECT_EQ(failure(broken)->message, "transport error: Connection reset");
  EXPECT_EQ(failure(broken)->kind, ProviderErrorKind::interrupted);

  auto after_stop = decode({ev(kStart), ev(kStop)});
  EXPECT_EQ(after_stop.events.size(), 1u);  // the end of the body adds nothing
}

// ---- Client over HTTP ------------------------------------------------------------------------

class AnthropicClientTest : public ::testing::Test {
 protected:
  AnthropicClient client(std::optional<std::string> key = "sk-ant-test") {
    ProviderConfig config;
    config.base_url = server.url("/v1/");
    config.api_key = std::move(key);
    config.runtime = &runtime;
    return AnthropicClient(config);
  }

  static ChatRequest request() {
    ChatRequest r = base_request();
    r.system = "Be brief.";
    r.messages = {new_message(Role::user, {Part::text("hi"), Part::image("image/png", "AAAA")})};
    return r;
  }

  FakeServer server;
  platform::runtime::Runtime runtime;
};

std::string sse(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

TEST_F(AnthropicClientTest, StreamsTheCanonicalTurnAndSendsTheExpectedRequest) {
  std::vector<std::string> pieces;
  for (const std::string& d : canonical_text_turn()) {
    pieces.push_back(sse(json::parse(d)["type"].get<std::string>(), d));
  }
  // Split one event in the middle of its data line.
  std::string joined = pieces[3];
  pieces[3] = joined.substr(0, 17);
  pieces.insert(pieces.begin() + 4, joined.substr(17));
  server.enqueue(Reply::sse(pieces));

  auto c = client();
  EXPECT_EQ(c.kind(), ProviderId::anthropic);
  auto stream = c.stream_chat(request(), CancelToken());
  auto events = drain(stream);
  expect_canonical_text_turn(events);
  EXPECT_EQ(events.back().get_if<StreamEvent::Finished>()->usage.image_count, 1u);

  ASSERT_TRUE(server.wait_for_requests(1, kGuard));
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("x-api-key"), "sk-ant-test");
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "ZovZuvid/0.1.0");
  EXPECT_EQ(req.body, body_text(request()));
}

TEST_F(AnthropicClientTest, AnswerEndingBeforeMessageStopIsInterrupted) {
  auto pieces = std::vector<std::string>{
      sse("message_start", kStart),
      sse("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      sse("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})")};
  server.enqueue(Reply::sse(pieces));
  auto stream = client().stream_chat(request(), CancelToken());
  auto events = drain(stream);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].get_if<StreamEvent::TextDelta>()->text, "par");
  auto* f = events[1].get_if<StreamEvent::Failed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->error.kind, ProviderErrorKind::interrupted);
  EXPECT_EQ(f->error.message, "stream ended before message_stop");
  EXPECT_EQ(f->error.generation_id, "msg_1");
}

TEST_F(AnthropicClientTest, OverloadedAndRateLimitErrors) {
  std::vector<FailureCase> cases;
  cases.push_back(
      {"529 overloaded",
       Reply::json(
           529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       ProviderErrorKind::overloaded, 529, std::nullopt});
  cases.push_back(
      {"429 with retry-after",
       Reply::json(429,
                   R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})")
           .header("retry-after", "3"),
       ProviderErrorKind::rate_limited, 429, 3000});
  cases.push_back(
      {"overloaded error event inside the stream",
       Reply::sse(
           {sse("message_start", kStart),
            sse("error",
                R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")}),
       ProviderErrorKind::overloaded, std::nullopt, std::nullopt});
  expect_single_failures(server, client(), request(), std::move(cases));
}

TEST_F(AnthropicClientTest, ListModels) {
  server.enqueue(Reply::json(200, R"({"data":[
      {"id":"m1"},
      {"display_name":"no id"},
      {"id":"m2","display_name":"Model Two","capabilities":{"image_input":true}},
      {"id":"m3","capabilities":{"image_input":{"supported":false}}},
      {"id":"m4","capabilities":{"image_input":"yes"}}],"has_more":true})"));
  auto models = client(std::nullopt).list_models(CancelToken());
  ASSERT_TRUE(models) << models.error().message;
  ASSERT_EQ(models->size(), 4u);
  EXPECT_EQ((*models)[0], (ModelInfo{"m1", std::nullopt, std::nullopt, std::nullopt, true,
                                     std::nullopt, std::nullopt}));
  EXPECT_EQ((*models)[1].name, "Model Two");
  EXPECT_EQ((*models)[1].vision, true);
  EXPECT_EQ((*models)[2].vision, false);
  EXPECT_EQ((*models)[3].vision, std::nullopt);

  ASSERT_TRUE(server.wait_for_requests(1, kGuard));
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/models?limit=1000");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(req.has_header("x-api-key"));

  struct Case {
    const char* name;
    Reply reply;
    std::optional<ProviderErrorKind> error;  // nullopt: an empty list
  };
  std::vector<Case> cases;
  cases.push_back({"no data", Reply::json(200, R"({"models":[]})"), std::nullopt});
  cases.push_back({"data not a list", Reply::json(200, R"({"data":{"id":"m"}})"), std::nullopt});
  cases.push_back({"not JSON", Reply::json(200, "<html>"), ProviderErrorKind::decode});
  cases.push_back({"401", Reply::json(401, R"({"error":{"type":"authentication_error"}})"),
                   ProviderErrorKind::auth});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(std::move(c.reply));
    auto got = client().list_models(CancelToken());
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->empty());
    }
  }
}

TEST_F(AnthropicClientTest, GenerationUsageIsAbsentWithoutTraffic) {
  auto c = client();
  EXPECT_FALSE(c.supports_generation_lookup());
  auto got = c.generation_usage("msg_1", CancelToken());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace zz::providers
