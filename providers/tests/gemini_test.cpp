#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "platform/http/testing/fake_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "providers/free_json.hpp"
#include "providers/gemini_client.hpp"
#include "providers/gemini_request.hpp"
#include "providers/gemini_stream.hpp"
#include "providers/tests/test_support.hpp"

namespace zz::providers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::http::testing::FakeServer;
using platform::http::testing::Framing;
using platform::http::testing::Reply;
using platform::runtime::CancelToken;
using platform::runtime::deadline_after;

std::string body_text(const ChatRequest& r) { return write_free_json(build_gemini_body(r)); }

ChatRequest base_request() {
  ChatRequest r;
  r.model = "gemini-2.5-flash";
  return r;
}

// Made ids fit every service a fallback may carry them to: at most 40 characters, all of them
// letters, digits and "_".
bool is_made_id(const std::string& id, int n) {
  std::string prefix = "gemini_" + std::to_string(n) + "_";
  if (!id.starts_with(prefix) || id.size() != prefix.size() + 24 || id.size() > 40) return false;
  for (char c : id.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- Request body ----------------------------------------------------------------------------

TEST(GeminiRequest, FullBodyIsWrittenInKeyOrder) {
  ChatRequest r = base_request();
  r.system = "S";
  r.max_tokens = 2048;
  r.temperature = 0.7f;
  r.tools = {{"fs_read", "Read a file",
              json{{"properties", {{"path", {{"type", "string"}}}}}, {"type", "object"}}}};
  r.openrouter = OpenRouterExtras{{"a", "b"}, std::nullopt};  // ignored here
  ToolCall signed_call{"call_7", "fs_read", json{{"path", "a"}},
                       json{{"thoughtSignature", "c2ln"}}};
  ToolCall made_call{"gemini_1_0123456789abcdef0123456789abcdef", "fs_list", json::object(),
                     std::nullopt};
  r.messages = {
      new_message(Role::user, {Part::text("hi")}), new_message(Role::system, {Part::text("T")}),
      new_message(Role::assistant, {Part::tool_call(signed_call), Part::tool_call(made_call)}),
      new_message(Role::tool, {Part::tool_result("call_7", "fs_read",
                                                 {Part::text("a"), Part::image("image/png", "P1"),
                                                  Part::text("b"), Part::image("image/jpeg", "J2")},
                                                 true),
                               Part::tool_result(made_call.id, "fs_list", {}, false)}),
      new_message(Role::user, {Part::text("next")})};
  EXPECT_EQ(
      body_text(r),
      R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"},)"
      R"({"parts":[{"functionCall":{"args":{"path":"a"},"id":"call_7","name":"fs_read"},"thoughtSignature":"c2ln"},)"
      R"({"functionCall":{"args":{},"name":"fs_list"},"thoughtSignature":"skip_thought_signature_validator"}],"role":"model"},)"
      R"({"parts":[{"functionResponse":{"id":"call_7","name":"fs_read","response":{"error":"a\nb"}}},)"
      R"({"inlineData":{"data":"P1","mimeType":"image/png"}},{"inlineData":{"data":"J2","mimeType":"image/jpeg"}},)"
      R"({"functionResponse":{"name":"fs_list","response":{"result":""}}},{"text":"next"}],"role":"user"}],)"
      R"("generationConfig":{"maxOutputTokens":2048,"temperature":0.699999988079071},)"
      R"("systemInstruction":{"parts":[{"text":"S\n\nT"}]},)"
      R"("tools":[{"functionDeclarations":[{"description":"Read a file","name":"fs_read",)"
      R"("parametersJsonSchema":{"properties":{"path":{"type":"string"}},"type":"object"}}]}]})");
}

TEST(GeminiRequest, BodyMembers) {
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
  ToolCall non_object_meta{"c1", "x", json::object(), json("thoughtSignature")};
  const Case cases[] = {
      {"no limit, no temperature: no generationConfig", base_request(), R"({"contents":[]})"},
      {"only a limit", with([](ChatRequest& r) { r.max_tokens = 2048; }),
       R"({"contents":[],"generationConfig":{"maxOutputTokens":2048}})"},
      {"infinite temperature is null",
       with([](ChatRequest& r) { r.temperature = -std::numeric_limits<float>::infinity(); }),
       R"({"contents":[],"generationConfig":{"temperature":null}})"},
      {"empty system text still sends an instruction", with([](ChatRequest& r) { r.system = ""; }),
       R"({"contents":[],"systemInstruction":{"parts":[{"text":""}]}})"},
      {"an empty assistant message is dropped and its neighbours merge", with([](ChatRequest& r) {
         r.messages = {new_message(Role::user, {Part::text("a")}),
                       new_message(Role::assistant, {Part::text("")}),
                       new_message(Role::user, {Part::text("b")})};
       }),
       R"({"contents":[{"parts":[{"text":"a"},{"text":"b"}],"role":"user"}]})"},
      {"provider_meta that is not an object sends the placeholder signature",
       with([&](ChatRequest& r) {
         r.messages = {new_message(Role::assistant, {Part::tool_call(non_object_meta)})};
       }),
       R"({"contents":[{"parts":[{"functionCall":{"args":{},"id":"c1","name":"x"},)"
       R"("thoughtSignature":"skip_thought_signature_validator"}],"role":"model"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_text(c.request), c.expected);
  }
}

TEST(GeminiRequest, ModelIdIsOnePercentEncodedPathSegment) {
  struct Case {
    const char* model;
    const char* path;
  };
  const Case cases[] = {
      {"gemini-2.5-flash", "models/gemini-2.5-flash:streamGenerateContent?alt=sse"},
      {"../../files?key=x#f", "models/..%2F..%2Ffiles%3Fkey%3Dx%23f:streamGenerateContent?alt=sse"},
      {"a b:c~d", "models/a%20b%3Ac~d:streamGenerateContent?alt=sse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(gemini_chat_path(c.model), c.path);
  }
}

// ---- Stream decoding -------------------------------------------------------------------------

struct Decoded {
  std::vector<StreamEvent> events;
  GeminiStreamState state;
};

Decoded decode(const std::vector<std::string>& chunks, bool end = true,
               std::uint32_t image_count = 0) {
  Decoded d;
  d.state.requested_model = "gemini-req";
  d.state.image_count = image_count;
  for (const std::string& c : chunks)
    decode_gemini_event(d.state, SseEvent{c, "ignored"}, d.events);
  if (end) on_gemini_stream_end(d.state, d.events);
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

std::vector<std::string> canonical_turn() {
  return {
      R"({"candidates":[{"content":{"parts":[{"text":"Hel"}],"role":"model"}}],"responseId":"r1","modelVersion":"gemini-2.5-flash-001"})",
      R"({"candidates":[{"content":{"parts":[{"text":"lo"}],"role":"model"},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":2},"responseId":"r2","modelVersion":"gemini-2.5-flash-002"})"};
}

void expect_canonical_turn(const std::vector<StreamEvent>& events) {
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].get_if<StreamEvent::TextDelta>()->text, "Hel");
  EXPECT_EQ(events[1].get_if<StreamEvent::TextDelta>()->text, "lo");
  auto* fin = events[2].get_if<StreamEvent::Finished>();
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->finish_reason, FinishReason::Stop);
  EXPECT_EQ(fin->generation_id, "r1");                   // the first responseId
  EXPECT_EQ(fin->model_actual, "gemini-2.5-flash-002");  // the last modelVersion
  EXPECT_TRUE(fin->usage_reported);
  EXPECT_EQ(fin->usage.input_tokens, 7u);
  EXPECT_EQ(fin->usage.output_tokens, 2u);
}

