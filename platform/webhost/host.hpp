// The desktop host: GTK windows with one web view each, found by label, the views in one web
// process unless a window asks for its own; the embedded page served on our own origin under the
// content security policy; the page bridge's requests (its protocol is bridge_protocol.hpp), their
// bodies read off the main thread; every reply, channel message and event handed to the page
// through one FIFO main-loop queue. The host holds no application state: what its handlers need
// is given to them when they are made.
//
// Threads: create the host, its windows and run it on the main thread. Responder, Channel, emit,
// show/hide/focus, quit and post may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/main_loop.hpp"
#include "platform/text/result.hpp"
#include "platform/webhost/acl.hpp"
#include "platform/webhost/assets.hpp"
#include "platform/webhost/bridge_protocol.hpp"
#include "platform/webhost/tray.hpp"

namespace zz::platform::webhost {

// The origin of every page of ours; nothing else may be navigated to.
inline constexpr std::string_view kScheme = "zov";
inline constexpr std::string_view kOrigin = "zov://localhost";
// The page talks to the program through requests below this source, which its policy's
// connect-src must admit.
inline constexpr std::string_view kBridgeSource = "zov://localhost/__bridge/";

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // path on our origin, optionally with a query
  std::string title;
  int width = 800;  // inner size in logical pixels
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  std::optional<std::pair<int, int>> position;  // logical pixels; none: the window system places it
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool focused = true;  // false: neither the window nor its view ever takes the keyboard focus
  bool skip_taskbar = false;  // also leaves the pager
  bool utility = false;       // a tool strip rather than an application window
  // On a Wayland compositor with layer surfaces, where `position` cannot place a window: pinned
  // this many logical pixels in from the top right corner of the primary monitor, above every
  // window and never taking the keyboard.
  std::optional<int> wayland_corner_margin;
  // The view gets a web process of its own instead of joining the shared one, so its page keeps
  // answering while another page's main thread is busy, and survives that page's crash.
  bool own_web_process = false;
};

struct MonitorInfo {
  int x = 0;  // physical pixels
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

// Asked on the main thread when the user closes a window (the window manager's close request);
// true keeps the window, false lets it close.
using CloseHandler = std::function<bool(std::string_view label)>;

// Called on the main thread each time a window's page registers a listener for an event, once
// the registration counts. The payloads (JSON) it returns go to that window as that event at
// once, ahead of events still queued, which were made no later: a page that loads after something
// began learns its current state, and what came since follows.
using ListenHandler =
    std::function<std::vector<std::string>(std::string_view label, std::string_view event)>;

struct HostConfig {
  std::string app_name;
  std::string app_version;
  AssetSet assets;
  // Sent with every HTML document, with the asset set's hashes added to script-src.
  std::string content_security_policy;
  GrantTable grants;
  // The only events a page may send to the pages (see BridgeApp::page_events); none by default.
  std::vector<std::string> page_events;
  // Default window icon, 32-bit RGBA rows (width * height * 4 bytes); empty: none.
  std::vector<std::uint8_t> default_icon_rgba;
  int default_icon_size = 0;
  // Test executables only: lets WebKitWebDriver drive the views.
  bool automation_allowed = false;
};

class Host;

// What work that may outlive the host holds instead of the host itself (a task still running at
// the program's end): it reaches the host only while the host lives.
class HostRef {
 public:
  // Runs fn(host) and returns true while the host lives; once it is gone, returns false without
  // running fn. The host's end waits for a call in progress, so fn must be short (post, look
  // up), never a wait.
  template <class F>
  bool with(F&& fn) const {
    std::shared_lock lock(mu_);
    if (host_ == nullptr) return false;
    fn(*host_);
    return true;
  }

 private:
  friend class Host;
  mutable std::shared_mutex mu_;
  Host* host_ = nullptr;
};

class Host {
 public:
  // Initialises GTK; fails when no display can be opened.
  static Result<std::unique_ptr<Host>, std::string> create(HostConfig config);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void set_command_handler(CommandHandler handler);
  void set_close_handler(CloseHandler handler);
  void set_listen_handler(ListenHandler handler);

  // Main thread. Builds the window and its web view and loads its page. The view joins the web
  // process of the oldest window's view that shares one, unless it asks for its own; its bridge
  // calls carry its own label either way.
  Result<void, std::string> create_window(const WindowOptions& options);
  bool has_window(std::string_view label) const;  // main thread
  // Main thread: runs `fn` on the main thread once the window's page has finished loading (at
  // once, through the loop, when it has already or when no such window exists). Dropped if the
  // window goes first.
  void when_loaded(std::string_view label, std::function<void()> fn);
  // Any thread; a label without a window is ignored.
  void show_window(std::string label);
  void hide_window(std::string label);
  void focus_window(std::string label);

  // Main thread. The one tray icon; it lives as long as the host.
  Result<void, std::string> create_tray(TrayOptions options);
  // Main thread: whether a tray icon exists that a status-area host shows.
  bool tray_shown() const;

  // Main thread; none when the display reports no primary monitor.
  std::optional<MonitorInfo> primary_monitor() const;

  // Any thread: a global event to every window whose page listens to it, or to one window.
  void emit(std::string event, std::string payload_json);
  void emit_to(std::string label, std::string event, std::string payload_json);

  // The FIFO hand-over to the main thread.
  runtime::MainLoopPoster& poster();
  void post(std::function<void()> fn);

  // Runs the main loop until quit() or until the last window is closed; on_start runs once at
  // its start. Returns the exit code given to quit() (0 when the last window closed).
  int run(std::function<void(Host&)> on_start = {});
  void quit(int exit_code = 0);  // any thread

  // A handle that late work may keep; it stops reaching the host when the host is destroyed.
  std::shared_ptr<const HostRef> ref() const { return ref_; }

  struct Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<HostRef> ref_ = std::make_shared<HostRef>();
};

}  // namespace zz::platform::webhost
