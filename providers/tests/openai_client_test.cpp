/*
 * Drives the chat client end to end against a fake HTTP server on a real connection. Most tests
 * queue scripted replies, build a client whose base URL points at that server, start a stream and
 * drain it into a list of events, then check both the events and what the server recorded:
 * requests, headers, connections, disconnects. Replies are served in the order they were queued,
 * so the order of enqueue calls has to match the order of requests. The last two tests need no
 * server and check the usage parser and the URL and header helpers on plain values.
 */
#include "providers/openai_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http/testing/fake_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "providers/free_json.hpp"
#include "providers/openai_request.hpp"
#include "providers/stream_driver.hpp"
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

// GoogleTest builds a fresh fixture for each test, so the server's request and connection counts
// start at zero and the exact counts asserted below hold whatever order the tests run in.
class OpenAiClientTest : public ::testing::Test {
 protected:
  // The client borrows the fixture's runtime by pointer, so it must not outlive the test. No
  // shared keeper is set in the config, which is why two clients made here do not share a
  // connection.
  OpenAiCompatClient client(ProviderId kind, std::optional<std::string> key = "sk-test",
                            bool attribution = false, std::string path = "/v1") {
    ProviderConfig config;
    config.base_url = server.url(path);
    config.api_key = std::move(key);
    config.attribution = attribution;
    config.runtime = &runtime;
    return OpenAiCompatClient(kind, config);
  }

  // Builds an equal request on each call, so a test can send one and later build another to work
  // out the body the server should have received.
  static ChatRequest request() {
    ChatRequest r;
    r.model = "gpt-test";
    r.messages = {new_message(Role::user, {Part::text("hi")})};
    r.max_tokens = 64;
    return r;
  }

  // Skips events other than text, so a test can check the whole text without depending on how it
  // was split into deltas.
  static std::string joined_text(const std::vector<StreamEvent>& events) {
    std::string s;
    for (const auto& e : events) {
      if (auto* t = e.get_if<StreamEvent::TextDelta>()) s += t->text;
    }
    return s;
  }

  // Gives null unless the list is exactly one event and that event is a failure, so a stray delta
  // before the error also fails the caller's check. The pointer refers into the vector passed in;
  // keep that vector in a named variable, not a temporary.
  static const ProviderError* only_failure(const std::vector<StreamEvent>& events) {
    if (events.size() != 1) return nullptr;
    auto* f = events[0].get_if<StreamEvent::Failed>();
    return f ? &f->error : nullptr;
  }

  // Members are destroyed in reverse order, so the runtime goes down while the server is still
  // there. Swapping these two lines would reverse that.
  FakeServer server;
  platform::runtime::Runtime runtime;
};

// The blank line is what ends an event. Tests that need an unfinished event write the raw text
// instead of calling this.
std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }

