// The start-up benchmark's anchors: bare GTK + WebKitGTK windows of the main window's size.
//   (no arguments)       a one-line page, every setting the library's default;
//   --engine-switches    the same page with the switches the program's host sets on the engine,
//                        GTK started as the host starts it;
//   --program-page       the program's own built page (the files the program embeds, served on
//                        its origin with its content security policy, the host's page bridge
//                        injected so the page shows its app frame) with the same switches, and,
//                        once that page has loaded, the HUD page in a hidden window as the
//                        program builds it; nothing of the program runs behind either page: every
//                        bridge request is answered 404, so calls fail at once and the event
//                        stream is not opened again.
//   --hud-process=shared|own   with --program-page: the HUD page shares the main page's web
//                        process (as the program's related views do) or has one of its own.
//   --append-stdin       the streaming cost's anchor: a page with one empty block; says "ready"
//                        on standard output once it has loaded, then reads a streamed chat answer
//                        (server-sent events as `curl -N` prints them) from standard input and
//                        appends the text it got to the block once a frame, keeping its end in
//                        view as a chat does; says "done" when the input has ended and its
//                        last text is in the page.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/bridge/manifest.hpp"
#include "app/shell/hud_window.hpp"
#include "frontend/embedded_assets.hpp"
#include "platform/webhost/assets.hpp"
#include "platform/webhost/bridge_script.hpp"
#include "platform/webhost/engine_switches.hpp"
#include "platform/webhost/host.hpp"

namespace {

namespace webhost = zz::platform::webhost;

constexpr int kWidth = 1200;
constexpr int kHeight = 820;
constexpr const char* kPage =
    "<!doctype html><html><body style=\"margin:0;background:#fff\">"
    "<p>Zov Zuvid</p></body></html>";

struct ProgramPage {
  webhost::AssetSet assets = zz::frontend::embedded_asset_set();
  WebKitWebContext* context = nullptr;
  WebKitWebView* main_view = nullptr;
  bool hud_own_process = false;
  bool hud_built = false;
};

std::string origin_uri(std::string_view page) {
  return std::string(webhost::kOrigin) + "/" + std::string(page);
}

// The embedded file at the request's path, with the content type and, for a document, the
// policy the program sends; anything else is not found.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* p = static_cast<ProgramPage*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path != nullptr &&
      std::string_view(path).starts_with(webhost::kBridgeSource.substr(webhost::kOrigin.size()))) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    g_object_unref(empty);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    return;
  }
  const webhost::EmbeddedAsset* asset = path != nullptr ? p->assets.find(path) : nullptr;
  const auto not_found = [request] {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (asset == nullptr) return not_found();
  auto body = webhost::brotli_decompress(asset->data, asset->size);
  if (!body) return not_found();
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string mime(webhost::mime_type_for(asset->path));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", (mime + "; charset=utf-8").c_str());
  if (mime == "text/html") {
    std::vector<std::string> hashes = p->assets.global_hashes;
    if (auto it = p->assets.page_hashes.find(asset->path); it != p->assets.page_hashes.end()) {
      hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    }
    const std::string policy =
        webhost::policy_with_hashes(zz::app::bridge::kContentSecurityPolicy, hashes);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The page bridge at document start, for pages of the program's origin only, as the host adds it.
WebKitUserContentManager* bridge_content() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string allow = std::string(webhost::kOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string script(webhost::bridge_script());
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
  webhost::apply_engine_settings(settings);
  return settings;
}

// The HUD as the program builds it once the main page has loaded: a small undecorated window,
// realized but not shown, its page loading in the background.
void build_hud(ProgramPage& p) {
  WebKitSettings* settings = view_settings();
  WebKitUserContentManager* ucm = bridge_content();
  // Either the main view's web process, as a related view, or one of its own.
  WebKitWebView* view = p.hud_own_process
                            ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                           p.context, "user-content-manager", ucm,
                                                           "settings", settings, nullptr))
                            : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                                           p.main_view, "user-content-manager", ucm,
                                                           "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(zz::app::shell::kHudTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), zz::app::shell::kHudWidth,
                              zz::app::shell::kHudHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(view), zz::app::shell::kHudWidth,
                              zz::app::shell::kHudHeight);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, origin_uri(zz::app::shell::kHudPage).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(window);
}

void on_main_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* p = static_cast<ProgramPage*>(data);
  if (event != WEBKIT_LOAD_FINISHED || p->hud_built) return;
  p->hud_built = true;
  build_hud(*p);
}

