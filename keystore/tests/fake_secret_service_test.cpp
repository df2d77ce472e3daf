// Connecting to a Secret Service that will not open an encrypted session. The test serves
// org.freedesktop.secrets itself on a private session bus (with_keyring_daemon.sh --no-daemon),
// answering only OpenSession, which is all a connection attempt reaches.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keystore/backend.hpp"
#include "keystore/keyring_store.hpp"
#include "keystore/tests/temp_dir.hpp"

namespace zz::keystore {
namespace {

// GDBus checks incoming arguments against this description before it calls the handler, so on_call
// can unpack "(sv)" without checking types. The reply built there has to match the two out
// arguments, "(vo)".
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/>
      <arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/>
      <arg name="result" type="o" direction="out"/>
    </method>
  </interface>
</node>)";

// Serves OpenSession on its own connection and thread until destroyed.
class FakeSecretService {
 public:
  // accept_plain: the "plain" algorithm is granted (every other one is NotSupported);
  // otherwise every request fails.
  explicit FakeSecretService(bool accept_plain) : accept_plain_(accept_plain) {
    // A context of its own lets the service answer on thread_ while the test's thread is blocked
    // inside connect_keyring_store.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex m;
    // Held before the thread starts: the thread cannot set started_ or notify until wait_for has
    // released the mutex, so the wake-up is not lost.
    std::unique_lock lock(m);
    std::condition_variable ready;
    thread_ = std::thread([&] {
      // Has to precede start(): GDBus delivers an object's method calls to the context that was
      // the thread default when the object was registered.
      g_main_context_push_thread_default(context_);
      {
        std::lock_guard inner(m);
        started_ = start();
        ready.notify_one();
      }
      // After a failed start the thread simply ends; the destructor can still join it.
      if (started_) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    ready.wait_for(lock, std::chrono::seconds(10), [&] { return started_.has_value(); });
  }
  ~FakeSecretService() {
    // The service thread owns the context from push to pop, so the quit is queued there and runs
    // inside the loop. Calling g_main_loop_quit directly could come before g_main_loop_run, which
    // would then mark the loop as running again and leave join waiting for ever. If the thread has
    // already ended, the lambda runs right here and does no harm.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // Once joined, no on_call can be running, so the members it uses can be torn down. The checks
    // below cover a start() that stopped halfway.
    thread_.join();
    if (connection_ != nullptr) {
      if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
      // Leaving the bus also gives up the service name, which the next test's instance needs to
      // claim.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // No result from start() within the constructor's wait counts as not serving.
  bool serving() const { return started_.value_or(false); }
  std::vector<std::string> algorithms_asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  bool start() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return false;
    GError* error = nullptr;
    // A private connection rather than the shared one g_bus_get returns, so closing it in the
    // destructor does not cut off other users of the bus in this process.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) return fail(error);
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node_ == nullptr) return fail(error);
    static const GDBusInterfaceVTable vtable = {&FakeSecretService::on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that finds the name also
    // finds the object. A registration id of 0 means failure.
    registration_ =
        g_dbus_connection_register_object(connection_, "/org/freedesktop/secrets",
                                          node_->interfaces[0], &vtable, this, nullptr, &error);
    if (registration_ == 0) return fail(error);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) return fail(error);
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // DO_NOT_QUEUE makes the request fail at once when another process owns the name; start() then
    // returns false without a recorded failure, and the test stops at its serving() check.
    return result == 1;  // primary owner
  }
  // Records the failure, takes over and frees the error, and returns false so that start() can
  // return the call directly.
  static bool fail(GError* error) {
    ADD_FAILURE() << (error != nullptr ? error->message : "unknown");
    if (error != nullptr) g_error_free(error);
    return false;
  }

  // Runs on thread_; self_ptr is the `this` given at registration.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
    auto* self = static_cast<FakeSecretService*>(self_ptr);
    const gchar* algorithm = nullptr;
    GVariant* input = nullptr;
    // "&s" borrows the string from parameters, while "v" returns a new reference that has to be
    // released. asked_ stores its own copy of the name.
    g_variant_get(parameters, "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    {
      std::lock_guard lock(self->mutex_);
      self->asked_.emplace_back(algorithm);
    }
    if (std::string_view(method) == "OpenSession" && self->accept_plain_ &&
        std::string_view(algorithm) == "plain") {
      // Each of the return calls consumes the invocation, so exactly one may run per request;
      // hence the early return.
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
      return;
    }
    // NotSupported is what moves the client on from the encrypted algorithm to "plain", as the
    // order checked in the first test shows.
    if (self->accept_plain_) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.NotSupported", "algorithm not supported");
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "the fake service is broken");
    }
  }

  // Set before the thread starts and constant from then on, so on_call reads it without the lock.
  const bool accept_plain_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  std::optional<bool> started_;
  std::thread thread_;
  // Guards asked_, which the service thread fills and the test's thread reads.
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

class FakeSecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the private bus the fake service could claim its name on the user's own desktop
    // session. A fatal failure in SetUp keeps the test body from running.
    ASSERT_NE(std::getenv("ZZ_KEYRING_TEST_SESSION"), nullptr)
        << "run this program through keystore/tests/with_keyring_daemon.sh --no-daemon";
  }
};

TEST_F(FakeSecretServiceTest, AServiceThatOnlyOffersPlainIsRefused) {
  FakeSecretService service(/*accept_plain=*/true);
  ASSERT_TRUE(service.serving());
  auto connected = connect_keyring_store();
  ASSERT_FALSE(connected.ok()) << "a plain session would carry secrets in clear";
  EXPECT_EQ(connected.error().kind, SecretError::Kind::Unavailable);
  EXPECT_EQ(connected.error().text(),
            "secret backend unavailable: Platform failure: the Secret Service offered no "
            "encrypted session (algorithm plain)");
  // Shows that "plain" was really asked for, and the fake grants it: the refusal is the client's
  // own decision, not an error from the service.
  EXPECT_EQ(service.algorithms_asked(),
            (std::vector<std::string>{"dh-ietf1024-sha256-aes128-cbc-pkcs7", "plain"}));

  // The backend choice then falls back to the vault and says why.
  test::TempDir dir;
  // The fake service is still running, so this second connection attempt meets the same refusal.
  SecretsBackend backend = open_secret_store(dir.path(), /*force_vault=*/false);
  ASSERT_NE(backend.vault, nullptr);
  ASSERT_TRUE(backend.warning.has_value());
  EXPECT_EQ(backend.warning->rfind("No OS keychain (secret backend unavailable: Platform failure: "
                                   "the Secret Service offered no encrypted session",
                                   0),
            0u)
      << *backend.warning;
}

TEST_F(FakeSecretServiceTest, AFailingServiceIsUnavailableWithItsDescription) {
  FakeSecretService service(/*accept_plain=*/false);
  ASSERT_TRUE(service.serving());
  auto connected = connect_keyring_store();
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().kind, SecretError::Kind::Unavailable);
  const std::string text = connected.error().text();
  EXPECT_EQ(text.rfind("secret backend unavailable: Platform failure: ", 0), 0u) << text;
  // Searched for rather than compared whole, since GDBus may put the D-Bus error name in front of
  // the service's message.
  EXPECT_NE(text.find("the fake service is broken"), std::string::npos) << text;
}

}  // namespace
}  // namespace zz::keystore