TEST_F(OpenAiClientTest, StreamsATurnSplitAnywhereAndSendsTheExpectedRequest) {
  const std::string euro = "\xE2\x82\xAC";
  // The stream packs several cases into one body: a comment line to skip, id and model only in the
  // first chunk, tool arguments split over two chunks, usage in a chunk with no choices after the
  // finish reason, and a last event with CRLF line ends among LF ones.
  std::string body =
      ": keep-alive\n\n" +
      sse(R"({"id":"gen-7","model":"gpt-test-0601","choices":[{"delta":{"content":"Price: )" +
          euro + R"("}}]})") +
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"fs_read","arguments":"{\"path\":"}}]}}]})") +
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]},"finish_reason":"tool_calls"}]})") +
      sse(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})") +
      "data: [DONE]\r\n\r\n";
  // Cut mid-line, between CR and LF, and inside the three bytes of the euro sign.
  std::size_t e = body.find(euro);
  // The first 20 bytes are the 14 of the comment event plus the 6 of "data: ". The second piece
  // ends with the first byte of the euro sign, the third is its middle byte alone, and the fourth
  // starts with its last byte.
  std::vector<std::string> pieces = {body.substr(0, 20), body.substr(20, e + 1 - 20),
                                     body.substr(e + 1, 1), body.substr(e + 2, 60)};
  // The fourth piece starts at e + 2 and is 60 bytes long, so the rest begins at e + 62.
  std::size_t at = e + 62;
  // The body ends in two CRLF pairs and this finds the second one, so the last piece is a single
  // LF.
  std::size_t crlf = body.rfind("\r\n");
  pieces.push_back(body.substr(at, crlf + 1 - at));
  pieces.push_back(body.substr(crlf + 1));
  server.enqueue(Reply::sse(pieces));

  // The doubled trailing slash is deliberate input: the request path checked below must still have
  // single slashes.
  auto c = client(ProviderId::openrouter, "sk-test", /*attribution=*/true, "/api/v1//");
  auto stream = c.stream_chat(request(), CancelToken());
  auto events = drain(stream);

  EXPECT_EQ(joined_text(events), "Price: " + euro);
  ASSERT_FALSE(events.empty());
  auto* fin = events.back().get_if<StreamEvent::Finished>();
  ASSERT_NE(fin, nullptr);
  // The model comes from the reply, not from the request's "gpt-test", and it survives the later
  // chunks that carry no model or id.
  EXPECT_EQ(fin->model_actual, "gpt-test-0601");
  EXPECT_EQ(fin->generation_id, "gen-7");
  EXPECT_TRUE(fin->usage_reported);
  EXPECT_EQ(fin->usage.input_tokens, 12u);
  EXPECT_EQ(fin->usage.output_tokens, 3u);
  // The usage chunk comes after the finish reason and has an empty choices list; it must not reset
  // the reason already seen.
  EXPECT_EQ(fin->finish_reason, FinishReason::ToolCalls);
  // The completed call comes just before the final event. Its second fragment has no id and is
  // matched by index 0; the two argument pieces only form valid JSON once joined, giving
  // {"path":"a.txt"}.
  auto* done = events[events.size() - 2].get_if<StreamEvent::ToolCallDone>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->call.id, "call_1");
  EXPECT_EQ(done->call.args, json({{"path", "a.txt"}}));

  ASSERT_TRUE(server.wait_for_requests(1, kGuard));
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.header("HTTP-Referer"), std::string(kAttributionReferer));
  EXPECT_EQ(req.header("X-Title"), "Zov Zuvid");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "ZovZuvid/0.1.0");
  EXPECT_FALSE(req.has_header("Expect"));
  // Compares the bytes on the wire with a body built afresh, so this test covers the sending and
  // openai_request_test.cpp covers the content.
  EXPECT_EQ(req.body, write_free_json(build_chat_body(ProviderId::openrouter, request())));
}

TEST_F(OpenAiClientTest, TurnsAndListsOfOneClientShareOneConnection) {
  // Both framings a server may use for a stream that it ends, then a plain JSON answer.
  server.enqueue(
      Reply::sse({sse(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"),
                  "data: [DONE]\n\n"}));
  server.enqueue(
      Reply(200)
          .header("Content-Type", "text/event-stream")
          .write(sse(R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})") +
                 "data: [DONE]\n\n"));
  server.enqueue(Reply::json(200, R"({"data":[{"id":"m1"}]})"));
  auto c = client(ProviderId::openai);
  // Each stream is drained and destroyed before the next request starts. With overlapping streams
  // one connection would not be enough.
  for (const char* want : {"a", "b"}) {
    auto stream = c.stream_chat(request(), CancelToken());
    auto events = drain(stream);
    EXPECT_EQ(joined_text(events), want);
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().get_if<StreamEvent::Finished>(), nullptr);
  }
  auto models = c.list_models(CancelToken());
  ASSERT_TRUE(models.ok()) << models.error().message;
  EXPECT_EQ(models->size(), 1u);
  ASSERT_TRUE(server.wait_for_requests(3, kGuard));
  // Three requests on one accepted connection show that each reply was read to its end, since an
  // HTTP/1.1 connection with unread body bytes cannot carry the next exchange.
  EXPECT_EQ(server.accepted_connections(), 1u);

  // Another client has connections of its own.
  server.enqueue(Reply::json(200, R"({"data":[]})"));
  ASSERT_TRUE(client(ProviderId::openai).list_models(CancelToken()).ok());
  EXPECT_EQ(server.accepted_connections(), 2u);
}

