// Choosing the key store when no Secret Service can be reached, or when the vault is forced.
// (With a working Secret Service: tests/keyring_store_test.cpp.)
#include "keystore/backend.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "keystore/tests/temp_dir.hpp"

namespace zz::keystore {
namespace {

constexpr KdfParams kFast{64, 1, 1};

// Points the session bus at a socket that does not exist, for this process only.
class NoSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens at this path unless a test binds a socket there itself, as the forced-vault
    // test does.
    bus_path_ = dir_.path() / "no-bus-here";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus_path_.string()).c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  test::TempDir dir_;
  std::filesystem::path bus_path_;
};

TEST_F(NoSessionBus, TheVaultIsInForceWithTheNoKeychainWarning) {
  SecretsBackend backend = open_secret_store(dir_.path(), /*force_vault=*/false, kFast);
  ASSERT_NE(backend.store, nullptr);
  ASSERT_NE(backend.vault, nullptr);
  // Both pointers must lead to one object, so that unlocking through vault also opens what callers
  // reach through store. The cast makes the comparison one between base-class pointers.
  EXPECT_EQ(backend.store.get(), static_cast<SecretStore*>(backend.vault.get()));
  EXPECT_EQ(backend.store->backend_name(), "passphrase-vault");
  ASSERT_TRUE(backend.warning.has_value());
  const std::string& w = *backend.warning;
  // rfind with position 0 can match only at the start, so this is a prefix check. The D-Bus error
  // text between prefix and tail is left open.
  EXPECT_EQ(w.rfind("No OS keychain (secret backend unavailable: Platform failure: ", 0), 0u) << w;
  const std::string tail =
      "). Keys are kept in an encrypted key file (Argon2id + XChaCha20-Poly1305), under Settings, "
      "Encrypted key file.";
  // Without this check a shorter warning would make the subtraction below wrap around.
  ASSERT_GE(w.size(), tail.size());
  EXPECT_EQ(w.substr(w.size() - tail.size()), tail) << w;
  EXPECT_EQ(backend.vault->path(), dir_.path() / "secrets.vault");
  EXPECT_EQ(backend.vault->status(), VaultState::New);
  // Opening a new vault writes nothing; the file appears only with the first unlock, as the next
  // test shows.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "secrets.vault"));
}

TEST_F(NoSessionBus, TheForcedVaultTriesNoConnectionAndUsesTheGivenFolder) {
  // A socket at the bus address that would see any connection attempt.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating zero.
  ASSERT_LT(bus_path_.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, bus_path_.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  ::setenv(kForceVaultVariable, "", 1);
  EXPECT_TRUE(force_vault_from_environment()) << "the empty value forces the vault too";
  SecretsBackend backend =
      open_secret_store(dir_.path() / "app", force_vault_from_environment(), kFast);
  ::unsetenv(kForceVaultVariable);
  EXPECT_FALSE(force_vault_from_environment());
  EXPECT_EQ(backend.warning, "Keys are kept in the passphrase vault.");
  ASSERT_NE(backend.vault, nullptr);
  EXPECT_EQ(backend.store.get(), static_cast<SecretStore*>(backend.vault.get()));
  EXPECT_EQ(backend.store->backend_name(), "passphrase-vault");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "app")) << "building it touches no file";
  // The kernel queues a connection on a listening socket even before accept is called, so an
  // attempt made during open_secret_store would still be found here. The socket is non-blocking,
  // so with an empty queue accept returns -1 at once instead of hanging the test.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "nobody connected to the bus";
  ::close(listener);

  // The first unlock of a new vault sets its passphrase and creates both the missing folder and
  // the file; the folder must be open to its owner alone.
  ASSERT_TRUE(backend.vault->unlock("eight chars").ok());
  EXPECT_EQ(backend.vault->status(), VaultState::Unlocked);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "app" / "secrets.vault"));
  EXPECT_EQ(test::mode_of(dir_.path() / "app"), 0700u);
}

}  // namespace
}  // namespace zz::keystore
