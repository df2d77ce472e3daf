// The page bridge's requests as the engine hands them over: each routed as route_bridge_request
// decides, the event stream opened on a socket, and call requests read off the main thread, in
// the order the page made them, then answered as answer_call_request decides and their calls run.
#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/text/log.hpp"
#include "platform/webhost/engine_compat.hpp"
#include "platform/webhost/host_internal.hpp"

namespace zz::platform::webhost {

// One call request on its way to the reader: the engine's request and its body's stream, each
// held by a reference of ours that is let go on the main thread.
struct CallJob {
  std::string label;
  std::uint64_t generation = 0;
  WebKitURISchemeRequest* request = nullptr;
  GInputStream* body = nullptr;  // none when the body is never read
  std::optional<std::string> media_type;

  CallJob() = default;
  CallJob(const CallJob&) = delete;
  CallJob& operator=(const CallJob&) = delete;
  ~CallJob() {
    if (body != nullptr) g_object_unref(body);
    if (request != nullptr) g_object_unref(request);
  }
};

// Reads call requests one after another on a thread of its own, so that a large body (a send
// with images) neither holds up the main loop nor reaches its command later than it must; the
// answers go back through the host's FIFO queue, so calls still run in the order the page made
// them. The engine's objects are touched off the main thread only to read the body's stream,
// which is used by one thread at a time; they are let go on the main thread.
//
// The urgent reader (requests that carry kBridgeUrgentHeader) is a second one: its calls run
// ahead of everything queued for the main loop, so no request being read and no work waiting
// holds them up.
class CallReader {
 public:
  CallReader(Host::Impl& impl, bool urgent)
      : impl_(impl), urgent_(urgent), thread_([this] { run(); }) {}
  CallReader(const CallReader&) = delete;
  CallReader& operator=(const CallReader&) = delete;

  // Main thread: requests not read yet are dropped here, unanswered, with the views they came
  // from.
  ~CallReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void read(std::shared_ptr<CallJob> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<CallJob> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      GInputStream* body = job->body;
      auto answer = std::make_shared<CallRequestAnswer>(answer_call_request(
          job->media_type, [body](char* buffer, std::size_t size) -> std::size_t {
            if (body == nullptr) return 0;
            const gssize n = g_input_stream_read(body, buffer, size, nullptr, nullptr);
            return n > 0 ? static_cast<std::size_t>(n) : 0;
          }));
      // The reader ends before the queue closes, so the job is never let go on this thread.
      Host::Impl* impl = &impl_;
      auto finish = [impl, job = std::move(job), answer = std::move(answer)] {
        finish_with_status(
            job->request, answer->status, answer->phrase.c_str(), answer->body,
            answer->content_type.empty() ? "text/plain" : answer->content_type.c_str());
        impl->run_calls(job->label, job->generation, std::move(*answer));
      };
      if (urgent_) {
        impl_.poster->post_first(std::move(finish));
      } else {
        impl_.poster->post(std::move(finish));
      }
    }
  }

  Host::Impl& impl_;
  const bool urgent_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<CallJob>> jobs_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is in place
};

Host::Impl::Impl() = default;
Host::Impl::~Impl() = default;

void Host::Impl::start_call_reader() {
  call_reader = std::make_unique<CallReader>(*this, false);
  urgent_call_reader = std::make_unique<CallReader>(*this, true);
}
void Host::Impl::stop_call_reader() {
  urgent_call_reader.reset();
  call_reader.reset();
}

