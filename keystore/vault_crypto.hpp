// The vault's cryptography: Argon2id key derivation and XChaCha20-Poly1305 sealing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/secret_wipe.hpp"
#include "platform/text/result.hpp"

namespace zz::keystore {

// Argon2 costs as stored in a vault file.
struct KdfParams {
  std::uint32_t m_kib = 0;  // memory in KiB
  std::uint32_t t = 0;      // passes
  std::uint32_t p = 0;      // lanes
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// What a vault created by this program gets: 64 MiB, three passes, one lane.
inline constexpr KdfParams kNewVaultParams{65536, 3, 1};

// Costs read from a file are bounded so a crafted file cannot make an unlock exhaust memory or
// run for hours: at most 4 GiB of memory, and at most 32 GiB of memory passes in all (some
// twenty seconds on one lane; a new vault costs 192 MiB).
inline constexpr std::uint64_t kMaxKdfMemoryKib = std::uint64_t{1} << 22;
inline constexpr std::uint64_t kMaxKdfWorkKib = std::uint64_t{1} << 25;

inline constexpr std::size_t kVaultNonceSize = 24;
inline constexpr std::size_t kVaultTagSize = 16;
inline constexpr std::size_t kVaultSaltSize = 16;

// Argon2id (version 0x13) over the passphrase's bytes as they are. Errors: "kdf params: {}" for
// costs out of range, "kdf: {}" for a failure of the hash itself.
Result<VaultKey, std::string> derive_vault_key(std::string_view passphrase,
                                               std::span<const std::uint8_t> salt,
                                               const KdfParams& params);

// XChaCha20-Poly1305 (IETF): ciphertext followed by the 16-byte tag. Error: "encryption failed".
Result<std::vector<std::uint8_t>, std::string> vault_encrypt(
    const VaultKey& key, std::span<const std::uint8_t> nonce, std::string_view associated_data,
    std::span<const std::uint8_t> plaintext);

// Verifies and decrypts ciphertext-and-tag; nothing on any failure (short input, bad tag).
std::optional<WipedBytes> vault_decrypt(const VaultKey& key, std::span<const std::uint8_t> nonce,
                                        std::string_view associated_data,
                                        std::span<const std::uint8_t> ciphertext_and_tag);

// Bytes from the operating system's random source (through libsodium). Error: "random: {}".
Result<void, std::string> fill_random(std::span<std::uint8_t> out);

}  // namespace zz::keystore