TEST_F(OpenAiClientTest, ClientsBuiltFromOneKeeperShareTheConnectionsOfTheirRoot) {
  // The keeper is shared by pointer among the clients, so the HTTP clients it holds outlast each
  // short-lived chat client.
  auto keeper = std::make_shared<HttpClients>();
  auto kept = [&](std::optional<std::string> key, std::string path) {
    ProviderConfig config;
    config.base_url = server.url(path);
    config.api_key = std::move(key);
    config.runtime = &runtime;
    // This is the one setting that differs in kind from the fixture's helper, and it is what lets
    // separate clients reuse a connection.
    config.http_clients = keeper;
    return OpenAiCompatClient(ProviderId::openai, config);
  };
  // One client per message, as each message builds its own; a changed key changes nothing on
  // the wire but the header.
  for (const char* key : {"sk-one", "sk-two"}) {
    server.enqueue(
        Reply::sse({sse(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"),
                    "data: [DONE]\n\n"}));
    // The client is a temporary that is gone at the end of this statement, while the stream is
    // drained on the next one. A running stream therefore has to hold what it needs by itself.
    auto stream = kept(std::string(key), "/v1").stream_chat(request(), CancelToken());
    EXPECT_EQ(joined_text(drain(stream)), "a");
  }
  ASSERT_TRUE(server.wait_for_requests(2, kGuard));
  EXPECT_EQ(server.accepted_connections(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-one");
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer sk-two");
  // Two different keys still make one entry, so entries do not depend on the key.
  EXPECT_EQ(keeper->size(), 1u);

  // Another root is another HTTP client.
  server.enqueue(Reply::json(200, R"({"data":[]})"));
  // Host and port are unchanged here and only the path differs, yet that counts as another root,
  // with its own entry and its own connection.
  ASSERT_TRUE(kept("sk-one", "/other/v1").list_models(CancelToken()).ok());
  EXPECT_EQ(keeper->size(), 2u);
  EXPECT_EQ(server.accepted_connections(), 2u);
}

// Only builds the HTTP request and looks at its headers; nothing is sent, so no replies are
// queued.
TEST_F(OpenAiClientTest, HeadersFollowKeyAndAttribution) {
  struct Case {
    const char* name;
    ProviderId kind;
    std::optional<std::string> key;
    bool attribution;
    bool expect_auth;
    bool expect_attribution;
  };
  // Attribution is switched on in the first and last rows and still expected to be absent, so the
  // flag alone is not enough: the provider kind decides too. The middle row covers the flag being
  // off for a kind that does support it.
  const Case cases[] = {
      {"ollama without key", ProviderId::ollama, std::nullopt, true, false, false},
      {"openrouter, attribution off", ProviderId::openrouter, "k", false, true, false},
      {"openai never sends attribution", ProviderId::openai, "k", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = client(c.kind, c.key, c.attribution).chat_http_request(request());
    bool auth = false, referer = false, title = false;
    for (const auto& h : req.headers) {
      auth = auth || h.name == "Authorization";
      referer = referer || h.name == "HTTP-Referer";
      title = title || h.name == "X-Title";
    }
    EXPECT_EQ(auth, c.expect_auth);
    EXPECT_EQ(referer, c.expect_attribution);
    EXPECT_EQ(title, c.expect_attribution);
  }
}

TEST_F(OpenAiClientTest, HttpErrorsBecomeOneFailedItem) {
  // Retry-After is given in seconds and reported in milliseconds, so 3 becomes 3000. The message
  // is taken from the error object in the body.
  server.enqueue(Reply::json(429, R"({"error":{"message":"Rate limit exceeded","code":429}})")
                     .header("Retry-After", "3"));
  server.enqueue(Reply::json(401, R"({"error":{"message":"bad key"}})"));
  auto c = client(ProviderId::openrouter);

  auto s1 = c.stream_chat(request(), CancelToken());
  auto e1 = drain(s1);
  // Points into e1, which is why the drained events are kept in a variable until the checks are
  // done.
  const ProviderError* rate = only_failure(e1);
  ASSERT_NE(rate, nullptr) << e1.size();
  EXPECT_EQ(rate->kind, ProviderErrorKind::rate_limited);
  EXPECT_EQ(rate->status, 429);
  EXPECT_EQ(rate->retry_after_ms, 3000u);
  EXPECT_EQ(rate->message, "Rate limit exceeded");

  // The same client is used again after a failed turn, so an error reply must leave it usable.
  auto s2 = c.stream_chat(request(), CancelToken());
  auto e2 = drain(s2);
  const ProviderError* auth = only_failure(e2);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->kind, ProviderErrorKind::auth);
  EXPECT_EQ(auth->status, 401);
}

TEST_F(OpenAiClientTest, CancelAfterTwoDeltasGivesThoseDeltasThenCancelledAndClosesTheConnection) {
  // The body has no finish reason and no end, so the cancel below is the one thing the test does
  // that can finish this stream.
  server.enqueue(Reply::sse({sse(R"({"choices":[{"delta":{"content":"one"}}]})"),
                             sse(R"({"choices":[{"delta":{"content":"two"}}]})")})
                     .hold_open());
  auto c = client(ProviderId::openai);
  CancelToken token;
  auto stream = c.stream_chat(request(), token);
  std::vector<StreamEvent> events;
  for (int i = 0; i < 2; ++i) {
    // The token passed here belongs to this wait alone and is not the one that stops the stream.
    // The outer result tells whether the wait succeeded, the inner value whether there was an item
    // rather than the end of the stream.
    auto got = stream.next_until(deadline_after(kGuard), CancelToken());
    ASSERT_TRUE(got && got.value());
    events.push_back(std::move(*got.value()));
  }
  token.cancel();
  auto rest = drain(stream);
  events.insert(events.end(), rest.begin(), rest.end());
  // Two deltas taken by hand plus one from the drain: the failure is the only thing that may
  // follow the cancel.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(joined_text(events), "onetwo");
  auto* f = events[2].get_if<StreamEvent::Failed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->error.kind, ProviderErrorKind::cancelled);
  EXPECT_EQ(f->error.message, "cancelled");
  // Cancelling must also drop the connection, because the server is still holding the body open.
  EXPECT_TRUE(server.wait_for_client_disconnects(1, kGuard));
  EXPECT_TRUE(server.wait_until_no_connections(kGuard));
}

TEST_F(OpenAiClientTest, CancelBeforeTheResponseGivesOnlyCancelled) {
  // The head is held back for 30 seconds, so the cancel arrives while the client is still waiting
  // for a status.
  server.enqueue(Reply(200).delay_head(30s));
  auto c = client(ProviderId::openai);
  CancelToken token;
  auto stream = c.stream_chat(request(), token);
  // Without this wait the cancel could come before the request was sent, which would be a
  // different case from the one tested.
  ASSERT_TRUE(server.wait_for_requests(1, kGuard));
  token.cancel();
  auto events = drain(stream);
  const ProviderError* e = only_failure(events);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, ProviderErrorKind::cancelled);
}

TEST_F(OpenAiClientTest, CancelWhileReadingAnErrorBodyClassifiesWithoutTheBody) {
  server.enqueue(
      Reply(503).declared_length(1000).write(R"({"error":{"message":"overl)").hold_open());
  auto c = client(ProviderId::openrouter);
  CancelToken token;
  auto stream = c.stream_chat(request(), token);
  ASSERT_TRUE(server.wait_for_requests(1, kGuard));
  // The head has arrived once the first body bytes are in; give the client a moment to read them.
  auto none = stream.next_until(deadline_after(300ms), CancelToken());
  // No item within 300 ms means the client is still waiting for the rest of the body and has not
  // reported the error yet.
  ASSERT_FALSE(none.ok());
  token.cancel();
  auto events = drain(stream);
  const ProviderError* e = only_failure(events);
  ASSERT_NE(e, nullptr);
  // Unlike the two cancel tests above, the result is not "cancelled": the status was already
  // known, so it decides the kind. The cut-off body is ignored and the message falls back to the
  // status, "HTTP 503".
  EXPECT_EQ(e->kind, ProviderErrorKind::server);
  EXPECT_EQ(e->status, 503);
  EXPECT_EQ(e->message, "HTTP 503");
}

TEST_F(OpenAiClientTest, ARuntimeShuttingDownGivesACancelledStream) {
  // A runtime of its own, since shutting down the fixture's would affect more than this client.
  platform::runtime::Runtime closing;
  (void)closing.shutdown(deadline_after(kGuard));
  ProviderConfig config;
  config.base_url = server.url("/v1");
  config.runtime = &closing;
  OpenAiCompatClient c(ProviderId::openai, config);
  auto stream = c.stream_chat(request(), CancelToken());
  auto events = drain(stream);
  const ProviderError* e = only_failure(events);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, ProviderErrorKind::cancelled);
  // The failure has to come from the client itself; no request may reach the server.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(OpenAiClientTest, BodyEndsAndBreaks) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<ProviderErrorKind> failure;  // nullopt: a normal finish
    // Compared only when a failure is expected. It is a prefix because the rest of a transport
    // message comes from below this layer.
    std::string message_prefix;
  };
  // Carries the id "g", so the failing rows can check that an interrupted stream still reports
  // which generation it belonged to.
  const std::string text = sse(R"({"id":"g","choices":[{"delta":{"content":"x"}}]})");
  const std::string stop = sse(R"({"choices":[{"delta":{},"finish_reason":"length"}]})");
  // The first two rows show that either a finish reason or [DONE] is enough for a normal end, even
  // if the body simply closes. The last two have neither, and differ in whether the body ended
  // properly or broke off, which shows in the message.
  Case cases[] = {
      {"finish reason, close-delimited, no [DONE]",
       Reply(200).framing(Framing::Close).write(text).write(stop), std::nullopt, ""},
      {"last event without a blank line after it",
       Reply(200).framing(Framing::Close).write(text).write("data: [DONE]"), std::nullopt, ""},
      {"ends without a finish reason", Reply::sse({text}), ProviderErrorKind::interrupted,
       "stream ended before completion"},
      {"connection dropped mid-body", Reply(200).framing(Framing::Chunked).write(text).close_now(),
       ProviderErrorKind::interrupted, "transport error: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    auto cl = client(ProviderId::openrouter);
    auto stream = cl.stream_chat(request(), CancelToken());
    auto events = drain(stream);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(joined_text(events), "x");
    int terminals = 0;
    for (const auto& e : events) terminals += e.is_terminal() ? 1 : 0;
    // However the body ends, the reader gets exactly one terminal event, and the checks below
    // require it to be the last.
    EXPECT_EQ(terminals, 1);
    if (!c.failure) {
      EXPECT_NE(events.back().get_if<StreamEvent::Finished>(), nullptr);
    } else {
      auto* f = events.back().get_if<StreamEvent::Failed>();
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->error.kind, *c.failure);
      EXPECT_TRUE(f->error.message.starts_with(c.message_prefix)) << f->error.message;
      EXPECT_EQ(f->error.generation_id, "g");
    }
  }
}

