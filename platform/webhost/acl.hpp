// Command permissions: permission manifests, capabilities that hand them to windows, and the grant
// table that the host consults before any page call reaches a handler.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/result.hpp"

namespace zz::platform::webhost {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names of the manifest's plugin
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;  // local ids, or fully qualified ("core:event:default")
};

struct PermissionManifest {
  // How capabilities name this manifest's permissions: "" for the application's own commands
  // ("allow-app-info"), else the prefix before ':' ("zov-android:allow-status", "core:event:...").
  std::string prefix;
  // The plugin part of the command key ("plugin:<plugin>|<command>"); "" for application commands.
  std::string plugin;
  std::optional<std::vector<std::string>> default_set;
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
  std::optional<std::vector<std::string>> platforms;  // none: in force everywhere
};

// Local: the application's own embedded pages; no grant is ever given to a remote origin.
enum class ExecutionContext { Local, Remote };

struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

// "app_info" for an application command, "plugin:event|listen" for a plugin's.
std::string command_key(std::string_view plugin, std::string_view command);

class GrantTable {
 public:
  void add(const std::string& key, Grant grant);
  void add_known(const std::string& key) { known_.insert(key); }

  const std::vector<Grant>* grants(std::string_view key) const;
  // True when some grant under the key is local and names the window label exactly.
  bool admits(std::string_view key, std::string_view window_label, ExecutionContext context) const;
  // True when any manifest mentions the key; calls of unknown keys are left to the handler.
  bool knows(std::string_view key) const;
  const std::map<std::string, std::vector<Grant>, std::less<>>& entries() const { return table_; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> table_;
  std::set<std::string, std::less<>> known_;
};

// Builds the table: the listed capabilities in order, those in force on `platform`, each
// permission reference expanded recursively, one grant per allowed command and capability.
Result<GrantTable, std::string> resolve_grants(const std::vector<std::string>& listed,
                                               const std::vector<Capability>& capabilities,
                                               const std::vector<PermissionManifest>& manifests,
                                               std::string_view platform);

}  // namespace zz::platform::webhost
