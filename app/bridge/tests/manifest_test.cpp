// The compiled-in manifest: grants per window, identity, icon and the command registry.
#include "app/bridge/manifest.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/bridge/command_registry.hpp"

namespace zz::app::bridge {
namespace {

using platform::webhost::AssetSet;
using platform::webhost::ExecutionContext;

// Gives generated_context the one asset it insists on. That function looks up the path and does
// not decode the bytes, so the content does not matter here. The array is static so that the bytes
// outlive this function for a set that refers to them.
AssetSet page_only() {
  static const std::uint8_t kEmpty[] = {0x3b};  // an empty Brotli stream
  AssetSet set;
  set.assets.push_back({"/index.html", kEmpty, sizeof kEmpty});
  return set;
}

// Written out by hand instead of being read from app_capabilities, so a command added to or
// dropped from the HUD capability makes the tests fail.
const std::set<std::string_view> kHudCommands = {"app_info", "emergency_stop", "pause_run",
                                                 "resume_run"};

// Checks the resolved table, not the capability lists, for each window label and for local and
// remote callers.
TEST(Grants, TwentySixCommandsByWindow) {
  auto ctx = generated_context(page_only());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const auto& grants = ctx->grants;
  for (auto command : kCommandNames) {
    std::string key(command);
    SCOPED_TRACE(key);
    bool hud = kHudCommands.count(command) > 0;
    EXPECT_TRUE(grants.admits(key, "main", ExecutionContext::Local));
    EXPECT_EQ(grants.admits(key, "hud", ExecutionContext::Local), hud);
    EXPECT_FALSE(grants.admits(key, "other", ExecutionContext::Local));
    // Even the main window's grant holds for local content only.
    EXPECT_FALSE(grants.admits(key, "main", ExecutionContext::Remote));
    // Must be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(grants.grants(key), nullptr);
    // The desktop capability gives each command one grant; the four HUD commands get a second one
    // from the hud capability.
    EXPECT_EQ(grants.grants(key)->size(), hud ? 2u : 1u);  // one grant per window
  }
  // A page loaded while runs go finds them again, and a damaged key file is set aside: the main
  // window only.
  std::vector<std::string_view> main_only(kLiveRunCommandNames.begin(), kLiveRunCommandNames.end());
  main_only.insert(main_only.end(), kKeyFileCommandNames.begin(), kKeyFileCommandNames.end());
  for (auto command : main_only) {
    std::string key(command);
    SCOPED_TRACE(key);
    EXPECT_TRUE(grants.admits(key, "main", ExecutionContext::Local));
    EXPECT_FALSE(grants.admits(key, "hud", ExecutionContext::Local));
  }
}

// Separates a command the manifests define from one that a window may call: every case must be
// known to the table, even where no window is admitted.
TEST(Grants, PluginCommandsOfTheDesktop) {
  auto ctx = generated_context(page_only());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const auto& g = ctx->grants;
  struct Case {
    std::string key;
    bool main, hud;
  };
  // `start_dragging` is open to the HUD alone because its capability names that permission, while
  // the `core:default` of the main window does not bring it. The global shortcut commands are
  // defined but granted to neither window.
  std::vector<Case> cases = {
      {"plugin:event|listen", true, true},
      {"plugin:event|unlisten", true, true},
      {"plugin:event|emit", true, true},
      {"plugin:app|version", true, true},
      {"plugin:app|name", true, true},
      {"plugin:window|start_dragging", false, true},
      {"plugin:global-shortcut|register", false, false},
      {"plugin:global-shortcut|unregister_all", false, false},
  };
  // The plugin's manifest is always loaded, which makes its commands known. Its capability is
  // limited to android and iOS, and kPlatform is linux, so nothing is granted.
  for (auto c : kMobilePluginCommands) {
    cases.push_back({"plugin:zov-android|" + std::string(c), false, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_TRUE(g.knows(c.key));
    EXPECT_EQ(g.admits(c.key, "main", ExecutionContext::Local), c.main);
    EXPECT_EQ(g.admits(c.key, "hud", ExecutionContext::Local), c.hud);
    EXPECT_FALSE(g.admits(c.key, "other", ExecutionContext::Local));
  }
}

// Pins the values that other code and the page rely on, first in the manifests alone and then in
// the finished context.
TEST(Manifest, PermissionsAndIdentity) {
  auto manifests = app_permission_manifests();
  ASSERT_EQ(manifests.size(), 2u);
  // An allow and a deny for each of the 26 commands, the two that find live runs again and the
  // two of a damaged key file.
  EXPECT_EQ(manifests[0].permissions.size(), 60u);
  EXPECT_FALSE(manifests[0].default_set.has_value());
  EXPECT_TRUE(manifests[0].sets.empty());
  // The allow and the deny of a command are neighbours, in the order of the command table.
  EXPECT_EQ(manifests[0].permissions[0].identifier, "allow-app-info");
  EXPECT_EQ(manifests[0].permissions[1].identifier, "deny-app-info");
  EXPECT_EQ(allow_permission("refresh_openrouter_models"), "allow-refresh-openrouter-models");
  // 21 plugin commands with an allow and a deny each.
  EXPECT_EQ(manifests[1].permissions.size(), 42u);
  ASSERT_TRUE(manifests[1].default_set.has_value());
  EXPECT_EQ(manifests[1].default_set->size(), 10u);

  auto ctx = generated_context(page_only());
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->config.version, "0.1.0");
  EXPECT_EQ(ctx->package.version, (SemVer{0, 1, 0}));
  EXPECT_EQ(ctx->config.identifier, "com.merq.zovagent");
  ASSERT_EQ(ctx->config.windows.size(), 1u);
  const auto& main = ctx->config.windows[0].options;
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Zov Zuvid");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 820);
  EXPECT_EQ(main.min_size, (std::pair{360, 560}));
  EXPECT_FALSE(main.position.has_value());
  // app_config sets none of these, so the line checks the defaults of WindowOptions.
  EXPECT_TRUE(main.resizable && main.visible && main.decorations && main.focused);
  // rfind with position 0 can match only at the start, so this is a prefix test. The connect-src
  // part that follows is left out of it.
  EXPECT_EQ(ctx->config.content_security_policy.rfind(
                "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                "img-src 'self' data: blob:;",
                0),
            0u);

  // The version is parsed before the page is looked up, so this error also shows that the version
  // passed.
  auto no_page = generated_context(AssetSet{});
  ASSERT_FALSE(no_page.ok());
  EXPECT_EQ(no_page.error(), "the embedded page has no /index.html");
}

TEST(Manifest, VersionTexts) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {{"0.1.0", true},   {"10.20.30", true},  {"0.1", false}, {"0.1.0.1", false},
                        {"01.1.0", false}, {"0.1.0-rc", false}, {"", false},    {"a.b.c", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text).ok(), c.ok);
  }
}

// Goes over all 1024 pixels: those outside the cut must be fully clear, and the rest must have one
// of the two opaque colours.
TEST(Manifest, DefaultIconIsTheAccentSquareWithCutCornersAndTheLetter) {
  auto px = default_window_icon();
  // 32 * 32 pixels of four bytes. An ASSERT, since the reads below index into the buffer without
  // checks.
  ASSERT_EQ(px.size(), 4096u);
  auto at = [&](int r, int c) {
    const std::uint8_t* p = &px[(r * kIconSize + c) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const std::array<int, 4> accent{0x11, 0x5e, 0x59, 255}, letter{0xf0, 0xfd, 0xfa, 255},
      clear{0, 0, 0, 0};
  // Transparent pixels at each end of the first three and the last three rows.
  const int cut[kIconSize] = {3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  int letter_pixels = 0;
  for (int r = 0; r < kIconSize; ++r) {
    for (int c = 0; c < kIconSize; ++c) {
      SCOPED_TRACE(testing::Message() << "row " << r << " col " << c);
      // In row 0 the cut is 3, so columns 0 to 2 and 29 to 31 count as outside.
      bool outside = c < cut[r] || c >= kIconSize - cut[r];
      auto v = at(r, c);
      if (outside) {
        EXPECT_EQ(v, clear);
      } else if (v == letter) {
        ++letter_pixels;
      } else {
        EXPECT_EQ(v, accent);
      }
    }
  }
  // The drawing gives 114: two bars of 3 * 14 pixels and ten diagonal rows of 3. The three points
  // below check that the letter is in its place.
  EXPECT_GT(letter_pixels, 100);
  EXPECT_EQ(at(9, 9), letter);    // top bar of the Z
  EXPECT_EQ(at(22, 22), letter);  // bottom bar
  // In row 15 the diagonal covers columns 15 to 17, so column 9 still shows the background.
  EXPECT_EQ(at(15, 9), accent);   // left of the diagonal
}

TEST(CommandRegistry, UnknownNamesAreNotOursAndMissingBodiesSayIt) {
  CommandRegistry registry;
  EXPECT_FALSE(registry.has_body("app_info"));
  EXPECT_TRUE(is_command_name("send_message"));
  // Names must match exactly, with no trimming and no folding of case. The empty name matters too:
  // a table with fewer names than its declared size would be filled up with empty views, and ""
  // would then pass as a command.
  for (std::string name : {"app_info ", "App_Info", "no_such", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_command_name(name));
  }
  EXPECT_EQ(kCommandNames.size(), 26u);
  // A set drops duplicates, so a size of 26 proves that no name is listed twice.
  EXPECT_EQ(std::set<std::string_view>(kCommandNames.begin(), kCommandNames.end()).size(), 26u);
}

}  // namespace
}  // namespace zz::app::bridge
