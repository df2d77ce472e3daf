// How each provider's answers read when they are not plain successes: refusals and finish
// reasons, errors inside 200 answers, spending caps, tool arguments cut inside a character, and
// usage figures that cannot be read. Every answer is played by the loopback server in the
// provider's own wire format, written from the provider's public reference.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/http/testing/fake_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "providers/factory.hpp"
#include "providers/openai_client.hpp"
#include "providers/tests/test_support.hpp"

namespace zz::providers {
namespace {

using nlohmann::json;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using platform::runtime::CancelToken;

// Plays a scripted answer through a real client over loopback HTTP and gives the tests the
// resulting events. GoogleTest builds a new fixture for each test, so queued replies do not carry
// over from one test to the next, but the cases looped over inside one test share the server.
class WireAnswersTest : public ::testing::Test {
 protected:
  // Builds a client for the provider that talks to the fixture's server. The config holds a bare
  // pointer to the fixture's runtime, so a client must not be kept beyond the test.
  std::shared_ptr<ProviderClient> client(ProviderId id) {
    ProviderConfig config;
    // The version prefix belongs to the base URL, and Gemini's differs from that of the other
    // providers.
    config.base_url = server.url(id == ProviderId::gemini ? "/v1beta" : "/v1");
    config.api_key = "test-key";
    config.runtime = &runtime;
    return create_provider_client(id, config);
  }

  // Sends one small chat request and returns the events of its answer in order. The request is the
  // same for each case, so differences in the events come from the provider and the scripted
  // reply.
  std::vector<StreamEvent> play(ProviderId id, Reply reply) {
    // Queued before the request goes out, so the server has its answer ready when the request
    // arrives.
    server.enqueue(std::move(reply));
    ChatRequest r;
    r.model = "m1";
    r.messages = {new_message(Role::user, {Part::text("hi")})};
    r.max_tokens = 256;
    // The temporary client pointer is released at the end of this statement, before drain pulls
    // the first event, so the stream has to hold on to what it needs by itself.
    auto stream = client(id)->stream_chat(r, CancelToken());
    // A stalled stream adds a test failure inside drain and returns the events read so far, so the
    // caller's own checks may then fail as well.
    return drain(stream);
  }

  // Joins the text deltas in arrival order and passes over other kinds of event, so the result
  // does not depend on how the text was split.
  static std::string text_of(const std::vector<StreamEvent>& events) {
    std::string s;
    for (const auto& e : events) {
      if (auto* t = e.get_if<StreamEvent::TextDelta>()) s += t->text;
    }
    return s;
  }

  // Looks at the last event alone: an answer that sends anything after its finish counts as not
  // finished. Gives null for an empty list, where back() would be undefined. The pointer leads
  // into the vector passed in, so the caller must keep that vector in a variable while using it.
  static const StreamEvent::Finished* finished(const std::vector<StreamEvent>& events) {
    return events.empty() ? nullptr : events.back().get_if<StreamEvent::Finished>();
  }

  // The counterpart of finished for answers that end in an error, with the same rule for the
  // pointer's lifetime. Events before the error, such as partial text, do not matter here.
  static const ProviderError* failure(const std::vector<StreamEvent>& events) {
    if (events.empty()) return nullptr;
    auto* f = events.back().get_if<StreamEvent::Failed>();
    return f ? &f->error : nullptr;
  }

  // Returns copies, not pointers, so it can be called directly on the temporary result of play.
  static std::vector<ToolCall> calls(const std::vector<StreamEvent>& events) {
    std::vector<ToolCall> out;
    for (const auto& e : events) {
      if (auto* c = e.get_if<StreamEvent::ToolCallDone>()) out.push_back(c->call);
    }
    return out;
  }

