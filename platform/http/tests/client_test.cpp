/*
 * Runs the HTTP client against scripted loopback servers and checks both sides: what the caller
 * gets back and what the server recorded. A server test queues its replies before the transfer,
 * because a request that finds none is answered with a 599. Then it calls fetch for a whole
 * response, or stream to receive the head and body through handlers. Handlers capture test locals
 * by reference, so those locals must outlive the transfer. Failures are told apart by the
 * cancelled and timed_out flags of the error; an HTTP error status is still a successful transfer.
 */
#include "platform/http/client.hpp"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/fake_server.hpp"
#include "platform/os/testing/child_process.hpp"

namespace zz::platform::http {
namespace {

using namespace std::chrono_literals;
using runtime::CancelToken;
using testing::FakeServer;
using testing::Framing;
using testing::Reply;

// Upper limit for waits that normally end much sooner; it is used up only when something hangs.
constexpr auto kGuard = 10s;

// Sets only the URL and headers. Tests that need a method, body, timeout or address rule set it on
// the returned Request.
Request get(std::string url, std::vector<Header> headers = {}) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// Gathers body pieces as they are delivered. The mutex makes it neither copyable nor movable, so
// it is passed by reference.
struct Collected {
  std::mutex mu;
  std::vector<std::string> chunks;
  std::string body() {
    std::lock_guard lock(mu);
    std::string all;
    for (auto& c : chunks) all += c;
    return all;
  }
};

// The handler keeps a reference to `c`, so `c` must live until the transfer has ended. Each view
// is copied into a string, so nothing depends on the client's buffer once the handler returns.
Handlers collect(Collected& c) {
  Handlers h;
  h.on_body = [&c](std::string_view chunk) {
    std::lock_guard lock(c.mu);
    c.chunks.emplace_back(chunk);
    return Flow::Continue;
  };
  return h;
}

TEST(HttpClient, PostSendsHeadersAndBodyWithoutExpectAndReadsResponse) {
  FakeServer server;
  server.enqueue(Reply::json(201, R"({"ok":true})").header("X-Trace", "t-1"));
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.url("/v1/things?x=1");
  req.headers = {{"Content-Type", "application/json"}, {"X-Custom", "abc"}};
  // Large enough that libcurl would otherwise ask for 100-continue.
  req.body = std::string(2 * 1024 * 1024, 'a');
  auto res = client.fetch(req, CancelToken());
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->head.status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  // Both spellings must find the header sent as "X-Trace", since header names are
  // case-insensitive.
  EXPECT_EQ(res->head.header("x-trace"), "t-1");
  EXPECT_EQ(res->head.header("X-TRACE"), "t-1");
  EXPECT_FALSE(res->head.header("missing").has_value());
  EXPECT_EQ(res->head.primary_ip, "127.0.0.1");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/things");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].header("x-custom"), "abc");
  EXPECT_EQ(reqs[0].header("user-agent"), "ZovZuvid/0.1.0");
  EXPECT_FALSE(reqs[0].has_header("Expect"));
  // The full 2 MiB must arrive, which shows the body was sent although no Expect header was.
  EXPECT_EQ(reqs[0].body.size(), 2u * 1024 * 1024);
}

TEST(HttpClient, BodyFramingsDeliverEveryByteInOrder) {
  struct Case {
    const char* name;
    Framing framing;
  };
  const Case cases[] = {{"content-length", Framing::ContentLength},
                        {"chunked", Framing::Chunked},
                        {"close-delimited", Framing::Close}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    Reply r(200);
    // The gap makes it likely that pieces arrive in separate reads, so the client has to put a
    // body together under each framing.
    r.framing(c.framing).gap(1ms);
    std::string expected;
    for (int i = 0; i < 20; ++i) {
      std::string piece = "piece-" + std::to_string(i) + ";";
      expected += piece;
      r.write(piece);
    }
    server.enqueue(r);
    Collected got;
    Client client;
    auto res = client.stream(get(server.url("/s")), CancelToken(), collect(got));
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, 200);
    // Only the joined text is compared: TCP may merge or split the pieces, so the number of chunks
    // is not fixed.
    EXPECT_EQ(got.body(), expected);
  }
}

TEST(HttpClient, BodyCutShortIsATransportError) {
  struct Case {
    const char* name;
    Reply reply;
  };
  // Each reply breaks the promise of its framing. The first announces 100 bytes but sends the 9 of
  // "only some"; the second closes without the zero-size chunk that ends a chunked body.
  Case cases[] = {
      {"content-length", Reply(200).declared_length(100).write("only some").close_now()},
      {"chunked", Reply(200).framing(Framing::Chunked).write("first chunk").close_now()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.enqueue(c.reply);
    Collected got;
    auto res = Client().stream(get(server.url("/s")), CancelToken(), collect(got));
    ASSERT_FALSE(res.ok());
    // The peer ended the transfer, so neither flag may be set; callers use them to tell this from
    // their own cancel or a time-out.
    EXPECT_FALSE(res.error().cancelled);
    EXPECT_FALSE(res.error().timed_out);
    EXPECT_FALSE(res.error().message.empty());
  }
}

TEST(HttpClient, NeverFollowsARedirect) {
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    FakeServer server;
    // The first reply has no filter and goes to /start. The second waits for /elsewhere, so a
    // followed redirect would come back as a 200 and fail the status check too.
    server.enqueue(Reply(status).header("Location", server.url("/elsewhere")).write("moved"));
    server.enqueue(Reply::json(200, "{}").for_path("/elsewhere"));
    // A POST with a credential and a body shows why this matters: 307 and 308 ask for the same
    // method and body to be sent again to the new location.
    Request req = get(server.url("/start"), {{"Authorization", "Bearer sk-secret"}});
    req.method = "POST";
    req.body = "{}";
    auto res = Client().fetch(req, CancelToken());
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->head.status, status);
    EXPECT_EQ(res->head.header("location"), server.url("/elsewhere"));
    // Give a wrongly followed redirect the time to arrive before counting.
    EXPECT_FALSE(server.wait_for_requests(2, 200ms));
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(HttpClient, CancelWhileHeldOpenAbortsPromptlyAndClosesTheConnection) {
  FakeServer server;
  server.enqueue(Reply(200).framing(Framing::Chunked).write("data: one\n\n").hold_open());
  Client client;
  CancelToken token;
  std::promise<void> first;
  std::atomic<bool> signalled{false};
  Handlers h;
  h.on_body = [&](std::string_view) {
    // The body handler can run more than once, but a second set_value would throw. The exchange
    // lets only the first call through.
    if (!signalled.exchange(true)) first.set_value();
    return Flow::Continue;
  };
  // stream blocks until the transfer ends, so it runs on another thread while this one cancels.
  auto fut = std::async(std::launch::async,
                        [&] { return client.stream(get(server.url("/s")), token, h); });
  // Waiting for the first piece ensures that the cancel lands in the middle of a body, not before
  // the request is sent.
  ASSERT_EQ(first.get_future().wait_for(kGuard), std::future_status::ready);
  auto start = std::chrono::steady_clock::now();
  token.cancel();
  ASSERT_EQ(fut.wait_for(kGuard), std::future_status::ready);
  auto res = fut.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // woken, not the poll period
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().cancelled);
  // The server must see the connection go away as well; an error returned to the caller alone
  // would not prove that the socket was closed.
  EXPECT_TRUE(server.wait_for_client_disconnects(1, kGuard));
  EXPECT_TRUE(server.wait_until_no_connections(kGuard));
}

TEST(HttpClient, CancelBeforeTheResponseHeadAndBeforeStart) {
  FakeServer server;
  server.enqueue(Reply(200).sleep(30s).write("late"));
  CancelToken token;
  Client client;
  Handlers h;
  bool head_seen = false;
  h.on_head = [&](const ResponseHead&) {
    head_seen = true;
    return Flow::Continue;
  };
  // Cancels from a second thread once the server has the whole request, since stream is blocking
  // this one.
  std::thread canceller([&] {
    server.wait_for_requests(1, kGuard);
    token.cancel();
  });
  auto res = client.stream(get(server.url("/s")), token, h);
  // Join before the first ASSERT: an early return that destroyed a joinable thread would terminate
  // the program.
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().cancelled);

