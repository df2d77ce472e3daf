#include "platform/desktop/portal_screenshot.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/desktop/coordinates.hpp"

namespace zz::platform::desktop {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The answer the Response signal brought.
struct Answer {
  bool arrived = false;
  guint32 code = 2;
  std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &answer->code, &results);
  const gchar* uri = nullptr;
  if (g_variant_lookup(results, "uri", "&s", &uri) && uri != nullptr) answer->uri = uri;
  g_variant_unref(results);
  answer->arrived = true;
}

gboolean on_timeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// The request object a call with `token` answers on: the sender's unique name without its
// colon, dots as underscores.
std::string request_path(const char* unique_name, const std::string& token) {
  std::string sender = unique_name[0] == ':' ? unique_name + 1 : unique_name;
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

Result<RgbaImage, std::string> read_png_file(const std::string& path) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    std::string why = png.message;
    png_image_free(&png);
    return zz::err("cannot read the screenshot file: " + why);
  }
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image{png.width, png.height, {}, {}, 0, 0};
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return zz::err("cannot read the screenshot file: " + why);
  }
  return image;
}

// Thread-default main context of its own for the time of one capture, so the signal is
// delivered here and nowhere else.
class PrivateContext {
 public:
  PrivateContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  ~PrivateContext() {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  GMainContext* get() const { return ctx_; }

 private:
  GMainContext* ctx_;
};

using BusPtr = std::unique_ptr<GDBusConnection, void (*)(GDBusConnection*)>;

// A connection of its own to the session bus, closed when the capture ends, so nothing of the
// capture's traffic mixes with the program's shared connection.
Result<BusPtr, std::string> open_session_bus() {
  GError* raw_error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
  if (address == nullptr) {
    ErrorPtr e(raw_error);
    return zz::err(std::string("no session bus: ") + e->message);
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw_error);
  g_free(address);
  if (bus == nullptr) {
    ErrorPtr e(raw_error);
    return zz::err(std::string("cannot connect to the session bus: ") + e->message);
  }
  return BusPtr(bus, [](GDBusConnection* b) {
    g_dbus_connection_close_sync(b, nullptr, nullptr);
    g_object_unref(b);
  });
}

// Only the portal may answer: the sender is part of the match.
guint subscribe_response(GDBusConnection* bus, const std::string& path, Answer& answer) {
  return g_dbus_connection_signal_subscribe(bus, kPortalName, kRequestInterface, "Response",
                                            path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                            on_response, &answer, nullptr);
}

// The Screenshot call itself, non-interactive, under the handle token; its reply is the request
// path, or null with the error.
GVariant* call_screenshot(GDBusConnection* bus, const std::string& token,
                          std::chrono::milliseconds bound, GError** error) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  const int call_timeout_ms = static_cast<int>(std::min<std::int64_t>(bound.count(), G_MAXINT));
  return g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kScreenshotInterface,
                                     "Screenshot", g_variant_new("(sa{sv})", "", &options),
                                     G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                                     nullptr, error);
}

