#include "platform/desktop/screenshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/desktop/coordinates.hpp"
#include "platform/desktop/desktop_backend.hpp"
#include "platform/desktop/pixel_buffers.hpp"
#include "platform/desktop/streamed_jpeg.hpp"
#include "platform/text/base64.hpp"

namespace zz::platform::desktop {

namespace {

constexpr double kU32Hi = std::numeric_limits<std::uint32_t>::max();

// Below this a screenshot's text is made on one thread: one core writes some 5 GB/s of it (a
// 1080p JPEG in well under a tenth of a millisecond), and handing parts to other threads costs
// more than that.
constexpr std::size_t kMinBase64PartBytes = 2 * 1024 * 1024;

using Encoded = Result<std::vector<std::uint8_t>, std::string>;

std::uint32_t round_u32_at_least_1(double v) {
  if (std::isnan(v)) return 1;
  return std::max<std::uint32_t>(
      1, static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0, kU32Hi)));
}

bool same_rect(const MonitorRect& a, const MonitorRect& b) {
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

RgbaImage crop(const RgbaImage& image, std::uint32_t cx, std::uint32_t cy, std::uint32_t w,
               std::uint32_t h) {
  RgbaImage out{w, h, take_pixel_buffer(std::size_t{w} * h * 4), {}, 0, 0};
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* src = image.pixels.data() + (std::size_t{cy + row} * image.width + cx) * 4;
    std::memcpy(out.pixels.data() + std::size_t{row} * w * 4, src, std::size_t{w} * 4);
  }
  return out;
}

Result<MonitorInfo, std::string> pick_monitor(DesktopBackend& backend,
                                              std::uint64_t monitor_index) {
  auto listed = backend.monitors();
  if (!listed) return zz::err(std::move(listed).error());
  std::vector<MonitorInfo>& monitors = *listed;
  if (monitors.empty()) return zz::err(std::string("no monitors found"));
  if (monitor_index >= monitors.size()) {
    return zz::err(fmt::format("monitor {} does not exist; monitors are 0..={}", monitor_index,
                               monitors.size() - 1));
  }
  return std::move(monitors[monitor_index]);
}

// A capture, and its JPEG when it was encoded while the capture came in.
struct Capture {
  Result<RgbaImage, std::string> image = zz::err(std::string());
  std::optional<Encoded> streamed;
};

// A whole monitor resized into a JPEG is encoded strip by strip while the capture comes in.
Capture capture_monitor(DesktopBackend& backend, const MonitorInfo& monitor,
                        const ComputerConfig& config, bool whole_monitor, int quality) {
  Capture out;
  const ImageSize size = target_size(monitor.rect.w, monitor.rect.h, config.max_long_edge);
  if (config.png || !whole_monitor ||
      (size.width == monitor.rect.w && size.height == monitor.rect.h)) {
    out.image = backend.capture(monitor);
    return out;
  }
  StreamedJpeg strips(monitor.rect.w, monitor.rect.h, size.width, size.height, quality);
  // A picture too small to split is encoded after the capture on this thread: no other thread
  // is woken for it.
  if (strips.strips() == 0) {
    out.image = backend.capture(monitor);
    return out;
  }
  run_beside(
      std::min(pixel_workers(), strips.strips()) - 1, [&] { strips.work(); },
      [&] {
        out.image = backend.capture_rows(monitor, strips);
        strips.finish();
        strips.work();
      });
  if (!out.image) return out;
  out.streamed = strips.result(*out.image);
  // Strips read in the capture's own memory that did not all finish leave no pixels to encode
  // the usual way: the monitor is captured again without them.
  if (!out.streamed && out.image->pixels.empty()) out.image = backend.capture(monitor);
  return out;
}

std::string outside_note(const MonitorInfo& monitor, const RgbaImage& image) {
  if (!image.on_screen) return {};
  const MonitorRect& in = *image.on_screen;
  return fmt::format(
      " Monitor {} \"{}\" lies partly outside the screen ({}\u00d7{}): only its {}\u00d7{} at "
      "({}, {}) is on the screen; the rest of the image is black.",
      monitor.index, monitor.name, image.screen_width, image.screen_height, in.w, in.h, in.x, in.y);
}

// The part of `rect` that `region` covers, both in capture space.
Result<MonitorRect, std::string> region_area(const MonitorRect& rect, const CaptureRect& region) {
  const std::int64_t left = std::max<std::int64_t>(region.x, rect.x);
  const std::int64_t top = std::max<std::int64_t>(region.y, rect.y);
  const std::int64_t right =
      std::min<std::int64_t>(std::int64_t{region.x} + region.w, std::int64_t{rect.x} + rect.w);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{region.y} + region.h, std::int64_t{rect.y} + rect.h);
  if (right - left <= 0 || bottom - top <= 0) {
    return zz::err(std::string("the region is outside the monitor"));
  }
  return MonitorRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                     static_cast<std::uint32_t>(right - left),
                     static_cast<std::uint32_t>(bottom - top)};
}

// The image cut to `area` of the monitor at `rect` (the image's pixels hold the whole of it).
void crop_to_area(RgbaImage& image, const MonitorRect& rect, const MonitorRect& area) {
  if (same_rect(area, rect)) return;
  const auto cx = static_cast<std::uint32_t>(
      std::min<std::int64_t>(std::int64_t{area.x} - rect.x, image.width));
  const auto cy = static_cast<std::uint32_t>(
      std::min<std::int64_t>(std::int64_t{area.y} - rect.y, image.height));
  RgbaImage cut =
      crop(image, cx, cy, std::min(area.w, image.width - cx), std::min(area.h, image.height - cy));
  give_back_pixel_buffer(std::move(image.pixels));
  image = std::move(cut);
}

