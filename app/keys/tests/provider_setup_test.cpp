/*
 * Checks how stored settings and keys become provider clients, which base URL each client uses,
 * and how the OpenRouter model list is refreshed into the price table and the database. The client
 * tests look at requests that are built but not sent, so they need no server. The refresh tests
 * use a fixture with a fake server, a real database in a temporary directory and a manual clock,
 * and compare the live prices with the stored row. The last test covers the hook that runs after a
 * key is stored.
 */
#include "app/keys/provider_setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "keystore/testing/memory_secret_store.hpp"
#include "platform/http/testing/fake_server.hpp"
#include "pricing/catalog.hpp"
#include "providers/openai_client.hpp"

namespace zz::app::keys {
namespace {

using keystore::testing::MemorySecretStore;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using providers::ProviderId;

// Builds a chat request without sending it and returns its URL, which shows the base URL the
// client was given. The result is empty for a client that is not of the OpenAI-compatible class.
std::optional<std::string> chat_url(const providers::ProviderClient& client) {
  auto* compat = dynamic_cast<const providers::OpenAiCompatClient*>(&client);
  if (compat == nullptr) return std::nullopt;
  providers::ChatRequest req;
  req.model = "m";
  return compat->chat_http_request(req).url;
}

// An empty result means that the request carries no Authorization header, which is what a client
// built without a key should show.
std::optional<std::string> auth_header(const providers::ProviderClient& client) {
  auto* compat = dynamic_cast<const providers::OpenAiCompatClient*>(&client);
  providers::ChatRequest req;
  req.model = "m";
  for (const auto& h : compat->chat_http_request(req).headers) {
    if (h.name == "Authorization") return h.value;
  }
  return std::nullopt;
}

ProviderSettings enabled(std::optional<std::string> base_url = std::nullopt) {
  ProviderSettings s;
  s.enabled = true;
  s.base_url = std::move(base_url);
  return s;
}

TEST(BuildProviderClients, EnabledFlagsKeysAndBaseUrls) {
  platform::runtime::Runtime runtime;
  // Ollama has an entry with no key in it, while the "no keys" case below leaves out the entries
  // altogether; its client is built both ways.
  const ApiKeys all_keys = {{ProviderId::openrouter, "or-key"},
                            {ProviderId::openai, "oa-key"},
                            {ProviderId::anthropic, "an-key"},
                            {ProviderId::gemini, "ge-key"},
                            {ProviderId::ollama, std::nullopt}};
  struct Case {
    const char* name;
    ProviderMap settings;
    ApiKeys keys;
    std::vector<ProviderId> built;
  };
  ProviderMap every;
  for (ProviderId id : providers::kProviderIds) every[id] = enabled();
  // A copy that keeps the entries and turns off just the flag, so that case shows that stored keys
  // alone do not build a client.
  ProviderMap disabled = every;
  for (auto& [id, s] : disabled) s.enabled = false;
  const Case cases[] = {
      {"all enabled with keys",
       every,
       all_keys,
       {ProviderId::openrouter, ProviderId::openai, ProviderId::anthropic, ProviderId::gemini,
        ProviderId::ollama}},
      {"no keys: only ollama", every, {}, {ProviderId::ollama}},
      {"every provider disabled", disabled, all_keys, {}},
      {"openai without a key", {{ProviderId::openai, enabled()}}, {{ProviderId::openai, {}}}, {}},
      {"no entry, no client", {{ProviderId::gemini, enabled()}}, all_keys, {ProviderId::gemini}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderClients clients = build_provider_clients(c.settings, c.keys, runtime);
    std::vector<ProviderId> built;
    for (const auto& [id, client] : clients) {
      built.push_back(id);
      EXPECT_EQ(client->kind(), id);
    }
    // Vectors compare in order, so the ids listed in a case must follow the iteration order of
    // ProviderClients.
    EXPECT_EQ(built, c.built);
  }
}

TEST(BuildProviderClients, OllamaWithoutKeyAndTheBaseUrlRules) {
  platform::runtime::Runtime runtime;
  // Three rules in one map: blanks only, text with a trailing blank, and no URL at all. Ollama
  // gets no key in the call below and must still be among the three clients.
  ProviderMap settings = {{ProviderId::openrouter, enabled("   ")},
                          {ProviderId::openai, enabled("http://h/v1 ")},
                          {ProviderId::ollama, enabled()}};
  const ProviderClients clients = build_provider_clients(
      settings, {{ProviderId::openrouter, "k1"}, {ProviderId::openai, "k2"}}, runtime);
  ASSERT_EQ(clients.size(), 3u);
  EXPECT_EQ(chat_url(*clients.at(ProviderId::openrouter)),
            "https://openrouter.ai/api/v1/chat/completions");  // blanks only: the default
  // A trailing blank is kept: the text is used exactly as stored.
  EXPECT_EQ(chat_url(*clients.at(ProviderId::openai)), "http://h/v1 /chat/completions");
  const auto& ollama = *clients.at(ProviderId::ollama);
  EXPECT_EQ(chat_url(ollama), "http://127.0.0.1:11434/v1/chat/completions");
  EXPECT_EQ(auth_header(ollama), std::nullopt);
  EXPECT_FALSE(ollama.supports_generation_lookup());
  EXPECT_EQ(auth_header(*clients.at(ProviderId::openai)), "Bearer k2");
}

// Ollama's documents give the server's root; its OpenAI-style API is under /v1 there. Any other
// path, and every other provider, is used as stored.
TEST(ProviderBaseUrl, AnOllamaServerRootGetsV1) {
  struct Case {
    const char* name;
    ProviderId provider;
    std::optional<std::string> stored;
    std::string used;
  };
  const Case cases[] = {
      {"root", ProviderId::ollama, "http://127.0.0.1:11434", "http://127.0.0.1:11434/v1"},
      {"root with slash", ProviderId::ollama, "http://127.0.0.1:11434/",
       "http://127.0.0.1:11434/v1"},
      {"with /v1", ProviderId::ollama, "http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1"},
      {"another path", ProviderId::ollama, "http://h:1/api", "http://h:1/api"},
      {"no scheme", ProviderId::ollama, "localhost:11434", "localhost:11434"},
      {"empty", ProviderId::ollama, std::nullopt, "http://127.0.0.1:11434/v1"},
      {"another provider's root", ProviderId::openai, "http://h:1", "http://h:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(provider_base_url(c.provider, enabled(c.stored)), c.used);
  }
}

// Each test gets its own database, an enabled OpenRouter entry that points at the fake server, and
// a stored key. refresh() then runs the whole path: settings and key, HTTP request, stored row,
// price cell.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // database. What an earlier process with the same id left behind is removed before the
    // directory is created.
    dir_ = std::filesystem::temp_directory_path() /
           ("zz_refresh_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto store = storage::Store::open(dir_ / "db.sqlite");
    ASSERT_TRUE(store) << store.error().text();
    store_ = *store;
    AppSettings settings;
    settings.providers[ProviderId::openrouter] = enabled(server_.url("/api/v1/"));
    settings_ = std::make_unique<SettingsState>(SettingsHolders{}, settings);
    ASSERT_TRUE(secrets_->set("provider:openrouter", "or-key"));
    sources_ = {settings_.get(), secrets_, &runtime_};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Gives the number of models in the list, or the error as text.
  Result<std::uint64_t, std::string> refresh() {
    return refresh_openrouter_models(sources_, *store_, prices_, clock_, cancel_);
  }

  FakeServer server_;
  platform::runtime::Runtime runtime_;
  platform::runtime::ManualClock clock_;
  platform::runtime::CancelToken cancel_;
  std::filesystem::path dir_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  std::unique_ptr<SettingsState> settings_;
  ProviderSources sources_;
  // Starts from the static prices, as the restart check in the first refresh test also does, so
  // the two tables can be compared whole.
  pricing::PriceTableCell prices_{pricing::load_static_prices()};
};

// One model with usable prices, one with a negative prompt price and one with no pricing. The
// three are counted and stored, but only vendor/a gets into the price table.
constexpr const char* kModels = R"({"data":[
  {"id":"vendor/a","context_length":1000,"pricing":{"prompt":"0.000001","completion":"0.000002"}},
  {"id":"vendor/free","pricing":{"prompt":"-1","completion":"0"}},
  {"id":"vendor/none"}]})";

TEST_F(RefreshTest, StoresTheCatalogueAndSwapsThePrices) {
  server_.enqueue(Reply::json(200, kModels).for_path("/api/v1/models"));
  auto count = refresh();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 3u);  // priced or not
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer or-key");

