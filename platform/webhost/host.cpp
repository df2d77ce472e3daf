// GTK 3 + WebKitGTK implementation of the host.
#include "platform/webhost/host.hpp"

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "platform/text/log.hpp"
#include "platform/webhost/bridge_calls.hpp"
#include "platform/webhost/bridge_script.hpp"
#include "platform/webhost/bridge_wire.hpp"
#include "platform/webhost/engine_switches.hpp"
#include "platform/webhost/main_loop_gtk.hpp"

namespace zz::platform::webhost {

namespace {

constexpr std::string_view kLogTarget = "webhost";
std::string origin_prefix() { return std::string(kOrigin) + "/"; }

// Only our own origin, exactly: "zov://localhost/..." (no port, no user part, no other host).
bool is_our_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string prefix = origin_prefix();
  return u.size() >= prefix.size() && u.substr(0, prefix.size()) == prefix;
}

// A window shows its own page and nothing else: the address it was built with, exactly (a jump
// within the page, after '#', is the same page).
bool is_own_page(const std::string& own, const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  u = u.substr(0, u.find('#'));
  return u == own;
}

// After a web process ends, the page is loaded again at once; a page that ends again within this
// time waits this long first, so a page that cannot live does not spin.
constexpr gint64 kCrashAgainUs = 2'000'000;
constexpr guint kReloadAfterCrashAgainMs = 1000;

}  // namespace

namespace {

// The native half of the page's event stream: the write end of the socket whose read end the
// engine streams to the page, and what is still to be written because the page has not opened
// the stream yet or has not read the last of it.
struct EventStream {
  int fd = -1;
  StreamBuffer out;
  guint watch = 0;  // waits for room while `out` waits on a full socket
  guint soon = 0;   // writes what came in since the last write, a moment after it
  gint64 last_write_us = 0;

  EventStream() = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() { close(); }

  void close() {
    if (watch != 0) g_source_remove(watch);
    watch = 0;
    if (soon != 0) g_source_remove(soon);
    soon = 0;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void flush();
  void send_soon();
};

gboolean on_event_stream_due(gpointer data) {
  auto* s = static_cast<EventStream*>(data);
  s->soon = 0;
  if (s->watch == 0) s->flush();
  return G_SOURCE_REMOVE;
}

void EventStream::send_soon() {
  if (watch != 0 || soon != 0) return;
  // Lines close behind the last write wait for the next (see kStreamWriteSpacingUs).
  const gint64 wait_us = last_write_us + kStreamWriteSpacingUs - g_get_monotonic_time();
  if (wait_us <= 0) {
    flush();
    return;
  }
  soon = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((wait_us + 999) / 1000),
                            on_event_stream_due, this, nullptr);
}

gboolean on_event_stream_writable(gint, GIOCondition, gpointer data) {
  auto* s = static_cast<EventStream*>(data);
  s->watch = 0;
  s->flush();
  return G_SOURCE_REMOVE;
}

void EventStream::flush() {
  while (fd >= 0 && out.size() > 0) {
    const std::string_view pending = out.pending();
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.consume(static_cast<std::size_t>(n));
      last_write_us = g_get_monotonic_time();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (watch == 0) watch = g_unix_fd_add(fd, G_IO_OUT, on_event_stream_writable, this);
      break;
    } else {
      // The engine dropped the stream; the rest waits for the page to open it again.
      close();
    }
  }
}

}  // namespace

struct WindowRec {
  Host::Impl* impl = nullptr;
  std::string label;
  std::string own_uri;  // the one page this window shows
  gint64 last_crash_us = 0;
  guint reload = 0;  // loads the page again after its web process ended
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool own_web_process = false;
  std::uint64_t generation = 1;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::map<std::string, int, std::less<>> listening;  // event name -> registrations
  bool handed_to_automation = false;
  bool loaded = false;  // the current page has finished loading
  std::vector<std::function<void()>> on_loaded;
  EventStream events;
};

