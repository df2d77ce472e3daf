// The key command bodies over a real gnome-keyring-daemon on a private D-Bus session
// (keystore/tests/with_keyring_daemon.sh starts both; ctest runs this program through it).
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/keys/key_commands.hpp"
#include "keystore/keyring_store.hpp"

namespace zz::app {
namespace {

class KeyCommandsKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("ZZ_KEYRING_TEST_SESSION"), nullptr)
        << "run this program through keystore/tests/with_keyring_daemon.sh (ctest does), so it "
           "never touches a real keyring";
    auto connected = keystore::connect_keyring_store();
    ASSERT_TRUE(connected.ok()) << connected.error().text();
    store_ = std::move(connected).value();
  }

  std::shared_ptr<keystore::KeyringStore> store_;
};

TEST_F(KeyCommandsKeyringTest, TheKeyCommandsWorkOverTheSecretService) {
  auto set = set_api_key(*store_, ProviderId::ollama, "  ollama-token-1234 ");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set.value(), R"({"present":true,"last4":"1234"})");
  auto statuses = key_status(*store_);
  ASSERT_TRUE(statuses.ok()) << statuses.error();
  EXPECT_NE(statuses.value().find(R"("ollama":{"present":true,"last4":"1234"})"), std::string::npos)
      << statuses.value();
  EXPECT_EQ(load_all_api_keys(*store_).at(ProviderId::ollama), "ollama-token-1234");
  EXPECT_EQ(delete_api_key(*store_, ProviderId::ollama).value(), "null");
  EXPECT_EQ(load_all_api_keys(*store_).at(ProviderId::ollama), std::nullopt);
}

}  // namespace
}  // namespace zz::app
