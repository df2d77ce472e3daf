// The permission manifests of the host's own plugins: app information, events, window and the
// global shortcut, plus the "core:default" set that joins the built-in plugins' default sets.
#pragma once

#include <vector>

#include "platform/webhost/acl.hpp"

namespace zz::platform::webhost {

std::vector<PermissionManifest> builtin_permission_manifests();

}  // namespace zz::platform::webhost
