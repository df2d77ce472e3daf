// The bodies of the key and vault commands, and the two key reads other subsystems start.
// Each body is the blocking work of its command (run it on the blocking pool; vault_status
// alone may run directly) and yields the JSON text of the reply or the error text for the page.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keystore/secret_store.hpp"
#include "keystore/vault_store.hpp"
#include "platform/text/result.hpp"
#include "providers/provider_error.hpp"
#include "providers/records.hpp"

namespace zz::app::keys {

using keystore::KeyStatus;
using keystore::SecretStore;
using keystore::VaultState;
using keystore::VaultStore;
using providers::ProviderId;

// "provider:" followed by the provider's wire name.
std::string provider_entry_name(ProviderId provider);

// One status per provider, in ProviderId order.
using KeyStatusMap = std::map<ProviderId, KeyStatus>;
// {"openrouter":{...},"openai":{...},"anthropic":{...},"gemini":{...},"ollama":{...}}
std::string key_status_map_json(const KeyStatusMap& statuses);

// ---- the blocking tasks ----

// All five providers, or the text of the first error (then nothing is reported).
Result<KeyStatusMap, std::string> key_status_task(SecretStore& store);
// Writes the key, then reads it back: the status describes what the store now holds.
Result<KeyStatus, std::string> set_key_task(SecretStore& store, ProviderId provider,
                                            std::string_view key);
Result<void, std::string> delete_key_task(SecretStore& store, ProviderId provider);
// Unlocks (creating the vault file when there is none), then reports the state.
Result<VaultState, std::string> unlock_vault_task(VaultStore& vault, std::string_view passphrase);

// Every provider's stored key; a missing entry and a failed read both count as no key, and
// neither is reported. Has an entry for each of the five providers.
using ApiKeys = std::map<ProviderId, std::optional<std::string>>;
ApiKeys load_all_api_keys(SecretStore& store);
// The same with each failed read's text. Once the store answers that it cannot serve at all (a
// keyring that does not answer, a locked vault), the providers after it are not asked and get
// that text too, so a read of the five keys costs one bound, not five.
struct KeyReads {
  ApiKeys keys;
  std::map<ProviderId, std::string> failures;
};
KeyReads read_all_api_keys(SecretStore& store);
// The OpenRouter key; nothing when none is stored or the read fails.
std::optional<std::string> get_openrouter_key(SecretStore& store);

// ---- the commands: JSON reply text, or the error text ----

Result<std::string, std::string> key_status(SecretStore& store);
// Trims Unicode white space from both ends; nothing left fails with "empty key" before the
// store is touched. The key is wiped when the call returns.
Result<std::string, std::string> set_api_key(SecretStore& store, ProviderId provider,
                                             std::string key);
// null, also when no key was stored.
Result<std::string, std::string> delete_api_key(SecretStore& store, ProviderId provider);
// `vault` is null while the Secret Service is in force: "the OS keychain is in use; there is no
// vault to unlock". The passphrase is used as given (not trimmed) and wiped afterwards.
Result<std::string, std::string> unlock_vault(VaultStore* vault, std::string passphrase);
// "new", "locked" or "unlocked"; null while the Secret Service is in force. Never fails and does
// not block beyond one look-up of the vault path.
std::string vault_status(const VaultStore* vault);

// The key file as the Settings page shows it: {"path": its path, "damaged": what is wrong with
// it, told without its passphrase, or null}; null while the Secret Service is in force. Reads
// the file, so it runs on a task.
std::string key_file_info(const VaultStore* vault);
// Sets the locked key file aside, renamed beside itself with `suffix` (it is kept), so a new one
// can be created: {"kept": the new path}. Fails while the Secret Service is in force, while the
// file is unlocked, or when the rename fails.
Result<std::string, std::string> set_key_file_aside(VaultStore* vault, std::string_view suffix);

// test_connection needs the provider construction (provider_setup.hpp), which it gets as a
// function, so these bodies are tested without it. Given the requested provider it builds the
// clients (reading the keys with load_all_api_keys) and yields that provider's model listing
// when a client was built for it (enabled and keyed; Ollama needs only to be enabled), nothing
// when none was, or the construction's failure text.
using ListModels = std::function<Result<std::size_t, providers::ProviderError>()>;
using FindProviderClient =
    std::function<Result<std::optional<ListModels>, std::string>(ProviderId)>;

// The number of models, or "provider disabled or no key stored", the construction's text, or
// the listing's ProviderError as "{kind}: {message}" (e.g. "Auth: invalid key").
Result<std::string, std::string> test_connection(ProviderId provider,
                                                 const FindProviderClient& find_client);

}  // namespace zz::app::keys