struct Host::Impl final : detail::PageLines {
  Host* host = nullptr;
  HostConfig config;
  BridgeApp bridge_app;  // from config
  std::shared_ptr<GtkMainLoopPoster> poster;
  WebKitWebContext* context = nullptr;
  CommandHandler handler;
  CloseHandler close_handler;
  std::unique_ptr<Tray> tray;
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  std::vector<std::string> window_order;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  std::thread::id main_thread = std::this_thread::get_id();
  int automation_windows = 0;
  bool destroying = false;

  // The view whose web process a new view joins: the oldest window's that shares one; none
  // before the first.
  WebKitWebView* process_peer() {
    for (const auto& label : window_order) {
      if (WindowRec* w = find(label); w != nullptr && !w->own_web_process) return w->view;
    }
    return nullptr;
  }

  WindowRec* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  std::shared_ptr<detail::PageRef> page_ref(WindowRec& w) {
    auto ref = std::make_shared<detail::PageRef>();
    ref->poster = poster;
    ref->lines = this;
    ref->label = w.label;
    ref->generation = w.generation;
    ref->alive = w.alive;
    return ref;
  }

  WindowRec* find_view(WebKitWebView* view) {
    for (auto& [label, w] : windows) {
      if (w->view == view) return w.get();
    }
    return nullptr;
  }

  // Main thread: one line onto the event stream of the page addressed, if it is still the one
  // shown. A page that has let its stream fill up to the bound is stuck: it is loaded again.
  void append_line(const std::string& label, std::uint64_t generation, std::string line) override {
    WindowRec* w = find(label);
    if (w == nullptr || w->generation != generation) return;
    if (!w->events.out.append(line)) {
      log::error(kLogTarget,
                 fmt::format("the page of window {} has not read its last {} bytes; it is loaded "
                             "again",
                             w->label, w->events.out.size()));
      new_page(*w);
      webkit_web_view_reload(w->view);
      return;
    }
    w->events.send_soon();
  }

  void deliver_event(WindowRec& w, const std::string& event, const std::string& payload) {
    auto it = w.listening.find(event);
    if (it == w.listening.end() || it->second <= 0) return;
    append_line(w.label, w.generation, stream_line(kEventLine, json_string(event) + "," + payload));
  }

  void new_page(WindowRec& w) {
    w.alive->store(false);
    w.alive = std::make_shared<std::atomic<bool>>(true);
    ++w.generation;
    w.listening.clear();
    w.loaded = false;
    w.events.close();
    w.events.out.clear();
  }

  void on_message(WindowRec& w, CallLine line);
  void on_window_destroyed(WindowRec* w);
  Result<WindowRec*, std::string> build_window(const WindowOptions& o);
  void serve(WebKitURISchemeRequest* request);
  void serve_bridge(WebKitURISchemeRequest* request, std::string_view path);
  void serve_calls(WebKitURISchemeRequest* request, WindowRec& w);
};

