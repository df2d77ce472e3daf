// The application manifest compiled into the program: identity, the main window, the content
// security policy, the permissions of every command and the capabilities that grant them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/command_names.hpp"
#include "platform/text/result.hpp"
#include "platform/webhost/acl.hpp"
#include "platform/webhost/assets.hpp"
#include "platform/webhost/host.hpp"

namespace zz::app::bridge {

inline constexpr std::string_view kProductName = "Zov Zuvid";
inline constexpr std::string_view kMainBinaryName = "zov-agent";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.merq.zovagent";
inline constexpr std::string_view kDevUrl = "http://localhost:1420";
inline constexpr std::string_view kDistDir = "../dist";
inline constexpr std::string_view kPlatform = "linux";

// The policy of both windows' page; the host adds the script hash to script-src when serving.
// The page connects to nothing but the bridge's requests to the program, so it reaches no network
// address itself.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src zov://localhost/__bridge/";
static_assert(kContentSecurityPolicy.ends_with(zz::platform::webhost::kBridgeSource));

// The commands of the program's own mobile plugin, which has no body on the desktop.
inline constexpr std::string_view kMobilePluginName = "zov-android";
inline constexpr std::array<std::string_view, 21> kMobilePluginCommands = {
    "capture_frame",
    "check_permissions",
    "estop",
    "estop_reset",
    "gesture",
    "global_action",
    "launch_app",
    "open_accessibility_settings",
    "open_app_info",
    "open_battery_settings",
    "open_notification_settings",
    "request_capture",
    "request_permissions",
    "run_service",
    "secure_delete",
    "secure_get",
    "secure_put",
    "status",
    "stop_capture",
    "type_text",
    "ui_tree"};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct ManifestWindow {
  platform::webhost::WindowOptions options;
  bool create_at_start = true;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<ManifestWindow> windows;
  std::string content_security_policy;
  std::vector<std::string> capability_ids;  // in the order the manifest lists them
  std::vector<std::string> bundle_icons;
  std::string dev_url;
  std::string dist_dir;
};

struct AppContext {
  AppConfig config;
  platform::webhost::AssetSet assets;
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32 RGBA
  PackageInfo package;
  std::vector<platform::webhost::PermissionManifest> manifests;
  std::vector<platform::webhost::Capability> capabilities;
  platform::webhost::GrantTable grants;
};

inline constexpr int kIconSize = 32;

// "allow-app-info" for `app_info`.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

AppConfig app_config();
std::vector<platform::webhost::PermissionManifest> app_permission_manifests();
std::vector<platform::webhost::Capability> app_capabilities();
std::vector<std::uint8_t> default_window_icon();
Result<SemVer, std::string> parse_version(std::string_view text);

// Builds the application context from the embedded page; fails only on a broken manifest.
Result<AppContext, std::string> generated_context(platform::webhost::AssetSet assets);

}  // namespace zz::app::bridge
