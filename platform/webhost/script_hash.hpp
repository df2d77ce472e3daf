// The policy's script hashes, computed when the page's files are embedded; apart from the
// assets so that the program itself does not link a hash library for a build step.
#pragma once

#include <string>
#include <string_view>

namespace zz::platform::webhost {

// "'sha256-" + base64(SHA-256(bytes)) + "'", the CSP source expression for a script.
std::string csp_sha256_source(std::string_view bytes);

}  // namespace zz::platform::webhost
