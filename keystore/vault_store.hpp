// The passphrase vault: the key store kept in one encrypted file, unlocked by the user.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/secret_store.hpp"
#include "keystore/secret_wipe.hpp"
#include "keystore/vault_crypto.hpp"
#include "platform/text/result.hpp"

namespace zz::keystore {

inline constexpr std::string_view kVaultFileName = "secrets.vault";
inline constexpr std::size_t kMinPassphraseChars = 8;

enum class VaultState { New = 0, Locked = 1, Unlocked = 2 };

// "new", "locked", "unlocked".
std::string_view vault_state_name(VaultState state);
// The JSON form: the name as a JSON string.
std::string vault_state_json(VaultState state);

// An unlocked vault: its key, salt and costs never change; its entries change under one mutex
// that is held across the file write, so the file always holds what memory holds.
class VaultContents {
 public:
  VaultContents(std::filesystem::path path, std::vector<std::uint8_t> salt, const VaultKey& key,
                KdfParams params, SecretMap entries);
  VaultContents(const VaultContents&) = delete;
  VaultContents& operator=(const VaultContents&) = delete;

  Result<std::optional<std::string>, SecretError> get(std::string_view name) const;
  Result<void, SecretError> set(std::string_view name, std::string_view value);
  Result<void, SecretError> remove(std::string_view name);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<std::uint8_t>& salt() const { return salt_; }
  const VaultKey& key() const { return key_; }
  const KdfParams& params() const { return params_; }

 private:
  template <class Change>
  Result<void, SecretError> change(Change&& apply);

  const std::filesystem::path path_;
  const std::vector<std::uint8_t> salt_;
  const VaultKey key_;
  const KdfParams params_;
  mutable std::mutex secrets_mutex_;
  SecretMap secrets_;
};

// Seals `entries` under the contents' key, salt and costs and replaces the file: a temporary
// sibling (".tmp") opened with O_EXCL|O_NOFOLLOW and mode 0600, flushed, renamed over the vault,
// then the folder flushed. A failure leaves the old file as it was. Missing folders are created
// 0700. When the vault path is a symbolic link, the file it ends at is the one replaced (its
// temporary sibling and the rename in that file's folder) and the link stays; a link to a missing
// file is refused and left as it is.
Result<void, SecretError> write_vault_file(const VaultContents& contents, const SecretMap& entries);

// A new vault file with no entries; the passphrase needs 8 or more characters. A symbolic link
// to a missing file at the path is refused, not replaced.
Result<std::unique_ptr<VaultContents>, SecretError> create_vault(const std::filesystem::path& path,
                                                                 std::string_view passphrase,
                                                                 const KdfParams& params);

// Opens an existing vault file with the passphrase.
Result<std::unique_ptr<VaultContents>, SecretError> open_vault(const std::filesystem::path& path,
                                                               std::string_view passphrase);

class VaultStore final : public SecretStore {
 public:
  // Touches no file; the vault starts locked. `params` are the costs a vault created here gets.
  explicit VaultStore(std::filesystem::path path, KdfParams params = kNewVaultParams);

  // Never fails: Unlocked when contents are held, else Locked when a regular file is at the
  // path (following links), else New.
  VaultState status() const;

  // Opens the file when a regular file is there, creates it otherwise. A failure leaves the
  // earlier state (and contents) in place. Unlocking an unlocked vault reads the file again.
  Result<void, SecretError> unlock(std::string_view passphrase);

  // What is wrong with the file at the path, told without its passphrase; nothing when no file
  // is there or it reads as a key file.
  std::optional<std::string> damage() const;
  // Renames the locked file to "<name>.damaged-<suffix>" beside it (kept, never over another
  // file), so that a new one can be created; returns the new name. Refused while unlocked.
  Result<std::filesystem::path, SecretError> set_aside(std::string_view suffix);

  // The contents, or Unavailable "the key vault is locked: enter its passphrase".
  Result<std::shared_ptr<VaultContents>, SecretError> unlocked_contents() const;

  Result<std::optional<std::string>, SecretError> get(std::string_view name) override;
  Result<void, SecretError> set(std::string_view name, std::string_view value) override;
  Result<void, SecretError> remove(std::string_view name) override;
  std::string_view backend_name() const override { return "passphrase-vault"; }

  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  const KdfParams params_;
  // Serialises unlock against every change, so a change never completes on contents that an
  // unlock has already replaced with what it read from the file (which would drop the change),
  // and two first unlocks cannot each create a file of their own.
  std::mutex unlock_and_change_mutex_;
  // Held only long enough to copy or swap the handle; never together with a secrets mutex.
  mutable std::shared_mutex contents_mutex_;
  std::shared_ptr<VaultContents> contents_;
};

}  // namespace zz::keystore
