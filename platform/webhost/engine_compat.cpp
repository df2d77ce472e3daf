#include "platform/webhost/engine_compat.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace zz::platform::webhost::compat {

std::optional<std::string_view> body_media_type(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* type =
      headers != nullptr ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
  if (type == nullptr) return std::nullopt;
  return std::string_view(type);
}

WebKitWebView* new_view(WebKitWebContext* context, WebKitWebView* peer,
                        WebKitUserContentManager* ucm, WebKitSettings* settings,
                        bool controlled_by_automation) {
  if (peer != nullptr) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", peer,
                                        "user-content-manager", ucm, "settings", settings,
                                        nullptr));
  }
  return WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, "settings",
      settings, "is-controlled-by-automation", controlled_by_automation ? TRUE : FALSE, nullptr));
}

void place_unmapped(GtkWidget* window, std::optional<std::pair<int, int>> position) {
  if (!position) return;
  gdk_window_move(gtk_widget_get_window(window), position->first, position->second);
}

}  // namespace zz::platform::webhost::compat
