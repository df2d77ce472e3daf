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
#include "platform/webhost/bridge_script.hpp"
#include "platform/webhost/engine_switches.hpp"
#include "platform/webhost/main_loop_gtk.hpp"

namespace zz::platform::webhost {

namespace {

constexpr std::string_view kLogTarget = "webhost";
constexpr std::string_view kChannelKey = "__zz_channel__";

std::string origin_prefix() { return std::string(kOrigin) + "/"; }

// Only our own origin, exactly: "zov://localhost/..." (no port, no user part, no other host).
bool is_our_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string prefix = origin_prefix();
  return u.size() >= prefix.size() && u.substr(0, prefix.size()) == prefix;
}

// JSON text safe to splice into a script: nlohmann validates structure and UTF-8.
bool is_json(std::string_view text) { return nlohmann::json::accept(text); }

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// JSON.stringify writes a lone UTF-16 surrogate of a page string as an escape (`\\ud83d`), which
// our JSON parser refuses. The same text with each such escape written as U+FFFD, or nothing
// when it holds none, so that the call can still be read far enough to be answered.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
  auto unit_at = [&](std::size_t i) -> std::optional<unsigned> {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  };
  std::string out;
  bool found = false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    const auto unit = unit_at(i);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const auto low = unit_at(i + 6);
    if (*unit <= 0xDBFF && low && *low >= 0xDC00 && *low <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 11;
      continue;
    }
    out.append("\\ufffd");
    found = true;
    i += 5;
  }
  if (!found) return std::nullopt;
  return out;
}

}  // namespace

namespace detail {

// One loaded page of one window. Handles keep it to find their way back; `alive` turns false
// when the window closes or loads another document, after which their messages are dropped.
struct PageRef {
  std::shared_ptr<GtkMainLoopPoster> poster;
  Host::Impl* impl = nullptr;  // dereferenced only by posted work, which never outlives the host
  std::string label;
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> alive;
};

struct ChannelState {
  std::shared_ptr<PageRef> page;
  std::uint64_t id = 0;
  ~ChannelState();
};

}  // namespace detail

namespace {

// The native half of the page's event stream: the write end of the socket whose read end the
// engine streams to the page, and what is still to be written because the page has not opened
// the stream yet or has not read the last of it.
struct EventStream {
  int fd = -1;
  std::string out;
  guint watch = 0;  // waits for room while `out` waits on a full socket

  EventStream() = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() { close(); }

  void close() {
    if (watch != 0) g_source_remove(watch);
    watch = 0;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void flush();
};

gboolean on_event_stream_writable(gint, GIOCondition, gpointer data) {
  auto* s = static_cast<EventStream*>(data);
  s->watch = 0;
  s->flush();
  return G_SOURCE_REMOVE;
}

void EventStream::flush() {
  std::size_t sent = 0;
  while (fd >= 0 && sent < out.size()) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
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
  out.erase(0, sent);
}

}  // namespace

struct WindowRec {
  Host::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::uint64_t generation = 1;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::map<std::string, int, std::less<>> listening;  // event name -> registrations
  bool handed_to_automation = false;
  bool loaded = false;  // the current page has finished loading
  std::vector<std::function<void()>> on_loaded;
  EventStream events;
};

struct Host::Impl {
  Host* host = nullptr;
  HostConfig config;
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