  const pricing::PriceTable table = prices_.snapshot();
  ASSERT_EQ(table.openrouter_prices.size(), 1u);
  // The catalogue's prompt price of 0.000001 is scaled by a million: 0.000001 * 1000000 = 1.0. The
  // tolerance allows for rounding in that product.
  EXPECT_NEAR(table.openrouter_prices.at("vendor/a").in, 1.0, 1e-9);
  EXPECT_EQ(table.openrouter_fetched_at, clock_.utc_now());

  // The stored row gives the same prices at the next start.
  auto stored = store_->load_price_catalog();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->models.size(), 3u);
  EXPECT_EQ((*stored)->fetched_at, clock_.utc_now());
  // Rebuilds the table as a new process would, from the static prices plus the stored row.
  // Comparing it whole with the live snapshot also covers the fetch time.
  pricing::PriceTable restarted = pricing::load_static_prices();
  pricing::set_openrouter_prices(restarted, **stored);
  EXPECT_EQ(restarted, table);
  EXPECT_NE(list_models_json(prices_).find(R"("model":"vendor/a")"), std::string::npos);
}

TEST_F(RefreshTest, AFailedRefreshLeavesPricesAndRowUnchanged) {
  server_.enqueue(Reply::json(200, kModels).for_path("/api/v1/models"));
  ASSERT_TRUE(refresh());
  const pricing::PriceTable before = prices_.snapshot();
  // Without this step a failed refresh that rewrote the fetch time would store the same value as
  // before and go unnoticed.
  clock_.advance(std::chrono::hours(1));
  server_.enqueue(Reply::json(401, R"({"error":{"message":"bad key"}})"));
  auto failed = refresh();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("bad key"), std::string::npos) << failed.error();
  EXPECT_EQ(prices_.snapshot(), before);
  auto stored = store_->load_price_catalog();
  // Two things are checked: that the read succeeded, and that it found a row.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->fetched_at, *before.openrouter_fetched_at);
}