// ---- --append-stdin ----------------------------------------------------------------------------

constexpr const char* kAppendPage =
    "<!doctype html><html><body style=\"margin:0;background:#fff\">"
    "<div id=\"t\" style=\"white-space:pre-wrap;font:14px sans-serif\"></div></body></html>";
constexpr guint kFrameMs = 16;

struct Appender {
  WebKitWebView* view = nullptr;
  std::string input;    // bytes read, not yet a whole line
  std::string pending;  // text not yet in the page
  bool ended = false;
  bool in_flight = false;  // an append not yet done
  guint timer = 0;
};

void append_soon(Appender& a);

void on_appended(GObject* view, GAsyncResult* result, gpointer data) {
  auto* a = static_cast<Appender*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  a->in_flight = false;
  if (!a->pending.empty()) {
    append_soon(*a);
  } else if (a->ended) {
    std::puts("done");
    std::fflush(stdout);
  }
}

gboolean on_frame(gpointer data) {
  auto* a = static_cast<Appender*>(data);
  a->timer = 0;
  if (a->pending.empty() || a->in_flight) return G_SOURCE_REMOVE;
  const std::string script = "document.getElementById('t').append(" +
                             nlohmann::json(a->pending).dump() +
                             ");window.scrollTo(0,document.body.scrollHeight);";
  a->pending.clear();
  a->in_flight = true;
  webkit_web_view_evaluate_javascript(a->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_appended, a);
  return G_SOURCE_REMOVE;
}

void append_soon(Appender& a) {
  if (a.timer == 0 && !a.in_flight) a.timer = g_timeout_add(kFrameMs, on_frame, &a);
}

// Each `data:` line's text delta goes to the pending text.
void take_lines(Appender& a) {
  for (std::size_t eol; (eol = a.input.find('\n')) != std::string::npos;) {
    const std::string line = a.input.substr(0, eol);
    a.input.erase(0, eol + 1);
    if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
    const auto e = nlohmann::json::parse(line.substr(6), nullptr, false);
    if (!e.is_object() || !e.contains("choices") || !e["choices"].is_array() ||
        e["choices"].empty()) {
      continue;
    }
    const auto& delta = e["choices"][0]["delta"];
    if (delta.is_object() && delta.contains("content") && delta["content"].is_string()) {
      a.pending += delta["content"].get<std::string>();
    }
  }
}

gboolean on_input(gint fd, GIOCondition, gpointer data) {
  auto* a = static_cast<Appender*>(data);
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    a->input.append(buf, static_cast<std::size_t>(n));
    take_lines(*a);
    append_soon(*a);
    return G_SOURCE_CONTINUE;
  }
  a->ended = true;
  if (a->pending.empty() && !a->in_flight && a->timer == 0) {
    std::puts("done");
    std::fflush(stdout);
  } else {
    append_soon(*a);
  }
  return G_SOURCE_REMOVE;
}

void on_append_page_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("ready");
  std::fflush(stdout);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input,
                data);
}

}  // namespace

int main(int argc, char** argv) {
  bool switches = false;
  bool program_page = false;
  bool hud_own_process = false;
  bool append_stdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--engine-switches") {
      switches = true;
    } else if (arg == "--program-page") {
      switches = program_page = true;
    } else if (arg == "--append-stdin") {
      append_stdin = switches = true;
    } else if (arg == "--hud-process=own") {
      hud_own_process = true;
    } else if (arg != "--hud-process=shared") {
      g_printerr("bare_webview: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (switches) {
    webhost::set_engine_environment();
    if (!webhost::start_gtk_without_gl()) return 1;
  } else {
    gtk_init(&argc, &argv);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  ProgramPage page;
  Appender appender;
  page.hud_own_process = hud_own_process;
  GtkWidget* view = nullptr;
  if (program_page) {
    // One context with the program's origin, as the host makes it.
    page.context = webkit_web_context_new();
    const std::string scheme(webhost::kScheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(page.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(page.context, scheme.c_str(), serve_asset, &page,
                                           nullptr);
    WebKitSettings* settings = view_settings();
    WebKitUserContentManager* ucm = bridge_content();
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page.context,
                                   "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    page.main_view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_main_load_changed), &page);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), origin_uri("index.html").c_str());
  } else if (append_stdin) {
    view = webkit_web_view_new();
    webhost::apply_engine_settings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
    appender.view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_append_page_loaded), &appender);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kAppendPage, "about:blank");
  } else {
    view = webkit_web_view_new();
    if (switches) {
      webhost::apply_engine_settings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
    }
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
