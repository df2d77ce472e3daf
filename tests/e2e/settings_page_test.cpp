// The settings page on the real program: the key file created and a key saved into it from the
// page, a fallback chain edited and saved that the program still holds after a restart, and an
// emergency-stop shortcut the program cannot take.
#include "tests/e2e/settings_page.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "keystore/vault_store.hpp"
#include "tests/e2e/e2e_profile.hpp"

namespace zz::e2e {
namespace {

using nlohmann::json;

// Creating the key file derives its key with the full costs; under the sanitizers that takes
// a while, so the wait is two of the driver's bounded waits.
Result<void, std::string> wait_unlocked(WebDriver& driver) {
  const std::string expr =
      "document.querySelector('.key-file').textContent.includes('Unlocked for this session.')";
  auto first = driver.wait_for(expr, kSettingsWait);
  if (first) return {};
  auto second = driver.wait_for(expr, kSettingsWait);
  if (second) return {};
  auto shown = driver.execute("return document.querySelector('.key-file').textContent;");
  return zz::err(second.error() + "\nshown: " + (shown ? shown->dump() : shown.error()));
}

TEST(SettingsPage, KeySavedInThePageIsInTheKeyFile) {
  const std::string passphrase = "lantern in the blue shed";
  const std::string key = "sk-or-v1-e2e-0123456789abcd";
  Profile profile;
  auto driver = start_program();
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto opened = open_settings(*driver);
  ASSERT_TRUE(opened.ok()) << opened.error();

  // No key file yet: the page offers to create one, and Create waits for eight characters typed
  // twice.
  auto offered =
      wait_text(*driver, "document.querySelector('.key-file button').textContent", "Create");
  ASSERT_TRUE(offered.ok()) << offered.error();
  auto filled = fill(*driver, "input[placeholder='Passphrase']", passphrase);
  ASSERT_TRUE(filled.ok()) << filled.error();
  auto repeated = fill(*driver, "input[placeholder='Repeat passphrase']", passphrase);
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  auto created = press(*driver, "//section[contains(@class,'key-file')]//button[.='Create']");
  ASSERT_TRUE(created.ok()) << created.error();
  auto unlocked = wait_unlocked(*driver);
  ASSERT_TRUE(unlocked.ok()) << unlocked.error();

  auto typed = fill(*driver, "input[aria-label='OpenRouter API key']", "  " + key + " ");
  ASSERT_TRUE(typed.ok()) << typed.error();
  auto saved = press(*driver, provider_button("OpenRouter", "Save key"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  auto shown = wait_text(*driver, provider_texts("OpenRouter"),
                         "key ••••abcd | Saved to the encrypted key file.");
  EXPECT_TRUE(shown.ok()) << shown.error();

  // The file holds the key, trimmed, under the passphrase, and never in clear.
  const auto file = profile.data_dir() / "secrets.vault";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(key), std::string::npos);
  keystore::VaultStore vault(file);
  auto opened_vault = vault.unlock(passphrase);
  ASSERT_TRUE(opened_vault.ok()) << opened_vault.error().text();
  auto stored = vault.get("provider:openrouter");
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(stored->value_or("<none>"), key);
}

// The chain as the page lists it: "{provider}:{model}" per item.
const char* const kShownChain =
    "[...document.querySelectorAll('.chain-editor ol li')].map((li) => "
    "li.querySelector('.chip').textContent + ':' + li.querySelector('code').textContent)"
    ".join(', ')";

std::string chain_button(const std::string& model, const std::string& name) {
  return "//div[contains(@class,'chain-editor')]//li[.//code[.='" + model +
         "']]//button[starts-with(@aria-label,'" + name + ": ')]";
}

TEST(SettingsPage, ChainEditedAndSavedIsWhatTheProgramHoldsAfterARestart) {
  Profile profile;
  json before_restart;
  {
    auto driver = start_program();
    ASSERT_TRUE(driver.ok()) << driver.error();
    auto opened = open_settings(*driver);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto listed =
        wait_text(*driver, kShownChain,
                  "OpenRouter:openai/gpt-5.4-mini, OpenRouter:google/gemini-3-flash-preview, "
                  "OpenRouter:anthropic/claude-haiku-5.5, "
                  "OpenRouter:google/gemini-2.5-flash-lite, OpenRouter:qwen/qwen3.7-flash");
    ASSERT_TRUE(listed.ok()) << listed.error();

    for (const auto& step :
         {chain_button("qwen/qwen3.7-flash", "Move up"),
          chain_button("google/gemini-3-flash-preview", "Remove"),
          std::string("//select[@aria-label='Provider']/option[@value='ollama']")}) {
      auto clicked = press(*driver, step);
      ASSERT_TRUE(clicked.ok()) << step << ": " << clicked.error();
    }
    auto typed =
        fill(*driver, "input[placeholder='model id, e.g. qwen/qwen3.7-flash']", " llama3.2:1b ");
    ASSERT_TRUE(typed.ok()) << typed.error();
    auto added = press(*driver, "//div[contains(@class,'chain-editor')]//button[.='Add']");
    ASSERT_TRUE(added.ok()) << added.error();
    auto edited =
        wait_text(*driver, kShownChain,
                  "OpenRouter:openai/gpt-5.4-mini, OpenRouter:anthropic/claude-haiku-5.5, "
                  "OpenRouter:qwen/qwen3.7-flash, OpenRouter:google/gemini-2.5-flash-lite, "
                  "Ollama:llama3.2:1b");
    ASSERT_TRUE(edited.ok()) << edited.error();

    auto saved = press_save(*driver);
    ASSERT_TRUE(saved.ok()) << saved.error();
    auto status =
        wait_text(*driver, "document.querySelector('.sticky .muted')?.textContent", "Saved.");
    ASSERT_TRUE(status.ok()) << status.error();
    auto read = invoke(*driver, "get_settings");
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ((*read)["ok"], true) << read->dump();
    before_restart = (*read)["v"];
  }

  // A new program over the same data folder.
  auto driver = start_program();
  ASSERT_TRUE(driver.ok()) << driver.error();
  ASSERT_TRUE(driver->wait_for("window.__ZZ_BRIDGE__", kSettingsWait).ok());
  auto read = invoke(*driver, "get_settings");
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ((*read)["ok"], true) << read->dump();
  const json& after = (*read)["v"];
  EXPECT_EQ(after["fallback"]["chain"], json::parse(R"([
    {"provider":"openrouter","model":"openai/gpt-5.4-mini"},
    {"provider":"openrouter","model":"anthropic/claude-haiku-5.5"},
    {"provider":"openrouter","model":"qwen/qwen3.7-flash"},
    {"provider":"openrouter","model":"google/gemini-2.5-flash-lite"},
    {"provider":"ollama","model":"llama3.2:1b"}])"));
  // Nothing but the chain was edited, and the whole record came back as it was saved.
  EXPECT_EQ(after, before_restart);
  json defaults = json::parse(app::settings::serialize_app_settings(
      app::settings::default_settings_for(std::filesystem::path(getenv("HOME")) / "ZovZuvid")));
  defaults["fallback"]["chain"] = after["fallback"]["chain"];
  EXPECT_EQ(after, defaults);
}

TEST(SettingsPage, AnUnparsableHotkeyShowsTheParsersTextAndStoresNothing) {
  Profile profile;
  auto driver = start_program();
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto opened = open_settings(*driver);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto before = invoke(*driver, "get_settings");
  ASSERT_TRUE(before.ok()) << before.error();
  auto typed = fill(*driver, "input[aria-label='Emergency-stop shortcut']", "Ctrl+Alt+Bogus");
  ASSERT_TRUE(typed.ok()) << typed.error();
  auto saved = press_save(*driver);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The parser refuses the text before anything is stored; the page shows its answer as it came.
  auto status = wait_text(*driver, "document.querySelector('.sticky .muted')?.textContent",
                          "invalid shortcut `Ctrl+Alt+Bogus`: unknown key `Bogus`");
  EXPECT_TRUE(status.ok()) << status.error();
  auto read = invoke(*driver, "get_settings");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ((*read)["v"]["estop_hotkey"], (*before)["v"]["estop_hotkey"]) << read->dump();
}

}  // namespace
}  // namespace zz::e2e
