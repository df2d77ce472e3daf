// What the host's files share: the records of windows and their event streams, the host's
// implementation, and the helpers for answering the engine's requests. Main thread only, except
// where a member says otherwise. The host's files, by concern: host.cpp (the public API),
// host_window.cpp (windows, views and their signals), host_scheme.cpp (our scheme and its assets),
// host_bridge.cpp (bridge requests and calls), host_events.cpp (the event stream).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/webhost/bridge_protocol.hpp"
#include "platform/webhost/caret_rest.hpp"
#include "platform/webhost/host.hpp"
#include "platform/webhost/main_loop_gtk.hpp"

namespace zz::platform::webhost {

inline constexpr std::string_view kLogTarget = "webhost";

inline std::string origin_prefix() { return std::string(kOrigin) + "/"; }

// Only our own origin, exactly: "zov://localhost/..." (no port, no user part, no other host).
bool is_our_uri(const char* uri);

// The native half of a page's event stream: the write end of the socket whose read end the
// engine streams to the page, and what is still to be written because the page has not opened
// the stream yet, has not read the last of it, or the pacer gathers it into the next write.
struct EventStream {
  int fd = -1;
  StreamBuffer out;
  WritePacer pacer;
  guint watch = 0;  // waits for room while `out` waits on a full socket
  guint soon = 0;   // writes what gathered since the last write

  EventStream() = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() { close(); }

  // Opens the stream on `write_fd` (taken): what waits goes out at once.
  void open(int write_fd);
  void close();
  // A line was appended to `out`: written now or with the next write (see WritePacer).
  void line_came();
  void flush();
};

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

class CallReader;

struct Host::Impl final : detail::PageLines {
  Impl();
  ~Impl() override;

  Host* host = nullptr;
  HostConfig config;
  BridgeApp bridge_app;  // from config
  std::shared_ptr<GtkMainLoopPoster> poster;
  WebKitWebContext* context = nullptr;
  CommandHandler handler;
  CloseHandler close_handler;
  ListenHandler listen_handler;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<CaretRest> caret_rest;
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  std::vector<std::string> window_order;
  // Reads the bodies of call requests off the main thread (host_bridge.cpp).
  std::unique_ptr<CallReader> call_reader;
  std::unique_ptr<CallReader> urgent_call_reader;  // requests marked kBridgeUrgentHeader
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  std::thread::id main_thread = std::this_thread::get_id();
  int automation_windows = 0;
  bool destroying = false;

  WindowRec* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  WindowRec* find_view(WebKitWebView* view) {
    for (auto& [label, w] : windows) {
      if (w->view == view) return w.get();
    }
    return nullptr;
  }
  // The view whose web process a new view joins: the oldest window's that shares one; none
  // before the first.
  WebKitWebView* process_peer();
  std::shared_ptr<detail::PageRef> page_ref(WindowRec& w);

  // host_window.cpp
  Result<WindowRec*, std::string> build_window(const WindowOptions& o);
  void on_window_destroyed(WindowRec* w);
  // The window's page is gone (closed, another document, its process ended): handles to it stop
  // reaching it, and its stream is dropped.
  void new_page(WindowRec& w);

  // host_events.cpp
  void append_line(const std::string& label, std::uint64_t generation, std::string line) override;
  void deliver_event(WindowRec& w, const std::string& event, const std::string& payload);

  // host_scheme.cpp
  void serve(WebKitURISchemeRequest* request);

  // host_bridge.cpp
  void start_call_reader();
  void stop_call_reader();  // main thread; waits for the request being read
  void serve_bridge(WebKitURISchemeRequest* request, std::string_view path);
  void serve_calls(WebKitURISchemeRequest* request, WindowRec& w, bool urgent);
  void run_calls(const std::string& label, std::uint64_t generation, CallRequestAnswer answer);
  void on_message(WindowRec& w, CallLine line);
};

// ---- answering the engine's requests (host_scheme.cpp) ----------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text);
// An answer with a status and, for a refusal, its reason as plain text.
void finish_with_status(WebKitURISchemeRequest* request, int status, const char* phrase,
                        std::string_view text, const char* content_type = "text/plain");

// The engine's callbacks that the host's creation connects.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer impl);             // host_scheme
void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer);  // host_window

}  // namespace zz::platform::webhost
