// Expansion of capabilities into the grant table.
#include "platform/webhost/acl.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zz::platform::webhost {

// Known keys and granted keys are both built here, so they compare as plain strings, and a lookup
// must use the same spelling. An empty plugin gives the bare command.
std::string command_key(std::string_view plugin, std::string_view command) {
  if (plugin.empty()) return std::string(command);
  return fmt::format("plugin:{}|{}", plugin, command);
}

// Marks the key as known too, so a granted key passes knows(). Further grants for the same key are
// appended, not merged.
void GrantTable::add(const std::string& key, Grant grant) {
  known_.insert(key);
  table_[key].push_back(std::move(grant));
}

// The pointer leads into the table's own map, so it must not outlive the table. A key without a
// grant gives null, not an empty list.
const std::vector<Grant>* GrantTable::grants(std::string_view key) const {
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

// Context and window label must match within the same grant; halves from two grants do not add up.
// The webviews list takes no part.
bool GrantTable::admits(std::string_view key, std::string_view window_label,
                        ExecutionContext context) const {
  const auto* list = grants(key);
  if (list == nullptr) return false;
  for (const auto& g : *list) {
    if (g.context != context) continue;
    if (std::find(g.windows.begin(), g.windows.end(), window_label) != g.windows.end()) {
      return true;
    }
  }
  return false;
}

bool GrantTable::knows(std::string_view key) const { return known_.find(key) != known_.end(); }

namespace {

constexpr int kMaxSetDepth = 16;  // deeper nesting can only be a cycle

struct Resolver {
  const std::vector<PermissionManifest>& manifests;

  // The manifest with the longest prefix that qualifies `ref`, and the local id inside it.
  const PermissionManifest* split(std::string_view ref, std::string_view* local) const {
    // With prefixes "core" and "core:event", the reference "core:event:default" fits both; the
    // longer one wins and leaves "default" as the local id.
    const PermissionManifest* best = nullptr;
    for (const auto& m : manifests) {
      if (m.prefix.empty()) {
        // An unprefixed manifest takes only references without a colon, which no prefixed one can
        // match, so the two kinds never compete.
        if (best == nullptr && ref.find(':') == std::string_view::npos) {
          best = &m;
          *local = ref;
        }
        continue;
      }
      if (ref.size() > m.prefix.size() && ref.substr(0, m.prefix.size()) == m.prefix &&
          ref[m.prefix.size()] == ':') {
        std::string_view rest = ref.substr(m.prefix.size() + 1);
        if (best == nullptr || best->prefix.size() < m.prefix.size()) {
          best = &m;
          *local = rest;
        }
      }
    }
    return best;
  }

  // Members of a set may be local ids: "default" inside the manifest "core:event" becomes
  // "core:event:default", while an id with a colon is taken as already full.
  std::string qualify(const PermissionManifest& m, std::string_view id) const {
    if (id.find(':') != std::string_view::npos || m.prefix.empty()) return std::string(id);
    return m.prefix + ":" + std::string(id);
  }

  // Appends the permissions behind `ref` to `out`, depth first in listed order. The pairs point
  // into the manifests, so these must outlive `out`, and after an error `out` may hold part of the
  // result. A set is looked up before a permission, so it wins when both share an id.
  Result<void, std::string> expand(
      std::string_view ref, int depth,
      std::vector<std::pair<const PermissionManifest*, const Permission*>>& out) const {
    // The first call comes with depth 0, so depth 16 is still expanded and 17 is refused, which
    // ends a set that contains itself.
    if (depth > kMaxSetDepth) {
      return zz::err(fmt::format("permission set nesting too deep at `{}`", ref));
    }
    std::string_view local;
    const PermissionManifest* m = split(ref, &local);
    if (m == nullptr) return zz::err(fmt::format("unknown permission `{}`", ref));
    auto expand_members =
        [&](const std::vector<std::string>& members) -> Result<void, std::string> {
      for (const auto& member : members) {
        auto r = expand(qualify(*m, member), depth + 1, out);
        if (!r) return r;
      }
      return {};
    };
    if (local == "default" && m->default_set) return expand_members(*m->default_set);
    for (const auto& s : m->sets) {
      if (s.identifier == local) return expand_members(s.permissions);
    }
    for (const auto& p : m->permissions) {
      if (p.identifier == local) {
        out.emplace_back(m, &p);
        return {};
      }
    }
    return zz::err(fmt::format("unknown permission `{}`", ref));
  }
};

}  // namespace

Result<GrantTable, std::string> resolve_grants(const std::vector<std::string>& listed,
                                               const std::vector<Capability>& capabilities,
                                               const std::vector<PermissionManifest>& manifests,
                                               std::string_view platform) {
  GrantTable table;
  // Every manifest counts here, used by a capability or not: a command that is known but granted
  // to nobody is then refused by route_call instead of reaching the handler.
  for (const auto& m : manifests) {
    for (const auto& p : m.permissions) {
      for (const auto& c : p.allow) table.add_known(command_key(m.plugin, c));
      for (const auto& c : p.deny) table.add_known(command_key(m.plugin, c));
    }
  }
  Resolver resolver{manifests};
  for (const auto& id : listed) {
    auto cap = std::find_if(capabilities.begin(), capabilities.end(),
                            [&](const Capability& c) { return c.identifier == id; });
    if (cap == capabilities.end()) return zz::err(fmt::format("unknown capability `{}`", id));
    // Skipped before its permissions are expanded, so a bad reference in a capability for another
    // platform does not fail the build.
    if (cap->platforms && std::find(cap->platforms->begin(), cap->platforms->end(), platform) ==
                              cap->platforms->end()) {
      continue;
    }
    std::vector<std::pair<const PermissionManifest*, const Permission*>> resolved;
    for (const auto& ref : cap->permissions) {
      auto r = resolver.expand(ref, 0, resolved);
      if (!r) return zz::err(fmt::format("capability `{}`: {}", id, r.error()));
    }
    // A command reached through several permissions of one capability still gets one grant.
    std::set<std::string> granted;
    // The set of granted keys starts afresh for each capability, so two capabilities that allow
    // the same command leave two grants under its key, each with its own windows.
    for (const auto& [m, p] : resolved) {
      for (const auto& c : p->allow) {
        std::string key = command_key(m->plugin, c);
        if (!granted.insert(key).second) continue;
        table.add(key, Grant{ExecutionContext::Local, cap->windows, {}});
      }
    }
  }
  return table;
}

}  // namespace zz::platform::webhost
