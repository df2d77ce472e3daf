/*
 * Hashes the bytes exactly as given in one OpenSSL call, then puts the padded base64 text inside
 * the quoted source expression.
 */
#include "platform/webhost/script_hash.hpp"

#include <openssl/evp.h>

#include <array>

namespace zz::platform::webhost {

std::string csp_sha256_source(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // A 32-byte digest encodes to 44 characters plus a NUL.
  std::array<unsigned char, 64> b64{};
  int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), n) + "'";
}

}  // namespace zz::platform::webhost