namespace {

// The built-in commands' view of the window a call came from.
class WindowEndpoint final : public BridgeWindow {
 public:
  explicit WindowEndpoint(WindowRec& w) : w_(w) {}
  void listen(const std::string& event) override {
    ++w_.listening[event];
    if (!w_.impl->listen_handler) return;
    for (const std::string& payload : w_.impl->listen_handler(w_.label, event)) {
      if (is_json(payload)) {
        w_.impl->deliver_event(w_, event, payload);
      } else {
        log::error(kLogTarget, fmt::format("payload of event {} is not JSON; dropped", event));
      }
    }
  }
  void unlisten(const std::string& event) override {
    auto it = w_.listening.find(event);
    if (it != w_.listening.end() && --it->second <= 0) w_.listening.erase(it);
  }
  void emit(const std::string& event, std::string payload_json) override {
    w_.impl->host->emit(event, std::move(payload_json));
  }
  void start_dragging() override {
    GdkDisplay* display = gtk_widget_get_display(w_.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w_.window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  }

 private:
  WindowRec& w_;
};

}  // namespace

void Host::Impl::on_message(WindowRec& w, CallLine line) {
  // The view must still show our page: the bridge is injected only there, and a page that is
  // not ours is never answered.
  if (!is_our_uri(webkit_web_view_get_uri(w.view))) {
    log::warn(kLogTarget,
              fmt::format("bridge message from a foreign page in window {} dropped", w.label));
    return;
  }
  if (line.kind == CallLine::Kind::refuse) {
    Responder(page_ref(w), line.id, line.command).reject(std::move(line.error));
    return;
  }
  CommandCall call;
  call.window_label = w.label;
  call.command = std::move(line.command);
  call.args = std::move(line.args);
  call.page = page_ref(w);
  call.responder = Responder(call.page, line.id, call.command);
  WindowEndpoint endpoint(w);
  route_call(config.grants, bridge_app, handler, endpoint, call);
}

// The page's calls and its event stream. The request must come from one of our views while it
// shows our page, and carry the bridge's header; anything else is refused.
void Host::Impl::serve_bridge(WebKitURISchemeRequest* request, std::string_view path) {
  WindowRec* w = find_view(webkit_uri_scheme_request_get_web_view(request));
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const std::string header(kBridgeHeader);
  BridgeRequest facts;
  facts.from_our_window = w != nullptr;
  facts.marked =
      headers != nullptr && soup_message_headers_get_one(headers, header.c_str()) != nullptr;
  facts.shows_our_page = w != nullptr && is_our_uri(webkit_web_view_get_uri(w->view));
  facts.path = path;
  facts.method = webkit_uri_scheme_request_get_http_method(request);
  const BridgeDecision decision = route_bridge_request(facts);
  switch (decision.route) {
    case BridgeRoute::refused:
      log::warn(kLogTarget, fmt::format("bridge request {} refused: {}", path, decision.why));
      finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "not a bridge request");
      return;
    case BridgeRoute::not_found:
      finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such bridge request");
      return;
    case BridgeRoute::calls: {
      const std::string urgent_header(kBridgeUrgentHeader);
      serve_calls(request, *w,
                  headers != nullptr &&
                      soup_message_headers_get_one(headers, urgent_header.c_str()) != nullptr);
      return;
    }
    case BridgeRoute::events:
      break;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    log::error(kLogTarget,
               fmt::format("event stream of window {}: {}", w->label, std::strerror(errno)));
    finish_with_error(request, G_IO_ERROR_FAILED, "the event stream cannot be opened");
    return;
  }
  GInputStream* stream = g_unix_input_stream_new(pair[0], TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, "application/x-ndjson");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  // A page that opens its stream again gets what its last one could not take.
  w->events.open(pair[1]);
}

// Hands the request to the reader. Only a body of the bridge's own text is asked of the engine.
void Host::Impl::serve_calls(WebKitURISchemeRequest* request, WindowRec& w, bool urgent) {
  auto job = std::make_shared<CallJob>();
  job->label = w.label;
  job->generation = w.generation;
  job->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  if (const auto type = compat::body_media_type(request)) {
    job->media_type.emplace(*type);
    if (*type == kCallContentType) job->body = webkit_uri_scheme_request_get_http_body(request);
  }
  (urgent ? urgent_call_reader : call_reader)->read(std::move(job));
}

// Main thread, once the request is answered: its calls run in order, while the page that made
// them is still the one shown. A handler may close the window.
void Host::Impl::run_calls(const std::string& label, std::uint64_t generation,
                           CallRequestAnswer answer) {
  if (!answer.refused.empty()) {
    log::warn(kLogTarget,
              fmt::format("bridge call of window {} refused: {}", label, answer.refused));
  }
  for (const auto& [index, reason] : answer.unread) {
    log::debug(kLogTarget, fmt::format("bridge message of window {}: {}", label, reason));
  }
  if (WindowRec* w = find(label); w != nullptr && w->generation == generation) {
    // The page waits for these answers: the first goes out at once.
    if (!answer.calls.empty()) w->events.pacer.page_asked();
  }
  for (CallLine& line : answer.calls) {
    WindowRec* w = find(label);
    if (w == nullptr || w->generation != generation) return;
    on_message(*w, std::move(line));
  }
}

}  // namespace zz::platform::webhost