  // The view whose web process a new view joins: the oldest window's; none before the first.
  WebKitWebView* process_peer() {
    for (const auto& label : window_order) {
      if (WindowRec* w = find(label)) return w->view;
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
    ref->impl = this;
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

  // Main thread: sends the page its bridge's arguments (JSON texts joined by commas) as one line
  // of its event stream, if that page is still the one addressed.
  void call_page(const std::string& label, std::uint64_t generation, const std::string& args) {
    WindowRec* w = find(label);
    if (w == nullptr || w->generation != generation) return;
    std::string& out = w->events.out;
    out.reserve(out.size() + args.size() + 3);
    out.push_back('[');
    // A raw line break in valid JSON is only white space between tokens, so a blank stands in.
    for (char c : args) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    out += "]\n";
    w->events.flush();
  }

  void deliver_event(WindowRec& w, const std::string& event, const std::string& payload) {
    auto it = w.listening.find(event);
    if (it == w.listening.end() || it->second <= 0) return;
    call_page(w.label, w.generation, "\"event\"," + json_string(event) + "," + payload);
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

  void on_message(WindowRec& w, const std::string& text);
  void handle_builtin(WindowRec& w, CommandCall& call);
  void on_window_destroyed(WindowRec* w);
  Result<WindowRec*, std::string> build_window(const WindowOptions& o);
  void serve(WebKitURISchemeRequest* request);
  void serve_bridge(WebKitURISchemeRequest* request, std::string_view path);
};

// ---- handles -------------------------------------------------------------------------------

Responder::Responder(std::shared_ptr<detail::PageRef> page, std::uint64_t call_id,
                     std::string command)
    : page_(std::move(page)), call_id_(call_id), command_(std::move(command)) {}

Responder::Responder(Responder&& o) noexcept
    : page_(std::move(o.page_)), call_id_(o.call_id_), command_(std::move(o.command_)) {
  o.page_ = nullptr;
}

Responder& Responder::operator=(Responder&& o) noexcept {
  if (this != &o) {
    if (page_ != nullptr) reject(fmt::format("command {} was dropped without an answer", command_));
    page_ = std::move(o.page_);
    o.page_ = nullptr;
    call_id_ = o.call_id_;
    command_ = std::move(o.command_);
  }
  return *this;
}

Responder::~Responder() {
  if (page_ != nullptr) reject(fmt::format("command {} was dropped without an answer", command_));
}

namespace {

void send_reply(std::shared_ptr<detail::PageRef> page, std::uint64_t id, bool ok,
                std::string payload) {
  auto* poster = page->poster.get();
  poster->post([page = std::move(page), id, ok, payload = std::move(payload)] {
    page->impl->call_page(page->label, page->generation,
                          fmt::format("\"reply\",{},{},{}", id, ok ? "true" : "false", payload));
  });
}

}  // namespace

void Responder::resolve(std::string json_text) {
  if (page_ == nullptr) return;
  auto page = std::move(page_);
  page_ = nullptr;
  if (!is_json(json_text)) {
    log::error(kLogTarget, fmt::format("reply of {} is not JSON", command_));
    send_reply(std::move(page), call_id_, false,
               json_string(fmt::format("command {} produced a reply that is not JSON", command_)));
    return;
  }
  send_reply(std::move(page), call_id_, true, std::move(json_text));
}

void Responder::reject(std::string error_text) {
  if (page_ == nullptr) return;
  auto page = std::move(page_);
  page_ = nullptr;
  send_reply(std::move(page), call_id_, false, json_string(error_text));
}

detail::ChannelState::~ChannelState() {
  if (!page || !page->alive->load()) return;
  auto p = page;
  std::uint64_t channel = id;
  p->poster->post([p, channel] {
    p->impl->call_page(p->label, p->generation, fmt::format("\"close\",{}", channel));
  });
}

bool Channel::send(std::string json_text) const {
  if (!state_ || !state_->page->alive->load()) return false;
  if (!is_json(json_text)) {
    log::error(kLogTarget, "channel message is not JSON; dropped");
    return false;
  }
  auto page = state_->page;
  std::uint64_t channel = state_->id;
  page->poster->post([page, channel, text = std::move(json_text)] {
    page->impl->call_page(page->label, page->generation,
                          fmt::format("\"message\",{},{}", channel, text));
  });
  return true;
}

bool Channel::is_open() const { return state_ && state_->page->alive->load(); }

std::uint64_t Channel::id() const { return state_ ? state_->id : 0; }

Result<Channel, std::string> decode_channel(const CommandCall& call, const nlohmann::json& value) {
  if (!call.page) return zz::err(std::string("the call carries no page to answer on"));
  if (value.is_object() && value.size() == 1) {
    auto it = value.find(kChannelKey);
    if (it != value.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0) {
      auto state = std::make_shared<detail::ChannelState>();
      state->page = call.page;
      state->id = it->get<std::uint64_t>();
      return Channel(std::move(state));
    }
  }
  return zz::err(std::string("invalid channel value: expected a channel the page opened"));
}

// ---- page calls ----------------------------------------------------------------------------

void Host::Impl::on_message(WindowRec& w, const std::string& text) {
  // The view must still show our page: the bridge is injected only there, and a page that is
  // not ours is never answered.
  if (!is_our_uri(webkit_web_view_get_uri(w.view))) {
    log::warn(kLogTarget,
              fmt::format("bridge message from a foreign page in window {} dropped", w.label));
    return;
  }
  auto msg = nlohmann::json::parse(text, nullptr, false);
  // A call whose text holds a lone surrogate is read once more with it replaced, only to answer
  // it: its promise must settle, and nothing runs on text the page did not mean.
  bool lone_surrogate = false;
  if (msg.is_discarded()) {
    if (auto repaired = without_lone_surrogates(text)) {
      msg = nlohmann::json::parse(*repaired, nullptr, false);
      lone_surrogate = true;
    }
  }
  if (msg.is_discarded() || !msg.is_object()) {
    log::debug(kLogTarget, "bridge message that is not JSON dropped");
    return;
  }
  auto kind = msg.find("kind");
  auto id = msg.find("id");
  auto cmd = msg.find("cmd");
  if (kind == msg.end() || *kind != "invoke" || id == msg.end() || !id->is_number_unsigned() ||
      cmd == msg.end() || !cmd->is_string()) {
    log::debug(kLogTarget, "malformed bridge message dropped");
    return;
  }
  if (lone_surrogate) {
    const std::string command = cmd->get<std::string>();
    Responder(page_ref(w), id->get<std::uint64_t>(), command)
        .reject(fmt::format(
            "the call of command {} holds text that is not valid Unicode (a lone UTF-16 "
            "surrogate)",
            command));
    return;
  }
  CommandCall call;
  call.window_label = w.label;
  call.command = cmd->get<std::string>();
  auto args = msg.find("args");
  call.args = args == msg.end() ? nlohmann::json::object() : std::move(*args);
  call.page = page_ref(w);
  call.responder = Responder(call.page, id->get<std::uint64_t>(), call.command);

  const std::string& key = call.command;
  if (config.grants.knows(key) && !config.grants.admits(key, w.label, ExecutionContext::Local)) {
    call.responder.reject(fmt::format("Command {} not allowed by ACL", key));
    return;
  }
  if (key.rfind("plugin:app|", 0) == 0 || key.rfind("plugin:event|", 0) == 0 ||
      key.rfind("plugin:window|", 0) == 0) {
    if (config.grants.knows(key)) {
      handle_builtin(w, call);
      return;
    }
  }
  if (handler && handler(call)) return;
  call.responder.reject(fmt::format("Command {} not found", key));
}

void Host::Impl::handle_builtin(WindowRec& w, CommandCall& call) {
  const std::string& key = call.command;
  const auto& args = call.args;
  auto text_arg = [&](const char* name) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (key == "plugin:app|name") {
    call.responder.resolve(json_string(config.app_name));
  } else if (key == "plugin:app|version") {
    call.responder.resolve(json_string(config.app_version));
  } else if (key == "plugin:event|listen") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) {
      call.responder.reject("invalid event name");
      return;
    }
    ++w.listening[*event];
    auto handler_id = args.find("handler");
    call.responder.resolve(
        handler_id != args.end() && handler_id->is_number_unsigned() ? handler_id->dump() : "null");
  } else if (key == "plugin:event|unlisten") {
    auto event = text_arg("event");
    if (event) {
      auto it = w.listening.find(*event);
      if (it != w.listening.end() && --it->second <= 0) w.listening.erase(it);
    }
    call.responder.resolve("null");
  } else if (key == "plugin:event|emit") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) {
      call.responder.reject("invalid event name");
      return;
    }
    auto payload = args.find("payload");
    host->emit(*event, payload == args.end() ? "null" : payload->dump());
    call.responder.resolve("null");
  } else if (key == "plugin:window|start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    call.responder.resolve("null");
  } else {
    call.responder.reject(fmt::format("Command {} not found", key));
  }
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
    if (is_our_uri(uri)) {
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
  if (event == WEBKIT_LOAD_COMMITTED) w->impl->new_page(*w);
  if (event == WEBKIT_LOAD_FINISHED) {
    w->loaded = true;
    // Posted, not run here: a callback may build or close windows.
    for (auto& fn : std::exchange(w->on_loaded, {})) w->impl->host->post(std::move(fn));
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  log::error(kLogTarget,
             fmt::format("the page of window {} stopped ({})", w->label,
                         reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory"));
  w->impl->new_page(*w);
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

// The whole body of a request; the engine hands over a body it already holds in memory.
std::string request_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  for (;;) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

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
    const std::string body = request_body(request);
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    g_object_unref(empty);
    webkit_uri_scheme_response_set_status(response, 204, "No Content");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    // One call a line, in the order the page made them. A handler may close the window.
    const std::string label = w->label;
    const std::uint64_t generation = w->generation;
    std::size_t at = 0;
    while (at < body.size()) {
      std::size_t end = body.find('\n', at);
      if (end == std::string::npos) end = body.size();
      w = find(label);
      if (w == nullptr || w->generation != generation) return;
      if (end > at) on_message(*w, body.substr(at, end - at));
      at = end + 1;
    }
    return;
  }
  finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such bridge request");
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
  // process however many windows it has. A related view takes its context and its automation
  // flag from the related one; setting them too is refused.
  if (WebKitWebView* peer = process_peer()) {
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

  std::string page = o.page;
  while (!page.empty() && page.front() == '/') page.erase(page.begin());
  webkit_web_view_load_uri(w->view, (origin_prefix() + page).c_str());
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