namespace {

// The built-in commands' view of the window a call came from.
class WindowEndpoint final : public BridgeWindow {
 public:
  explicit WindowEndpoint(WindowRec& w) : w_(w) {}
  void listen(const std::string& event) override { ++w_.listening[event]; }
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

// ---- page calls ----------------------------------------------------------------------------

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

// ---- signals -------------------------------------------------------------------------------

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Whatever asks for it (a dropped link, a change of location, a reload to another path, a
    // link or a form), the window stays on its own page: another of our pages would run with
    // this window's grants, and a bridge path shown as a page leaves no page at all.
    if (is_own_page(w->own_uri, uri)) {
      webkit_policy_decision_use(decision);
    } else {
      log::warn(kLogTarget, fmt::format("navigation refused in window {}: {}", w->label,
                                        uri != nullptr ? uri : ""));
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    log::warn(kLogTarget, fmt::format("new window refused in window {}", w->label));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    w->impl->new_page(*w);
    // A page that came in anyway needs no reload.
    if (w->reload != 0) g_source_remove(w->reload);
    w->reload = 0;
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    w->loaded = true;
    // Posted, not run here: a callback may build or close windows.
    for (auto& fn : std::exchange(w->on_loaded, {})) w->impl->host->post(std::move(fn));
  }
}

gboolean on_reload_due(gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->reload = 0;
  webkit_web_view_load_uri(w->view, w->own_uri.c_str());
  return G_SOURCE_REMOVE;
}

// The engine starts no new web process by itself: the view keeps its last frame and nothing in
// it answers. Its own page is loaded again, in a new process, and takes up what is under way.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                         : "ended";
  log::error(kLogTarget,
             fmt::format("the page of window {} stopped ({}); it is loaded again", w->label, why));
  w->impl->new_page(*w);
  if (w->impl->destroying) return;
  const gint64 now = g_get_monotonic_time();
  const bool again = w->last_crash_us != 0 && now - w->last_crash_us < kCrashAgainUs;
  w->last_crash_us = now;
  if (w->reload == 0) {
    w->reload = g_timeout_add(again ? kReloadAfterCrashAgainMs : 0, on_reload_due, w);
  }
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  gtk_widget_destroy(w->window);
}

gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  const CloseHandler& handler = w->impl->close_handler;
  return handler && handler(w->label) ? TRUE : FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->impl->on_window_destroyed(w);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<Host::Impl*>(data)->serve(request);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->config.app_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(impl->config.app_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

// The first session gets the first window (the main one); later ones get a window of their own
// that holds no grant.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  for (const auto& label : impl->window_order) {
    WindowRec* w = impl->find(label);
    if (w != nullptr && !w->handed_to_automation) {
      w->handed_to_automation = true;
      gtk_widget_show_all(w->window);
      return w->view;
    }
  }
  WindowOptions o;
  o.label = fmt::format("automation-{}", ++impl->automation_windows);
  o.title = impl->config.app_name;
  auto w = impl->build_window(o);
  if (!w) return nullptr;
  (*w)->handed_to_automation = true;
  return (*w)->view;
}

}  // namespace

void Host::Impl::on_window_destroyed(WindowRec* w) {
  w->alive->store(false);
  if (w->reload != 0) g_source_remove(w->reload);
  w->reload = 0;
  std::string label = w->label;
  std::erase(window_order, label);
  windows.erase(label);  // frees w
  if (windows.empty() && loop != nullptr && !destroying) g_main_loop_quit(loop);
}

namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code,
                       const std::string& text) {
  GError* e = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

// An answer with a status and, for a refusal, its reason as plain text.
void finish_with_status(WebKitURISchemeRequest* request, int status, const char* phrase,
                        std::string_view text, const char* content_type = "text/plain") {
  auto* owned = new std::string(text);
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), phrase);
  if (size > 0) webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The media type of a request's body, as the engine reports it. The engine hands a body over as
// a stream only safely when the page sent it as text: asking for a body that holds a Blob (or
// form data with one) ends the program inside the engine (WebKitGTK 2.50). The body's form is not
// visible through the API; its media type is, and the page's script sends text, which the engine
// labels with exactly kCallContentType (a Blob's own type is always lower case, and form data is
// multipart). answer_call_request asks for no body of any other type.
std::optional<std::string_view> body_type(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* type =
      headers != nullptr ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
  if (type == nullptr) return std::nullopt;
  return std::string_view(type);
}

// Reads a request's body, opening its stream on the first read only.
class RequestBody {
 public:
  explicit RequestBody(WebKitURISchemeRequest* request) : request_(request) {}
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  ~RequestBody() {
    if (stream_ != nullptr) g_object_unref(stream_);
  }

  std::size_t read(char* buffer, std::size_t size) {
    if (!opened_) {
      opened_ = true;
      stream_ = webkit_uri_scheme_request_get_http_body(request_);
    }
    if (stream_ == nullptr) return 0;
    const gssize n = g_input_stream_read(stream_, buffer, size, nullptr, nullptr);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  WebKitURISchemeRequest* request_;
  GInputStream* stream_ = nullptr;
  bool opened_ = false;
};

}  // namespace