  // A cancelled token sends nothing at all.
  auto again = client.stream(get(server.url("/t")), token, h);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().cancelled);
  // Still 1, from the first call: the second stream must fail before a request goes out.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, HandlerStopEndsTheTransferWithoutError) {
  FakeServer server;
  // The server holds this reply open, so the call can succeed only because the handler's Stop
  // ended it.
  server.enqueue(Reply(200).framing(Framing::Chunked).write("a").hold_open());
  server.enqueue(Reply(500).write("error body"));
  Client client;
  Handlers h;
  h.on_body = [](std::string_view) { return Flow::Stop; };
  auto res = client.stream(get(server.url("/a")), CancelToken(), h);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(server.wait_for_client_disconnects(1, kGuard));

  Handlers head_only;
  // Stops on the head alone, before any body is wanted. The result is still ok and carries the
  // 500, as a status code is not a transport error.
  head_only.on_head = [](const ResponseHead& head) {
    return head.status == 500 ? Flow::Stop : Flow::Continue;
  };
  auto res2 = client.stream(get(server.url("/b")), CancelToken(), head_only);
  ASSERT_TRUE(res2.ok());
  EXPECT_EQ(res2->status, 500);
}

TEST(HttpClient, FailuresToConnectAndTimeOutsAreTransportErrors) {
  std::string dead_url;
  {
    FakeServer gone;
    dead_url = gone.url("/x");
  }  // nothing listens on that port any more
  auto refused = Client().fetch(get(dead_url), CancelToken());
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().timed_out);
  EXPECT_FALSE(refused.error().cancelled);
  // The message must name the address, so that a refused connection can be traced to its target.
  EXPECT_NE(refused.error().message.find("127.0.0.1"), std::string::npos)
      << refused.error().message;

  FakeServer server;
  server.enqueue(Reply(200).framing(Framing::Chunked).write("x").hold_open());
  Request slow_req = get(server.url("/slow"));
  // The head and one chunk arrive at once and then nothing more, so it is the limit on the whole
  // transfer that must fire, not one on connecting.
  slow_req.total_timeout = 300ms;
  auto slow = Client().fetch(slow_req, CancelToken());
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().timed_out);
}