TEST_F(OpenAiClientTest, DoneMidChunkStopsReading) {
  // [DONE] and a later event arrive in one piece; the server then holds the connection, which
  // the driver must leave instead of waiting for the body's end.
  server.enqueue(Reply(200)
                     .framing(Framing::Chunked)
                     .write(sse(R"({"choices":[{"delta":{"content":"a"}}]})") + "data: [DONE]\n\n" +
                            sse(R"({"choices":[{"delta":{"content":"late"}}]})"))
                     .hold_open());
  auto c = client(ProviderId::ollama, std::nullopt);
  auto stream = c.stream_chat(request(), CancelToken());
  auto events = drain(stream);
  // The "late" event was in the same piece as [DONE], so it had probably been received already; it
  // must still not reach the reader.
  EXPECT_EQ(joined_text(events), "a");
  ASSERT_FALSE(events.empty());
  auto* fin = events.back().get_if<StreamEvent::Finished>();
  ASSERT_NE(fin, nullptr);
  // Ollama turns are marked as free even though the reply carried no usage at all.
  EXPECT_EQ(fin->usage.cost_source, CostSource::free);
  // The body is still open, so the connection cannot be reused and has to be closed.
  EXPECT_TRUE(server.wait_for_client_disconnects(1, kGuard));
}

