// The settings page on the real program with a real Secret Service: gnome-keyring-daemon on the
// test's private session bus (CTest starts it). A key saved in the page is in the keyring, read
// back with secret-tool; deleted in the page, it is gone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "keystore/keyring_store.hpp"
#include "keystore/tests/run_process.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/settings_page.hpp"

namespace zz::e2e {
namespace {

keystore::test::ProcessResult lookup(const std::string& entry) {
  return keystore::test::run_process({"secret-tool", "lookup", "service",
                                      std::string(keystore::kKeyringService), "username", entry},
                                     "");
}

TEST(KeyringSettings, KeySavedInThePageIsInTheKeyringAndDeletedFromIt) {
  const std::string key = "sk-ant-e2e-keyring-7f3e";
  Profile profile;
  // The keyring, not the vault the other whole-program tests force.
  unsetenv("ZOV_ZUVID_FORCE_VAULT");
  auto driver = start_program();
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto opened = open_settings(*driver);
  ASSERT_TRUE(opened.ok()) << opened.error();

  auto store = driver->wait_for(
      "[...document.querySelectorAll('.settings p')].find((p) => p.textContent.startsWith('Keys "
      "are stored in'))?.textContent",
      kSettingsWait);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(*store,
            "Keys are stored in the desktop keyring and never leave this device except to the "
            "provider you chose.");
  auto no_file = driver->execute("return document.querySelector('input[placeholder=Passphrase]');");
  ASSERT_TRUE(no_file.ok()) << no_file.error();
  EXPECT_TRUE(no_file->is_null()) << "no key file while the keyring is in use";

  auto typed = fill(*driver, "input[aria-label='Anthropic API key']", key);
  ASSERT_TRUE(typed.ok()) << typed.error();
  auto saved = press(*driver, provider_button("Anthropic", "Save key"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  auto shown =
      wait_text(*driver, provider_texts("Anthropic"), "key ••••7f3e | Saved to the OS keychain.");
  ASSERT_TRUE(shown.ok()) << shown.error();

  auto found = lookup("provider:anthropic");
  EXPECT_EQ(found.exit_code, 0) << found.output;
  // secret-tool ends the secret with a line break only on a terminal.
  if (!found.output.empty() && found.output.back() == '\n') found.output.pop_back();
  EXPECT_EQ(found.output, key);

  auto deleted = press(*driver, provider_button("Anthropic", "Delete"));
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  // A key goes only after the page's own question is answered yes.
  auto confirmed = press(*driver, "//div[contains(@class,'confirm-backdrop')]//button[.='Delete']");
  ASSERT_TRUE(confirmed.ok()) << confirmed.error();
  auto gone = wait_text(*driver, provider_texts("Anthropic"), "no key | ");
  ASSERT_TRUE(gone.ok()) << gone.error();
  auto after = lookup("provider:anthropic");
  EXPECT_NE(after.exit_code, 0) << after.output;
  EXPECT_EQ(after.output, "");
}

}  // namespace
}  // namespace zz::e2e
