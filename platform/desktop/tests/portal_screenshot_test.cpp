// Wayland screenshots through the desktop portal, against a Screenshot service of the test's
// own on a private session bus: the request path, the Response signal, cancels, a portal that
// never answers and a peer that answers in the portal's place.
#include "platform/desktop/portal_screenshot.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zz::platform::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>)";

constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";

// A whole-desktop picture: the left half red, the right half blue.
void write_png(const std::string& path, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = rgba.data() + (std::size_t{y} * w + x) * 4;
      const bool left = x < w / 2;
      p[0] = left ? 255 : 0;
      p[1] = 0;
      p[2] = left ? 0 : 255;
      p[3] = 255;
    }
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = w;
  png.height = h;
  png.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, rgba.data(), 0, nullptr))
      << png.message;
}

std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri;
  g_free(uri);
  return out;
}

// What the service does with the next Screenshot call.
struct Script {
  Script(std::optional<guint32> code, std::string uri = "", bool own_path = false,
         std::string spoof_uri = "")
      : code(code), uri(std::move(uri)), own_path(own_path), spoof_uri(std::move(spoof_uri)) {}
  std::optional<guint32> code;               // the Response code; none: never answers
  std::string uri;                           // the "uri" result, when not empty
  bool own_path;                             // answers on a request path of its own choosing, later
  std::string spoof_uri;                     // another peer first answers with this "uri"
  std::chrono::milliseconds reply_after{0};  // the method's own reply comes this late
};

