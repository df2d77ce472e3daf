/*
 * Maps the key store's get, set and remove onto blocking Secret Service requests. Each operation
 * first builds a KeyringEntry, which refuses an unusable name before any request is sent, then
 * passes its fields to the shared client and turns a KeyringError into a SecretError.
 * connect_keyring_store makes the store only once the client has opened a session.
 */
#include "keystore/keyring_store.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace zz::keystore {

namespace {

// A keyring that does not answer cannot serve any request at the moment; any other failure is
// the one operation's.
SecretError secret_error(KeyringError e) {
  if (e.no_answer) return SecretError::unavailable(std::move(e.message));
  return SecretError::backend(std::move(e.message));
}

}  // namespace

Result<KeyringEntry, SecretError> keyring_entry(SecretServiceClient& client,
                                                std::string_view name) {
  // D-Bus strings are UTF-8 without NUL; anything else would be cut or abort inside GLib.
  if (!platform::text::is_valid_utf8(name) || name.find('\0') != std::string_view::npos) {
    return zz::err(SecretError::backend(
        "Invalid entry name: a Secret Service attribute must be UTF-8 text without NUL"));
  }
  KeyringEntry entry;
  // Borrowed, not owned: the entry must not outlive the client, which the store's shared pointer
  // keeps alive.
  entry.client = &client;
  entry.service = std::string(kKeyringService);
  entry.username = std::string(name);
  // The name "api" gives "api (com.merq.zovagent)". The client uses the label only when creating
  // an item; overwriting one replaces just its secret.
  entry.label = fmt::format("{} ({})", name, kKeyringService);
  return entry;
}

Result<std::optional<std::string>, SecretError> KeyringStore::get(std::string_view name) {
  auto entry = keyring_entry(*credential_store_, name);
  if (!entry) return zz::err(std::move(entry).error());
  auto read = entry->client->get_password(entry->service, entry->username);
  if (!read) return zz::err(secret_error(std::move(read).error()));
  // No matching item is a success holding nullopt, distinct from a stored empty string.
  return std::move(read).value();
}

Result<void, SecretError> KeyringStore::set(std::string_view name, std::string_view value) {
  auto entry = keyring_entry(*credential_store_, name);
  if (!entry) return zz::err(std::move(entry).error());
  auto wrote = entry->client->set_password(entry->service, entry->username, entry->label, value);
  if (!wrote) return zz::err(secret_error(std::move(wrote).error()));
  return {};
}

Result<void, SecretError> KeyringStore::remove(std::string_view name) {
  auto entry = keyring_entry(*credential_store_, name);
  if (!entry) return zz::err(std::move(entry).error());
  auto removed = entry->client->delete_credential(entry->service, entry->username);
  if (!removed) return zz::err(secret_error(std::move(removed).error()));
  return {};  // no matching item is success as well
}

Result<std::shared_ptr<KeyringStore>, SecretError> connect_keyring_store() {
  auto client = SecretServiceClient::connect();
  // Unlike secret_error, this ignores no_answer: without a session no request can be served, so
  // every connect failure is Unavailable.
  if (!client) return zz::err(SecretError::unavailable(std::move(client).error().message));
  return std::make_shared<KeyringStore>(std::move(client).value());
}

}  // namespace zz::keystore