TEST(GeminiDecoder, CanonicalTurnFinishesOnlyAtTheEndOfTheBody) {
  auto open = decode(canonical_turn(), /*end=*/false);
  EXPECT_EQ(open.events.size(), 2u);  // a finish reason alone does not end the turn
  EXPECT_FALSE(open.state.done);
  expect_canonical_turn(decode(canonical_turn()).events);
}

TEST(GeminiDecoder, PartsThoughtsAndOnlyTheFirstCandidate) {
  auto d = decode({
      "not json",
      "[1,2]",
      R"({"candidates":[{"content":{"parts":[{"text":"think","thought":true},{"text":"say","thought":false},)"
      R"({"text":""},{},{"inlineData":{"data":"x"}},{"thoughtSignature":"s"},{"text":"more"}]}},)"
      R"({"content":{"parts":[{"text":"second candidate"}]}}]})",
      R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})",
  });
  ASSERT_EQ(d.events.size(), 4u);
  EXPECT_EQ(d.events[0].get_if<StreamEvent::ReasoningDelta>()->text, "think");
  EXPECT_EQ(d.events[1].get_if<StreamEvent::TextDelta>()->text, "say");
  EXPECT_EQ(d.events[2].get_if<StreamEvent::TextDelta>()->text, "more");
  auto* fin = finished(d);
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->finish_reason, FinishReason::Length);
  EXPECT_EQ(fin->model_actual, "gemini-req");
  EXPECT_FALSE(fin->usage_reported);
}

