/*
 * Turns requests about provider keys and the vault into calls on a SecretStore or VaultStore, and
 * the results into reply text. The `_task` functions do the store work and return typed values;
 * the commands after them check the input and write the JSON. Store errors are passed on as text,
 * except where a read counts them as no key. A null vault pointer means the OS keychain is in use
 * and must be ruled out before the vault is called.
 */
#include "app/keys/key_commands.hpp"

#include <fmt/format.h>

#include "keystore/secret_wipe.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"

namespace zz::app::keys {

using keystore::key_status_of;
using keystore::WipedString;

// Reads, writes and removals here all build the entry name through this function, so a change of
// the format would leave keys already stored under names nobody asks for.
std::string provider_entry_name(ProviderId provider) {
  return fmt::format("provider:{}", providers::provider_name(provider));
}

std::string key_status_map_json(const KeyStatusMap& statuses) {
  std::string out;
  platform::json::Writer w(out);
  w.value(statuses);
  return out;
}

Result<KeyStatusMap, std::string> key_status_task(SecretStore& store) {
  KeyStatusMap statuses;
  for (const ProviderId provider : providers::kProviderIds) {
    auto status = key_status_of(store, provider_entry_name(provider));
    // The first failure ends the loop and drops the statuses gathered so far, unlike
    // read_all_api_keys, which fills in an entry for each provider.
    if (!status) return zz::err(status.error().text());
    statuses.emplace(provider, std::move(status).value());
  }
  return statuses;
}

Result<KeyStatus, std::string> set_key_task(SecretStore& store, ProviderId provider,
                                            std::string_view key) {
  const std::string name = provider_entry_name(provider);
  if (auto wrote = store.set(name, key); !wrote) return zz::err(wrote.error().text());
  // If this read fails, the caller gets an error although the new key is already written, so an
  // error doesn't prove that the old key is still in place.
  auto status = key_status_of(store, name);
  if (!status) return zz::err(status.error().text());
  return std::move(status).value();
}

Result<void, std::string> delete_key_task(SecretStore& store, ProviderId provider) {
  if (auto removed = store.remove(provider_entry_name(provider)); !removed) {
    return zz::err(removed.error().text());
  }
  return {};
}

Result<VaultState, std::string> unlock_vault_task(VaultStore& vault, std::string_view passphrase) {
  if (auto unlocked = vault.unlock(passphrase); !unlocked) return zz::err(unlocked.error().text());
  return vault.status();
}

KeyReads read_all_api_keys(SecretStore& store) {
  KeyReads reads;
  // Set once a read fails as Unavailable. If that happens at the second of five providers, the
  // other three get its text and no key without another call to the store. A failure of another
  // kind concerns its own provider alone, and the loop goes on asking.
  std::optional<std::string> unavailable;
  for (const ProviderId provider : providers::kProviderIds) {
    if (unavailable) {
      reads.keys.emplace(provider, std::nullopt);
      reads.failures.emplace(provider, *unavailable);
      continue;
    }
    auto read = store.get(provider_entry_name(provider));
    if (!read) {
      if (read.error().kind == keystore::SecretError::Kind::Unavailable) {
        unavailable = read.error().text();
      }
      reads.failures.emplace(provider, read.error().text());
    }
    // Runs after a failed read too, so that each provider has an entry. An empty one means that no
    // key is stored, unless `failures` names that provider as well.
    reads.keys.emplace(provider, read ? std::move(read).value() : std::nullopt);
  }
  return reads;
}

ApiKeys load_all_api_keys(SecretStore& store) { return read_all_api_keys(store).keys; }

std::optional<std::string> get_openrouter_key(SecretStore& store) {
  auto read = store.get(provider_entry_name(ProviderId::openrouter));
  return read ? std::move(read).value() : std::nullopt;
}

Result<std::string, std::string> key_status(SecretStore& store) {
  auto statuses = key_status_task(store);
  if (!statuses) return zz::err(std::move(statuses).error());
  return key_status_map_json(statuses.value());
}

Result<std::string, std::string> set_api_key(SecretStore& store, ProviderId provider,
                                             std::string key) {
  WipedString owned(std::move(key));
  // A view into `owned`, not a copy: `owned` must live until set_key_task has returned.
  const std::string_view trimmed = platform::text::trim_white_space(owned.get());
  if (trimmed.empty()) return zz::err(std::string("empty key"));
  auto status = set_key_task(store, provider, trimmed);
  if (!status) return zz::err(std::move(status).error());
  return key_status_json(status.value());
}

Result<std::string, std::string> delete_api_key(SecretStore& store, ProviderId provider) {
  if (auto removed = delete_key_task(store, provider); !removed) {
    return zz::err(std::move(removed).error());
  }
  return std::string("null");
}

Result<std::string, std::string> unlock_vault(VaultStore* vault, std::string passphrase) {
  // Wrapped before the null check, so that the passphrase is wiped on the refusal path too.
  WipedString owned(std::move(passphrase));
  if (vault == nullptr) {
    return zz::err(std::string("the OS keychain is in use; there is no vault to unlock"));
  }
  auto state = unlock_vault_task(*vault, owned.get());
  if (!state) return zz::err(std::move(state).error());
  return vault_state_json(state.value());
}

std::string vault_status(const VaultStore* vault) {
  return vault == nullptr ? std::string("null") : vault_state_json(vault->status());
}

std::string key_file_info(const VaultStore* vault) {
  if (vault == nullptr) return "null";
  const std::optional<std::string> damage = vault->damage();
  std::string out;
  platform::json::Writer w(out);
  // An absent optional is written as null.
  w.begin_object().field("path", vault->path().string()).field("damaged", damage).end_object();
  return out;
}

Result<std::string, std::string> set_key_file_aside(VaultStore* vault, std::string_view suffix) {
  if (vault == nullptr) {
    return zz::err(std::string("the OS keychain is in use; there is no key file to set aside"));
  }
  auto kept = vault->set_aside(suffix);
  if (!kept) return zz::err(kept.error().text());
  std::string out;
  platform::json::Writer w(out);
  w.begin_object().field("kept", kept->string()).end_object();
  return out;
}

Result<std::string, std::string> test_connection(ProviderId provider,
                                                 const FindProviderClient& find_client) {
  auto found = find_client(provider);
  if (!found) return zz::err(std::move(found).error());
  // Two layers: a failed Result carries the construction's error, while an empty optional means
  // that no client was built for this provider. Both must be ruled out before the call below,
  // which runs the listing itself.
  if (!found.value()) return zz::err(std::string("provider disabled or no key stored"));
  auto count = (*found.value())();
  if (!count) {
    const auto& e = count.error();
    return zz::err(fmt::format("{}: {}", e.kind.display_name(), e.message));
  }
  return fmt::format("{}", count.value());
}

}  // namespace zz::app::keys