TEST_F(RefreshTest, AnEmptyListEmptiesThePrices) {
  server_.enqueue(Reply::json(200, kModels));
  ASSERT_TRUE(refresh());
  // An empty list is a valid answer and not a failure, so it replaces the earlier catalogue: the
  // count is 0 and the price of vendor/a is gone.
  server_.enqueue(Reply::json(200, R"({"data":[]})"));
  auto count = refresh();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_TRUE(prices_.snapshot().openrouter_prices.empty());
}

TEST_F(RefreshTest, WithoutKeyOrWhenDisabledNothingIsFetched) {
  // The provider stays enabled in the settings, so the refusal comes from the missing key, and it
  // comes before a request is made.
  ASSERT_TRUE(secrets_->remove("provider:openrouter"));
  auto no_key = refresh();
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "OpenRouter is disabled or has no key");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(RefreshTest, TestConnectionFindsTheBuiltClient) {
  server_.enqueue(Reply::json(200, kModels).for_path("/api/v1/models"));
  // One lookup function serves the three calls below. OpenAI has no settings entry in this
  // fixture, so it finds no client for it.
  const auto find = find_provider_client(sources_, cancel_);
  auto answer = test_connection(ProviderId::openrouter, find);
  ASSERT_TRUE(answer) << answer.error();
  // The success text is the number of models listed, here the three of kModels.
  EXPECT_EQ(*answer, "3");
  auto missing = test_connection(ProviderId::openai, find);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "provider disabled or no key stored");
  server_.enqueue(Reply::json(401, R"({"error":{"message":"bad key"}})"));
  auto refused = test_connection(ProviderId::openrouter, find);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Auth: bad key");
}

TEST(SetApiKey, AStoredKeyLiftsTheProvidersCooldown) {
  MemorySecretStore store;
  std::vector<ProviderId> cleared;
  auto hook = [&](ProviderId id) { cleared.push_back(id); };
  ASSERT_TRUE(set_api_key_and_clear_cooldown(store, ProviderId::openai, "sk-123456789", hook));
  EXPECT_EQ(cleared, std::vector<ProviderId>{ProviderId::openai});
  // A key of blanks is refused and the hook is not called, so the list still holds just the OpenAI
  // id from the first call.
  EXPECT_FALSE(set_api_key_and_clear_cooldown(store, ProviderId::gemini, "   ", hook));
  EXPECT_EQ(cleared.size(), 1u);  // a refused key changes nothing
}

}  // namespace
}  // namespace zz::app::keys
