#include "app/keys/provider_setup.hpp"

#include "pricing/catalog.hpp"
#include "providers/factory.hpp"
#include "providers/provider_facts.hpp"

namespace zz::app::keys {

namespace rt = platform::runtime;
using providers::ProviderId;

namespace {

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Whether `url` names a server and no path: "http://host:port", perhaps with one closing "/".
bool is_server_root(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view rest = url.substr(scheme + 3);
  const auto slash = rest.find_first_of("/?#");
  return slash == std::string_view::npos || (slash == rest.size() - 1 && rest[slash] == '/');
}

}  // namespace

std::string provider_base_url(ProviderId id, const ProviderSettings& settings) {
  if (!settings.base_url || is_blank(*settings.base_url)) return providers::default_base_url(id);
  std::string url = *settings.base_url;
  // A provider whose own documents give the server's root (Ollama) has its API under a path
  // there (/v1).
  const std::string_view root_path = providers::provider_facts(id).root_path;
  if (!root_path.empty() && is_server_root(url)) {
    if (url.back() != '/') url += '/';
    url += root_path;
  }
  return url;
}

ProviderClients build_provider_clients(const ProviderMap& settings, const ApiKeys& keys,
                                       rt::Runtime& runtime,
                                       std::shared_ptr<providers::HttpClients> http_clients) {
  ProviderClients clients;
  for (const auto& [id, entry] : settings) {
    if (!entry.enabled) continue;
    std::optional<std::string> key;
    if (auto it = keys.find(id); it != keys.end()) key = it->second;
    if (!providers::provider_facts(id).needs_key) {
      key.reset();  // called without a key
    } else if (!key) {
      continue;
    }
    providers::ProviderConfig config;
    config.base_url = provider_base_url(id, entry);
    config.api_key = std::move(key);
    config.attribution = entry.attribution;
    config.runtime = &runtime;
    config.http_clients = http_clients;
    clients.emplace(id, providers::create_provider_client(id, config));
  }
  return clients;
}

Result<ProviderClients, std::string> build_provider(const ProviderSources& sources,
                                                    const rt::CancelToken& cancel,
                                                    std::map<ProviderId, std::string>* unreadable) {
  const AppSettings settings = settings_snapshot(*sources.settings);
  // Bounded by the key store itself: a keyring that does not answer fails each read in time.
  auto task = sources.runtime->spawn_blocking(
      "api keys", [secrets = sources.secrets] { return read_all_api_keys(*secrets); });
  auto reads = task.wait(rt::kNoDeadline, cancel);
  if (!reads) return err(std::string(rt::join_error_name(reads.error())));
  if (unreadable) *unreadable = std::move(reads->failures);
  return build_provider_clients(settings.providers, reads->keys, *sources.runtime,
                                sources.http_clients);
}

FindProviderClient find_provider_client(const ProviderSources& sources,
                                        const rt::CancelToken& cancel) {
  return
      [&sources, &cancel](ProviderId provider) -> Result<std::optional<ListModels>, std::string> {
        auto clients = build_provider(sources, cancel);
        if (!clients) return err(std::move(clients).error());
        auto it = clients->find(provider);
        if (it == clients->end()) return std::optional<ListModels>();
        ListModels list = [client = it->second,
                           &cancel]() -> Result<std::size_t, providers::ProviderError> {
          auto models = client->list_models(cancel);
          if (!models) return err(std::move(models).error());
          return models->size();
        };
        return std::optional<ListModels>(std::move(list));
      };
}

Result<std::uint64_t, std::string> refresh_openrouter_models(const ProviderSources& sources,
                                                             storage::Store& store,
                                                             pricing::PriceTableCell& prices,
                                                             const rt::Clock& clock,
                                                             const rt::CancelToken& cancel) {
  auto clients = build_provider(sources, cancel);
  if (!clients) return err(std::move(clients).error());
  auto it = clients->find(ProviderId::openrouter);
  if (it == clients->end()) return err(std::string(kOpenRouterUnavailable));

  providers::OpenRouterCache cache;
  cache.fetched_at = clock.utc_now();
  auto models = it->second->list_models(cancel);
  if (!models) return err(std::move(models).error().message);
  cache.models = std::move(models).value();
  if (auto saved = store.save_price_catalog(cache); !saved) return err(saved.error().text());
  const std::uint64_t count = cache.models.size();
  // Converted before the lock is taken, so the write lock only swaps the map and the time.
  pricing::PriceMap map = pricing::openrouter_price_map(cache.models);
  prices.write([&](pricing::PriceTable& table) {
    table.openrouter_prices = std::move(map);
    table.openrouter_fetched_at = cache.fetched_at;
  });
  return count;
}

std::string list_models_json(const pricing::PriceTableCell& prices) {
  auto list = prices.read([](const pricing::PriceTable& t) { return pricing::list_prices(t); });
  return pricing::price_list_json(list);
}

Result<std::string, std::string> set_api_key_and_clear_cooldown(
    keystore::SecretStore& store, ProviderId provider, std::string key,
    const std::function<void(ProviderId)>& clear_provider_cooldown) {
  auto reply = set_api_key(store, provider, std::move(key));
  if (reply && clear_provider_cooldown) clear_provider_cooldown(provider);
  return reply;
}

}  // namespace zz::app::keys
