// The host's public face over GTK 3 + WebKitGTK: its creation and end, windows shown, hidden
// and focused by label, events to the pages, and the main loop.
#include "platform/webhost/host.hpp"

#include <cassert>
#include <cstdio>
#include <utility>

#include "platform/text/log.hpp"
#include "platform/webhost/engine_switches.hpp"
#include "platform/webhost/host_internal.hpp"

namespace zz::platform::webhost {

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
  impl->caret_rest = std::make_unique<CaretRest>();
  impl->config = std::move(config);
  impl->bridge_app =
      BridgeApp{impl->config.app_name, impl->config.app_version, impl->config.page_events};
  impl->poster = std::make_shared<GtkMainLoopPoster>(g_main_context_default());
  impl->start_call_reader();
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
  // The reader goes before the queue closes: what it read is let go on this thread.
  impl_->stop_call_reader();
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

void Host::set_listen_handler(ListenHandler handler) { impl_->listen_handler = std::move(handler); }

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
