/*
 * Builds the permission manifests as plain data, afresh on each call and with no shared state. A
 * helper turns a plugin's command list into allow and deny permissions; the public function calls
 * it per plugin and puts the "core" manifest, which holds only references to other default sets,
 * first.
 */
#include "platform/webhost/builtin_permissions.hpp"

namespace zz::platform::webhost {

namespace {

// Permission ids take hyphens where the command has underscores, while the command keeps its
// spelling: "start_dragging" gives "allow-start-dragging", which lists "start_dragging". Names in
// default_members have to use the hyphenated form.
PermissionManifest plugin_manifest(std::string name, std::vector<std::string> commands,
                                   std::vector<std::string> default_members, bool prefixed_core) {
  PermissionManifest m;
  m.prefix = prefixed_core ? "core:" + name : name;
  m.plugin = name;
  for (const auto& c : commands) {
    std::string id = c;
    for (auto& ch : id) {
      if (ch == '_') ch = '-';
    }
    m.permissions.push_back(Permission{"allow-" + id, {c}, {}});
    m.permissions.push_back(Permission{"deny-" + id, {}, {c}});
  }
  m.default_set = std::move(default_members);
  return m;
}

}  // namespace

std::vector<PermissionManifest> builtin_permission_manifests() {
  std::vector<PermissionManifest> out;
  PermissionManifest core;
  core.prefix = "core";
  // Each entry is the prefix of a manifest pushed below plus ":default", so the two lists have to
  // change together.
  core.default_set = std::vector<std::string>{
      "core:app:default",  "core:event:default",   "core:image:default",
      "core:menu:default", "core:path:default",    "core:resources:default",
      "core:tray:default", "core:webview:default", "core:window:default"};
  out.push_back(std::move(core));
  out.push_back(plugin_manifest("app", {"name", "version"}, {"allow-name", "allow-version"}, true));
  out.push_back(plugin_manifest("event", {"listen", "unlisten", "emit"},
                                {"allow-listen", "allow-unlisten", "allow-emit"}, true));
  // Window drag is only ever granted explicitly; the default set holds none.
  out.push_back(plugin_manifest("window", {"start_dragging"}, {}, true));
  for (const char* name : {"image", "menu", "path", "resources", "tray", "webview"}) {
    out.push_back(plugin_manifest(name, {}, {}, true));
  }
  // Its prefix has no "core:" and its default set is empty, so "core:default" brings in none of
  // these commands.
  out.push_back(plugin_manifest(
      "global-shortcut",
      {"register", "register_all", "unregister", "unregister_all", "is_registered"}, {}, false));
  return out;
}

}  // namespace zz::platform::webhost