TEST(HttpClient, DebugTraceNeverShowsKeyHeaders) {
  FakeServer server;
  server.enqueue(Reply::json(200, "{}"));
  std::string trace;
  std::mutex mu;
  ClientOptions opts;
  opts.debug = [&](std::string_view s) {
    std::lock_guard lock(mu);
    trace += s;
  };
  Client client(opts);
  // The key headers are spelled in differing case, so the redaction must not depend on how the
  // caller writes them.
  auto res = client.fetch(get(server.url("/k"), {{"Authorization", "Bearer sk-one"},
                                                 {"x-api-key", "sk-two"},
                                                 {"X-Goog-Api-Key", "sk-three"},
                                                 {"X-Other", "visible"}}),
                          CancelToken());
  ASSERT_TRUE(res.ok());
  std::lock_guard lock(mu);
  // A visible header proves that the trace contains request headers at all; without it, an empty
  // trace would pass the checks below.
  EXPECT_NE(trace.find("X-Other: visible"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Authorization: <redacted>"), std::string::npos) << trace;
  for (const char* secret : {"sk-one", "sk-two", "sk-three"}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
  }
  // The server still got the real values.
  EXPECT_EQ(server.requests()[0].header("x-goog-api-key"), "sk-three");
}

TEST(HttpClient, AllowConnectSeesEveryAddressAndCanRefuseIt) {
  FakeServer server;
  server.enqueue(Reply::json(200, "{}"));
  const std::string port = std::to_string(server.port());
  std::vector<std::string> seen;
  Request req = get("http://pinned.test:" + port + "/");
  // A host:port:address entry maps the made-up name to loopback, so the test needs no DNS.
  req.resolve = {"pinned.test:" + port + ":127.0.0.1"};
  req.allow_connect = [&](std::string_view ip, std::uint16_t p) {
    seen.push_back(std::string(ip) + " " + std::to_string(p));
    return ip == "127.0.0.1";
  };
  auto res = Client().fetch(req, CancelToken());
  ASSERT_TRUE(res.ok()) << res.error().message;
  // Exactly one call is expected, with the numeric address rather than the host name, and the port
  // of the URL.
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1 " + port});
  EXPECT_EQ(server.request_count(), 1u);

  // Refused: the socket is never opened, so nothing reaches the server.
  req.allow_connect = [](std::string_view, std::uint16_t) { return false; };
  // A fresh Client is used, so the refusal cannot be bypassed by a connection left in the first
  // one.
  auto refused = Client().fetch(req, CancelToken());
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().cancelled);
  EXPECT_FALSE(server.wait_for_requests(2, 100ms));
  EXPECT_EQ(server.open_connections(), 0u);
}

// Set in a rerun of this program whose loader finds something else under libcurl's name; holds
// the text its transfers' error must contain.
constexpr const char* kBadCurlEnv = "ZZ_HTTP_TEST_BAD_CURL";

// Runs in two roles. The parent reruns this same test in a child process for each impostor
// library; the child, recognised by the environment variable, makes the transfers and returns. A
// new process is needed because the dynamic loader reads LD_LIBRARY_PATH at program start.
TEST(HttpClient, UnusableLibcurlFailsEachTransferWithATransportError) {
  // Must match the suite and test name above, or the rerun would not select this test.
  const std::string name = "HttpClient.UnusableLibcurlFailsEachTransferWithATransportError";
  if (const char* expected = std::getenv(kBadCurlEnv)) {
    Client client;
    CancelToken cancel;
    // The second attempt checks that a failed load is reported again, not just on first use.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      auto r = client.fetch(get("http://127.0.0.1:9/"), cancel);
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message.find(expected), std::string::npos) << r.error().message;
      EXPECT_FALSE(r.error().timed_out);
      EXPECT_FALSE(r.error().cancelled);
    }
    return;
  }
  Dl_info libc{};
  // Finds the file of the running libc: a genuine shared library that loads but has no curl
  // functions, which is what the second case needs.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &libc), 0);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> place;  // puts the impostor there
    const char* expected;
  };
  const Case cases[] = {
      {"not a library", [](const std::filesystem::path& p) { std::ofstream(p) << "not a library"; },
       "cannot load libcurl.so.4: "},
      {"a library without curl's functions",
       [&](const std::filesystem::path& p) { std::filesystem::create_symlink(libc.dli_fname, p); },
       "libcurl.so.4 has no curl_global_init: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zz-http-curl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    c.place(dir / "libcurl.so.4");
    EXPECT_EQ(os::testing::rerun_test(name, {"LD_LIBRARY_PATH=" + dir.string(),
                                             std::string(kBadCurlEnv) + "=" + c.expected}),
              0);
    std::filesystem::remove_all(dir);
  }
}

TEST(HttpClient, RedactHeaderLinesKeepsOtherLines) {
  EXPECT_EQ(redact_header_lines("GET / HTTP/1.1\r\nauthorization: Bearer x\r\nA: b\r\n"),
            "GET / HTTP/1.1\r\nauthorization: <redacted>\r\nA: b\r\n");
  // Works without a line end or a space after the colon, and keeps the name's case while writing
  // the separator as ": ".
  EXPECT_EQ(redact_header_lines("X-Api-Key:k"), "X-Api-Key: <redacted>");
  // The whole name must match: "x-api-keys" only begins like a key header and stays as it is.
  EXPECT_EQ(redact_header_lines("x-api-keys: k\n"), "x-api-keys: k\n");
}

}  // namespace
}  // namespace zz::platform::http