  // Declared before the server, so it is destroyed after it. Clients made by the fixture point at
  // this object.
  platform::runtime::Runtime runtime;
  FakeServer server;
};

// One server-sent event. The blank line ends it, and the JSON must stay on a single line, since a
// line break would end the data field early.
std::string data(const std::string& json_text) { return "data: " + json_text + "\n\n"; }
// The same with an event name line in front; the blank line added by data closes both fields as
// one event.
std::string event(const std::string& name, const std::string& json_text) {
  return "event: " + name + "\n" + data(json_text);
}

// ---- OpenAI-compatible chunks ----

std::string oa_chunk(const std::string& delta, const std::string& finish = "null") {
  // Both arguments are pasted in as raw JSON. The default finish is therefore the JSON literal
  // null, and a real reason has to bring its own quotes, while the delta has to be a whole object.
  return data(
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m1","choices":[{"index":0,"delta":)" +
      delta + R"(,"finish_reason":)" + finish + "}]}");
}

// ---- Anthropic events ----

std::string an_start() {
  // Opens a message with starting usage of 10 input tokens and 1 output token; a later
  // message_delta brings a newer output count.
  return event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m1","content":[],"stop_reason":null,"usage":{"input_tokens":10,"output_tokens":1}}})");
}
// A whole text block, from start to stop, at index 0. The text is put between JSON quotes without
// escaping, so it must contain no quote, backslash or line break.
std::string an_text(const std::string& text) {
  return event(
             "content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
         event("content_block_delta",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                   text + R"("}})") +
         event("content_block_stop", R"({"type":"content_block_stop","index":0})");
}
// Ends a message: the delta object carries the stop reason, the usage sits beside it and not
// inside it, and message_stop closes the stream.
std::string an_stop(const std::string& delta) {
  return event("message_delta",
               R"({"type":"message_delta","delta":)" + delta + R"(,"usage":{"output_tokens":5}})") +
         event("message_stop", R"({"type":"message_stop"})");
}

// ---- Gemini chunks ----

std::string ge_chunk(const std::string& candidate_rest) {
  // The argument is one or more members of the candidate object without the braces. It must not be
  // empty, because a comma follows it. The responseId r1 is what the tests expect to find again as
  // the generation id.
  return data(
      R"({"candidates":[{)" + candidate_rest +
      R"(,"index":0}],"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":2,"totalTokenCount":10},"modelVersion":"m1","responseId":"r1"})");
}
// Gives a bare member and not an object, so a finishReason can be appended after a comma and text
// and reason can arrive in one chunk.
std::string ge_text(const std::string& text) {
  return R"("content":{"parts":[{"text":")" + text + R"("}],"role":"model"})";
}

// One scripted stream and the reading expected of it. The reason on the wire and the expected one
// need not match by name: the OpenAI refusal ends with stop and must still read as ContentFilter,
// because its text came as a refusal.
struct StopCase {
  const char* name;
  ProviderId provider;
  std::vector<std::string> events;
  std::string text;  // what the answer's text deltas give
  FinishReason finish;
  // The provider's own wording of an unusual end. It is empty for a normal stop, and the
  // comparison then fails if a detail is set.
  std::optional<std::string> detail;
  // Defaults to false so that rows may leave it out; the OpenAI refusal is the one row whose text
  // is itself the refusal. An Anthropic refusal keeps it false, since the text before it is
  // ordinary output.
  bool refusal_text = false;
};

