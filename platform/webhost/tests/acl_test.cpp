/*
 * Resolves capabilities against permission manifests and checks which window may run which
 * command. Each test hands manifests() and its own capabilities to resolve_grants: the first
 * queries the resulting table, the second compares the exact error text when a reference cannot be
 * resolved. The manifests are built anew per call, so the tests share no state.
 */
#include "platform/webhost/acl.hpp"

#include <gtest/gtest.h>

#include "platform/webhost/builtin_permissions.hpp"

namespace zz::platform::webhost {
namespace {

std::vector<PermissionManifest> manifests() {
  auto m = builtin_permission_manifests();
  PermissionManifest app;
  app.permissions = {{"allow-a", {"a"}, {}}, {"deny-a", {}, {"a"}}, {"allow-b", {"b"}, {}}};
  // `loop` names itself, so expanding it can only end in an error; the table still resolves while
  // no capability refers to it.
  app.sets = {{"both", {"allow-a", "allow-b"}}, {"loop", {"loop"}}};
  m.push_back(app);
  PermissionManifest plugin;
  // With the prefix, `allow-x` is referred to as `p:allow-x`, and its command `x` gets the key
  // `plugin:p|x`; the app's commands above keep bare keys.
  plugin.prefix = "p";
  plugin.plugin = "p";
  plugin.permissions = {{"allow-x", {"x"}, {}}, {"allow-y", {"y"}, {}}};
  plugin.default_set = std::vector<std::string>{"allow-x"};
  m.push_back(plugin);
  return m;
}

TEST(GrantTable, ExpandsSetsAndDefaultsIntoOneGrantPerCapability) {
  std::vector<Capability> caps = {
      {"one", {"main"}, {"both", "allow-a", "p:default", "core:event:default"}, std::nullopt},
      {"two", {"hud"}, {"allow-a", "core:window:allow-start-dragging"}, std::nullopt},
      {"phone", {"main"}, {"allow-b", "p:allow-y"}, std::vector<std::string>{"android"}},
  };
  // The platform decides here: `phone` is listed but limited to android, so on linux it adds no
  // grant.
  auto t = resolve_grants({"one", "two", "phone"}, caps, manifests(), "linux");
  ASSERT_TRUE(t.ok()) << t.error();
  struct Case {
    std::string key, window;
    bool admitted;
  };
  const Case cases[] = {
      {"a", "main", true},
      {"a", "hud", true},
      {"b", "main", true},
      {"b", "hud", false},
      {"plugin:p|x", "main", true},
      {"plugin:p|y", "main", false},  // only through the phone capability
      {"plugin:event|listen", "main", true},
      {"plugin:event|listen", "hud", false},
      {"plugin:window|start_dragging", "hud", true},
      {"plugin:window|start_dragging", "main", false},
      {"a", "Main", false},
      {"a", "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " from " + c.window);
    EXPECT_EQ(t->admits(c.key, c.window, ExecutionContext::Local), c.admitted);
    EXPECT_FALSE(t->admits(c.key, c.window, ExecutionContext::Remote));
  }
  ASSERT_NE(t->grants("a"), nullptr);
  EXPECT_EQ(t->grants("a")->size(), 2u);  // "both" and "allow-a" in one capability: one grant
  // Being known means being declared in a manifest, not granted: `y` is admitted nowhere on linux,
  // yet its key is found.
  EXPECT_TRUE(t->knows("plugin:p|y"));
  EXPECT_TRUE(t->knows("plugin:global-shortcut|register"));
  EXPECT_FALSE(t->knows("c"));
}

TEST(GrantTable, BrokenReferencesFail) {
  struct Case {
    std::vector<std::string> permissions;
    std::string error;
  };
  const Case cases[] = {
      {{"allow-c"}, "capability `c`: unknown permission `allow-c`"},
      {{"q:default"}, "capability `c`: unknown permission `q:default`"},
      {{"loop"}, "capability `c`: permission set nesting too deep at `loop`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto t =
        resolve_grants({"c"}, {{"c", {"main"}, c.permissions, std::nullopt}}, manifests(), "linux");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), c.error);
  }
  // A listed name with no capability behind it is an error too, not an empty table.
  auto missing = resolve_grants({"nope"}, {}, manifests(), "linux");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "unknown capability `nope`");
}

}  // namespace
}  // namespace zz::platform::webhost
