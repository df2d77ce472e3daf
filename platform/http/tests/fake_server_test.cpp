/*
 * Tests the scripted server itself, through the real client where only results matter and through
 * a raw socket where exact bytes, timing or a silent peer matter. The server works on its own
 * threads, so the tests use its wait functions before checking what those threads record.
 * Connections are ended from either side: by destroying the raw client or by destroying the
 * server.
 */
#include "platform/http/testing/fake_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/http/client.hpp"

namespace zz::platform::http::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kGuard = 10s;

// A raw client, to see exactly what the server writes and when.
class RawClient {
 public:
  // Keeps the outcome of connect for the test to check, because gtest's ASSERT macros cannot be
  // used in a constructor.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closing the socket is how a test plays a client that leaves.
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Expects one write to take everything. A failed ASSERT leaves only this function, so the
  // calling test carries on.
  void send(std::string_view s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), (ssize_t)s.size()); }
  // Reads until the bytes read end with `tail`, the peer closed, or the guard ran out.
  std::string read_until(std::string_view tail) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    // The tail is compared with the end of all bytes so far, so it must be the last thing the
    // server sends before it pauses. If more bytes came in the same read, the loop would go on
    // until close or deadline.
    while (!out.ends_with(tail) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Polls in 100 ms slices so that the deadline is checked even when nothing arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t r = ::read(fd_, buf, sizeof buf);
      // Zero means the peer closed and a negative value an error; either way the bytes read so far
      // are returned.
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(FakeServer, RepliesInQueueOrderHonouringPathFilters) {
  FakeServer server;
  // Queued first but reserved for /b: the request for /a skips it and takes "first", /b then takes
  // "second", and /c finds nothing.
  server.enqueue(Reply::json(200, "second").for_path("/b"));
  server.enqueue(Reply::json(200, "first"));
  Client client;
  auto fetch = [&](const char* path) {
    Request r;
    r.url = server.url(path);
    return client.fetch(r, runtime::CancelToken());
  };
  auto a = fetch("/a");
  auto b = fetch("/b");
  auto c = fetch("/c");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->body, "first");
  EXPECT_EQ(b->body, "second");
  EXPECT_EQ(c->head.status, 599);  // the queue ran dry
  EXPECT_EQ(c->body, "no scripted reply");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(FakeServer, WritesPiecesApartAndServesSeveralRequestsOnOneConnection) {
  FakeServer server;
  server.enqueue(Reply(200).gap(50ms).write("ab").write("cd"));
  server.enqueue(Reply(200).framing(Framing::Chunked).write("xyz"));
  RawClient raw(server.port());
  ASSERT_TRUE(raw.connected());
  // The three body bytes must be consumed with this request, or they would be read as the start of
  // the next one on the same connection.
  raw.send("GET /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  std::string first = raw.read_until("ab");
  // The gap holds the second piece back, so the first is readable on its own.
  EXPECT_EQ(first.find("cd"), std::string::npos);
  first += raw.read_until("cd");
  EXPECT_NE(first.find("Content-Length: 4\r\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\nabcd")) << first;

  // Chunks of 2 and 3 bytes, then the zero-size chunk; the server must record them joined as
  // "hi!!!", without the size lines.
  raw.send(
      "POST /two HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nhi\r\n3\r\n!!!\r\n0\r\n\r\n");
  std::string second = raw.read_until("0\r\n\r\n");
  EXPECT_NE(second.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_TRUE(second.ends_with("3\r\nxyz\r\n0\r\n\r\n")) << second;
  ASSERT_TRUE(server.wait_for_requests(2, kGuard));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].body, "abc");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "hi!!!");
  // Both requests used one socket, which `raw` still holds open.
  EXPECT_EQ(server.open_connections(), 1u);
}

TEST(FakeServer, HoldOpenEndsWhenTheClientLeaves) {
  FakeServer server;
  server.enqueue(Reply(200).framing(Framing::Close).write("partial").hold_open());
  {
    RawClient raw(server.port());
    raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(raw.read_until("partial").substr(0, 15), "HTTP/1.1 200 OK");
    // Checked while the socket is still open; the end of this scope closes it and must bring the
    // count to 1.
    EXPECT_EQ(server.client_disconnects(), 0u);
  }
  EXPECT_TRUE(server.wait_for_client_disconnects(1, kGuard));
  EXPECT_TRUE(server.wait_until_no_connections(kGuard));
}

TEST(FakeServer, StopsWhileAClientIsNotReading) {
  // Held by pointer so that the destructor can be run at a chosen moment on another thread.
  auto server = std::make_unique<FakeServer>();
  // 64 MiB is meant to be far more than the socket buffers take, and `raw` never reads, so the
  // server is stuck partway through sending.
  server->enqueue(Reply(200).write(std::string(64 * 1024 * 1024, 'x')));
  RawClient raw(server->port());
  raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(server->wait_for_requests(1, kGuard));
  // The reply fills the socket buffers and the server waits for room; stopping must not hang.
  auto stopped = std::async(std::launch::async, [&] { server.reset(); });
  // The destructor joins the server's threads, so a ready future means that the blocked send was
  // given up too.
  EXPECT_EQ(stopped.wait_for(kGuard), std::future_status::ready);
}

}  // namespace
}  // namespace zz::platform::http::testing
