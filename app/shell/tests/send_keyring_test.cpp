// send_message with its keys in a real Secret Service (a gnome-keyring-daemon on a private D-Bus
// session, from keystore/tests/with_keyring_daemon.sh): a keyring that stops answering, or dies,
// during the program's life makes a send that needs a key fail in time with the keyring's
// reason; the keyring back, the next send runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/keys/key_commands.hpp"
#include "app/settings/settings_service.hpp"
#include "app/shell/send_message.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "keystore/keyring_store.hpp"
#include "keystore/tests/keyring_daemon.hpp"
#include "platform/http/testing/fake_server.hpp"

namespace zz::app::shell {
namespace {

using namespace std::chrono_literals;
using keystore::test::KeyringFault;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using providers::ProviderId;

class SendKeyringTest : public ::testing::TestWithParam<KeyringFault> {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("ZZ_KEYRING_TEST_SESSION"), nullptr)
        << "run this program through keystore/tests/with_keyring_daemon.sh (ctest does)";
    StartupEnvironment env = testing::temp_profile(dir_.path());
    env.force_vault = false;
    AppStateOptions options;
    options.events = std::make_shared<testing::RecordingEvents>();
    options.runtime = &runtime_;
    options.vault_params = testing::kCheapVault;
    options.connect_keyring = keystore::connect_keyring_store;
    auto built = build_app_state(env, std::move(options));
    ASSERT_TRUE(built.ok()) << built.error();
    state_ = std::move(built).value();
    ASSERT_EQ(state_->vault, nullptr) << "the keyring should be in force";
    AppSettings settings = settings_snapshot(*state_->settings);
    for (auto& [id, p] : settings.providers) p.enabled = id == ProviderId::openai;
    settings.providers[ProviderId::openai].base_url = server_.url("/v1");
    settings.fallback.chain = {{ProviderId::openai, "gpt-test"}};
    ASSERT_TRUE(apply_settings(*state_->settings, settings).ok());
    ASSERT_TRUE(set_api_key(*state_->secrets, ProviderId::openai, "sk-keyring-openai").ok());
    auto session = state_->store->create_session("t");
    ASSERT_TRUE(session.ok());
    session_id_ = session->id;
  }
  void TearDown() override {
    if (state_) (void)delete_api_key(*state_->secrets, ProviderId::openai);
  }

  Result<std::string, std::string> send(std::shared_ptr<testing::RecordingChannel> channel) {
    return send_message_body(*state_, session_id_, "hello", {}, std::nullopt, std::move(channel));
  }

  storage::testing::TempDir dir_;
  platform::runtime::Runtime runtime_;
  FakeServer server_;
  std::shared_ptr<AppState> state_;
  std::string session_id_;
};

TEST_P(SendKeyringTest, ASendThatNeedsAKeyItCannotReadFailsInTimeWithTheReasonAndWorksOnceBack) {
  const KeyringFault fault = GetParam();
  const pid_t broken = keystore::test::break_keyring(fault);
  ASSERT_NE(broken, 0);
  const auto start = std::chrono::steady_clock::now();
  auto refused = send(std::make_shared<testing::RecordingChannel>());
  const auto took = std::chrono::steady_clock::now() - start;
  // Killed, the bus starts a daemon on demand whose keyring waits locked for the desktop's
  // password prompt (the unlock step's longer bound); stopped, nothing answers at all (one
  // bound). Either way the send answers in time.
  EXPECT_LE(took, 2 * keystore::kKeyringCallBound + keystore::kKeyringUnlockBound + 3s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("The openai key could not be read: secret backend ", 0), 0u)
      << refused.error();
  if (fault == KeyringFault::stopped) {
    EXPECT_LE(took, keystore::kKeyringCallBound + 3s);
    EXPECT_NE(refused.error().find(std::string(keystore::kKeyringNoAnswer)), std::string::npos)
        << refused.error();
  }
  EXPECT_EQ(server_.request_count(), 0u);

  ASSERT_TRUE(keystore::test::mend_keyring(fault, broken));
  server_.enqueue(Reply::sse(
      {"data: {\"choices\":[{\"delta\":{\"content\":\"back\"},\"finish_reason\":\"stop\"}]}\n\n",
       "data: [DONE]\n\n"}));
  auto channel = std::make_shared<testing::RecordingChannel>();
  auto sent = send(channel);
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE(channel->wait_for_type("run_finished", 30s));
  EXPECT_EQ(channel->of_type("run_finished").back()["outcome"]["kind"], "completed");
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Authorization"),
            std::optional<std::string>("Bearer sk-keyring-openai"));
}

INSTANTIATE_TEST_SUITE_P(Faults, SendKeyringTest,
                         ::testing::Values(KeyringFault::stopped, KeyringFault::killed),
                         [](const auto& info) {
                           return std::string(keystore::test::fault_name(info.param));
                         });

}  // namespace
}  // namespace zz::app::shell
