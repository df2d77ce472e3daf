// One screenshot of one monitor as the model receives it: capture through the desktop backend,
// optional region crop, downscale to the configured long edge, JPEG or PNG in base64, and the
// record that says which part of the screen the image shows at what size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop/computer_config.hpp"
#include "platform/desktop/computer_info.hpp"
#include "platform/desktop/image_resize.hpp"
#include "platform/desktop/jpeg_strips.hpp"
#include "platform/desktop/png_encode.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::desktop {

class DesktopBackend;

// A rectangle in capture space (see LatestScreenshot), signed and at least 1×1 where produced.
struct CaptureRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  friend bool operator==(const CaptureRect&, const CaptureRect&) = default;
};

// Capture space is the X screen's physical pixels multiplied by `capture_scale`: the two are
// the same unless the captured image was not the size of the monitor's rectangle (a scaled
// session whose capture comes in another resolution). `monitor_rect` and `area` are in capture
// space; input goes to the X server in physical pixels, so the coordinate mapping divides by
// `capture_scale` on the way out.
struct LatestScreenshot {
  std::string monitor_name;
  std::uint64_t monitor_index = 0;
  MonitorRect monitor_rect;  // the whole monitor, capture space
  MonitorRect area;          // what the image shows, capture space; monitor_rect when full
  std::uint32_t width = 0;   // the encoded image's size
  std::uint32_t height = 0;
  std::string mime;      // "image/jpeg" or "image/png"
  std::string data_b64;  // standard base64 with padding
  double capture_scale = 1.0;
  // Said with the screenshot when part of the monitor lies outside the screen; "" otherwise.
  std::string outside_note;
};

struct CapturedScreenshot {
  LatestScreenshot shot;
  // The captured image's width divided by the monitor rectangle's width; 1.0 when the capture
  // has the rectangle's size.
  double display_scale = 1.0;
};

// Captures monitor `monitor_index` (an index of the backend's monitor list) and encodes it as
// `config` says (max_long_edge, png, jpeg_quality); `region` is a rectangle in capture space
// as map_region gives it.
Result<CapturedScreenshot, std::string> capture_screenshot(
    DesktopBackend& backend, const ComputerConfig& config, std::uint64_t monitor_index,
    const std::optional<CaptureRect>& region);

// "Screenshot is 1280×720 of monitor 0 \"DP-1\" (1920×1080 at (0, 0)), scale 0.667. Give
// coordinates in this image's pixels."
std::string describe_screenshot(const LatestScreenshot& shot);

// ---- The pieces of capture_screenshot, for tests and the benchmark ----

// The encoded size for an area of w×h under a long-edge limit (0: none); never enlarges.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};
ImageSize target_size(std::uint32_t area_w, std::uint32_t area_h, std::uint32_t max_long_edge);

// JPEG quality actually used: the stored value clamped to 30..95.
int clamp_jpeg_quality(std::uint8_t stored);

// Frees the buffers and the encoder kept for the next screenshot (when a run that used the
// computer ends).
void release_screenshot_buffers();

// Standard base64 (RFC 4648) with padding, a long text in parts on a few threads at once.
std::string base64_in_parts(std::span<const std::uint8_t> bytes);

}  // namespace zz::platform::desktop