TEST(GeminiDecoder, FunctionCallsAreWholeWithMadeIdsAndSignatures) {
  auto d = decode({
      R"({"candidates":[{"content":{"parts":[)"
      R"({"functionCall":{"name":"fs_read","args":{"path":"a.txt"}},"thoughtSignature":"c2ln"},)"
      R"({"functionCall":{"id":"call_a","name":"fs_list"}}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":"odd"}]},"finishReason":"STOP"}]})",
  });
  ASSERT_EQ(d.events.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(d.events[i].get_if<StreamEvent::ToolCallDone>(), nullptr) << i;
  }
  const ToolCall& first = d.events[0].get_if<StreamEvent::ToolCallDone>()->call;
  EXPECT_TRUE(is_made_id(first.id, 1)) << first.id;
  EXPECT_EQ(first.name, "fs_read");
  EXPECT_EQ(first.args, json({{"path", "a.txt"}}));
  EXPECT_EQ(first.provider_meta, json({{"thoughtSignature", "c2ln"}}));
  const ToolCall& second = d.events[1].get_if<StreamEvent::ToolCallDone>()->call;
  EXPECT_EQ(second.id, "call_a");
  EXPECT_EQ(second.args, json::object());
  EXPECT_EQ(second.provider_meta, std::nullopt);
  const ToolCall& third = d.events[2].get_if<StreamEvent::ToolCallDone>()->call;
  EXPECT_TRUE(is_made_id(third.id, 2)) << third.id;
  EXPECT_EQ(third.name, "");
  EXPECT_EQ(third.args, json::object());
  EXPECT_EQ(finished(d)->finish_reason, FinishReason::ToolCalls);  // STOP after a call
}

TEST(GeminiDecoder, FinishReasons) {
  struct Case {
    const char* reason;
    bool after_call;
    FinishReason expected;
  };
  const Case cases[] = {{"STOP", false, FinishReason::Stop},
                        {"STOP", true, FinishReason::ToolCalls},
                        {"MAX_TOKENS", true, FinishReason::Length},
                        {"SAFETY", false, FinishReason::ContentFilter},
                        {"RECITATION", false, FinishReason::ContentFilter},
                        {"BLOCKLIST", false, FinishReason::ContentFilter},
                        {"PROHIBITED_CONTENT", false, FinishReason::ContentFilter},
                        {"SPII", false, FinishReason::ContentFilter},
                        {"IMAGE_SAFETY", false, FinishReason::ContentFilter},
                        {"OTHER", false, FinishReason::Other},
                        {"stop", false, FinishReason::Other}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + (c.after_call ? " after a call" : ""));
    std::vector<std::string> chunks;
    if (c.after_call) {
      chunks.push_back(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"x"}}]}}]})");
    }
    chunks.push_back(std::string(R"({"candidates":[{"finishReason":")") + c.reason + "\"}]}");
    auto d = decode(chunks);
    ASSERT_NE(finished(d), nullptr);
    EXPECT_EQ(finished(d)->finish_reason, c.expected);
  }
}