TEST_F(WireAnswersTest, EveryFinishAndStopReasonReadsAsTheServiceMeansIt) {
  const std::vector<StopCase> cases = {
      // OpenAI: a refusal streams in delta.refusal and is the answer's text.
      {"openai refusal",
       ProviderId::openai,
       {oa_chunk(R"({"role":"assistant","content":null,"refusal":""})"),
        oa_chunk(R"({"refusal":"I'm sorry, I cannot assist with that request."})"),
        oa_chunk("{}", R"("stop")"), data("[DONE]")},
       "I'm sorry, I cannot assist with that request.",
       FinishReason::ContentFilter,
       "refusal",
       true},
      {"openai content_filter",
       ProviderId::openai,
       {oa_chunk(R"({"content":"Once"})"), oa_chunk("{}", R"("content_filter")"), data("[DONE]")},
       "Once",
       FinishReason::ContentFilter,
       "content_filter"},
      {"openai length",
       ProviderId::openai,
       {oa_chunk(R"({"content":"Half an"})"), oa_chunk("{}", R"("length")"), data("[DONE]")},
       "Half an",
       FinishReason::Length,
       "length"},
      {"openai stop",
       ProviderId::openai,
       {oa_chunk(R"({"content":"Done."})"), oa_chunk("{}", R"("stop")"), data("[DONE]")},
       "Done.",
       FinishReason::Stop,
       std::nullopt},
      {"openrouter content_filter",
       ProviderId::openrouter,
       {oa_chunk(R"({"content":""})"), oa_chunk("{}", R"("content_filter")"), data("[DONE]")},
       "",
       FinishReason::ContentFilter,
       "content_filter"},
      // Anthropic: stop_reason refusal, with stop_details beside it in message_delta.
      {"anthropic refusal with details",
       ProviderId::anthropic,
       {an_start(), an_text("Hello.."),
        an_stop(
            R"({"stop_reason":"refusal","stop_sequence":null,"stop_details":{"type":"refusal","category":"cyber","explanation":"This request was declined because it could enable cyber harm."}})")},
       "Hello..",
       FinishReason::ContentFilter,
       "refusal: This request was declined because it could enable cyber harm."},
      {"anthropic refusal without details",
       ProviderId::anthropic,
       {an_start(), an_stop(R"({"stop_reason":"refusal","stop_sequence":null})")},
       "",
       FinishReason::ContentFilter,
       "refusal"},
      {"anthropic max_tokens",
       ProviderId::anthropic,
       {an_start(), an_text("Long"),
        an_stop(R"({"stop_reason":"max_tokens","stop_sequence":null})")},
       "Long",
       FinishReason::Length,
       "max_tokens"},
      {"anthropic model_context_window_exceeded",
       ProviderId::anthropic,
       {an_start(), an_text("Long"),
        an_stop(R"({"stop_reason":"model_context_window_exceeded","stop_sequence":null})")},
       "Long",
       FinishReason::Length,
       "model_context_window_exceeded"},
      {"anthropic end_turn",
       ProviderId::anthropic,
       {an_start(), an_text("Hi"), an_stop(R"({"stop_reason":"end_turn","stop_sequence":null})")},
       "Hi",
       FinishReason::Stop,
       std::nullopt},
      {"anthropic stop_sequence",
       ProviderId::anthropic,
       {an_start(), an_text("Hi"),
        an_stop(R"({"stop_reason":"stop_sequence","stop_sequence":"END"})")},
       "Hi",
       FinishReason::Stop,
       std::nullopt},
      // Gemini: each safety finishReason, and a blocked prompt without candidates.
      {"gemini SAFETY",
       ProviderId::gemini,
       {ge_chunk(ge_text("Part")),
        ge_chunk(
            R"("finishReason":"SAFETY","safetyRatings":[{"category":"HARM_CATEGORY_DANGEROUS_CONTENT","probability":"HIGH","blocked":true}])")},
       "Part",
       FinishReason::ContentFilter,
       "SAFETY"},
      {"gemini RECITATION",
       ProviderId::gemini,
       {ge_chunk(R"("finishReason":"RECITATION")")},
       "",
       FinishReason::ContentFilter,
       "RECITATION"},
      {"gemini PROHIBITED_CONTENT",
       ProviderId::gemini,
       {ge_chunk(R"("finishReason":"PROHIBITED_CONTENT")")},
       "",
       FinishReason::ContentFilter,
       "PROHIBITED_CONTENT"},
      {"gemini BLOCKLIST",
       ProviderId::gemini,
       {ge_chunk(R"("finishReason":"BLOCKLIST")")},
       "",
       FinishReason::ContentFilter,
       "BLOCKLIST"},
      {"gemini SPII",
       ProviderId::gemini,
       {ge_chunk(R"("finishReason":"SPII")")},
       "",
       FinishReason::ContentFilter,
       "SPII"},
      {"gemini IMAGE_SAFETY",
       ProviderId::gemini,
       {ge_chunk(R"("finishReason":"IMAGE_SAFETY")")},
       "",
       FinishReason::ContentFilter,
       "IMAGE_SAFETY"},
      {"gemini LANGUAGE",
       ProviderId::gemini,
       {ge_chunk(R"("finishReason":"LANGUAGE")")},
       "",
       FinishReason::ContentFilter,
       "LANGUAGE"},
      {"gemini MAX_TOKENS",
       ProviderId::gemini,
       {ge_chunk(ge_text("Cut") + R"(,"finishReason":"MAX_TOKENS")")},
       "Cut",
       FinishReason::Length,
       "MAX_TOKENS"},
      {"gemini OTHER",
       ProviderId::gemini,
       {ge_chunk(R"("finishReason":"OTHER")")},
       "",
       FinishReason::Other,
       "OTHER"},
      {"gemini blocked prompt",
       ProviderId::gemini,
       {data(
           R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[{"category":"HARM_CATEGORY_HARASSMENT","probability":"HIGH"}]},"usageMetadata":{"promptTokenCount":8,"totalTokenCount":8},"modelVersion":"m1","responseId":"r1"})")},
       "",
       FinishReason::ContentFilter,
       "prompt blocked: SAFETY"},
  };
  // Each row gets its own client and request. A row that does not finish ends the whole test at
  // the ASSERT, because the checks below read through the pointer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = play(c.provider, Reply::sse(c.events));
    const auto* fin = finished(events);
    ASSERT_NE(fin, nullptr);
    EXPECT_EQ(text_of(events), c.text);
    EXPECT_EQ(fin->finish_reason, c.finish);
    EXPECT_EQ(fin->stop_detail, c.detail);
    EXPECT_EQ(fin->refusal_text, c.refusal_text);
  }
}