TEST_F(OpenAiClientTest, TransportFailuresAndRedirects) {
  std::string dead;
  {
    // The inner scope destroys this server before the client connects, leaving an address where
    // nothing listens.
    FakeServer gone;
    dead = gone.url("/v1");
  }
  ProviderConfig config;
  config.base_url = dead;
  config.runtime = &runtime;
  OpenAiCompatClient refused(ProviderId::openai, config);
  auto s = refused.stream_chat(request(), CancelToken());
  auto events = drain(s);
  const ProviderError* net = only_failure(events);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->kind, ProviderErrorKind::network);

  // A redirect is an error status, never followed: the key must not reach another place.
  server.enqueue(Reply(307).header("Location", server.url("/elsewhere")));
  // This reply would make a followed redirect look like a successful turn, so following it could
  // not go unnoticed.
  server.enqueue(Reply::sse({"data: [DONE]\n\n"}).for_path("/elsewhere"));
  auto c = client(ProviderId::openrouter);
  auto s2 = c.stream_chat(request(), CancelToken());
  auto e2 = drain(s2);
  const ProviderError* redirect = only_failure(e2);
  ASSERT_NE(redirect, nullptr);
  EXPECT_EQ(redirect->status, 307);
  // Absence can only be shown by waiting a while; 200 ms is the price of this check on each run.
  EXPECT_FALSE(server.wait_for_requests(2, 200ms));

  // The model list and the generation lookup do not follow either.
  server.enqueue(Reply(302).header("Location", server.url("/elsewhere")));
  auto models = c.list_models(CancelToken());
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(models.error().status, 302);
  // One request for the chat and one for the model list. The refused client at the top never
  // reached this server.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(OpenAiClientTest, ManyItemsArriveInOrderThroughTheBoundedChannel) {
  std::vector<std::string> pieces;
  std::string expected;
  std::string batch;
  // Makes 1200 events in 12 pieces of 100: the batch is flushed at i = 99, 199 and so on up to
  // 1199, so nothing is left over after the loop. The total has to exceed the channel's capacity,
  // or the wait below would run out.
  for (int i = 0; i < 1200; ++i) {
    std::string t = std::to_string(i) + ",";
    expected += t;
    batch += sse(R"({"choices":[{"delta":{"content":")" + t + R"("}}]})");
    if (i % 100 == 99) pieces.push_back(std::exchange(batch, {}));
  }
  pieces.push_back("data: [DONE]\n\n");
  server.enqueue(Reply::sse(pieces));
  auto c = client(ProviderId::openrouter);
  auto stream = c.stream_chat(request(), CancelToken());
  // Nobody reads for a while: the driver must wait at the full channel, not drop items.
  ASSERT_TRUE(server.wait_for_requests(1, kGuard));
  const auto guard = std::chrono::steady_clock::now() + kGuard;
  // Polls until the channel is full, with a time limit so that a stalled driver fails the check
  // below instead of hanging the test.
  while (stream.queued() < kStreamChannelCapacity && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(stream.queued(), kStreamChannelCapacity) << "the channel never filled";
  auto events = drain(stream);
  EXPECT_EQ(joined_text(events), expected);
  // 1200 deltas and one closing event. The count also shows that deltas were not merged, which the
  // joined text alone would not reveal.
  EXPECT_EQ(events.size(), 1201u);
}

