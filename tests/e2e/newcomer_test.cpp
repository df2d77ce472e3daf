// A new user's first hour on the real program: from an empty profile, without a keyring, to a
// first answer from a local Ollama-style server, reading what the page says at each step; and the
// key file, locked after a restart, named as the reason a key is missing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/http/testing/fake_server.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/settings_page.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

using nlohmann::json;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;

#define ASSERT_DONE(expr)                     \
  do {                                        \
    auto done_ = (expr);                      \
    ASSERT_TRUE(done_.ok()) << done_.error(); \
  } while (false)

// Sets an input's value as typing would (the page hears an input event): the driver's keys
// cannot carry characters outside the Basic Multilingual Plane.
Result<void, std::string> set_value(WebDriver& driver, const std::string& css,
                                    const std::string& text) {
  auto set = driver.execute(
      "const el = document.querySelector(" + json(css).dump() +
      ");"
      "const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
      "setter.call(el, " +
      json(text).dump() +
      ");"
      "el.dispatchEvent(new Event('input', { bubbles: true }));"
      "return el.value;");
  if (!set) return zz::err(set.error());
  if (*set != text) return zz::err("the field holds " + set->dump());
  return {};
}

Result<void, std::string> open_tab(WebDriver& driver, const std::string& name) {
  return press(driver,
               "//nav[contains(@class,'tabs') and not(contains(@class,'shell-placeholder'))]"
               "//button[.='" +
                   name + "']");
}

Result<void, std::string> send_text(WebDriver& driver, const std::string& text) {
  if (auto typed = fill(driver, "footer.composer textarea", text); !typed) return typed;
  return press(driver, "//footer[contains(@class,'composer')]//button[.='Send']");
}

// The chat's banners, joined with " | ".
constexpr const char* kBanners =
    "[...document.querySelectorAll('section.chat > .banner')].map((b) => b.textContent)"
    ".join(' | ')";

Result<void, std::string> wait_banner_holding(WebDriver& driver, const std::string& part) {
  auto seen = driver.wait_for(
      std::string("(") + kBanners + ").includes(" + json(part).dump() + ") || null", kSettingsWait);
  if (seen) return {};
  auto now = driver.execute(std::string("return ") + kBanners + ";");
  return zz::err(seen.error() + "\nbanners: " + (now ? now->dump() : now.error()));
}

std::string ollama_chunk(const std::string& delta, const char* finish) {
  json chunk = {{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"created", 1},
                {"model", "llama-e2e"},
                {"system_fingerprint", "fp_ollama"},
                {"choices",
                 {{{"index", 0},
                   {"delta", {{"role", "assistant"}, {"content", delta}}},
                   {"finish_reason", finish == nullptr ? json() : json(finish)}}}}};
  return sse(chunk.dump());
}

