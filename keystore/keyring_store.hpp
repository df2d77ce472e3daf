// The key store in the desktop's Secret Service: one item per entry, found by the attributes
// service = "com.merq.zovagent" and username = the entry name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "keystore/secret_service_client.hpp"
#include "keystore/secret_store.hpp"
#include "platform/text/result.hpp"

namespace zz::keystore {

inline constexpr std::string_view kKeyringService = "com.merq.zovagent";

// One entry of the Secret Service: the service name and the entry name as its user name.
struct KeyringEntry {
  SecretServiceClient* client = nullptr;
  std::string service;
  std::string username;
  std::string label;
};

// Builds the entry for `name`. A name the bus cannot carry (not UTF-8, or with a NUL character)
// is refused as Backend.
Result<KeyringEntry, SecretError> keyring_entry(SecretServiceClient& client, std::string_view name);

class KeyringStore final : public SecretStore {
 public:
  explicit KeyringStore(std::shared_ptr<SecretServiceClient> credential_store)
      : credential_store_(std::move(credential_store)) {}

  Result<std::optional<std::string>, SecretError> get(std::string_view name) override;
  Result<void, SecretError> set(std::string_view name, std::string_view value) override;
  Result<void, SecretError> remove(std::string_view name) override;
  std::string_view backend_name() const override { return "secret-service"; }

 private:
  std::shared_ptr<SecretServiceClient> credential_store_;
};

// Connects at once, so the caller knows at start-up whether the Secret Service is usable.
// Failure: Unavailable with the client's description.
Result<std::shared_ptr<KeyringStore>, SecretError> connect_keyring_store();

}  // namespace zz::keystore
