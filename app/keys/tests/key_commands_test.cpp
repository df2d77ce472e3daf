// The key and vault command bodies over the in-memory store and a real vault file.
#include "app/keys/key_commands.hpp"

#include <gtest/gtest.h>

#include "keystore/testing/memory_secret_store.hpp"
#include "keystore/tests/temp_dir.hpp"

namespace zz::app::keys {
namespace {

using keystore::KdfParams;
using keystore::SecretError;
using keystore::testing::MemorySecretStore;

constexpr KdfParams kFast{64, 1, 1};
const SecretError kLocked =
    SecretError::unavailable("the key vault is locked: enter its passphrase");

TEST(KeyCommands, KeyStatusAnswersAllFiveProvidersInOrderOrFailsAsAWhole) {
  MemorySecretStore store(MemorySecretStore::Entries{{"provider:gemini", "AIza-gemini-key"},
                                                     {"provider:ollama", "tok"},
                                                     {"provider:anthropic", ""},
                                                     {"unrelated", "x"}});
  auto reply = key_status(store);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), R"({"openrouter":{"present":false,"last4":null},)"
                           R"("openai":{"present":false,"last4":null},)"
                           R"("anthropic":{"present":false,"last4":null},)"
                           R"("gemini":{"present":true,"last4":"-key"},)"
                           R"("ollama":{"present":true,"last4":null}})");
  EXPECT_EQ(store.calls(),
            (std::vector<std::string>{"get provider:openrouter", "get provider:openai",
                                      "get provider:anthropic", "get provider:gemini",
                                      "get provider:ollama"}));

  store.fail_with(SecretError::backend("Platform failure: gone"));
  auto failed = key_status(store);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "secret backend error: Platform failure: gone");
}

TEST(KeyCommands, SetApiKeyTrimsUnicodeWhiteSpaceAndAnswersWhatIsStored) {
  struct Case {
    std::string_view name;
    ProviderId provider;
    std::string key;
    std::string stored;
    std::string reply;
  };
  const Case cases[] = {
      {"surrounded by blanks", ProviderId::openai, "  sk-abcdefgh \t\n", "sk-abcdefgh",
       R"({"present":true,"last4":"efgh"})"},
      {"no-break and ideographic spaces", ProviderId::anthropic,
       "\xc2\xa0sk-ant-123456\xe3\x80\x80", "sk-ant-123456", R"({"present":true,"last4":"3456"})"},
      {"seven characters", ProviderId::gemini, " 1234567 ", "1234567",
       R"({"present":true,"last4":null})"},
      {"ollama takes a key too", ProviderId::ollama, "bearer-token", "bearer-token",
       R"({"present":true,"last4":"oken"})"},
      {"inner blanks stay", ProviderId::openrouter, " a b c d e ", "a b c d e",
       R"({"present":true,"last4":" d e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySecretStore store;
    auto reply = set_api_key(store, c.provider, c.key);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value(), c.reply);
    EXPECT_EQ(store.entries().at(provider_entry_name(c.provider)), c.stored);
    // The answer comes from reading the entry back, not from the text sent.
    EXPECT_EQ(store.calls().back(), "get " + provider_entry_name(c.provider));
  }
}

TEST(KeyCommands, ABlankKeyIsRefusedBeforeTheStoreIsTouched) {
  for (std::string blank : {std::string(""), std::string("   "), std::string("\t\r\n"),
                            std::string("\xc2\xa0\xe2\x80\x83\xe3\x80\x80")}) {
    MemorySecretStore store;
    auto reply = set_api_key(store, ProviderId::openai, blank);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "empty key");
    EXPECT_TRUE(store.calls().empty());
  }
}

TEST(KeyCommands, StoreErrorsReachThePageAsTheirTextAndNeverQuoteTheKey) {
  MemorySecretStore store;
  store.fail_with(kLocked);
  const std::string key = "sk-very-secret-key";
  auto set = set_api_key(store, ProviderId::openai, key);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(),
            "secret backend unavailable: the key vault is locked: enter its passphrase");
  EXPECT_EQ(set.error().find(key), std::string::npos);
  auto removed = delete_api_key(store, ProviderId::openai);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), set.error());
}

TEST(KeyCommands, DeleteAnswersNullAlsoWithoutAKey) {
  MemorySecretStore store(MemorySecretStore::Entries{{"provider:openai", "sk-12345678"}});
  EXPECT_EQ(delete_api_key(store, ProviderId::openai).value(), "null");
  EXPECT_EQ(delete_api_key(store, ProviderId::openai).value(), "null");
  EXPECT_TRUE(store.entries().empty());
}

