// Reading the vault file through the project's strict JSON reader.
#include "keystore/vault_file.hpp"
#include "platform/json/json.hpp"

namespace zz::keystore {

platform::json::Status read_json(platform::json::Value v, VaultFile& out) {
  namespace pjson = platform::json;
  // Built once, on the first call. Keep the rows in this order, since the array form is matched by
  // position: the first value is v, the second kdf. Each row is required, so a record lacking one
  // of them is refused.
  static const pjson::Record<VaultFile> kRecord("struct VaultFile",
                                               {
                                                   pjson::required<&VaultFile::v>("v"),
                                                   pjson::required<&VaultFile::kdf>("kdf"),
                                                   pjson::required<&VaultFile::m_kib>("m_kib"),
                                                   pjson::required<&VaultFile::t>("t"),
                                                   pjson::required<&VaultFile::p>("p"),
                                                   pjson::required<&VaultFile::salt>("salt"),
                                                   pjson::required<&VaultFile::nonce>("nonce"),
                                                   pjson::required<&VaultFile::ct>("ct"),
                                               });
  return kRecord.read(v, out);
}

// Success vouches only for the record's shape. The format version, KDF name, costs and base64
// texts are still unchecked, and the caller must test them before use.
Result<VaultFile, std::string> read_vault_file(std::string_view bytes) {
  auto read = platform::json::read_text<VaultFile>(bytes);
  if (!read) return zz::err(std::move(read).error().message);
  return std::move(read).value();
}

}  // namespace zz::keystore
