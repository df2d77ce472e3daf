// The vault file: its JSON record, the text as written, the cipher's associated data, and the
// plaintext form of the entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keystore/secret_wipe.hpp"
#include "keystore/vault_crypto.hpp"
#include "platform/json/document.hpp"
#include "platform/text/result.hpp"

namespace zz::keystore {

inline constexpr std::uint32_t kVaultFormatVersion = 1;
inline constexpr std::string_view kVaultKdfName = "argon2id";
// Binds every file to this program's format; files sealed under another label do not open.
inline constexpr std::string_view kVaultLabel = "zov-zuvid-vault";
static_assert(kVaultLabel.size() == 15);

// The JSON object stored in the file, members in the order written.
struct VaultFile {
  std::uint32_t v = 0;
  std::string kdf;
  std::uint32_t m_kib = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::string salt;   // base64
  std::string nonce;  // base64 of 24 bytes
  std::string ct;     // base64 of ciphertext + 16-byte tag

  KdfParams params() const { return {m_kib, t, p}; }
};

// The file's text: pretty-printed with a two-space indent, no final line break.
std::string vault_file_text(const VaultFile& file);

// label "|v" v "|" kdf "|" m_kib "|" t "|" p "|" salt (the salt text as stored).
std::string vault_associated_data(const VaultFile& file);

// The record reader (found by the JSON layer through argument-dependent lookup).
Result<void, platform::json::Error> read_json(platform::json::Value v, VaultFile& out);

// Strict reading of the object form (members in any order, unknown members skipped) or the
// array form (the eight values in member order). Errors are the JSON reader's messages, with
// the position of the fault.
Result<VaultFile, std::string> read_vault_file(std::string_view bytes);

// The entries as compact JSON, names in byte order, into `out` (which the caller wipes).
void write_vault_plaintext(const SecretMap& entries, std::string& out);

// A JSON object whose values are all strings; a repeated name keeps its last value. Nothing for
// anything else. Every partial value is wiped on the way out.
std::optional<SecretMap> parse_vault_plaintext(std::span<const std::uint8_t> plaintext);

}  // namespace zz::keystore