TEST_F(OpenAiClientTest, DroppingTheStreamStopsTheDriver) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 400; ++i) pieces.push_back(sse(R"({"choices":[{"delta":{"content":"x"}}]})"));
  server.enqueue(Reply::sse(pieces).hold_open());
  auto c = client(ProviderId::openrouter);
  {
    // The token is never cancelled and the reply never ends, so destroying the stream at the end
    // of this scope is the only signal the driver gets.
    auto stream = c.stream_chat(request(), CancelToken());
    auto first = stream.next_until(deadline_after(kGuard), CancelToken());
    ASSERT_TRUE(first && first.value());
  }
  EXPECT_TRUE(server.wait_for_client_disconnects(1, kGuard));
}

TEST_F(OpenAiClientTest, ListModels) {
  // Five entries, of which the one without an id and the one with a numeric id are left out, not
  // treated as an error for the whole list.
  server.enqueue(Reply::json(200, R"({"data":[
    {"id":"a/one","name":"One","context_length":131072,"top_provider":{"max_completion_tokens":8192},
     "supported_parameters":["temperature","tools"],"architecture":{"input_modalities":["text","image"]},
     "pricing":{"prompt":"0.000001"}},
    {"name":"no id"},
    {"id":42},
    {"id":"b/two","context_length":131072.0,"supported_parameters":["temperature"],
     "architecture":{"input_modalities":["text"]},"pricing":null},
    {"id":"c/three"}]})"));
  auto c = client(ProviderId::openrouter, "k", false, "/api/v1/");
  auto models = c.list_models(CancelToken());
  ASSERT_TRUE(models.ok()) << models.error().message;
  ASSERT_EQ(models->size(), 3u);
  const auto& one = (*models)[0];
  EXPECT_EQ(one.id, "a/one");
  EXPECT_EQ(one.name, "One");
  EXPECT_EQ(one.context_length, 131072u);
  EXPECT_EQ(one.max_output, 8192u);
  // True because "tools" is among the supported parameters; vision likewise follows from "image"
  // among the input modalities.
  EXPECT_EQ(one.tools, true);
  EXPECT_EQ(one.vision, true);
  EXPECT_EQ(one.pricing, json({{"prompt", "0.000001"}}));
  const auto& two = (*models)[1];
  EXPECT_EQ(two.id, "b/two");
  EXPECT_EQ(two.context_length, 131072u);  // an integer written with a fraction is that integer
  EXPECT_EQ(two.tools, false);
  EXPECT_EQ(two.vision, false);
  // An explicit null is kept as a JSON null, which differs from the third model, where the member
  // is missing and the field stays empty.
  EXPECT_EQ(two.pricing, json(nullptr));
  const auto& three = (*models)[2];
  // No list at all means unknown, while the second model's list without "tools" means no. Callers
  // have to tell these apart.
  EXPECT_EQ(three.tools, std::nullopt);
  EXPECT_EQ(three.vision, std::nullopt);
  EXPECT_EQ(three.pricing, std::nullopt);
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/api/v1/models");
  EXPECT_EQ(req.header("Authorization"), "Bearer k");

  struct Case {
    const char* name;
    Reply reply;
    std::optional<ProviderErrorKind> kind;  // nullopt: an empty list
  };
  // A reply without a data member counts as an empty list, whereas a body that is not JSON is a
  // decode error even with status 200.
  Case cases[] = {
      {"empty data", Reply::json(200, R"({"data":[]})"), std::nullopt},
      {"no data member", Reply::json(200, R"({"object":"list"})"), std::nullopt},
      {"not JSON", Reply::json(200, "<html>"), ProviderErrorKind::decode},
      {"server error", Reply::json(500, "boom"), ProviderErrorKind::server},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    server.enqueue(cs.reply);
    auto got = c.list_models(CancelToken());
    if (!cs.kind) {
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, *cs.kind);
      // A decode error must say where parsing stopped, so the message is searched for a position.
      if (*cs.kind == ProviderErrorKind::decode) {
        EXPECT_NE(got.error().message.find("line 1 column"), std::string::npos)
            << got.error().message;
      }
    }
  }
}