// These reasons have to end the stream as a failure and not as a finish, so a caller cannot
// mistake a step whose tool call was lost for a complete answer.
TEST_F(WireAnswersTest, AToolCallTheModelCouldNotFormFailsTheStep) {
  for (const char* reason :
       {"MALFORMED_FUNCTION_CALL", "UNEXPECTED_TOOL_CALL", "TOO_MANY_TOOL_CALLS"}) {
    SCOPED_TRACE(reason);
    // Builds the member from the bare reason, so that the same string can be searched for in the
    // error message below.
    auto events = play(ProviderId::gemini,
                       Reply::sse({ge_chunk(std::string(R"("finishReason":")") + reason + "\"")}));
    const auto* e = failure(events);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, ProviderErrorKind::server);
    EXPECT_NE(e->message.find(reason), std::string::npos);
    // The id comes from the responseId in the chunk, so the failure can still be matched to the
    // provider's record of the generation.
    EXPECT_EQ(e->generation_id, "r1");
  }
}

// An answer sent with HTTP status 200 whose content is an error, with the kind and the exact
// message it must produce.
struct ErrorCase {
  const char* name;
  ProviderId provider;
  Reply reply;
  ProviderErrorKind kind;
  std::string message;
};

TEST_F(WireAnswersTest, ErrorsInsideSuccessfulAnswersAreReadByTheirCodeAndMessage) {
  const std::string credits =
      R"({"error":{"code":402,"message":"Insufficient credits. Add more using https://openrouter.ai/credits"}})";
  // Not const, because the loop below moves each reply out of its case; a case can be played once.
  std::vector<ErrorCase> cases;
  cases.push_back({"openrouter body with status 200", ProviderId::openrouter,
                   Reply::json(200, credits), ProviderErrorKind::insufficient_credits,
                   "Insufficient credits. Add more using https://openrouter.ai/credits"});
  // The cut after 20 characters leaves {"error":{"code":402 in the first write, which is not JSON
  // by itself, so the body has to be gathered before it is read as an error.
  cases.push_back({"openrouter body with status 200, chunked", ProviderId::openrouter,
                   Reply(200)
                       .header("Content-Type", "application/json")
                       .framing(platform::http::testing::Framing::Chunked)
                       .write(credits.substr(0, 20))
                       .write(credits.substr(20)),
                   ProviderErrorKind::insufficient_credits,
                   "Insufficient credits. Add more using https://openrouter.ai/credits"});
  // Here the code is a string and the chunk also has a choices array with a finish_reason. The
  // error member must win over both, and the text already sent does not turn the end into a
  // finish.
  cases.push_back(
      {"openrouter SSE error event mid-stream", ProviderId::openrouter,
       Reply::sse(
           {oa_chunk(R"({"content":"Partial"})"),
            data(
                R"({"id":"cmpl-abc123","object":"chat.completion.chunk","created":1234567890,"model":"m1","provider":"openai","error":{"code":"server_error","message":"Provider disconnected unexpectedly"},"choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}]})")}),
       ProviderErrorKind::server, "Provider disconnected unexpectedly"});
  // The same error object as in the plain bodies, now as the first and only event of a stream; its
  // numeric code 402 decides the kind.
  cases.push_back({"openrouter SSE error event with a status code", ProviderId::openrouter,
                   Reply::sse({data(credits)}), ProviderErrorKind::insufficient_credits,
                   "Insufficient credits. Add more using https://openrouter.ai/credits"});
  // The error object is wrapped in an array, so a reader that looks for an error member at the top
  // level alone would miss it.
  cases.push_back(
      {"gemini array body with status 200", ProviderId::gemini,
       Reply::json(
           200,
           R"([{"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED"}}])"),
       ProviderErrorKind::rate_limited, "Resource has been exhausted (e.g. check quota)."});
  // The error arrives after message_start, when the message is already open, and is recognised by
  // its type because it has no numeric code.
  cases.push_back(
      {"anthropic error event", ProviderId::anthropic,
       Reply::sse(
           {an_start(),
            event(
                "error",
                R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")}),
       ProviderErrorKind::overloaded, "Overloaded"});
  // A plain JSON body where an event stream was asked for: it holds no events to read, yet must
  // give the error and not an empty answer.
  cases.push_back(
      {"anthropic error body with status 200", ProviderId::anthropic,
       Reply::json(
           200,
           R"({"type":"error","error":{"type":"api_error","message":"Internal server error"},"request_id":"req_1"})"),
       ProviderErrorKind::server, "Internal server error"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = play(c.provider, std::move(c.reply));
    const auto* e = failure(events);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->message, c.message);
  }
}

// The two kinds need telling apart because a rate limit passes after a short wait, while a
// spending cap does not.
TEST_F(WireAnswersTest, ASpendingCapIsASpendLimitNotARateLimit) {
  struct Cap {
    const char* name;
    ProviderId provider;
    int status;
    std::string body;
  };
  // The sign of a cap sits in a different place by row: Anthropic's first two carry
  // details.error_code, the OpenAI ones carry it in error.code, and the limit with status 400 has
  // just a general type and its message to go by.
  const std::vector<Cap> caps = {
      {"anthropic monthly cap", ProviderId::anthropic, 429,
       R"({"type":"error","error":{"type":"rate_limit_error","message":"Your organization has reached the monthly spend cap of its usage tier.","details":{"error_code":"enforced_spend_limit_reached"}},"request_id":"req_1"})"},
      {"anthropic contract cap", ProviderId::anthropic, 429,
       R"({"type":"error","error":{"type":"rate_limit_error","message":"The organization has reached the spend limit of its contract.","details":{"error_code":"contract_spend_limit_reached"}}})"},
      {"anthropic limit the user set", ProviderId::anthropic, 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"You have reached your specified API usage limits. You will regain access on 2026-01-01 at 00:00 UTC."}})"},
      {"openai organisation cap", ProviderId::openai, 429,
       R"({"error":{"message":"You exceeded your organization's spend limit.","type":"insufficient_quota","param":null,"code":"organization_spend_limit_exceeded"}})"},
      {"openai project cap", ProviderId::openai, 429,
       R"({"error":{"message":"The project reached its enforced spend limit.","type":"insufficient_quota","param":null,"code":"project_spend_limit_exceeded"}})"},
  };
  for (const auto& c : caps) {
    SCOPED_TRACE(c.name);
    auto events = play(c.provider, Reply::json(c.status, c.body));
    const auto* e = failure(events);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, ProviderErrorKind::spend_limit);
    // The kind is taken from the body, but the HTTP status must still be reported as it came, 400
    // as well as 429.
    EXPECT_EQ(e->status, c.status);
  }
  // The same cap inside a stream, and a plain rate limit, for contrast.
  EXPECT_EQ(
      classify_provider_error(
          json::parse(
              R"({"type":"rate_limit_error","message":"cap","details":{"error_code":"enforced_spend_limit_reached"}})"))
          .kind,
      ProviderErrorKind::spend_limit);
  // Shares the status 429 and the type rate_limit_error with the first cap but has no error_code,
  // which shows that neither of those two is enough to call an answer a spending cap.
  EXPECT_EQ(
      classify_http_error(
          429, std::nullopt,
          R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of request tokens has exceeded your per-minute rate limit"}})")
          .kind,
      ProviderErrorKind::rate_limited);
}