// The image at `size` as PNG or JPEG; its pixels go back to the kept buffers.
Encoded encode_shot(RgbaImage& image, ImageSize size, const ComputerConfig& config, int quality) {
  const bool resize = image.width != size.width || image.height != size.height;
  Encoded encoded = zz::err(std::string());
  if (!config.png && resize) {
    encoded = encode_resized_jpeg(image, size.width, size.height, quality);
  } else {
    if (resize) {
      RgbaImage resized = resize_triangle(image, size.width, size.height);
      give_back_pixel_buffer(std::move(image.pixels));
      image = std::move(resized);
    }
    encoded = config.png ? encode_png(image) : encode_jpeg(image, quality);
  }
  give_back_pixel_buffer(std::move(image.pixels));
  return encoded;
}

}  // namespace

ImageSize target_size(std::uint32_t area_w, std::uint32_t area_h, std::uint32_t max_long_edge) {
  const std::uint32_t w0 = std::max<std::uint32_t>(area_w, 1);
  const std::uint32_t h0 = std::max<std::uint32_t>(area_h, 1);
  const std::uint32_t longest = std::max(w0, h0);
  if (max_long_edge == 0 || longest <= max_long_edge) return {w0, h0};
  const double ratio = static_cast<double>(max_long_edge) / longest;
  return {round_u32_at_least_1(w0 * ratio), round_u32_at_least_1(h0 * ratio)};
}

int clamp_jpeg_quality(std::uint8_t stored) { return std::clamp<int>(stored, 30, 95); }

void release_screenshot_buffers() {
  release_pixel_buffers();
  release_jpeg_encoders();
  release_resize_plan();
}

std::string base64_in_parts(std::span<const std::uint8_t> bytes) {
  std::string out(platform::text::base64_encoded_size(bytes.size()), '=');
  // Parts of whole 3-byte groups, each written to its own place in the text.
  const std::size_t groups = bytes.size() / 3;
  const std::size_t parts =
      std::clamp<std::size_t>(bytes.size() / kMinBase64PartBytes, 1, pixel_workers());
  run_parts(parts, [&](std::size_t part) {
    const std::size_t from = groups * part / parts * 3;
    const std::size_t to = part + 1 == parts ? bytes.size() : groups * (part + 1) / parts * 3;
    platform::text::base64_encode_into(bytes.subspan(from, to - from), out.data() + from / 3 * 4);
  });
  return out;
}

Result<CapturedScreenshot, std::string> capture_screenshot(
    DesktopBackend& backend, const ComputerConfig& config, std::uint64_t monitor_index,
    const std::optional<CaptureRect>& region) {
  auto picked = pick_monitor(backend, monitor_index);
  if (!picked) return zz::err(std::move(picked).error());
  const MonitorInfo& monitor = *picked;
  const int quality = clamp_jpeg_quality(config.jpeg_quality);
  Capture captured = capture_monitor(backend, monitor, config, !region, quality);
  if (!captured.image) return zz::err(std::move(captured.image).error());
  RgbaImage image = std::move(captured.image).value();

  // Capture space: the monitor's rectangle, rescaled when the image came in another size.
  MonitorRect rect = monitor.rect;
  double display_scale = 1.0;
  if (image.width != rect.w || image.height != rect.h) {
    display_scale = static_cast<double>(image.width) / std::max<std::uint32_t>(rect.w, 1);
    rect = MonitorRect{round_to_i32(rect.x * display_scale), round_to_i32(rect.y * display_scale),
                       image.width, image.height};
  }
  MonitorRect area = rect;
  if (region) {
    auto cut = region_area(rect, *region);
    if (!cut) return zz::err(std::move(cut).error());
    area = *cut;
  }
  CapturedScreenshot out;
  out.shot.outside_note = outside_note(monitor, image);
  crop_to_area(image, rect, area);

  const ImageSize size = target_size(area.w, area.h, config.max_long_edge);
  Encoded encoded =
      captured.streamed ? std::move(*captured.streamed) : encode_shot(image, size, config, quality);
  give_back_pixel_buffer(std::move(image.pixels));
  if (!encoded) return zz::err(std::move(encoded).error());

  out.shot.monitor_name = monitor.name;
  out.shot.monitor_index = monitor.index;
  out.shot.monitor_rect = rect;
  out.shot.area = area;
  out.shot.width = size.width;
  out.shot.height = size.height;
  out.shot.mime = config.png ? "image/png" : "image/jpeg";
  out.shot.data_b64 = base64_in_parts(*encoded);
  out.shot.capture_scale = display_scale;
  out.display_scale = display_scale;
  return out;
}

std::string describe_screenshot(const LatestScreenshot& s) {
  const std::string subject =
      same_rect(s.area, s.monitor_rect)
          ? fmt::format("monitor {} \"{}\" ({}\u00d7{} at ({}, {}))", s.monitor_index,
                        s.monitor_name, s.monitor_rect.w, s.monitor_rect.h, s.monitor_rect.x,
                        s.monitor_rect.y)
          : fmt::format("region {}\u00d7{} at ({}, {}) of monitor {} \"{}\"", s.area.w, s.area.h,
                        s.area.x, s.area.y, s.monitor_index, s.monitor_name);
  const double scale = static_cast<double>(s.width) / std::max<std::uint32_t>(s.area.w, 1);
  return fmt::format(
      "Screenshot is {}\u00d7{} of {}, scale {:.3f}. Give coordinates in this image's pixels.{}",
      s.width, s.height, subject, scale, s.outside_note);
}

}  // namespace zz::platform::desktop