// The page's calls and its event stream. The request must come from one of our views while it
// shows our page, and carry the bridge's header; anything else is refused.
void Host::Impl::serve_bridge(WebKitURISchemeRequest* request, std::string_view path) {
  WindowRec* w = find_view(webkit_uri_scheme_request_get_web_view(request));
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const std::string header(kBridgeHeader);
  const bool marked =
      headers != nullptr && soup_message_headers_get_one(headers, header.c_str()) != nullptr;
  if (w == nullptr || !marked || !is_our_uri(webkit_web_view_get_uri(w->view))) {
    const char* why = w == nullptr ? "it comes from no window of ours"
                      : !marked    ? "it lacks the bridge's header"
                                   : "the window shows a page that is not ours";
    log::warn(kLogTarget, fmt::format("bridge request {} refused: {}", path, why));
    finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "not a bridge request");
    return;
  }
  const std::string_view method = webkit_uri_scheme_request_get_http_method(request);
  if (path == kBridgeEventsPath && method == "GET") {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      log::error(kLogTarget,
                 fmt::format("event stream of window {}: {}", w->label, std::strerror(errno)));
      finish_with_error(request, G_IO_ERROR_FAILED, "the event stream cannot be opened");
      return;
    }
    // A page that opens its stream again gets what its last one could not take.
    w->events.close();
    w->events.fd = pair[1];
    GInputStream* stream = g_unix_input_stream_new(pair[0], TRUE);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, "application/x-ndjson");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    w->events.flush();
    return;
  }
  if (path == kBridgeCallPath && method == "POST") {
    serve_calls(request, *w);
    return;
  }
  finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such bridge request");
}

// One request of calls, answered as answer_call_request decides; then its calls run in order.
void Host::Impl::serve_calls(WebKitURISchemeRequest* request, WindowRec& window) {
  RequestBody body(request);
  CallRequestAnswer answer = answer_call_request(
      body_type(request), [&](char* buffer, std::size_t size) { return body.read(buffer, size); });
  if (!answer.refused.empty()) {
    log::warn(kLogTarget,
              fmt::format("bridge call of window {} refused: {}", window.label, answer.refused));
  }
  for (const auto& [index, reason] : answer.unread) {
    log::debug(kLogTarget, fmt::format("bridge message of window {}: {}", window.label, reason));
  }
  finish_with_status(request, answer.status, answer.phrase.c_str(), answer.body,
                     answer.content_type.empty() ? "text/plain" : answer.content_type.c_str());
  // One call a line, in the order the page made them. A handler may close the window.
  const std::string label = window.label;
  const std::uint64_t generation = window.generation;
  for (CallLine& line : answer.calls) {
    WindowRec* w = find(label);
    if (w == nullptr || w->generation != generation) return;
    on_message(*w, std::move(line));
  }
}

