// The page's embedded files (Brotli-compressed at build time) and the content security policy that
// the asset scheme sends with every HTML document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/result.hpp"

namespace zz::platform::webhost {

struct EmbeddedAsset {
  std::string path;  // request path, beginning with "/"
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;  // compressed bytes
};

struct AssetSet {
  std::vector<EmbeddedAsset> assets;
  // CSP source expressions such as 'sha256-…' that apply to every HTML document.
  std::vector<std::string> global_hashes;
  // Per HTML path: the hashes of that document's inline scripts and styles.
  std::map<std::string, std::vector<std::string>> page_hashes;

  const EmbeddedAsset* find(std::string_view path) const;
};

// Decompresses one Brotli stream; refuses trailing bytes and outputs above max_size.
Result<std::string, std::string> brotli_decompress(const std::uint8_t* data, std::size_t size,
                                                   std::size_t max_size = 64u << 20);

// Content type from the file extension; unknown extensions are served as octet streams.
std::string_view mime_type_for(std::string_view path);

// The policy with the given hashes appended to its script-src directive (a script-src directive
// is added when the policy has none).
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

}  // namespace zz::platform::webhost
