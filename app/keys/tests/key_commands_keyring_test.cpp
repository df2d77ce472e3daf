// The key command bodies over a real gnome-keyring-daemon on a private D-Bus session
// (keystore/tests/with_keyring_daemon.sh starts both; ctest runs this program through it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "app/keys/key_commands.hpp"
#include "keystore/keyring_store.hpp"
#include "keystore/tests/keyring_daemon.hpp"

namespace zz::app::keys {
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

// With the keyring daemon stopped, every key command answers within one keyring bound with the
// keyring's reason, and reading the five keys for a send costs one bound, not five; once the
// daemon goes on, the same commands work again.
TEST_F(KeyCommandsKeyringTest, WithTheKeyringStoppedEveryKeyCommandAnswersWithItsReason) {
  ASSERT_TRUE(set_api_key(*store_, ProviderId::openai, "sk-openai-before-1234").ok());
  const pid_t broken = keystore::test::break_keyring(keystore::test::KeyringFault::stopped);
  ASSERT_NE(broken, 0);
  const std::string reason =
      "secret backend unavailable: " + std::string(keystore::kKeyringNoAnswer);
  constexpr auto kSlack = std::chrono::seconds(3);
  struct Case {
    const char* name;
    std::function<Result<std::string, std::string>()> command;
  };
  const Case cases[] = {
      {"key_status", [&] { return key_status(*store_); }},
      {"set_api_key",
       [&] { return set_api_key(*store_, ProviderId::anthropic, "sk-ant-12345678"); }},
      {"delete_api_key", [&] { return delete_api_key(*store_, ProviderId::openai); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto answer = c.command();
    EXPECT_LE(std::chrono::steady_clock::now() - start, keystore::kKeyringCallBound + kSlack);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().rfind(reason, 0), 0u) << answer.error();
  }
  const auto start = std::chrono::steady_clock::now();
  const KeyReads reads = read_all_api_keys(*store_);
  EXPECT_LE(std::chrono::steady_clock::now() - start, keystore::kKeyringCallBound + kSlack);
  ASSERT_EQ(reads.failures.size(), providers::kProviderIds.size());
  for (const auto& [provider, text] : reads.failures) {
    EXPECT_EQ(text.rfind(reason, 0), 0u) << text;
    EXPECT_EQ(reads.keys.at(provider), std::nullopt);
  }

  ASSERT_TRUE(keystore::test::mend_keyring(keystore::test::KeyringFault::stopped, broken));
  auto statuses = key_status(*store_);
  ASSERT_TRUE(statuses.ok()) << statuses.error();
  EXPECT_NE(statuses->find(R"("openai":{"present":true,"last4":"1234"})"), std::string::npos)
      << *statuses;
  EXPECT_EQ(read_all_api_keys(*store_).failures.size(), 0u);
  EXPECT_EQ(delete_api_key(*store_, ProviderId::openai).value(), "null");
}

}  // namespace
}  // namespace zz::app::keys