TEST(Newcomer, FromAnEmptyProfileToAFirstAnswerFromALocalServer) {
  FakeServer server;
  server.enqueue(Reply::json(200, R"({"object":"list","data":[{"id":"llama-e2e","object":"model",)"
                                  R"("created":1,"owned_by":"library"}]})")
                     .for_path("/v1/models"));
  server.enqueue(
      Reply::sse({ollama_chunk("Hi ", nullptr), ollama_chunk("there", "stop"), "data: [DONE]\n\n"})
          .for_path("/v1/chat/completions"));
  Profile profile;  // nothing stored: the program starts on its defaults, without a keyring
  auto started = start_at_composer();
  ASSERT_TRUE(started.ok()) << started.error();
  WebDriver& driver = *started;

  // A first try before anything is set up: no model can take it.
  ASSERT_DONE(send_text(driver, "Hello"));
  ASSERT_DONE(wait_banner_holding(driver, "No usable model: "));

  ASSERT_DONE(open_settings(driver));
  ASSERT_DONE(
      wait_text(driver, "document.querySelector('.key-file button').textContent", "Create"));
  auto page = driver.execute("return document.querySelector('.page.settings').innerText;");
  ASSERT_TRUE(page.ok()) << page.error();
  const std::string text = page->get<std::string>();
  EXPECT_NE(text.find("Keys are stored in the encrypted key file"), std::string::npos) << text;
  EXPECT_EQ(text.find("passphrase-vault"), std::string::npos) << text;
  EXPECT_EQ(text.find("unlock it"), std::string::npos) << "nothing to unlock yet:\n" << text;

  // The key file's rule stands beside its field, counted in characters: four emoji are four.
  constexpr const char* kRule = "document.querySelector('.passphrase-rule').textContent";
  constexpr const char* kCreateOff =
      "String([...document.querySelectorAll('.key-file button')]"
      ".find((b) => b.textContent === 'Create').disabled)";
  ASSERT_DONE(wait_text(driver, kRule, "At least 8 characters."));
  ASSERT_DONE(set_value(driver, "input[aria-label='Passphrase']", "🔑🔑🔑🔑"));
  ASSERT_DONE(set_value(driver, "input[aria-label='Repeat passphrase']", "🔑🔑🔑🔑"));
  ASSERT_DONE(wait_text(driver, kCreateOff, "true"));
  ASSERT_DONE(set_value(driver, "input[aria-label='Passphrase']", "🔑🔑🔑🔑🔑🔑🔑🔑"));
  ASSERT_DONE(wait_text(driver, kRule, "At least 8 characters. The two passphrases differ."));
  ASSERT_DONE(wait_text(driver, kCreateOff, "true"));
  ASSERT_DONE(set_value(driver, "input[aria-label='Repeat passphrase']", "🔑🔑🔑🔑🔑🔑🔑🔑"));
  ASSERT_DONE(wait_text(driver, kCreateOff, "false"));

  // Ollama: on, at its server's root as its own documents write it; the field shows its default.
  auto placeholder = driver.execute(
      "return document.querySelector(\"input[aria-label='Ollama base URL']\").placeholder;");
  ASSERT_TRUE(placeholder.ok()) << placeholder.error();
  EXPECT_EQ(*placeholder, "http://127.0.0.1:11434/v1 (default)");
  ASSERT_DONE(press(driver,
                    "//div[contains(@class,'provider-row')][.//b[.='Ollama']]//input[@type="
                    "'checkbox']"));
  ASSERT_DONE(fill(driver, "input[aria-label='Ollama base URL']", server.url()));
  ASSERT_DONE(wait_text(
      driver,
      "String([...document.querySelectorAll('.provider-row .muted.small')]"
      ".some((d) => d.textContent === \"Ollama's API is under /v1, which is added to this "
      "address.\"))",
      "true"));
  ASSERT_DONE(press_save(driver));
  ASSERT_DONE(
      wait_text(driver, "document.querySelector('.sticky .muted')?.textContent ?? ''", "Saved."));
  // Its test reaches /v1 and says nothing of a key file Ollama does not need.
  ASSERT_DONE(press(driver, provider_button("Ollama", "Test connection")));
  ASSERT_DONE(wait_text(driver, provider_texts("Ollama"),
                        "no key needed (optional bearer) | OK: 1 models"));

  // The price-list refresh answers beside its button, not in the Save row.
  ASSERT_DONE(press(driver, "//button[.='Refresh OpenRouter models & prices']"));
  ASSERT_DONE(wait_text(driver, "document.querySelector('.refresh-status')?.textContent ?? ''",
                        "OpenRouter is disabled or has no key"));
  ASSERT_DONE(
      wait_text(driver, "document.querySelector('.sticky .muted')?.textContent ?? ''", "Saved."));

  // A question is asked in the page's own dialog, and Cancel changes nothing.
  ASSERT_DONE(press(driver, "//label[contains(.,'Bypass all')]/input"));
  ASSERT_DONE(wait_text(driver, "document.querySelector('.modal.confirm p')?.textContent ?? ''",
                        "Bypass all approvals? The agent will act without asking (the hard guard "
                        "still asks). Bypass resets when the app restarts."));
  ASSERT_DONE(press(driver, "//div[contains(@class,'confirm')]//button[.='Cancel']"));
  ASSERT_DONE(
      wait_text(driver, "String(document.querySelector('.modal.confirm') === null)", "true"));

  // Back in the chat the old "No usable model" is gone, and the local model answers.
  ASSERT_DONE(open_tab(driver, "Chat"));
  ASSERT_DONE(driver.wait_for("document.querySelector('footer.composer textarea')", kPageWait));
  ASSERT_DONE(wait_text(driver, kBanners, ""));
  ASSERT_DONE(press(driver, "//select[@aria-label='Provider']/option[@value='ollama']"));
  ASSERT_DONE(fill(driver, "input[aria-label='Model']", "llama-e2e"));
  ASSERT_DONE(send_text(driver, "Hello"));
  ASSERT_DONE(wait_text(driver,
                        "String([...document.querySelectorAll('.msg.assistant')].some((m) => "
                        "m.textContent.includes('Hi there')))",
                        "true"));
  EXPECT_EQ(server.requests().back().path, "/v1/chat/completions");
}

TEST(Newcomer, ALockedKeyFileAfterARestartIsNamedWhereTheKeyIsMissing) {
  FakeServer server;
  Profile profile;
  profile.store_settings_for(server.url("/v1"), "llama-e2e", [&](app::settings::AppSettings& s) {
    s.providers[providers::ProviderId::ollama].enabled = false;
    s.providers[providers::ProviderId::openai].enabled = true;
    s.providers[providers::ProviderId::openai].base_url = server.url("/v1");
    s.fallback.chain = {{providers::ProviderId::openai, "gpt-e2e"}};
  });
  {
    auto driver = start_at_composer();
    ASSERT_TRUE(driver.ok()) << driver.error();
    auto created = invoke(*driver, "unlock_vault", {{"passphrase", "lantern in the blue shed"}});
    ASSERT_TRUE(created.ok() && (*created)["ok"] == true)
        << (created.ok() ? created->dump() : created.error());
    auto saved = invoke(*driver, "set_api_key", {{"provider", "openai"}, {"key", "sk-e2e-123456"}});
    ASSERT_TRUE(saved.ok() && (*saved)["ok"] == true)
        << (saved.ok() ? saved->dump() : saved.error());
  }
  auto started = start_at_composer();
  ASSERT_TRUE(started.ok()) << started.error();
  WebDriver& driver = *started;
  ASSERT_DONE(send_text(driver, "Hello"));
  ASSERT_DONE(wait_banner_holding(
      driver,
      "gpt-e2e on openai (the encrypted key file is locked: unlock it in Settings under Encrypted "
      "key file)"));
  EXPECT_EQ(server.request_count(), 0u) << "nothing was sent without a key";
}

}  // namespace
}  // namespace zz::e2e
