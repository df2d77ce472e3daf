#include "keystore/backend.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace zz::keystore {

bool force_vault_from_environment() { return std::getenv(kForceVaultVariable) != nullptr; }

SecretsBackend open_secret_store(const std::filesystem::path& data_dir, bool force_vault,
                                 KdfParams vault_params,
                                 const std::function<KeyringConnection()>& connect) {
  const auto vault_backend = [&](std::string warning) {
    auto vault = std::make_shared<VaultStore>(data_dir / kVaultFileName, vault_params);
    return SecretsBackend{std::move(warning), vault, vault};
  };
  if (force_vault) return vault_backend("Keys are kept in the passphrase vault.");
  auto keyring = connect();
  if (keyring) return SecretsBackend{std::nullopt, std::move(keyring).value(), nullptr};
  // Said once at start, so it names no step: whether the file is still to be created or to be
  // unlocked changes while the program runs, and the key-file section says which.
  return vault_backend(
      fmt::format("No OS keychain ({}). Keys are kept in an encrypted key file (Argon2id + "
                  "XChaCha20-Poly1305), under Settings, Encrypted key file.",
                  keyring.error().text()));
}

}  // namespace zz::keystore