TEST_F(WireAnswersTest, ToolArgumentsCutInsideACharacterJoinAndUnreadableOnesNeverPass) {
  // Plays one fs_write call whose arguments arrive in the given pieces and returns the finished
  // calls. Each piece is the raw JSON token for partial_json, quotes included, so a case can
  // choose the exact escapes and can also make an event that does not parse.
  auto anthropic_call = [&](std::vector<std::string> fragments_json) {
    std::vector<std::string> ev{
        an_start(),
        event(
            "content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"fs_write","input":{}}})")};
    for (const auto& f : fragments_json) {
      ev.push_back(event(
          "content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
              f + "}}"));
    }
    // The block is closed and the message ends normally, so what becomes of the call depends on
    // the pieces alone.
    ev.push_back(event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
    ev.push_back(an_stop(R"({"stop_reason":"tool_use","stop_sequence":null})"));
    return calls(play(ProviderId::anthropic, Reply::sse(ev)));
  };
  // The pair U+D83D U+DE00 (one emoji) cut between its halves, each half escaped on its own.
  auto joined = anthropic_call({R"("{\"text\": \"smile \ud83d")", R"("\ude00\"}")"});
  ASSERT_EQ(joined.size(), 1u);
  // The halves combine as 0x10000 + (0x3D shifted left by 10) + 0x200 = 0x1F600, which is F0 9F 98
  // 80 in UTF-8. Reading each event strictly by itself would fail, since half a pair is not a
  // valid character.
  EXPECT_EQ(joined[0].args, json({{"text", "smile \xF0\x9F\x98\x80"}}));
  // A half that never finds its partner cannot be read: the call carries the text as it came,
  // marked, and the argument check refuses it.
  auto lone = anthropic_call({R"("{\"text\": \"\ud83d")", R"("x\"}")"});
  // The call is still delivered, marked as invalid, and not dropped, so the caller has something
  // to answer.
  ASSERT_EQ(lone.size(), 1u);
  ASSERT_TRUE(lone[0].args.contains("__invalid_json"));
  // An event of the call that cannot be read at all: the arguments are incomplete, even though
  // what is left reads as JSON.
  auto lost = anthropic_call({R"("{\"path\": \"a.txt\"")", R"("broken)", R"("}")"});
  ASSERT_EQ(lost.size(), 1u);
  // The middle piece lacks its closing quote, which makes its whole event unreadable. The two
  // others join to {"path": "a.txt"}, valid JSON, but the lost piece may have held more, so the
  // text is kept under the marker and not taken as arguments.
  EXPECT_EQ(lost[0].args, json({{"__invalid_json", "{\"path\": \"a.txt\"}"}}));

  // The same through the OpenAI-compatible stream.
  auto openai_call = [&](std::vector<std::string> fragments_json) {
    // The first chunk names the call and gives its id with empty arguments; the later ones carry
    // the index alone, which is what ties their pieces to this call.
    std::vector<std::string> ev{oa_chunk(
        R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"fs_write","arguments":""}}]})")};
    for (const auto& f : fragments_json) {
      ev.push_back(oa_chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":)" + f + "}}]}"));
    }
    // This format has no event that closes a call, so the finish reason and the end of the stream
    // are what complete it.
    ev.push_back(oa_chunk("{}", R"("tool_calls")"));
    ev.push_back(data("[DONE]"));
    return calls(play(ProviderId::openrouter, Reply::sse(ev)));
  };
  auto oa_joined = openai_call({R"("{\"text\":\"\ud83d")", R"("\ude00\"}")"});
  ASSERT_EQ(oa_joined.size(), 1u);
  EXPECT_EQ(oa_joined[0].args, json({{"text", "\xF0\x9F\x98\x80"}}));
  auto oa_lost = openai_call({R"("{\"path\":")", R"(oops)", R"("\"a\"}")"});
  ASSERT_EQ(oa_lost.size(), 1u);
  // The bare word oops spoils its chunk. The rest joins to {"path":"a"}, which would parse, so the
  // marker shows that the loss itself was noticed.
  EXPECT_TRUE(oa_lost[0].args.contains("__invalid_json"));
}

// Counts and cost are judged separately: a bad cost leaves the counts standing, and a bad count
// leaves the cost standing.
TEST_F(WireAnswersTest, UsageFiguresThatCannotBeReadAreNeitherTakenNorFree) {
  struct UsageCase {
    const char* name;
    std::string usage;
    // False as soon as one count is unreadable. That count then reads as 0 while the others keep
    // their values: 10.5 prompt tokens with 2 completion tokens give 0 and 2, unreported.
    bool reported;  // the counts can be trusted
    std::uint64_t input;
    std::uint64_t output;
    // Empty when the figure is missing or refused, with the source set to unknown, so that a cost
    // of -5.0 or 1e308 is not mistaken for a free call.
    std::optional<double> cost;
    CostSource source;
  };
  // A count written as 1000.0 is a whole number and is accepted as 1000; 10.5, a string and a
  // negative number are not.
  const std::vector<UsageCase> cases = {
      {"integral counts with a fraction",
       R"({"prompt_tokens":1000.0,"completion_tokens":20.0,"cost":0.5})", true, 1000, 20, 0.5,
       CostSource::provider_reported},
      {"negative cost", R"({"prompt_tokens":10,"completion_tokens":2,"cost":-5.0})", true, 10, 2,
       std::nullopt, CostSource::unknown},
      {"absurd cost", R"({"prompt_tokens":10,"completion_tokens":2,"cost":1e308})", true, 10, 2,
       std::nullopt, CostSource::unknown},
      {"fractional count", R"({"prompt_tokens":10.5,"completion_tokens":2,"cost":0.01})", false, 0,
       2, 0.01, CostSource::provider_reported},
      {"count as text", R"({"prompt_tokens":"10","completion_tokens":2})", false, 0, 2,
       std::nullopt, CostSource::unknown},
      {"negative count", R"({"prompt_tokens":10,"completion_tokens":-2})", false, 10, 0,
       std::nullopt, CostSource::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The usage comes in a chunk of its own, with empty choices, after the chunk that carries the
    // finish reason. The finish event must therefore wait for it, or the figures below would be
    // missing.
    auto events =
        play(ProviderId::openrouter,
             Reply::sse({oa_chunk(R"({"content":"x"})", R"("stop")"),
                         data(R"({"id":"g","model":"m1","choices":[],"usage":)" + c.usage + "}"),
                         data("[DONE]")}));
    const auto* fin = finished(events);
    ASSERT_NE(fin, nullptr);
    EXPECT_EQ(fin->usage_reported, c.reported);
    EXPECT_EQ(fin->usage.input_tokens, c.input);
    EXPECT_EQ(fin->usage.output_tokens, c.output);
    EXPECT_EQ(fin->usage.cost_usd, c.cost);
    EXPECT_EQ(fin->usage.cost_source, c.source);
  }
  // The other two usage blocks, and OpenRouter's generation statistics.
  auto anthropic = play(
      ProviderId::anthropic,
      Reply::sse(
          {an_start(), an_text("x"),
           event(
               "message_delta",
               R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7.0}})"),
           event("message_stop", R"({"type":"message_stop"})")}));
  ASSERT_NE(finished(anthropic), nullptr);
  EXPECT_TRUE(finished(anthropic)->usage_reported);
  // message_start reported 1 output token and message_delta 7.0. The result is 7 and not 8, so the
  // later figure replaces the earlier one.
  EXPECT_EQ(finished(anthropic)->usage.output_tokens, 7u);
  auto gemini = play(
      ProviderId::gemini,
      Reply::sse({data(
          R"({"candidates":[{"content":{"parts":[{"text":"x"}],"role":"model"},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":-1},"responseId":"r1"})")}));
  ASSERT_NE(finished(gemini), nullptr);
  // The answer still finishes normally; the candidate count of -1 just marks its usage as not
  // reported, although the prompt count of 8 is readable.
  EXPECT_FALSE(finished(gemini)->usage_reported);

  // The statistics are stricter than a stream's usage: a negative cost gives no result at all,
  // even though both token counts are good.
  EXPECT_EQ(
      generation_usage_from_json(json::parse(
          R"({"data":{"id":"g","total_cost":-5.0,"tokens_prompt":10,"tokens_completion":2}})")),
      std::nullopt);
  // The reverse case, a good cost with a fractional count, is refused as a whole too.
  EXPECT_EQ(
      generation_usage_from_json(json::parse(
          R"({"data":{"id":"g","total_cost":0.1,"tokens_prompt":10.5,"tokens_completion":2}})")),
      std::nullopt);
  auto whole = generation_usage_from_json(json::parse(
      R"({"data":{"id":"g","total_cost":0.1,"tokens_prompt":100.0,"tokens_completion":2}})"));
  ASSERT_TRUE(whole);
  // The input count comes from tokens_prompt here, where the bounds test supplies
  // native_tokens_prompt, so both names are read; 100.0 counts as the whole number 100.
  EXPECT_EQ(whole->input_tokens, 100u);
}

}  // namespace
}  // namespace zz::providers
