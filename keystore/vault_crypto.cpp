/*
 * Derives the vault key from a passphrase with Argon2id and uses such a key to seal and open byte
 * strings with an authenticated cipher. Derivation checks the costs first, then the input sizes,
 * and only then starts the hash, so refused input costs almost nothing. Sealing and opening mirror
 * each other: what one returns is the other's input, and both need the same key, nonce and
 * associated data. The nonce comes from the caller, who must use a fresh one for each seal under a
 * key. The libsodium paths share one lazily made initialisation result.
 */
#include "keystore/vault_crypto.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <thread>

#include "platform/text/ascii.hpp"

namespace zz::keystore {
namespace {

// libsodium must be initialised once before use; sodium_init is itself thread-safe.
bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative value is a
  // failure. The static keeps the first answer, a failure included: there is no retry.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string kdf_params_error(std::string_view reason) {
  return fmt::format("kdf params: {}", reason);
}

std::optional<std::string> check_kdf_params(const KdfParams& p) {
  // Argon2 needs 8 KiB per lane, so 4 lanes need at least 32 KiB. The product is taken in 64 bits
  // because 8 times 2^29 lanes would wrap to 0 in 32. With zero lanes it is 0, which leaves that
  // case to the thread check below.
  if (p.m_kib < 8 || std::uint64_t{p.m_kib} < 8 * std::uint64_t{p.p}) {
    return kdf_params_error("memory cost is too small");
  }
  if (p.t == 0) return kdf_params_error("time cost is too small");
  if (p.p == 0) return kdf_params_error("not enough threads");
  if (p.p >= (1u << 24)) return kdf_params_error("too many threads");
  if (p.m_kib > kMaxKdfMemoryKib) return kdf_params_error("memory cost is too large");
  // Bounds memory times passes, since each limit alone would still allow a very long run. 64 MiB
  // may take up to 512 passes and 4 GiB up to 8. Two 32-bit factors cannot overflow the 64-bit
  // product.
  if (std::uint64_t{p.m_kib} * p.t > kMaxKdfWorkKib) {
    return kdf_params_error("time cost is too large");
  }
  return std::nullopt;
}

std::string argon2_reason(int code) {
  switch (code) {
    case ARGON2_SALT_TOO_SHORT:
      return "salt is too short";
    case ARGON2_SALT_TOO_LONG:
      return "salt is too long";
    case ARGON2_PWD_TOO_LONG:
      return "password is too long";
    default: {
      std::string text = argon2_error_message(code);
      // The library's messages start with a capital, but here they follow a "kdf: " prefix.
      if (!text.empty()) text[0] = platform::text::ascii_lower(text[0]);
      return text;
    }
  }
}

}  // namespace

Result<VaultKey, std::string> derive_vault_key(std::string_view passphrase,
                                               std::span<const std::uint8_t> salt,
                                               const KdfParams& params) {
  if (auto refused = check_kdf_params(params)) return zz::err(std::move(*refused));
  // The reasons libargon2 would give with different wording, checked first so they read alike.
  if (salt.size() < ARGON2_MIN_SALT_LENGTH) return zz::err(std::string("kdf: salt is too short"));
  if (salt.size() > ARGON2_MAX_SALT_LENGTH) return zz::err(std::string("kdf: salt is too long"));
  // The upper limits on salt and passphrase are 32-bit values, so the narrowing casts below cannot
  // cut a length short.
  if (passphrase.size() > ARGON2_MAX_PWD_LENGTH) {
    return zz::err(std::string("kdf: password is too long"));
  }

  VaultKey key;
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  // libargon2 never writes through pwd/salt unless the CLEAR flags are set.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(passphrase.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(passphrase.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = params.t;
  ctx.m_cost = params.m_kib;
  ctx.lanes = params.p;
  // The result does not depend on the thread count; a few threads are enough for any lane count.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  // At least 1, because the lane count was checked and hw is raised from a possible 0. Eight lanes
  // on sixteen cores run on 4 threads, one lane on 1.
  ctx.threads = std::min({params.p, hw, 4u});
  // The vault file has no field for the Argon2 version, so another value here would derive
  // different keys for existing vaults.
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    // The key's destructor zeroes whatever the hash may have written.
    return zz::err(fmt::format("kdf: {}", argon2_reason(rc)));
  }
  return key;
}

Result<std::vector<std::uint8_t>, std::string> vault_encrypt(
    const VaultKey& key, std::span<const std::uint8_t> nonce, std::string_view associated_data,
    std::span<const std::uint8_t> plaintext) {
  // The cipher takes the nonce as a bare pointer and reads a fixed number of bytes, so a shorter
  // span would be read past its end.
  if (!sodium_ready() || nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) {
    return zz::err(std::string("encryption failed"));
  }
  std::vector<std::uint8_t> out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long out_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data(), &out_len, plaintext.data(), plaintext.size(),
      reinterpret_cast<const unsigned char*>(associated_data.data()), associated_data.size(),
      nullptr, nonce.data(), key.data());
  if (rc != 0) return zz::err(std::string("encryption failed"));
  out.resize(out_len);
  return out;
}

std::optional<WipedBytes> vault_decrypt(const VaultKey& key, std::span<const std::uint8_t> nonce,
                                        std::string_view associated_data,
                                        std::span<const std::uint8_t> ciphertext_and_tag) {
  // The length test also protects the subtraction below: 10 bytes minus a 16-byte tag would wrap
  // to a huge size. Exactly 16 bytes is valid input and stands for an empty plaintext.
  if (!sodium_ready() || nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ||
      ciphertext_and_tag.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return std::nullopt;
  }
  WipedBytes plain(ciphertext_and_tag.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long plain_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain.data(), &plain_len, nullptr, ciphertext_and_tag.data(), ciphertext_and_tag.size(),
      reinterpret_cast<const unsigned char*>(associated_data.data()), associated_data.size(),
      nonce.data(), key.data());
  // A wrong key, another nonce, changed associated data and altered ciphertext all end here and
  // cannot be told apart.
  if (rc != 0) return std::nullopt;
  plain.get().resize(plain_len);
  return plain;
}

Result<void, std::string> fill_random(std::span<std::uint8_t> out) {
  // libsodium reads the kernel's random source and aborts rather than return weak bytes, so the
  // only failure left to report is one of initialisation.
  if (!sodium_ready()) return zz::err(std::string("random: libsodium could not be initialised"));
  randombytes_buf(out.data(), out.size());
  return {};
}

}  // namespace zz::keystore
