// A scripted HTTP/1.1 server on 127.0.0.1 for tests that talk to a provider over real HTTP.
//
// Each incoming request takes the next queued `Reply` (the first one whose path filter matches)
// and the server plays it step by step: status line and headers, body pieces written one send()
// at a time, sleeps, holding the connection open until the client leaves, or closing mid-body.
// Every request is recorded (method, target, headers, body) for the test to inspect.
//
//   FakeServer server;
//   server.enqueue(Reply::sse({"data: {\"a\":1}\n\n", "data: [DONE]\n\n"}));
//   config.base_url = server.url("/v1");
//   ... run the client ...
//   ASSERT_TRUE(server.wait_for_requests(1, 5s));
//   EXPECT_EQ(server.requests()[0].path, "/v1/chat/completions");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zz::platform::http::testing {

// How the body's end is made known to the client.
enum class Framing {
  ContentLength,  // Content-Length: the sum of the written pieces (or declared_length)
  Chunked,        // Transfer-Encoding: chunked; each written piece is one chunk
  Close,          // no length; the body ends when the server closes the connection
};

struct RecordedRequest;

class Reply {
 public:
  explicit Reply(int status = 200);

  // A 200 event stream: Content-Type text/event-stream, chunked, each piece written on its own
  // with a short gap between pieces so the client most likely reads them apart.
  static Reply sse(std::vector<std::string> pieces);
  // A complete JSON body with the given status (Content-Length framing).
  static Reply json(int status, std::string body);

  Reply& header(std::string name, std::string value);
  Reply& framing(Framing f);
  // Content-Length to announce instead of the sum of the pieces (to close mid-body).
  Reply& declared_length(std::size_t n);
  // Wait this long between consecutive body pieces (default none; sse() sets 2 ms).
  Reply& gap(std::chrono::milliseconds d);

  // Script steps, played in order after the head has been sent.
  Reply& write(std::string bytes);            // one piece, one send()
  Reply& sleep(std::chrono::milliseconds d);  // pause (ends early when the server stops)
  // Waits before the status line is sent, so a client sees no response head meanwhile.
  Reply& delay_head(std::chrono::milliseconds d);
  Reply& hold_open();  // keep the connection open until the client closes it (or the server stops)
  Reply& close_now();  // close the connection here, whatever the framing promised

  // Only requests whose path (without the query) equals `p` take this reply.
  Reply& for_path(std::string p);
  // A reply chosen when its request has arrived, from what the request says (a server that
  // refuses a request lacking something). Takes the queue slot like any reply.
  static Reply answer(std::function<Reply(const RecordedRequest&)> make);

  struct Step {
    enum class Kind { Write, Sleep, HoldOpen, Close } kind;
    std::string bytes;
    std::chrono::milliseconds duration{0};
  };

 private:
  friend class FakeServer;
  int status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  Framing framing_ = Framing::ContentLength;
  std::optional<std::size_t> declared_length_;
  std::chrono::milliseconds gap_{0};
  std::chrono::milliseconds head_delay_{0};
  std::vector<Step> steps_;
  std::optional<std::string> path_;
  std::function<Reply(const RecordedRequest&)> make_;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after "?", without it; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, as sent
  std::string body;

  // First header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

class FakeServer {
 public:
  // Listens on 127.0.0.1 on a free port at once; aborts the test program when it cannot.
  FakeServer();
  // Stops: wakes every sleep and hold, closes every connection and joins every thread.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Queues a reply; replies are taken in queue order (skipping those whose path filter does not
  // match). A request that finds no reply gets a 599 with the body "no scripted reply".
  void enqueue(Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests have been received in full; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Connections currently open (accepted and not yet closed by either side).
  std::size_t open_connections() const;
  // Connections accepted since the server started (a client that keeps its connection alive
  // sends several requests over one).
  std::size_t accepted_connections() const;
  // Connections that the client closed while the server was holding or writing a reply.
  std::size_t client_disconnects() const;
  // Waits until no connection is open; false on time-out.
  bool wait_until_no_connections(std::chrono::milliseconds timeout) const;
  // Waits until at least n client disconnects were seen; false on time-out.
  bool wait_for_client_disconnects(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void accept_loop();
  void serve(int fd);
  std::optional<Reply> take_reply(const RecordedRequest& req);
  // Plays one reply; false when the connection must close afterwards.
  bool play(int fd, const Reply& reply);
  // Waits up to d for the stop signal or a client close; returns false if either happened.
  bool pause(int fd, std::chrono::milliseconds d);
  bool send_all(int fd, std::string_view bytes);
  void note_client_left();

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once the server stops
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Reply> queue_;
  std::vector<RecordedRequest> requests_;
  std::size_t open_ = 0;
  std::size_t accepted_ = 0;
  std::size_t client_left_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace zz::platform::http::testing
