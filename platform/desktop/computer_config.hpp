// The computer-use section of the settings. The desktop code owns the record; the settings
// store it as it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zz::platform::desktop {

// Windows for which control actions always ask, in the order of a first start. The last entry
// is this program's own main window, so the agent never clicks into it unasked.
inline constexpr std::array<std::string_view, 17> kDefaultSensitiveWindows = {
    "keepass",
    "1password",
    "bitwarden",
    "lastpass",
    "dashlane",
    "enpass",
    "proton pass",
    "password manager",
    "credential",
    "user account control",
    "consent.exe",
    "polkit",
    "authentication required",
    "gnome-keyring",
    "seahorse",
    "kwallet",
    "zov zuvid"};

// Default-constructed, it is the default record; only types and widths are checked on reading,
// no ranges (the tools bound what they use).
struct ComputerConfig {
  bool enabled = true;
  bool step_mode = true;
  std::uint64_t settle_ms = 600;
  std::uint32_t max_long_edge = 1280;  // 0: full size
  std::uint8_t jpeg_quality = 80;
  bool png = false;
  std::size_t monitor = 0;
  bool confirm_each_action = false;
  bool takeover_guard = true;
  std::uint32_t takeover_px = 8;
  std::vector<std::string> sensitive_windows{kDefaultSensitiveWindows.begin(),
                                             kDefaultSensitiveWindows.end()};
  friend bool operator==(const ComputerConfig&, const ComputerConfig&) = default;
};

}  // namespace zz::platform::desktop
