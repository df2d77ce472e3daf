// Choosing the key store once at start-up: the Secret Service, or the passphrase vault when it
// cannot be reached or ZOV_ZUVID_FORCE_VAULT is set.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keystore/keyring_store.hpp"
#include "keystore/secret_store.hpp"
#include "keystore/vault_store.hpp"

namespace zz::keystore {

inline constexpr const char* kForceVaultVariable = "ZOV_ZUVID_FORCE_VAULT";

struct SecretsBackend {
  std::optional<std::string> warning;  // for the page (app_info's secrets_warning)
  std::shared_ptr<SecretStore> store;  // the store in force
  std::shared_ptr<VaultStore> vault;   // set exactly when the vault is in force; same object
};

// True when ZOV_ZUVID_FORCE_VAULT is in the environment, whatever its value (empty included).
bool force_vault_from_environment();

using KeyringConnection = Result<std::shared_ptr<KeyringStore>, SecretError>;

// Never fails. With force_vault, no Secret Service connection is attempted; otherwise the
// connection is the one `connect` gives (the program passes one it began earlier). The vault (on
// data_dir / "secrets.vault") starts locked and touches no file until it is used. `vault_params`
// are the costs a vault created by this process gets; tests pass small ones.
SecretsBackend open_secret_store(
    const std::filesystem::path& data_dir, bool force_vault,
    KdfParams vault_params = kNewVaultParams,
    const std::function<KeyringConnection()>& connect = connect_keyring_store);

}  // namespace zz::keystore