TEST(KeyCommands, LoadingAllKeysSwallowsErrorsAndCoversEveryProvider) {
  MemorySecretStore store(
      MemorySecretStore::Entries{{"provider:openrouter", "sk-or"}, {"provider:ollama", "tok"}});
  const ApiKeys keys = load_all_api_keys(store);
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys.at(ProviderId::openrouter), "sk-or");
  EXPECT_EQ(keys.at(ProviderId::openai), std::nullopt);
  EXPECT_EQ(keys.at(ProviderId::ollama), "tok");
  EXPECT_EQ(get_openrouter_key(store), "sk-or");

  store.fail_with(kLocked);  // a locked vault looks like a store without keys
  const ApiKeys none = load_all_api_keys(store);
  ASSERT_EQ(none.size(), 5u);
  for (const auto& [provider, key] : none) EXPECT_EQ(key, std::nullopt);
  EXPECT_EQ(get_openrouter_key(store), std::nullopt);
}

TEST(VaultCommands, WithoutAVaultUnlockIsRefusedAndStatusIsNull) {
  auto reply = unlock_vault(nullptr, "whatever passphrase");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "the OS keychain is in use; there is no vault to unlock");
  EXPECT_EQ(vault_status(nullptr), "null");
}

TEST(VaultCommands, UnlockCreatesOpensAndRefusesAsTheVaultSays) {
  keystore::test::TempDir dir;
  const auto path = dir.path() / "secrets.vault";
  VaultStore vault(path, kFast);
  EXPECT_EQ(vault_status(&vault), "\"new\"");

  auto too_short = unlock_vault(&vault, "7 chars");
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error(), "secret backend error: the passphrase needs at least 8 characters");
  EXPECT_EQ(vault_status(&vault), "\"new\"");

  EXPECT_EQ(unlock_vault(&vault, " 8 chars").value(), "\"unlocked\"");
  ASSERT_TRUE(set_api_key(vault, ProviderId::openai, "sk-12345678").ok());

  VaultStore restarted(path, kFast);
  EXPECT_EQ(vault_status(&restarted), "\"locked\"");
  EXPECT_EQ(key_status(restarted).error(),
            "secret backend unavailable: the key vault is locked: enter its passphrase");
  auto wrong = unlock_vault(&restarted, "8 chars ");  // not trimmed: a different passphrase
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(),
            "secret backend error: wrong passphrase (or the vault file was modified)");
  EXPECT_EQ(wrong.error().find("8 chars"), std::string::npos);
  EXPECT_EQ(vault_status(&restarted), "\"locked\"");

  EXPECT_EQ(unlock_vault(&restarted, " 8 chars").value(), "\"unlocked\"");
  EXPECT_EQ(key_status(restarted).value().find(R"("openai":{"present":true,"last4":"5678"})") !=
                std::string::npos,
            true);
}

TEST(ConnectionTest, AnswersTheModelCountOrEachFailureText) {
  using providers::Capability;
  using providers::ProviderError;
  using providers::ProviderErrorKind;
  struct Case {
    std::string_view name;
    FindProviderClient find;
    Result<std::string, std::string> expected;
  };
  const auto listing = [](Result<std::size_t, ProviderError> r) {
    return [r](ProviderId) -> Result<std::optional<ListModels>, std::string> {
      return std::optional<ListModels>([r] { return r; });
    };
  };
  const Case cases[] = {
      {"three models", listing(std::size_t{3}), std::string("3")},
      {"no models", listing(std::size_t{0}), std::string("0")},
      {"disabled or without key",
       [](ProviderId) -> Result<std::optional<ListModels>, std::string> {
         return std::optional<ListModels>();
       },
       zz::err(std::string("provider disabled or no key stored"))},
      {"construction failed",
       [](ProviderId) -> Result<std::optional<ListModels>, std::string> {
         return zz::err(std::string("invalid base url"));
       },
       zz::err(std::string("invalid base url"))},
      {"auth", listing(zz::err(ProviderError(ProviderErrorKind::auth, "invalid key"))),
       zz::err(std::string("Auth: invalid key"))},
      {"rate limited", listing(zz::err(ProviderError(ProviderErrorKind::rate_limited, "slow"))),
       zz::err(std::string("RateLimited: slow"))},
      {"unsupported",
       listing(zz::err(ProviderError(ProviderErrorKind::unsupported(Capability::tools), "no"))),
       zz::err(std::string("Unsupported { capability: Tools }: no"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = test_connection(ProviderId::openai, c.find);
    ASSERT_EQ(reply.ok(), c.expected.ok());
    if (reply.ok()) {
      EXPECT_EQ(reply.value(), c.expected.value());
    } else {
      EXPECT_EQ(reply.error(), c.expected.error());
    }
  }
  ProviderId asked = ProviderId::openrouter;
  (void)test_connection(ProviderId::gemini, [&](ProviderId p) {
    asked = p;
    return Result<std::optional<ListModels>, std::string>(std::optional<ListModels>());
  });
  EXPECT_EQ(asked, ProviderId::gemini);
}

}  // namespace
}  // namespace zz::app::keys