// Withdraws the request so the portal does not go on with it.
Result<RgbaImage, std::string> withdraw(GDBusConnection* bus, const std::string& path,
                                        std::chrono::milliseconds bound) {
  g_dbus_connection_call(bus, kPortalName, path.c_str(), kRequestInterface, "Close", nullptr,
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return zz::err(fmt::format("the screenshot portal did not answer within {} ms", bound.count()));
}

// Runs the private context until the answer arrives or `left_ms` have gone by.
void wait_for_answer(GMainContext* context, const Answer& answer, std::int64_t left_ms) {
  bool timed_out = false;
  GSource* timer = g_timeout_source_new(
      static_cast<guint>(std::max<std::int64_t>(0, std::min<std::int64_t>(left_ms, G_MAXUINT))));
  g_source_set_callback(timer, on_timeout, &timed_out, nullptr);
  g_source_attach(timer, context);
  while (!answer.arrived && !timed_out) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

// The image of an answer that arrived: the file its URI names, removed once read.
Result<RgbaImage, std::string> answered_image(const Answer& answer) {
  if (answer.code == 1) return zz::err(std::string("the screenshot was cancelled"));
  if (answer.code != 0) {
    return zz::err(fmt::format("the screenshot portal failed (response {})", answer.code));
  }
  gchar* file = g_filename_from_uri(answer.uri.c_str(), nullptr, nullptr);
  if (file == nullptr) {
    return zz::err(fmt::format("the screenshot portal gave no file URI (\"{}\")", answer.uri));
  }
  const std::string filename = file;
  g_free(file);
  auto image = read_png_file(filename);
  // The portal wrote the file only for this capture.
  g_unlink(filename.c_str());
  return image;
}

}  // namespace

Result<RgbaImage, std::string> portal_screenshot(std::chrono::milliseconds bound) {
  PrivateContext context;
  auto opened = open_session_bus();
  if (!opened) return zz::err(std::move(opened).error());
  GDBusConnection* bus = opened->get();

  static std::atomic<unsigned> counter{0};
  const std::string token =
      fmt::format("zovzuvid{}_{}", static_cast<unsigned>(getpid()), counter.fetch_add(1));
  std::string path = request_path(g_dbus_connection_get_unique_name(bus), token);

  // Subscribed before the call, so an answer sent at once is not missed.
  Answer answer;
  guint subscription = subscribe_response(bus, path, answer);
  const auto started = std::chrono::steady_clock::now();
  GError* raw_error = nullptr;
  GVariant* reply = call_screenshot(bus, token, bound, &raw_error);
  if (reply == nullptr) {
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    ErrorPtr e(raw_error);
    // A call that outlived the bound is a portal that did not answer, and its request (at the
    // path the token gives) may still be pending.
    if (g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      return withdraw(bus, path, bound);
    }
    return zz::err(std::string("the screenshot portal refused: ") + e->message);
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  if (handle != nullptr && path != handle && !answer.arrived) {
    // An older portal picks its own request path.
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    path = handle;
    subscription = subscribe_response(bus, path, answer);
  }
  g_variant_unref(reply);

  // The bound covers the call and the wait for the answer together.
  const std::int64_t left_ms =
      bound.count() - std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  wait_for_answer(context.get(), answer, left_ms);
  g_dbus_connection_signal_unsubscribe(bus, subscription);

  if (!answer.arrived) return withdraw(bus, path, bound);
  return answered_image(answer);
}

RgbaImage crop_to_monitor(const RgbaImage& image, const MonitorRect& desktop,
                          const MonitorRect& monitor) {
  const double f = static_cast<double>(image.width) / std::max<std::uint32_t>(desktop.w, 1);
  const auto at = [&](double v, std::uint32_t limit) {
    const double r = std::round(v * f);
    return static_cast<std::uint32_t>(std::clamp(r, 0.0, static_cast<double>(limit)));
  };
  const std::uint32_t x0 = at(static_cast<double>(monitor.x) - desktop.x, image.width);
  const std::uint32_t y0 = at(static_cast<double>(monitor.y) - desktop.y, image.height);
  const std::uint32_t x1 = at(static_cast<double>(monitor.x) - desktop.x + monitor.w, image.width);
  const std::uint32_t y1 = at(static_cast<double>(monitor.y) - desktop.y + monitor.h, image.height);
  RgbaImage out{x1 - x0, y1 - y0, {}, {}, 0, 0};
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  for (std::uint32_t row = 0; row < out.height; ++row) {
    std::memcpy(out.pixels.data() + std::size_t{row} * out.width * 4,
                image.pixels.data() + (std::size_t{y0 + row} * image.width + x0) * 4,
                std::size_t{out.width} * 4);
  }
  return out;
}

Result<RgbaImage, std::string> capture_wayland_monitor(const MonitorEntry& monitor,
                                                       const std::vector<MonitorEntry>& all) {
  std::int64_t left = monitor.info.rect.x, top = monitor.info.rect.y;
  std::int64_t right = left + monitor.info.rect.w, bottom = top + monitor.info.rect.h;
  for (const MonitorEntry& e : all) {
    left = std::min<std::int64_t>(left, e.info.rect.x);
    top = std::min<std::int64_t>(top, e.info.rect.y);
    right = std::max<std::int64_t>(right, std::int64_t{e.info.rect.x} + e.info.rect.w);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{e.info.rect.y} + e.info.rect.h);
  }
  auto desktop_image = portal_screenshot(kPortalTimeout);
  if (!desktop_image) return zz::err(std::move(desktop_image).error());
  const MonitorRect desktop{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                            static_cast<std::uint32_t>(right - left),
                            static_cast<std::uint32_t>(bottom - top)};
  return crop_to_monitor(*desktop_image, desktop, monitor.info.rect);
}

bool portal_offers(const char* interface, std::chrono::milliseconds bound) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (bus == nullptr) return false;
  // Every portal interface has a version property; one the portal lacks answers an error.
  raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(bound.count()), nullptr, &raw);
  error.reset(raw);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace zz::platform::desktop