TEST_F(OpenAiClientTest, GenerationUsage) {
  // Only OpenRouter asks; the others answer at once without a request.
  for (auto kind : {ProviderId::openai, ProviderId::ollama}) {
    auto c = client(kind);
    EXPECT_FALSE(c.supports_generation_lookup());
    auto got = c.generation_usage("gen-1", CancelToken());
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());
  }
  EXPECT_EQ(server.request_count(), 0u);

  auto c = client(ProviderId::openrouter);
  EXPECT_TRUE(c.supports_generation_lookup());
  // The prompt count includes cached tokens, and the two are reported apart: 1000 - 400 = 600
  // input tokens and 400 cached.
  server.enqueue(Reply::json(200, R"({"data":{"total_cost":0.0042,"native_tokens_prompt":1000,
      "native_tokens_cached":400,"native_tokens_completion":50,"native_tokens_reasoning":10}})"));
  // The space and the slash in the id check the encoding: they arrive as "+" and "%2F" in the
  // query.
  auto got = c.generation_usage("gen 1/2", CancelToken());
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  // The first dereference opens the result, the second the optional inside it. The reference is
  // valid only as long as got is.
  const NormalizedUsage& u = **got;
  EXPECT_EQ(u.input_tokens, 600u);
  EXPECT_EQ(u.cached_input_tokens, 400u);
  EXPECT_EQ(u.output_tokens, 50u);
  EXPECT_EQ(u.reasoning_tokens, 10u);
  EXPECT_EQ(u.cost_usd, 0.0042);
  EXPECT_EQ(u.cost_source, CostSource::provider_reported);
  auto req = server.requests()[0];
  EXPECT_EQ(req.path, "/v1/generation");
  EXPECT_EQ(req.query, "id=gen+1%2F2");

  // An unknown generation is a successful answer with no value, while the 500 below is an error,
  // so a caller can tell "no figures" from "lookup failed".
  server.enqueue(Reply::json(404, R"({"error":{"message":"not found"}})"));
  auto missing = c.generation_usage("g", CancelToken());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  server.enqueue(Reply::json(500, "oops"));
  auto failed = c.generation_usage("g", CancelToken());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ProviderErrorKind::server);
}

