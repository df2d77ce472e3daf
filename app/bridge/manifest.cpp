/*
 * Builds the data the host starts from: configuration, permission manifests, capabilities, window
 * icon and the grant table resolved from them. generated_context runs the other builders in order
 * and stops at the first error, which it returns as text. Permissions and the capabilities that
 * grant them meet by identifier only, so both sides spell the application's own commands through
 * allow_permission. A new command needs a name in one of the command tables, which gives it its
 * permissions and its grant to the main window.
 */
#include "app/bridge/manifest.hpp"

#include <fmt/format.h>

#include "platform/webhost/builtin_permissions.hpp"

namespace zz::app::bridge {

namespace webhost = platform::webhost;

namespace {

// Command names use underscores and permission identifiers use hyphens: `open_app_info` becomes
// `open-app-info`.
std::string hyphenated(std::string_view command) {
  std::string id(command);
  for (auto& c : id) {
    if (c == '_') c = '-';
  }
  return id;
}

// Adds two permissions per command, the allow first and the deny right after it, so command i sits
// at 2i and 2i + 1. The second member of a permission lists the commands it allows, the third
// those it denies. Defining a deny changes nothing by itself; a capability would have to list it.
template <std::size_t N>
webhost::PermissionManifest allow_deny_manifest(std::string prefix, std::string plugin,
                                                const std::array<std::string_view, N>& commands) {
  webhost::PermissionManifest m;
  m.prefix = std::move(prefix);
  m.plugin = std::move(plugin);
  for (auto c : commands) {
    m.permissions.push_back({allow_permission(c), {std::string(c)}, {}});
    m.permissions.push_back({deny_permission(c), {}, {std::string(c)}});
  }
  return m;
}

}  // namespace

std::string allow_permission(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_permission(std::string_view command) { return "deny-" + hyphenated(command); }

AppConfig app_config() {
  AppConfig c;
  c.product_name = kProductName;
  c.main_binary_name = kMainBinaryName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  ManifestWindow main;
  main.options.label = "main";
  main.options.page = "index.html";
  main.options.title = "Zov Zuvid";
  main.options.width = 1200;
  main.options.height = 820;
  main.options.min_size = std::pair{360, 560};
  c.windows.push_back(main);
  c.content_security_policy = kContentSecurityPolicy;
  // These identifiers select from the list app_capabilities returns, so they must match the first
  // member of each capability there.
  c.capability_ids = {"desktop", "mobile", "hud"};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.png", "icons/icon.ico"};
  c.dev_url = kDevUrl;
  c.dist_dir = kDistDir;
  return c;
}

std::vector<webhost::PermissionManifest> app_permission_manifests() {
  std::vector<webhost::PermissionManifest> out;
  auto app = allow_deny_manifest("", "", kCommandNames);  // no default set, no sets
  // The two smaller tables join the same unprefixed manifest, giving (26 + 2 + 2) * 2 = 60
  // permissions. The loop may move from the temporary manifest, which lives until the loop ends
  // because the range is bound to one of its members.
  for (auto& p : allow_deny_manifest("", "", kLiveRunCommandNames).permissions) {
    app.permissions.push_back(std::move(p));
  }
  for (auto& p : allow_deny_manifest("", "", kKeyFileCommandNames).permissions) {
    app.permissions.push_back(std::move(p));
  }
  out.push_back(std::move(app));
  auto mobile = allow_deny_manifest(std::string(kMobilePluginName), std::string(kMobilePluginName),
                                    kMobilePluginCommands);
  // `zov-android:default` in the mobile capability stands for this set. It names 10 of the
  // plugin's 21 commands; the others, such as `type_text`, would need a permission listed on its
  // own.
  mobile.default_set = std::vector<std::string>{"allow-status",
                                                "allow-open-accessibility-settings",
                                                "allow-open-app-info",
                                                "allow-open-battery-settings",
                                                "allow-open-notification-settings",
                                                "allow-request-capture",
                                                "allow-stop-capture",
                                                "allow-estop",
                                                "allow-check-permissions",
                                                "allow-request-permissions"};
  out.push_back(std::move(mobile));
  return out;
}

std::vector<webhost::Capability> app_capabilities() {
  // The main window gets the allow permission of every name in the three tables. No platform list
  // is given, so the capability is not tied to particular systems.
  webhost::Capability desktop{"desktop", {"main"}, {"core:default"}, std::nullopt};
  for (auto c : kCommandNames) desktop.permissions.push_back(allow_permission(c));
  for (auto c : kLiveRunCommandNames) desktop.permissions.push_back(allow_permission(c));
  for (auto c : kKeyFileCommandNames) desktop.permissions.push_back(allow_permission(c));
  // The phone builds' capability; on the desktop it is not in force.
  webhost::Capability mobile{
      "mobile", {"main"}, {"zov-android:default"}, std::vector<std::string>{"android", "iOS"}};
  // The HUD lists its permissions one by one instead of looping over a table, so a new command
  // stays closed to it until it is added here.
  webhost::Capability hud{
      "hud",
      {"hud"},
      {"core:app:default", "core:event:default", "core:window:allow-start-dragging",
       allow_permission(command::kAppInfo), allow_permission(command::kEmergencyStop),
       allow_permission(command::kPauseRun), allow_permission(command::kResumeRun)},
      std::nullopt};
  return {desktop, mobile, hud};
}

std::vector<std::uint8_t> default_window_icon() {
  constexpr std::uint8_t kAccent[] = {0x11, 0x5e, 0x59};
  constexpr std::uint8_t kLetter[] = {0xf0, 0xfd, 0xfa};
  // All bytes start at zero, which is full transparency, so the cut corners are simply the pixels
  // that are never painted.
  std::vector<std::uint8_t> px(kIconSize * kIconSize * 4, 0);
  auto set = [&](int row, int col, const std::uint8_t* rgb) {
    // Four bytes per pixel, row by row: row 8, column 9 starts at (8 * 32 + 9) * 4 = 1060.
    std::uint8_t* p = &px[(row * kIconSize + col) * 4];
    p[0] = rgb[0];
    p[1] = rgb[1];
    p[2] = rgb[2];
    p[3] = 0xff;
  };
  for (int r = 0; r < kIconSize; ++r) {
    // Corners cut diagonally: 3, 2 and 1 transparent pixels at both ends of the outer rows.
    int edge = r < 3 ? 3 - r : (r >= kIconSize - 3 ? r - (kIconSize - 4) : 0);
    // Row 30 has edge 30 - 28 = 2 and is filled from column 2 to 29. The square must be painted
    // before the letter, which overwrites part of it.
    for (int c = edge; c < kIconSize - edge; ++c) set(r, c, kAccent);
  }
  // The initial "Z": two bars joined by a diagonal, three pixels thick.
  for (int c = 9; c <= 22; ++c) {
    for (int r : {8, 9, 10, 21, 22, 23}) set(r, c, kLetter);
  }
  for (int r = 11; r <= 20; ++r) {
    // The start moves from column 20 in row 11 to column 9 in row 20, which joins the right end of
    // the top bar to the left end of the bottom one. The + 4 rounds the division by 9 to the
    // nearest column: row 15 gives (44 + 4) / 9 = 5, so it covers columns 15 to 17.
    int start = 20 - ((r - 11) * 11 + 4) / 9;
    for (int c = start; c < start + 3; ++c) set(r, c, kLetter);
  }
  return px;
}

// Accepts exactly three decimal numbers joined by dots, with no sign, space or suffix. The error
// quotes the whole text, whichever part was wrong.
Result<SemVer, std::string> parse_version(std::string_view text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      // Checked after every digit, so the value multiplied next is at most 1,000,000 and the
      // product cannot overflow.
      if (value > 1'000'000) return zz::err(fmt::format("invalid version `{}`", text));
      ++pos;
    }
    // A single `0` is a valid part, while `01` is not. An empty part, as in `1..2`, leaves pos at
    // start and is refused as well.
    bool leading_zero = pos - start > 1 && text[start] == '0';
    if (pos == start || leading_zero) return zz::err(fmt::format("invalid version `{}`", text));
    *parts[i] = value;
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') {
        return zz::err(fmt::format("invalid version `{}`", text));
      }
      ++pos;
    }
  }
  if (pos != text.size()) return zz::err(fmt::format("invalid version `{}`", text));
  return v;
}