// The portal: owns org.freedesktop.portal.Desktop and serves Screenshot on a thread and main
// context of its own.
class FakePortal {
 public:
  explicit FakePortal(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [this] { return ready_; });
  }
  ~FakePortal() {
    if (loop_ != nullptr) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  bool ok() const { return owned_; }
  // The request object path the service derived from the caller and its handle_token.
  std::string request_path() {
    std::lock_guard lock(mutex_);
    return request_path_;
  }
  // Waits (at most `guard`) for the caller to close its request.
  bool wait_closed(std::chrono::milliseconds guard) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, guard, [this] { return closed_; });
  }

 private:
  static GDBusConnection* connect_bus() {
    return g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    bus_ = connect_bus();
    rogue_ = connect_bus();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    if (bus_ != nullptr && rogue_ != nullptr && node != nullptr) {
      static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, kDesktopPath, node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned != nullptr) {
        guint32 reply = 0;
        g_variant_get(owned, "(u)", &reply);
        owned_ = reply == 1;  // the primary owner
        g_variant_unref(owned);
      }
    }
    node_ = node;
    loop_ = g_main_loop_new(context_, FALSE);
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
    if (owned_) g_main_loop_run(loop_);
    for (GDBusConnection* c : {bus_, rogue_}) {
      if (c == nullptr) continue;
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void respond(GDBusConnection* from, const std::string& path, guint32 code,
               const std::string& uri) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!uri.empty()) {
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri.c_str()));
    }
    g_dbus_connection_emit_signal(from, caller_.c_str(), path.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", code, &results), nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }

  // Runs `f` on the service's context after `delay`.
  template <class F>
  void later(std::chrono::milliseconds delay, F f) {
    auto* held = new F(std::move(f));
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(
        source,
        [](gpointer data) {
          (*static_cast<F*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<F*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    if (std::strcmp(method, "Close") == 0) {
      {
        std::lock_guard lock(self->mutex_);
        self->closed_ = self->closed_ || path == self->request_path_;
      }
      self->cv_.notify_all();
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const gchar* token = "";
    GVariant* options = g_variant_get_child_value(params, 1);
    g_variant_lookup(options, "handle_token", "&s", &token);
    // The portal's documented request path: the caller's unique name without its colon and
    // with dots as underscores, then the token.
    std::string who = sender + 1;
    std::replace(who.begin(), who.end(), '.', '_');
    std::string request = std::string(kDesktopPath) + "/request/" + who + "/" + token;
    g_variant_unref(options);
    if (self->script_.own_path) request = std::string(kDesktopPath) + "/request/chosen/1";
    {
      std::lock_guard lock(self->mutex_);
      self->request_path_ = request;
      self->caller_ = sender;
    }
    static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(self->bus_, request.c_str(), self->node_->interfaces[1],
                                      &vtable, self, nullptr, nullptr);
    const Script& s = self->script_;
    if (!s.spoof_uri.empty()) self->respond(self->rogue_, request, 0, s.spoof_uri);
    if (s.code && !s.own_path && s.spoof_uri.empty()) {
      // Before the method's reply: only a caller subscribed before its call sees this.
      self->respond(self->bus_, request, *s.code, s.uri);
    } else if (s.code) {
      self->later(200ms, [self, request, code = *s.code, uri = s.uri] {
        self->respond(self->bus_, request, code, uri);
      });
    }
    if (s.reply_after.count() > 0) {
      self->later(s.reply_after, [invocation, request] {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      });
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  }

  Script script_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  bool closed_ = false;
  std::string request_path_;
  std::string caller_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusConnection* rogue_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

class PortalTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zz-portal-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  static inline GTestDBus* bus_ = nullptr;
  fs::path dir_;
};

TEST_F(PortalTest, AnswersAndFailures) {
  struct Case {
    const char* name;
    Script script;
    const char* error;    // nullptr: a 64×32 screenshot
    bool prefix = false;  // the error begins with `error`; the rest is the library's text
  };
  const std::string shot = file("shot.png");
  const std::string planted = file("planted.png");
  const Case cases[] = {
      {"answered at once, before the call returns", {0u, file_uri(shot)}, nullptr},
      {"answered later on a request path of the portal's choosing",
       {0u, file_uri(shot), true},
       nullptr},
      {"cancelled by the user", {1u}, "the screenshot was cancelled"},
      {"ended some other way", {2u}, "the screenshot portal failed (response 2)"},
      {"no file in the answer",
       {0u, "https://example.com/x.png"},
       "the screenshot portal gave no file URI (\"https://example.com/x.png\")"},
      {"a file that is not there",
       {0u, file_uri(file("missing.png"))},
       "cannot read the screenshot file: ",
       true},
      // Another peer's answer on the request path is not the portal's: its file is neither
      // read nor removed, and the portal's own cancel is what counts.
      {"another peer answers first",
       {1u, "", false, file_uri(planted)},
       "the screenshot was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_png(shot, 64, 32);
    write_png(planted, 8, 8);
    FakePortal portal(c.script);
    ASSERT_TRUE(portal.ok());
    auto image = portal_screenshot(10s);
    if (c.error != nullptr) {
      ASSERT_FALSE(image.ok());
      if (c.prefix) {
        EXPECT_EQ(image.error().rfind(c.error, 0), 0u) << image.error();
      } else {
        EXPECT_EQ(image.error(), c.error);
      }
    } else {
      ASSERT_TRUE(image.ok()) << image.error();
      EXPECT_EQ(image->width, 64u);
      EXPECT_EQ(image->height, 32u);
      ASSERT_EQ(image->pixels.size(), 64u * 32u * 4u);
      EXPECT_EQ(image->pixels[0], 255);                      // red on the left
      EXPECT_EQ(image->pixels[(32 * 64 - 1) * 4 + 2], 255);  // blue at the bottom right
      EXPECT_FALSE(fs::exists(shot)) << "the portal's file is removed once read";
    }
    EXPECT_TRUE(fs::exists(planted));
  }
}

TEST_F(PortalTest, APortalThatNeverAnswersIsWithdrawnAfterTheBound) {
  FakePortal portal(Script(std::nullopt));
  ASSERT_TRUE(portal.ok());
  auto image = portal_screenshot(300ms);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "the screenshot portal did not answer within 300 ms");
  EXPECT_TRUE(portal.wait_closed(5s))
      << "the request " << portal.request_path() << " was not closed";
}

// The call itself outlives the bound (a portal busy with something else): a portal that did
// not answer as well, and the request it registered is withdrawn too.
TEST_F(PortalTest, AScreenshotCallThatOutlivesTheBoundIsWithdrawn) {
  Script script(std::nullopt);
  script.reply_after = 3s;
  FakePortal portal(script);
  ASSERT_TRUE(portal.ok());
  auto image = portal_screenshot(300ms);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "the screenshot portal did not answer within 300 ms");
  EXPECT_TRUE(portal.wait_closed(5s))
      << "the request " << portal.request_path() << " was not closed";
}

TEST_F(PortalTest, NoPortalOnTheBus) {
  auto image = portal_screenshot(5s);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().rfind("the screenshot portal refused: ", 0), 0u) << image.error();
}

TEST_F(PortalTest, AMonitorIsCutFromTheWholeDesktop) {
  // Two monitors side by side, the picture at twice their size: the right monitor is the
  // blue half at the picture's resolution.
  const std::string shot = file("desktop.png");
  write_png(shot, 400, 100);
  FakePortal portal(Script{0u, file_uri(shot)});
  ASSERT_TRUE(portal.ok());
  MonitorEntry left, right;
  left.info = MonitorInfo{0, "L", MonitorRect{-100, 0, 100, 50}, 1.0f, true};
  right.info = MonitorInfo{1, "R", MonitorRect{0, 0, 100, 50}, 1.0f, false};
  auto image = capture_wayland_monitor(right, {left, right});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 200u);
  EXPECT_EQ(image->height, 100u);
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    ASSERT_EQ(image->pixels[i], 0) << "pixel " << i / 4;
    ASSERT_EQ(image->pixels[i + 2], 255) << "pixel " << i / 4;
  }
}

}  // namespace
}  // namespace zz::platform::desktop
