// The host's windows: each a GTK window around one web view that shows its own page and nothing
// else, joined to the shared web process unless it asks for its own, loaded again when its web
// process ends, and handed to WebDriver in test executables.
#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "platform/text/log.hpp"
#include "platform/webhost/bridge_script.hpp"
#include "platform/webhost/corner_pin.hpp"
#include "platform/webhost/engine_compat.hpp"
#include "platform/webhost/engine_switches.hpp"
#include "platform/webhost/host_internal.hpp"

namespace zz::platform::webhost {

namespace {

// A window shows its own page and nothing else: the address it was built with, exactly (a jump
// within the page, after '#', is the same page).
bool is_own_page(const std::string& own, const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  u = u.substr(0, u.find('#'));
  return u == own;
}

}  // namespace

WebKitWebView* Host::Impl::process_peer() {
  for (const auto& label : window_order) {
    if (WindowRec* w = find(label); w != nullptr && !w->own_web_process) return w->view;
  }
  return nullptr;
}

std::shared_ptr<detail::PageRef> Host::Impl::page_ref(WindowRec& w) {
  auto ref = std::make_shared<detail::PageRef>();
  ref->poster = poster;
  ref->lines = this;
  ref->label = w.label;
  ref->generation = w.generation;
  ref->alive = w.alive;
  return ref;
}

void Host::Impl::new_page(WindowRec& w) {
  w.alive->store(false);
  w.alive = std::make_shared<std::atomic<bool>>(true);
  ++w.generation;
  w.listening.clear();
  w.loaded = false;
  w.events.close();
  w.events.out.clear();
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

// Its own page is loaded again, in a new process, and takes up what is under way (see
// compat::kCrashAgainUs).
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
  const bool again = w->last_crash_us != 0 && now - w->last_crash_us < compat::kCrashAgainUs;
  w->last_crash_us = now;
  if (w->reload == 0) {
    w->reload = g_timeout_add(again ? compat::kReloadAfterCrashAgainMs : 0, on_reload_due, w);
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

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);

}  // namespace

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

namespace {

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

// The content manager of a view, with the page's bridge injected into the host's own pages only.
WebKitUserContentManager* content_with_bridge() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string allow = origin_prefix() + "*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string script(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, user_script);
  webkit_user_script_unref(user_script);
  return ucm;
}

WebKitSettings* view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  apply_engine_settings(settings);
  return settings;
}

void connect_view(WindowRec* w) {
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w);
}

// The GTK window around the view, shaped and placed as the options say; true when it was pinned
// to the top-right corner (Wayland), which takes the place of a position.
bool shape_window(GtkWindow* win, const WindowOptions& o, GtkWidget* view) {
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_default_size(win, o.width, o.height);
  gtk_window_set_resizable(win, o.resizable ? TRUE : FALSE);
  if (!o.resizable) gtk_widget_set_size_request(view, o.width, o.height);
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
  const bool pinned = o.wayland_corner_margin && pin_to_top_right(win, *o.wayland_corner_margin);
  if (o.position && !pinned) gtk_window_move(win, o.position->first, o.position->second);
  return pinned;
}

void show_or_realize(WindowRec* w, const WindowOptions& o, bool pinned) {
  if (o.visible) {
    gtk_widget_show_all(w->window);
    if (o.focused) gtk_widget_grab_focus(GTK_WIDGET(w->view));
  } else {
    gtk_widget_show(GTK_WIDGET(w->view));
    // The window exists on the display from the start, only unmapped, so showing it later is
    // quick and it can be found by its title.
    gtk_widget_realize(w->window);
    if (!pinned) compat::place_unmapped(w->window, o.position);
  }
}

}  // namespace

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

  w->ucm = content_with_bridge();
  WebKitSettings* settings = view_settings();
  // Every view after the first shares the first one's web process, so the program runs one web
  // process however many windows it has, unless a window asks for its own: a view of the same
  // context that is not related to another gets a process of its own.
  w->own_web_process = o.own_web_process;
  WebKitWebView* peer = o.own_web_process ? nullptr : process_peer();
  w->view = compat::new_view(context, peer, w->ucm, settings, config.automation_allowed);
  g_object_unref(settings);
  g_object_unref(w->ucm);  // the view holds it
  connect_view(w);
  caret_rest->watch(GTK_WIDGET(w->view));

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(win);
  const bool pinned = shape_window(win, o, GTK_WIDGET(w->view));
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_window_delete), w);
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), w);

  windows.emplace(o.label, std::move(rec));
  window_order.push_back(o.label);

  webkit_web_view_load_uri(w->view, w->own_uri.c_str());
  show_or_realize(w, o, pinned);
  return w;
}

}  // namespace zz::platform::webhost