void Host::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (is_our_uri(uri) && path != nullptr &&
      std::string_view(path).starts_with(kBridgeSource.substr(kOrigin.size()))) {
    serve_bridge(request, path);
    return;
  }
  const EmbeddedAsset* asset =
      is_our_uri(uri) && path != nullptr ? config.assets.find(path) : nullptr;
  if (asset == nullptr) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND,
                      fmt::format("not found: {}", uri != nullptr ? uri : ""));
    return;
  }
  auto body = brotli_decompress(asset->data, asset->size);
  if (!body) {
    log::error(kLogTarget, fmt::format("asset {}: {}", asset->path, body.error()));
    finish_with_error(request, G_IO_ERROR_FAILED, fmt::format("asset {} cannot be read", path));
    return;
  }
  std::string* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  std::string mime(mime_type_for(asset->path));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", (mime + "; charset=utf-8").c_str());
  if (mime == "text/html") {
    std::vector<std::string> hashes = config.assets.global_hashes;
    auto page = config.assets.page_hashes.find(asset->path);
    if (page != config.assets.page_hashes.end()) {
      hashes.insert(hashes.end(), page->second.begin(), page->second.end());
    }
    std::string policy = policy_with_hashes(config.content_security_policy, hashes);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

Result<WindowRec*, std::string> Host::Impl::build_window(const WindowOptions& o) {
  if (o.label.empty()) return zz::err(std::string("a window needs a label"));
  if (find(o.label) != nullptr) {
    return zz::err(fmt::format("a window with the label `{}` already exists", o.label));
  }
  auto rec = std::make_unique<WindowRec>();
  WindowRec* w = rec.get();
  w->impl = this;
  w->label = o.label;
  {
    std::string page = o.page;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    w->own_uri = origin_prefix() + page;
  }

  w->ucm = webkit_user_content_manager_new();
  std::string allow = origin_prefix() + "*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string script(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w->ucm, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  apply_engine_settings(settings);
  // Every view after the first shares the first one's web process, so the program runs one web
  // process however many windows it has, unless a window asks for its own: a view of the same
  // context that is not related to another gets a process of its own. A related view takes its
  // context and its automation flag from the related one; setting them too is refused.
  w->own_web_process = o.own_web_process;
  WebKitWebView* peer = o.own_web_process ? nullptr : process_peer();
  if (peer != nullptr) {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", peer,
                                           "user-content-manager", w->ucm, "settings", settings,
                                           nullptr));
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", w->ucm, "settings", settings,
                                           "is-controlled-by-automation",
                                           config.automation_allowed ? TRUE : FALSE, nullptr));
  }
  g_object_unref(settings);
  g_object_unref(w->ucm);  // the view holds it

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w);

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(win);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_default_size(win, o.width, o.height);
  gtk_window_set_resizable(win, o.resizable ? TRUE : FALSE);
  if (!o.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), o.width, o.height);
  if (o.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = o.min_size->first;
    geometry.min_height = o.min_size->second;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(win, o.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(win, o.always_on_top ? TRUE : FALSE);
  gtk_window_set_focus_on_map(win, o.focused ? TRUE : FALSE);
  gtk_window_set_accept_focus(win, o.focused ? TRUE : FALSE);
  if (o.utility) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_skip_taskbar_hint(win, o.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(win, o.skip_taskbar ? TRUE : FALSE);
  if (o.position) gtk_window_move(win, o.position->first, o.position->second);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_window_delete), w);
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), w);

  windows.emplace(o.label, std::move(rec));
  window_order.push_back(o.label);

  webkit_web_view_load_uri(w->view, w->own_uri.c_str());
  if (o.visible) {
    gtk_widget_show_all(w->window);
    if (o.focused) gtk_widget_grab_focus(GTK_WIDGET(w->view));
  } else {
    gtk_widget_show(GTK_WIDGET(w->view));
    // The window exists on the display from the start, only unmapped, so showing it later is
    // quick and it can be found by its title.
    gtk_widget_realize(w->window);
    // Realizing alone leaves the window at the origin until it is first mapped.
    if (o.position) {
      gdk_window_move(gtk_widget_get_window(w->window), o.position->first, o.position->second);
    }
  }
  return w;
}

// ---- Host ----------------------------------------------------------------------------------

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->host = this;
  ref_->host_ = this;
}