TEST(OpenAiGenerationStats, FromJson) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::uint64_t> input;  // nullopt: no usage
  };
  // Without a numeric total_cost there is no usage at all, even when token counts are present. In
  // the last row 5 prompt tokens minus 9 cached would go below zero in an unsigned count, so the
  // result stops at 0.
  const Case cases[] = {
      {"tokens_prompt fallback", R"({"data":{"total_cost":1,"tokens_prompt":900}})", 900},
      {"null native count falls back",
       R"({"data":{"total_cost":1,"native_tokens_prompt":null,"tokens_prompt":900}})", 900},
      {"no total_cost", R"({"data":{"tokens_prompt":900}})", std::nullopt},
      {"null total_cost", R"({"data":{"total_cost":null}})", std::nullopt},
      {"data not an object", R"({"data":[1]})", std::nullopt},
      {"cached beyond prompt",
       R"({"data":{"total_cost":0,"native_tokens_prompt":5,"native_tokens_cached":9}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = generation_usage_from_json(json::parse(c.body));
    // Must be an ASSERT: the expected value is dereferenced below and exists only if both sides
    // agree.
    ASSERT_EQ(u.has_value(), c.input.has_value());
    if (u) {
      EXPECT_EQ(u->input_tokens, *c.input);
    }
  }
}

TEST(ProviderHelpers, JoinUrlHeaderTextAndFormEncoding) {
  EXPECT_EQ(join_url("http://h/v1///", "///models"), "http://h/v1/models");
  EXPECT_EQ(join_url("http://h/v1", "models"), "http://h/v1/models");
  EXPECT_EQ(join_url("http://h/v1/", ""), "http://h/v1/");
  EXPECT_EQ(header_text(std::string_view("2.5\t")), "2.5\t");
  // Bytes outside ASCII and control characters make the whole value unusable; the tab above is the
  // exception.
  EXPECT_EQ(header_text(std::string_view("caf\xC3\xA9")), std::nullopt);
  EXPECT_EQ(header_text(std::string_view("a\x01")), std::nullopt);
  EXPECT_EQ(header_text(std::nullopt), std::nullopt);
  // Query values use form encoding: a space becomes "+", "*" stays and "~" is escaped. Path
  // segments below are the other way round, with "%20", "%2A" and a plain "~". A slash is escaped
  // in both, so a value cannot add a path level.
  EXPECT_EQ(percent_encode("aZ09*-._ /~\xC3\xA9", UrlPart::query_value), "aZ09*-._+%2F%7E%C3%A9");
  EXPECT_EQ(percent_encode("aZ09*-._ /~\xC3\xA9", UrlPart::path_segment),
            "aZ09%2A-._%20%2F~%C3%A9");
}

}  // namespace
}  // namespace zz::providers
