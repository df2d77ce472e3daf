// Our own scheme: the embedded page's files served under the content security policy, bridge
// requests handed to host_bridge.cpp, and the helpers that answer the engine's requests.
#include <fmt/format.h>
#include <libsoup/soup.h>

#include <vector>

#include "platform/text/log.hpp"
#include "platform/webhost/host_internal.hpp"

namespace zz::platform::webhost {

bool is_our_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  const std::string prefix = origin_prefix();
  return u.size() >= prefix.size() && u.substr(0, prefix.size()) == prefix;
}

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code,
                       const std::string& text) {
  // The error stays ours after the call that reports it, so it is freed here.
  GError* e = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

void finish_with_status(WebKitURISchemeRequest* request, int status, const char* phrase,
                        std::string_view text, const char* content_type) {
  // `text` is only a view, and the engine may read the body after this function has returned. The
  // heap copy therefore belongs to the GBytes, whose free function deletes it once the stream lets
  // go of the last reference.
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
  // An empty body goes out without a content type.
  if (size > 0) webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer impl) {
  static_cast<Host::Impl*>(impl)->serve(request);
}

// Each request is either handed on to serve_bridge or finished here once, with an error or with
// the asset; every early exit must keep to that, or the page's load would hang.
void Host::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Cutting the 15 characters of kOrigin off kBridgeSource leaves "/__bridge/", so "/__bridge/x"
  // goes to the bridge, while "/__bridge" without the last slash is looked up as an asset.
  if (is_our_uri(uri) && path != nullptr &&
      std::string_view(path).starts_with(kBridgeSource.substr(kOrigin.size()))) {
    serve_bridge(request, path);
    return;
  }
  // A foreign URI or a null path skips the lookup and ends in the same not-found answer as an
  // unknown asset.
  const EmbeddedAsset* asset =
      is_our_uri(uri) && path != nullptr ? config.assets.find(path) : nullptr;
  if (asset == nullptr) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND,
                      fmt::format("not found: {}", uri != nullptr ? uri : ""));
    return;
  }
  // Assets are unpacked anew for each request; nothing is cached here.
  auto body = brotli_decompress(asset->data, asset->size);
  if (!body) {
    log::error(kLogTarget, fmt::format("asset {}: {}", asset->path, body.error()));
    finish_with_error(request, G_IO_ERROR_FAILED, fmt::format("asset {} cannot be read", path));
    return;
  }
  // The move comes before data() is taken, since a short string keeps its characters inside the
  // object itself.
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
  // Compared with the bare type, before any charset is added. `hashes` is a copy, so one page's
  // hashes never leak into global_hashes and the next page's policy.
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

}  // namespace zz::platform::webhost
