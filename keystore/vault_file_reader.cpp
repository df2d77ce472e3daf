// Reading the vault file through the project's strict JSON reader.
#include "keystore/vault_file.hpp"
#include "platform/json/json.hpp"

namespace zz::keystore {

platform::json::Status read_json(platform::json::Value v, VaultFile& out) {
  namespace json = platform::json;
  static const json::Record<VaultFile> kRecord("struct VaultFile",
                                               {
                                                   json::required<&VaultFile::v>("v"),
                                                   json::required<&VaultFile::kdf>("kdf"),
                                                   json::required<&VaultFile::m_kib>("m_kib"),
                                                   json::required<&VaultFile::t>("t"),
                                                   json::required<&VaultFile::p>("p"),
                                                   json::required<&VaultFile::salt>("salt"),
                                                   json::required<&VaultFile::nonce>("nonce"),
                                                   json::required<&VaultFile::ct>("ct"),
                                               });
  return kRecord.read(v, out);
}

Result<VaultFile, std::string> read_vault_file(std::string_view bytes) {
  auto read = platform::json::read_text<VaultFile>(bytes);
  if (!read) return zz::err(std::move(read).error().message);
  return std::move(read).value();
}

}  // namespace zz::keystore
