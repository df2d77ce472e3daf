// The provider clients of the moment, built from the settings and the stored keys; the
// OpenRouter catalogue refresh and the model/price list built on them; and a key change that
// lifts the provider's cooldown.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/keys/key_commands.hpp"
#include "app/settings/settings.hpp"
#include "app/settings/settings_service.hpp"
#include "keystore/secret_store.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/result.hpp"
#include "pricing/price_table.hpp"
#include "providers/provider_client.hpp"
#include "storage/store.hpp"

namespace zz::app::keys {

// The settings the keys are read with are used here by name.
using namespace app::settings;

using ProviderClients = std::map<providers::ProviderId, std::shared_ptr<providers::ProviderClient>>;

// What building the clients reads; all borrowed or shared from the application state.
struct ProviderSources {
  const SettingsState* settings = nullptr;
  std::shared_ptr<keystore::SecretStore> secrets;
  platform::runtime::Runtime* runtime = nullptr;
  // Where the clients' HTTP clients are kept between builds; unset, each build makes its own.
  std::shared_ptr<providers::HttpClients> http_clients;
};

// The configured base URL when it is not blank after trimming (then exactly as stored, except
// that an Ollama server's bare root gets its API path /v1), else the provider's default root.
std::string provider_base_url(providers::ProviderId id, const ProviderSettings& settings);

// One client per enabled provider that has a key (Ollama needs none), in ProviderId order.
ProviderClients build_provider_clients(const ProviderMap& settings, const ApiKeys& keys,
                                       platform::runtime::Runtime& runtime,
                                       std::shared_ptr<providers::HttpClients> http_clients = {});

// The same from a settings snapshot and the keys read on the blocking pool. The only failure is
// the key-reading task's own ("refused" once the runtime shuts down, "cancelled"). A key that
// could not be read counts as none; `unreadable`, when given, learns why for each such provider.
Result<ProviderClients, std::string> build_provider(
    const ProviderSources& sources, const platform::runtime::CancelToken& cancel,
    std::map<providers::ProviderId, std::string>* unreadable = nullptr);

// test_connection's way to the client under test: builds the clients and gives the provider's
// model listing when a client was built for it, nothing when none was, or the build's failure.
// `sources` and `cancel` must outlive the returned function.
FindProviderClient find_provider_client(const ProviderSources& sources,
                                        const platform::runtime::CancelToken& cancel);

inline constexpr std::string_view kOpenRouterUnavailable = "OpenRouter is disabled or has no key";

// refresh_openrouter_models: fetches OpenRouter's model list, stores it as the catalogue row,
// then swaps the table's OpenRouter prices. The number of models listed, priced or not; or the
// construction's, the provider error's or the store's text, with the table unchanged.
Result<std::uint64_t, std::string> refresh_openrouter_models(
    const ProviderSources& sources, storage::Store& store, pricing::PriceTableCell& prices,
    const platform::runtime::Clock& clock, const platform::runtime::CancelToken& cancel);

// list_models: the model/price list as a JSON array, read under the table's read lock.
std::string list_models_json(const pricing::PriceTableCell& prices);

// set_api_key followed, when the key was stored, by lifting that provider's cooldown, so a new
// key is tried at once (the hook is FallbackState::clear_provider_cooldown under its mutex).
Result<std::string, std::string> set_api_key_and_clear_cooldown(
    keystore::SecretStore& store, providers::ProviderId provider, std::string key,
    const std::function<void(providers::ProviderId)>& clear_provider_cooldown);

}  // namespace zz::app::keys