// The configuration comes first because the package data and the grants are read from it. A
// failure returns only the text, and the half-built context is dropped.
Result<AppContext, std::string> generated_context(webhost::AssetSet assets) {
  AppContext ctx;
  ctx.config = app_config();
  auto version = parse_version(ctx.config.version);
  if (!version) return zz::err(version.error());
  ctx.package = PackageInfo{
      ctx.config.product_name,
      *version,
      {},
      "The desktop and mobile application of Zov Zuvid: it only wires the parts together; the "
      "logic lives in the library packages.",
      ctx.config.main_binary_name};
  ctx.assets = std::move(assets);
  // The check reads ctx.assets because the parameter has just been moved from.
  if (ctx.assets.find("/index.html") == nullptr) {
    return zz::err(std::string("the embedded page has no /index.html"));
  }
  ctx.default_icon_rgba = default_window_icon();
  ctx.manifests = webhost::builtin_permission_manifests();
  for (auto& m : app_permission_manifests()) ctx.manifests.push_back(std::move(m));
  ctx.capabilities = app_capabilities();
  // Resolution needs the built-in manifests and the application's together, since the capabilities
  // name permissions from both. kPlatform decides whether a capability with a platform list, such
  // as mobile, takes part.
  auto grants = webhost::resolve_grants(ctx.config.capability_ids, ctx.capabilities, ctx.manifests,
                                        kPlatform);
  if (!grants) return zz::err(grants.error());
  ctx.grants = std::move(*grants);
  return ctx;
}

}  // namespace zz::app::bridge