Result<std::unique_ptr<Host>, std::string> Host::create(HostConfig config) {
  set_engine_environment();
  if (!start_gtk_without_gl()) {
    return zz::err(std::string("cannot open the display (is DISPLAY set?)"));
  }
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->bridge_app =
      BridgeApp{impl->config.app_name, impl->config.app_version, impl->config.page_events};
  impl->poster = std::make_shared<GtkMainLoopPoster>(g_main_context_default());
  impl->context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  std::string scheme(kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), on_scheme_request,
                                         impl.get(), nullptr);
  if (impl->config.automation_allowed) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started),
                     impl.get());
  }
  const auto& icon = impl->config.default_icon_rgba;
  int n = impl->config.default_icon_size;
  if (n > 0 && icon.size() == static_cast<std::size_t>(n) * n * 4) {
    auto* copy = new std::vector<std::uint8_t>(icon);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4,
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

Host::~Host() {
  {
    // From here on late work finds no host; a call in progress ends first.
    std::unique_lock lock(ref_->mu_);
    ref_->host_ = nullptr;
  }
  impl_->destroying = true;
  impl_->poster->close();
  impl_->tray.reset();
  std::vector<GtkWidget*> widgets;
  for (const auto& [label, w] : impl_->windows) widgets.push_back(w->window);
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  // Let the views' teardown run before the context goes.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_object_unref(impl_->context);
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
}

void Host::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

void Host::set_close_handler(CloseHandler handler) { impl_->close_handler = std::move(handler); }

Result<void, std::string> Host::create_tray(TrayOptions options) {
  assert(std::this_thread::get_id() == impl_->main_thread);
  if (impl_->tray) return zz::err(std::string("the tray icon exists already"));
  auto tray = Tray::create(std::move(options));
  if (!tray) return zz::err(std::move(tray).error());
  impl_->tray = std::move(tray).value();
  return {};
}

bool Host::tray_shown() const { return impl_->tray && impl_->tray->shown(); }

Result<void, std::string> Host::create_window(const WindowOptions& options) {
  assert(std::this_thread::get_id() == impl_->main_thread);
  auto w = impl_->build_window(options);
  if (!w) return zz::err(std::move(w).error());
  return {};
}

bool Host::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

void Host::when_loaded(std::string_view label, std::function<void()> fn) {
  assert(std::this_thread::get_id() == impl_->main_thread);
  WindowRec* w = impl_->find(label);
  if (w == nullptr || w->loaded) {
    post(std::move(fn));
  } else {
    w->on_loaded.push_back(std::move(fn));
  }
}

void Host::show_window(std::string label) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label)] {
    if (WindowRec* w = impl->find(label)) gtk_widget_show_all(w->window);
  });
}

void Host::hide_window(std::string label) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label)] {
    if (WindowRec* w = impl->find(label)) gtk_widget_hide(w->window);
  });
}

void Host::focus_window(std::string label) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label)] {
    if (WindowRec* w = impl->find(label)) {
      gtk_window_deiconify(GTK_WINDOW(w->window));
      gtk_window_present(GTK_WINDOW(w->window));
    }
  });
}

std::optional<MonitorInfo> Host::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);  // logical pixels
  int scale = gdk_monitor_get_scale_factor(monitor);
  if (scale <= 0) scale = 1;
  return MonitorInfo{r.x * scale, r.y * scale, r.width * scale, r.height * scale,
                     static_cast<double>(scale)};
}

void Host::emit(std::string event, std::string payload_json) {
  if (!is_json(payload_json)) {
    log::error(kLogTarget, fmt::format("payload of event {} is not JSON; dropped", event));
    return;
  }
  Impl* impl = impl_.get();
  post([impl, event = std::move(event), payload = std::move(payload_json)] {
    for (const auto& label : impl->window_order) {
      if (WindowRec* w = impl->find(label)) impl->deliver_event(*w, event, payload);
    }
  });
}

void Host::emit_to(std::string label, std::string event, std::string payload_json) {
  if (!is_json(payload_json)) {
    log::error(kLogTarget, fmt::format("payload of event {} is not JSON; dropped", event));
    return;
  }
  Impl* impl = impl_.get();
  post([impl, label = std::move(label), event = std::move(event),
        payload = std::move(payload_json)] {
    if (WindowRec* w = impl->find(label)) impl->deliver_event(*w, event, payload);
  });
}

runtime::MainLoopPoster& Host::poster() { return *impl_->poster; }

void Host::post(std::function<void()> fn) { impl_->poster->post(std::move(fn)); }

int Host::run(std::function<void(Host&)> on_start) {
  assert(std::this_thread::get_id() == impl_->main_thread);
  if (impl_->loop == nullptr) impl_->loop = g_main_loop_new(nullptr, FALSE);
  if (on_start) {
    post([this, on_start = std::move(on_start)] { on_start(*this); });
  }
  g_main_loop_run(impl_->loop);
  return impl_->exit_code;
}

void Host::quit(int exit_code) {
  Impl* impl = impl_.get();
  post([impl, exit_code] {
    impl->exit_code = exit_code;
    if (impl->loop != nullptr) g_main_loop_quit(impl->loop);
  });
}

}  // namespace zz::platform::webhost