TEST(GeminiDecoder, UsageMetadata) {
  struct Case {
    const char* name;
    std::vector<std::string> metadata;
    NormalizedUsage expected;
  };
  auto usage = [](std::uint64_t in, std::uint64_t cached, std::uint64_t out,
                  std::uint64_t reasoning) {
    NormalizedUsage u{};
    u.input_tokens = in;
    u.cached_input_tokens = cached;
    u.output_tokens = out;
    u.reasoning_tokens = reasoning;
    u.image_count = 1;
    return u;
  };
  const Case cases[] = {
      {"cache subtracted, tool prompt and thoughts added",
       {R"({"promptTokenCount":100,"cachedContentTokenCount":40,"toolUsePromptTokenCount":5,"candidatesTokenCount":20,"thoughtsTokenCount":30})"},
       usage(65, 40, 50, 30)},
      {"more cached than prompt gives no input",
       {R"({"promptTokenCount":10,"cachedContentTokenCount":40})"},
       usage(0, 40, 0, 0)},
      {"the second report replaces the first, without merging",
       {R"({"promptTokenCount":100,"candidatesTokenCount":9})", R"({"candidatesTokenCount":3})"},
       usage(0, 0, 3, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks;
    for (const std::string& m : c.metadata) chunks.push_back(R"({"usageMetadata":)" + m + "}");
    chunks.push_back(R"({"candidates":[{"finishReason":"STOP"}]})");
    auto d = decode(chunks, true, 1);
    ASSERT_NE(finished(d), nullptr);
    EXPECT_EQ(finished(d)->usage, c.expected);
    EXPECT_TRUE(finished(d)->usage_reported);
  }
}

TEST(GeminiDecoder, Failures) {
  auto blocked = decode({
      R"({"responseId":"r1","promptFeedback":{"blockReason":"SAFETY"},"candidates":[{"content":{"parts":[{"text":"no"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"later"}]},"finishReason":"STOP"}]})",
  });
  // A blocked prompt is a refused answer, not a failure: the answer ends with the block reason.
  ASSERT_EQ(blocked.events.size(), 1u);
  ASSERT_NE(finished(blocked), nullptr);
  EXPECT_EQ(finished(blocked)->finish_reason, FinishReason::ContentFilter);
  EXPECT_EQ(finished(blocked)->stop_detail, "prompt blocked: SAFETY");
  EXPECT_EQ(finished(blocked)->generation_id, "r1");

  auto error = decode({
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})",
      R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})",
      R"({"candidates":[{"content":{"parts":[{"text":"b"}]},"finishReason":"STOP"}]})",
  });
  ASSERT_EQ(error.events.size(), 2u);
  EXPECT_EQ(failure(error)->kind, ProviderErrorKind::rate_limited);
  EXPECT_EQ(failure(error)->status, std::nullopt);

  auto overloaded = decode(
      {R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})"});
  EXPECT_EQ(failure(overloaded)->kind, ProviderErrorKind::overloaded);

  auto ended = decode({R"({"responseId":"r9","candidates":[{"content":{"parts":[{"text":"a"}]}}]})",
                       R"({"responseId":"r10"})"});
  ASSERT_NE(failure(ended), nullptr);
  EXPECT_EQ(failure(ended)->kind, ProviderErrorKind::interrupted);
  EXPECT_EQ(failure(ended)->message, "stream ended without finishReason");
  EXPECT_EQ(failure(ended)->generation_id, "r9");

  Decoded broken = decode({R"({"responseId":"r3"})"}, /*end=*/false);
  on_gemini_transport_error(broken.state, "reset", broken.events);
  on_gemini_stream_end(broken.state, broken.events);
  ASSERT_EQ(broken.events.size(), 1u);
  EXPECT_EQ(failure(broken)->message, "transport error: reset");
  EXPECT_EQ(failure(broken)->generation_id, "r3");
}

// ---- Client over HTTP ------------------------------------------------------------------------

class GeminiClientTest : public ::testing::Test {
 protected:
  GeminiClient client(std::optional<std::string> key = "AIza-test") {
    ProviderConfig config;
    config.base_url = server.url("/v1beta");
    config.api_key = std::move(key);
    config.runtime = &runtime;
    return GeminiClient(config);
  }

  static ChatRequest request() {
    ChatRequest r = base_request();
    r.messages = {new_message(Role::user, {Part::text("hi"), Part::image("image/png", "AAAA")}),
                  new_message(Role::user, {Part::image("image/png", "BBBB")})};
    return r;
  }

  FakeServer server;
  platform::runtime::Runtime runtime;
};

std::string sse(const std::string& data) { return "data: " + data + "\r\n\r\n"; }

TEST_F(GeminiClientTest, StreamsTheCanonicalTurnAndSendsTheExpectedRequest) {
  std::vector<std::string> pieces;
  for (const std::string& c : canonical_turn()) pieces.push_back(sse(c));
  std::string second = pieces[1];
  pieces[1] = second.substr(0, 30);
  pieces.push_back(second.substr(30));
  server.enqueue(Reply::sse(pieces));

  auto c = client();
  EXPECT_EQ(c.kind(), ProviderId::gemini);
  auto stream = c.stream_chat(request(), CancelToken());
  auto events = drain(stream);
  expect_canonical_turn(events);
  EXPECT_EQ(events.back().get_if<StreamEvent::Finished>()->usage.image_count, 2u);

  ASSERT_TRUE(server.wait_for_requests(1, kGuard));
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(req.header("x-goog-api-key"), "AIza-test");
  EXPECT_EQ(req.query.find("key="), std::string::npos);
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "ZovZuvid/0.1.0");
  EXPECT_EQ(req.body, body_text(request()));
}

TEST_F(GeminiClientTest, AnswerBrokenMidBodyIsInterrupted) {
  // Content-Length promises more than is sent, then the connection closes mid-event.
  std::string first =
      sse(R"({"responseId":"r1","candidates":[{"content":{"parts":[{"text":"par"}]}}]})");
  server.enqueue(Reply(200)
                     .header("Content-Type", "text/event-stream")
                     .declared_length(first.size() + 100)
                     .write(first)
                     .write(R"(data: {"candidates":[{"finishRea)")
                     .close_now());
  auto stream = client().stream_chat(request(), CancelToken());
  auto events = drain(stream);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].get_if<StreamEvent::TextDelta>()->text, "par");
  auto* f = events[1].get_if<StreamEvent::Failed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->error.kind, ProviderErrorKind::interrupted);
  EXPECT_TRUE(f->error.message.starts_with("transport error: ")) << f->error.message;
  EXPECT_EQ(f->error.generation_id, "r1");

  // A body that ends cleanly before any finish reason.
  server.enqueue(Reply::sse({first}).framing(Framing::Close));
  auto stream2 = client().stream_chat(request(), CancelToken());
  auto events2 = drain(stream2);
  ASSERT_EQ(events2.size(), 2u);
  auto* f2 = events2[1].get_if<StreamEvent::Failed>();
  ASSERT_NE(f2, nullptr);
  EXPECT_EQ(f2->error.kind, ProviderErrorKind::interrupted);
  EXPECT_EQ(f2->error.message, "stream ended without finishReason");
}

TEST_F(GeminiClientTest, OverloadedAndRateLimitErrors) {
  std::vector<FailureCase> cases;
  cases.push_back(
      {"429 resource exhausted with retry-after",
       Reply::json(
           429,
           R"({"error":{"code":429,"message":"Quota exceeded","status":"RESOURCE_EXHAUSTED"}})")
           .header("Retry-After", "1.5"),
       ProviderErrorKind::rate_limited, 429, 1500});
  cases.push_back(
      {"503 overloaded",
       Reply::json(
           503,
           R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})"),
       ProviderErrorKind::overloaded, 503, std::nullopt});
  cases.push_back(
      {"rate-limit error inside the stream",
       Reply::sse(
           {sse(R"({"error":{"code":429,"message":"slow","status":"RESOURCE_EXHAUSTED"}})")}),
       ProviderErrorKind::rate_limited, std::nullopt, std::nullopt});
  expect_single_failures(server, client(), request(), std::move(cases));
}

TEST_F(GeminiClientTest, ListModels) {
  server.enqueue(Reply::json(200, R"({"models":[
      {"name":"models/x","displayName":"X","inputTokenLimit":1048576,"outputTokenLimit":65536,
       "supportedGenerationMethods":["generateContent","countTokens"]},
      {"name":"models/embed","supportedGenerationMethods":["embedContent"]},
      {"name":"models/none","supportedGenerationMethods":[]},
      {"name":"models/models/plain","inputTokenLimit":1.5e3,"outputTokenLimit":-1},
      {"displayName":"nameless"},
      {"name":"odd","supportedGenerationMethods":"generateContent"}],
      "nextPageToken":"abc"})"));
  auto models = client(std::nullopt).list_models(CancelToken());
  ASSERT_TRUE(models) << models.error().message;
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0],
            (ModelInfo{"x", "X", 1048576, 65536, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ((*models)[1], (ModelInfo{"plain", std::nullopt, 1500, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt}));
  EXPECT_EQ((*models)[2].id, "odd");

  ASSERT_TRUE(server.wait_for_requests(1, kGuard));
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1beta/models?pageSize=1000");
  EXPECT_FALSE(req.has_header("x-goog-api-key"));
  EXPECT_EQ(server.request_count(), 1u);  // the page token is not followed

  struct Case {
    const char* name;
    Reply reply;
    std::optional<ProviderErrorKind> error;  // nullopt: an empty list
  };
  std::vector<Case> cases;
  cases.push_back({"no models", Reply::json(200, R"({"data":[]})"), std::nullopt});
  cases.push_back({"not JSON", Reply::json(200, "{\"models\":"), ProviderErrorKind::decode});
  cases.push_back({"403",
                   Reply::json(403, R"({"error":{"code":403,"status":"PERMISSION_DENIED"}})"),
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

}  // namespace
}  // namespace zz::providers
