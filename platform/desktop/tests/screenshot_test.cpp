#include "platform/desktop/screenshot.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/desktop/coordinates.hpp"
#include "platform/desktop/desktop_backend.hpp"
#include "platform/desktop/pixel_buffers.hpp"
#include "platform/text/base64.hpp"

namespace zz::platform::desktop {
namespace {

using Rgba = std::array<std::uint8_t, 4>;

// A desktop whose monitor list and capture the test sets; it remembers which monitors were
// captured.
class FakeDesktop : public DesktopBackend {
 public:
  ComputerInfo info() override { return {}; }
  Result<std::vector<MonitorInfo>, std::string> monitors() override { return listing; }
  InputResult<void> release_all() override { return {}; }
  Result<RgbaImage, std::string> capture(const MonitorInfo& monitor) override {
    captured.push_back(monitor.name);
    return frame;
  }

  Result<std::vector<MonitorInfo>, std::string> listing = std::vector<MonitorInfo>{};
  Result<RgbaImage, std::string> frame = RgbaImage{};
  std::vector<std::string> captured;
};

std::tuple<std::int32_t, std::int32_t, std::uint32_t, std::uint32_t> tup(const MonitorRect& r) {
  return {r.x, r.y, r.w, r.h};
}

// Every pixel differs from its neighbours in each channel, so a crop shifted by one pixel in
// either direction, or swapped channels, show.
Rgba pattern_at(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 11 + x * 3),
          static_cast<std::uint8_t>(x ^ (y * 5)), static_cast<std::uint8_t>(255 - x - y)};
}

RgbaImage pattern(std::uint32_t w, std::uint32_t h) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4), {}, 0, 0};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgba p = pattern_at(x, y);
      std::copy(p.begin(), p.end(), image.pixels.begin() + (std::size_t{y} * w + x) * 4);
    }
  }
  return image;
}

RgbaImage solid(std::uint32_t w, std::uint32_t h, Rgba colour) {
  RgbaImage image{w, h, {}, {}, 0, 0};
  image.pixels.reserve(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
  }
  return image;
}

// Paints the w×h rectangle at x, y of `image` in `colour`.
void fill(RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
          Rgba colour) {
  for (std::uint32_t row = y; row < y + h; ++row) {
    for (std::uint32_t col = x; col < x + w; ++col) {
      std::copy(colour.begin(), colour.end(),
                image.pixels.begin() + (std::size_t{row} * image.width + col) * 4);
    }
  }
}

Rgba pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  auto bytes = platform::text::base64_decode(text);
  if (!bytes) ADD_FAILURE() << "not canonical base64";
  return bytes.value_or(std::vector<std::uint8_t>());
}

std::optional<RgbaImage> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png)), {}, 0, 0};
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

// `strictly`: a warning (a restart marker out of place, data cut short) fails the decode.
// `subsampling`, when given, receives the image's chroma subsampling.
std::optional<RgbaImage> decode_jpeg(const std::vector<std::uint8_t>& bytes, bool strictly = false,
                                     int* subsampling_out = nullptr) {
  tjhandle tj = tjInitDecompress();
  int w = 0;
  int h = 0;
  int subsampling = 0;
  int colourspace = 0;
  std::optional<RgbaImage> out;
  if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &subsampling, &colourspace) ==
      0) {
    RgbaImage image{static_cast<std::uint32_t>(w),
                    static_cast<std::uint32_t>(h),
                    std::vector<std::uint8_t>(std::size_t(w) * h * 4),
                    {},
                    0,
                    0};
    if (tjDecompress2(tj, bytes.data(), bytes.size(), image.pixels.data(), w, 0, h, TJPF_RGBA,
                      strictly ? TJFLAG_STOPONWARNING : 0) == 0) {
      out = std::move(image);
    }
  }
  tjDestroy(tj);
  if (subsampling_out != nullptr) *subsampling_out = subsampling;
  return out;
}

// The shot's image as pixels, decoded by its mime type; checks that the size matches the
// record's.
std::optional<RgbaImage> decoded(const LatestScreenshot& shot) {
  const std::vector<std::uint8_t> bytes = base64_decode(shot.data_b64);
  std::optional<RgbaImage> image;
  if (shot.mime == "image/png") {
    image = decode_png(bytes);
  } else if (shot.mime == "image/jpeg") {
    image = decode_jpeg(bytes);
  } else {
    ADD_FAILURE() << "unexpected mime " << shot.mime;
  }
  if (!image) {
    ADD_FAILURE() << "the image does not decode as " << shot.mime;
  } else {
    EXPECT_EQ(image->width, shot.width);
    EXPECT_EQ(image->height, shot.height);
  }
  return image;
}

// Every pixel of `image` equals the pattern at x0 + x, y0 + y.
void expect_pattern_window(const RgbaImage& image, std::uint32_t x0, std::uint32_t y0) {
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (pixel(image, x, y) != pattern_at(x0 + x, y0 + y)) {
        ADD_FAILURE() << "pixel " << x << "," << y << " is not the pattern at " << x0 + x << ","
                      << y0 + y;
        return;
      }
    }
  }
}

bool near(Rgba a, Rgba b, int tolerance) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(int{a[c]} - int{b[c]}) > tolerance) return false;
  }
  return true;
}

ComputerConfig config_with(std::uint32_t max_long_edge, bool png, std::uint8_t quality = 80) {
  ComputerConfig config;
  config.max_long_edge = max_long_edge;
  config.png = png;
  config.jpeg_quality = quality;
  return config;
}

MonitorInfo monitor(std::uint64_t index, std::string name, MonitorRect rect) {
  return MonitorInfo{index, std::move(name), rect, 1.0f, index == 0};
}

TEST(TargetSize, FitsTheLongEdgeAndNeverEnlarges) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::uint32_t w, h, limit;
    ImageSize expected;
  } cases[] = {
      {"landscape halves", 2560, 1440, 1280, {1280, 720}},
      {"portrait halves", 1080, 1920, 1280, {720, 1280}},
      {"smaller than the limit stays", 1000, 800, 1280, {1000, 800}},
      {"equal to the limit stays", 1280, 720, 1280, {1280, 720}},
      {"limit 0 never downscales", 7680, 4320, 0, {7680, 4320}},
      {"562.2 rounds down", 1366, 768, 1000, {1000, 562}},
      // 2.5 goes away from zero: truncating or rounding half to even would give 2.
      {"half rounds away from zero", 1000, 25, 100, {100, 3}},
      {"half rounds away from zero, portrait", 25, 1000, 100, {3, 100}},
      {"1.5 rounds up", 1000, 15, 100, {100, 2}},
      {"1xN keeps at least one column", 1, 10000, 100, {1, 100}},
      {"Nx1 keeps at least one row", 10000, 1, 100, {100, 1}},
      {"limit 1", 3, 2, 1, {1, 1}},
      {"empty area counts as 1x1", 0, 0, 1280, {1, 1}},
      {"empty width counts as 1", 0, 500, 100, {1, 100}},
      {"widest possible", kMax, 1, 1, {1, 1}},
      {"largest without a limit", kMax, kMax, 0, {kMax, kMax}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageSize got = target_size(c.w, c.h, c.limit);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
  }
}

TEST(JpegQuality, ClampedTo30Through95) {
  const std::pair<std::uint8_t, int> cases[] = {{0, 30},  {10, 30}, {29, 30}, {30, 30},  {31, 31},
                                                {80, 80}, {95, 95}, {96, 95}, {100, 95}, {255, 95}};
  for (const auto& [stored, used] : cases) {
    EXPECT_EQ(clamp_jpeg_quality(stored), used) << "stored " << int{stored};
  }
}

// The text of a screenshot is made in parts at once: it is the one encoder's text of the whole,
// for short inputs (one part) and for long ones of every tail length in uneven parts.
TEST(Base64InParts, IsTheTextOfTheWhole) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> small(n);
    for (std::size_t i = 0; i < n; ++i) small[i] = static_cast<std::uint8_t>(i * 97 + 200);
    EXPECT_EQ(base64_in_parts(small), platform::text::base64_encode(small));
  }
  // Screenshot-sized inputs, made in parts at once: each length of tail, parts of uneven size.
  for (const std::size_t n :
       {std::size_t{96} * 1024 + 1, std::size_t{313} * 1024 + 2, std::size_t{4} * 1024 * 1024 + 7,
        std::size_t{13} * 1024 * 1024 + 1}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> big(n);
    for (std::size_t i = 0; i < n; ++i) big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    const std::string text = base64_in_parts(big);
    EXPECT_TRUE(text == platform::text::base64_encode(big));
  }
}

// Pixel work split over the kept threads: every part runs exactly once, and nothing of a call
// still runs once it has returned (its parts and counters live on the caller's stack), whether
// the kept threads are still polling from the call before or went to sleep meanwhile.
TEST(PixelWork, EveryPartRunsOnceAndAllIsDoneWhenTheCallReturns) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    std::size_t parts;
    microseconds gap;  // between calls
  } cases[] = {
      {"calls back to back", 40, microseconds(0)},
      {"calls after the threads went to sleep", 40, microseconds(5000)},
      {"fewer parts than threads", 2, microseconds(0)},
      {"one part", 1, microseconds(0)},
      {"no parts", 0, microseconds(0)},
  };
  // A few microseconds of work, so that parts overlap on the threads.
  const auto busy = [] {
    volatile std::uint32_t x = 0;
    for (int i = 0; i < 2000; ++i) x = x + 1;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int call = 0; call < 20; ++call) {
      std::vector<std::atomic<int>> runs(c.parts);
      std::atomic<int> inside{0};
      run_parts(c.parts, [&](std::size_t i) {
        ++inside;
        ++runs[i];
        busy();
        --inside;
      });
      EXPECT_EQ(inside.load(), 0) << "a part still runs after the call returned";
      for (std::size_t i = 0; i < c.parts; ++i) ASSERT_EQ(runs[i].load(), 1) << "part " << i;

      // A lead that returns at once still waits for the helpers that did start.
      std::atomic<int> started{0};
      std::atomic<int> finished{0};
      run_beside(
          pixel_workers(),
          [&] {
            ++started;
            busy();
            ++finished;
          },
          [] {});
      EXPECT_EQ(started.load(), finished.load()) << "a helper still works after the call returned";
      std::this_thread::sleep_for(c.gap);
    }
  }
}

// A JPEG made by one encoder over the whole image, as the library makes it with our settings.
std::vector<std::uint8_t> one_encoder_jpeg(const RgbaImage& image, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> out;
  if (tjCompress2(tj, image.pixels.data(), static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), TJPF_RGBX, &buf, &size, TJSAMP_420, quality,
                  TJFLAG_FASTDCT) == 0) {
    out.assign(buf, buf + size);
  }
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

TEST(EncodeJpeg, ABaselineJpegWhoseBlocksAreThoseOfOneEncoder) {
  // Tall enough to be encoded in strips at once, or not; sizes off the 16-pixel grid, strips
  // of one MCU row's width, and a height that leaves a short last strip.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {1280, 720}, {1001, 700}, {64, 4096}, {300, 128}, {300, 127},
      {17, 63},    {2000, 16},  {16, 1000}, {1, 1},     {3000, 2}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const RgbaImage image = pattern(w, h);
    auto ours = encode_jpeg(image, 80);
    ASSERT_TRUE(ours) << ours.error();
    const std::vector<std::uint8_t> reference = one_encoder_jpeg(image, 80);
    ASSERT_FALSE(reference.empty());
    int ours_subsampling = -1;
    int reference_subsampling = -1;
    const auto decoded_ours = decode_jpeg(*ours, true, &ours_subsampling);
    const auto decoded_reference = decode_jpeg(reference, true, &reference_subsampling);
    ASSERT_TRUE(decoded_ours) << "our JPEG does not decode cleanly";
    ASSERT_TRUE(decoded_reference);
    EXPECT_EQ(decoded_ours->width, w);
    EXPECT_EQ(decoded_ours->height, h);
    EXPECT_EQ(ours_subsampling, TJSAMP_420);
    EXPECT_TRUE(decoded_ours->pixels == decoded_reference->pixels)
        << "the decoded pixels differ from one encoder's";
    // Baseline (SOF0), never progressive (SOF2), and hardly bigger for its restart markers.
    const auto has = [&](std::uint8_t marker) {
      for (std::size_t i = 0; i + 1 < ours->size(); ++i) {
        if ((*ours)[i] == 0xff && (*ours)[i + 1] == marker) return true;
      }
      return false;
    };
    EXPECT_TRUE(has(0xc0));
    EXPECT_FALSE(has(0xc2));
    EXPECT_LE(ours->size(), reference.size() + 8 + 4 * std::size_t{h / 16 + 1});
  }
}

TEST(EncodeJpeg, ResizingAndEncodingInOneGoGivesTheSameBytes) {
  struct Case {
    std::uint32_t in_w, in_h, out_w, out_h;
  };
  // The usual 1080p, 1440p and 4K desktops, a portrait one, and sizes too small to split.
  const Case cases[] = {{1920, 1080, 1280, 720}, {2560, 1440, 1280, 720}, {3840, 2160, 1280, 720},
                        {1080, 1920, 720, 1280}, {37, 23, 10, 7},         {640, 40, 320, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_w << "x" << c.in_h);
    const RgbaImage image = pattern(c.in_w, c.in_h);
    auto together = encode_resized_jpeg(image, c.out_w, c.out_h, 80);
    ASSERT_TRUE(together) << together.error();
    auto apart = encode_jpeg(resize_triangle(image, c.out_w, c.out_h), 80);
    ASSERT_TRUE(apart) << apart.error();
    EXPECT_TRUE(*together == *apart);
  }
}

TEST(EncodeJpeg, ScreenshotsAtTheSameTimeAndAfterAReleaseGetTheSameBytes) {
  const RgbaImage image = pattern(1920, 1080);
  const auto expected = encode_resized_jpeg(image, 1280, 720, 80);
  ASSERT_TRUE(expected) << expected.error();
  const RgbaImage expected_small = resize_triangle(image, 1280, 720);
  // One of them has the kept encoders and threads, the others make their own.
  std::vector<std::thread> threads;
  std::vector<int> same(4, 0);
  for (std::size_t t = 0; t < same.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const auto jpeg = encode_resized_jpeg(image, 1280, 720, 80);
        same[t] = jpeg && *jpeg == *expected &&
                          resize_triangle(image, 1280, 720).pixels == expected_small.pixels
                      ? 1
                      : 0;
        if (!same[t]) return;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(same, std::vector<int>(4, 1));
  // Released when a run ends, set up again by the next screenshot.
  release_screenshot_buffers();
  const auto again = encode_resized_jpeg(image, 1280, 720, 80);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again == *expected);
}

TEST(ResizeTriangle, KeepsFlatColourAndBlockPositions) {
  // A flat image stays exactly that colour, alpha included, at the exact requested size.
  const RgbaImage flat = resize_triangle(solid(37, 23, {200, 100, 50, 128}), 10, 7);
  ASSERT_EQ(flat.width, 10u);
  ASSERT_EQ(flat.height, 7u);
  ASSERT_EQ(flat.pixels.size(), 10u * 7 * 4);
  for (std::uint32_t y = 0; y < 7; ++y) {
    for (std::uint32_t x = 0; x < 10; ++x) {
      ASSERT_EQ(pixel(flat, x, y), (Rgba{200, 100, 50, 128})) << x << "," << y;
    }
  }

  // Four quadrants shrunk 4:1: the corner samples see only their own quadrant, and the inner
  // samples lean towards the quadrant they lie in.
  RgbaImage quads = solid(16, 16, {255, 0, 0, 255});
  fill(quads, 8, 0, 8, 8, {0, 255, 0, 255});
  fill(quads, 0, 8, 8, 8, {0, 0, 255, 255});
  fill(quads, 8, 8, 8, 8, {255, 255, 255, 0});
  const RgbaImage small = resize_triangle(quads, 4, 4);
  EXPECT_EQ(pixel(small, 0, 0), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(pixel(small, 3, 0), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(pixel(small, 0, 3), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(pixel(small, 3, 3), (Rgba{255, 255, 255, 0}));
  const Rgba top_inner = pixel(small, 1, 0);
  EXPECT_GT(top_inner[0], top_inner[1]) << "the second column is nearer the red quadrant";
  const Rgba left_inner = pixel(small, 0, 2);
  EXPECT_GT(left_inner[2], left_inner[0]) << "the third row is nearer the blue quadrant";
}

TEST(CaptureScreenshot, FailuresComeBackAsTheirTexts) {
  const std::vector<MonitorInfo> two = {monitor(0, "DP-1", {0, 0, 40, 30}),
                                        monitor(1, "HDMI-1", {40, 0, 40, 30})};
  struct Case {
    const char* name;
    Result<std::vector<MonitorInfo>, std::string> listing;
    Result<RgbaImage, std::string> frame;
    std::uint64_t index;
    std::optional<CaptureRect> region;
    std::string expected;
  } cases[] = {
      {"listing error unchanged", zz::err(std::string("RandR query failed: BadImplementation")),
       pattern(40, 30), 0, std::nullopt, "RandR query failed: BadImplementation"},
      {"no monitors", std::vector<MonitorInfo>{}, pattern(40, 30), 0, std::nullopt,
       "no monitors found"},
      {"index past the last", two, pattern(40, 30), 2, std::nullopt,
       "monitor 2 does not exist; monitors are 0..=1"},
      {"largest index", std::vector<MonitorInfo>{two[0]}, pattern(40, 30),
       std::numeric_limits<std::uint64_t>::max(), std::nullopt,
       "monitor 18446744073709551615 does not exist; monitors are 0..=0"},
      {"capture error unchanged", two, zz::err(std::string("screen capture failed: BadMatch")), 1,
       std::nullopt, "screen capture failed: BadMatch"},
      {"monitor gone unchanged", two,
       zz::err(std::string("monitor 1 \"HDMI-1\" is no longer connected")), 1, std::nullopt,
       "monitor 1 \"HDMI-1\" is no longer connected"},
      {"region right of the monitor", two, pattern(40, 30), 1, CaptureRect{100, 0, 10, 10},
       "the region is outside the monitor"},
      {"region ends on the left edge", two, pattern(40, 30), 1, CaptureRect{30, 5, 10, 10},
       "the region is outside the monitor"},
      {"region starts on the right edge", two, pattern(40, 30), 1, CaptureRect{80, 5, 10, 10},
       "the region is outside the monitor"},
      {"region starts on the bottom edge", two, pattern(40, 30), 1, CaptureRect{45, 30, 10, 10},
       "the region is outside the monitor"},
      {"region ends on the top edge", two, pattern(40, 30), 1, CaptureRect{45, -10, 10, 10},
       "the region is outside the monitor"},
      {"empty region inside", two, pattern(40, 30), 1, CaptureRect{45, 5, 0, 10},
       "the region is outside the monitor"},
      {"negative size", two, pattern(40, 30), 1, CaptureRect{60, 20, -10, -10},
       "the region is outside the monitor"},
      // The far edge of this region does not fit in 32 bits.
      {"far past the last coordinate", two, pattern(40, 30), 1,
       CaptureRect{std::numeric_limits<std::int32_t>::max(), 0,
                   std::numeric_limits<std::int32_t>::max(), 10},
       "the region is outside the monitor"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    desktop.listing = c.listing;
    desktop.frame = c.frame;
    auto got = capture_screenshot(desktop, config_with(1280, false), c.index, c.region);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected);
  }
}

TEST(CaptureScreenshot, AnEncoderFailureEndsTheCaptureWithTheEncodersText) {
  // Wider than a JPEG can be, so the encoder refuses it.
  FakeDesktop desktop;
  desktop.listing = std::vector<MonitorInfo>{monitor(0, "WIDE", {0, 0, 70000, 1})};
  desktop.frame = solid(70000, 1, {1, 2, 3, 255});
  const auto direct = encode_jpeg(*desktop.frame, 80);
  ASSERT_FALSE(direct);
  EXPECT_FALSE(direct.error().empty());
  auto got = capture_screenshot(desktop, config_with(0, false), 0, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), direct.error());
}

// A desktop that hands its frame over in bands of rows, as a capture over shared memory does:
// each band is written into the image only just before it is told of, so a strip that read rows
// before they were told of would encode the zeros that were there before.
class BandedDesktop : public FakeDesktop {
 public:
  // whole: every band, then the image. fails / starts_over: half the bands, then the rows are
  // abandoned and the capture fails, or returns another image it told nothing of.
  enum class Ending { whole, fails, starts_over };

  Result<RgbaImage, std::string> capture_rows(const MonitorInfo& monitor,
                                              CaptureRows& rows) override {
    captured.push_back(monitor.name);
    const RgbaImage& source = *frame;
    const std::size_t row_bytes = std::size_t{source.width} * 4;
    RgbaImage image{
        source.width, source.height, std::vector<std::uint8_t>(source.pixels.size()), {}, 0, 0};
    rows.begin(image);
    const std::uint32_t last = ending == Ending::whole ? source.height : source.height / 2;
    for (std::uint32_t top = 0; top < last; top += band) {
      const std::uint32_t end = std::min(top + band, last);
      // The server's pace: strips that may start get the time to.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::copy(source.pixels.begin() + static_cast<std::ptrdiff_t>(top * row_bytes),
                source.pixels.begin() + static_cast<std::ptrdiff_t>(end * row_bytes),
                image.pixels.begin() + static_cast<std::ptrdiff_t>(top * row_bytes));
      rows.ready(end);
    }
    if (ending == Ending::whole) return image;
    rows.abandon();
    // Nothing reads the rows once abandon returns (the thread sanitizer sees it if a strip does).
    std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{0x55});
    if (ending == Ending::fails) return zz::err(std::string("screen capture failed: BadMatch"));
    return restarted;
  }

  std::uint32_t band = 1;
  Ending ending = Ending::whole;
  RgbaImage restarted;  // what a capture that starts over returns
};

TEST(CaptureScreenshot, RowsHandedOverAsTheyArriveGiveTheSameBytes) {
  const RgbaImage screen = pattern(1920, 1080);
  RgbaImage other = pattern(1920, 1080);
  fill(other, 100, 100, 600, 400, {9, 8, 7, 255});
  const auto expected = [](const RgbaImage& image, std::uint32_t w, std::uint32_t h) {
    auto jpeg = encode_resized_jpeg(image, w, h, 80);
    return jpeg ? platform::text::base64_encode(*jpeg) : std::string();
  };
  struct Case {
    const char* name;
    std::uint32_t band;
    BandedDesktop::Ending ending;
    MonitorRect rect;  // a rectangle of another size than the frame: a scaled capture
    std::uint32_t long_edge;
    std::string error;  // expected, or else the JPEG of `image` at w×h
    const RgbaImage* image;
    std::uint32_t w, h;
  } cases[] = {
      {"bands as the server sends them",
       68,
       BandedDesktop::Ending::whole,
       {0, 0, 1920, 1080},
       1280,
       "",
       &screen,
       1280,
       720},
      {"a row at a time",
       1,
       BandedDesktop::Ending::whole,
       {0, 0, 1920, 1080},
       1280,
       "",
       &screen,
       1280,
       720},
      {"all at once",
       1080,
       BandedDesktop::Ending::whole,
       {0, 0, 1920, 1080},
       1280,
       "",
       &screen,
       1280,
       720},
      {"a failure halfway",
       68,
       BandedDesktop::Ending::fails,
       {0, 0, 1920, 1080},
       1280,
       "screen capture failed: BadMatch",
       nullptr,
       0,
       0},
      {"a capture that starts over",
       68,
       BandedDesktop::Ending::starts_over,
       {0, 0, 1920, 1080},
       1280,
       "",
       &other,
       1280,
       720},
      {"a frame of another size than the monitor",
       68,
       BandedDesktop::Ending::whole,
       {0, 0, 960, 540},
       640,
       "",
       &screen,
       640,
       360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BandedDesktop desktop;
    desktop.listing = std::vector<MonitorInfo>{monitor(0, "DP-1", c.rect)};
    desktop.frame = screen;
    desktop.band = c.band;
    desktop.ending = c.ending;
    desktop.restarted = other;
    auto call = std::async(std::launch::async, [&] {
      return capture_screenshot(desktop, config_with(c.long_edge, false), 0, std::nullopt);
    });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the screenshot waits for rows that never come";
    auto got = call.get();
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->shot.width, c.w);
    EXPECT_EQ(got->shot.height, c.h);
    EXPECT_TRUE(got->shot.data_b64 == expected(*c.image, c.w, c.h))
        << "not the bytes the image encodes to after the capture";
  }
}

TEST(CaptureScreenshot, RegionCropsTheRightPixels) {
  // A 40×30 monitor at (100, 50), captured at its own size.
  const MonitorRect rect{100, 50, 40, 30};
  struct Case {
    const char* name;
    CaptureRect region;
    MonitorRect area;
  } cases[] = {
      {"inside", {110, 60, 7, 5}, {110, 60, 7, 5}},
      {"half outside to the top left", {90, 40, 15, 12}, {100, 50, 5, 2}},
      {"half outside to the bottom right", {130, 75, 50, 50}, {130, 75, 10, 5}},
      {"last column only", {139, 50, 5, 30}, {139, 50, 1, 30}},
      {"last pixel only", {139, 79, 1, 1}, {139, 79, 1, 1}},
      {"covers the monitor and more", {0, 0, 1000, 1000}, {100, 50, 40, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    desktop.listing = std::vector<MonitorInfo>{monitor(0, "DP-1", rect)};
    desktop.frame = pattern(40, 30);
    auto got = capture_screenshot(desktop, config_with(0, true), 0, c.region);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(tup(got->shot.area), tup(c.area));
    EXPECT_EQ(tup(got->shot.monitor_rect), tup(rect));
    EXPECT_EQ(got->shot.width, c.area.w);
    EXPECT_EQ(got->shot.height, c.area.h);
    if (auto image = decoded(got->shot)) {
      expect_pattern_window(*image, c.area.x - rect.x, c.area.y - rect.y);
    }
  }
}

TEST(CaptureScreenshot, JpegRegionOfColouredBlocks) {
  // 16×16 blocks of distinct colours on a monitor left of and below the origin; a region of
  // two blocks comes back as those two colours, in order.
  const Rgba palette[] = {{250, 10, 10, 255},   {10, 250, 10, 255},  {10, 10, 250, 255},
                          {250, 250, 10, 255},  {10, 250, 250, 255}, {250, 10, 250, 255},
                          {128, 128, 128, 255}, {30, 60, 90, 255},   {200, 150, 100, 255},
                          {60, 200, 30, 255},   {100, 20, 160, 255}, {240, 240, 240, 255}};
  RgbaImage blocks = solid(64, 48, {0, 0, 0, 255});
  for (std::uint32_t by = 0; by < 3; ++by) {
    for (std::uint32_t bx = 0; bx < 4; ++bx)
      fill(blocks, bx * 16, by * 16, 16, 16, palette[by * 4 + bx]);
  }
  FakeDesktop desktop;
  desktop.listing = std::vector<MonitorInfo>{monitor(0, "eDP-1", {-64, 16, 64, 48})};
  desktop.frame = blocks;
  auto got = capture_screenshot(desktop, config_with(1280, false), 0, CaptureRect{-48, 32, 32, 16});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->shot.mime, "image/jpeg");
  EXPECT_EQ(tup(got->shot.area), tup(MonitorRect{-48, 32, 32, 16}));
  auto image = decoded(got->shot);
  ASSERT_TRUE(image);
  EXPECT_TRUE(near(pixel(*image, 8, 8), palette[5], 8));
  EXPECT_TRUE(near(pixel(*image, 24, 8), palette[6], 8));

  // The whole monitor: each block where it was.
  got = capture_screenshot(desktop, config_with(1280, false), 0, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  image = decoded(got->shot);
  ASSERT_TRUE(image);
  for (std::uint32_t by = 0; by < 3; ++by) {
    for (std::uint32_t bx = 0; bx < 4; ++bx) {
      EXPECT_TRUE(near(pixel(*image, bx * 16 + 8, by * 16 + 8), palette[by * 4 + bx], 8))
          << "block " << bx << "," << by;
    }
  }
}

TEST(CaptureScreenshot, RecordOfAFullShot) {
  FakeDesktop desktop;
  desktop.listing = std::vector<MonitorInfo>{monitor(0, "DP-1", {0, 0, 40, 30}),
                                             monitor(1, "HDMI-1", {40, -10, 64, 32})};
  desktop.frame = pattern(64, 32);

  // Not downscaled, PNG: the captured pixels exactly, alpha included.
  auto full = capture_screenshot(desktop, config_with(0, true), 1, std::nullopt);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(desktop.captured, std::vector<std::string>{"HDMI-1"});
  EXPECT_EQ(full->shot.monitor_name, "HDMI-1");
  EXPECT_EQ(full->shot.monitor_index, 1u);
  EXPECT_EQ(tup(full->shot.monitor_rect), tup(MonitorRect{40, -10, 64, 32}));
  EXPECT_EQ(tup(full->shot.area), tup(full->shot.monitor_rect));
  EXPECT_EQ(full->shot.mime, "image/png");
  EXPECT_EQ(full->display_scale, 1.0);
  EXPECT_EQ(full->shot.capture_scale, 1.0);
  if (auto image = decoded(full->shot)) expect_pattern_window(*image, 0, 0);

  // A region equal to the monitor is the same screenshot.
  auto same = capture_screenshot(desktop, config_with(0, true), 1, CaptureRect{40, -10, 64, 32});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->shot.data_b64, full->shot.data_b64);
  EXPECT_EQ(tup(same->shot.area), tup(full->shot.area));
  EXPECT_EQ(same->shot.width, full->shot.width);
  EXPECT_EQ(same->shot.height, full->shot.height);

  // Downscaled to the long edge: the image shrinks, the area still names the whole monitor.
  auto small = capture_screenshot(desktop, config_with(16, false), 1, std::nullopt);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->shot.mime, "image/jpeg");
  EXPECT_EQ(small->shot.width, 16u);
  EXPECT_EQ(small->shot.height, 8u);
  EXPECT_EQ(tup(small->shot.area), tup(MonitorRect{40, -10, 64, 32}));
  decoded(small->shot);

  // A region, then downscaled.
  auto zoom = capture_screenshot(desktop, config_with(10, true), 1, CaptureRect{44, -6, 40, 20});
  ASSERT_TRUE(zoom) << zoom.error();
  EXPECT_EQ(tup(zoom->shot.area), tup(MonitorRect{44, -6, 40, 20}));
  EXPECT_EQ(zoom->shot.width, 10u);
  EXPECT_EQ(zoom->shot.height, 5u);
  decoded(zoom->shot);
}

TEST(CaptureScreenshot, JpegQualityIsClampedAndIgnoredForPng) {
  FakeDesktop desktop;
  desktop.listing = std::vector<MonitorInfo>{monitor(0, "DP-1", {0, 0, 40, 30})};
  desktop.frame = pattern(40, 30);
  const std::pair<std::uint8_t, int> cases[] = {{0, 30}, {10, 30}, {80, 80}, {100, 95}};
  for (const auto& [stored, used] : cases) {
    SCOPED_TRACE(int{stored});
    auto got = capture_screenshot(desktop, config_with(0, false, stored), 0, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    auto expected = encode_jpeg(*desktop.frame, used);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(got->shot.data_b64, platform::text::base64_encode(*expected));
  }
  auto low = capture_screenshot(desktop, config_with(0, true, 10), 0, std::nullopt);
  auto high = capture_screenshot(desktop, config_with(0, true, 100), 0, std::nullopt);
  ASSERT_TRUE(low && high);
  EXPECT_EQ(low->shot.mime, "image/png");
  EXPECT_EQ(low->shot.data_b64, high->shot.data_b64);
}

TEST(CaptureScreenshot, ImageOfAnotherSizeRescalesCaptureSpace) {
  struct Case {
    const char* name;
    MonitorRect rect;
    std::uint32_t image_w, image_h;
    double scale;
    MonitorRect expected;
  } cases[] = {
      {"twice the size", {480, 0, 480, 270}, 960, 540, 2.0, {960, 0, 960, 540}},
      {"half the size", {400, 0, 400, 200}, 200, 100, 0.5, {200, 0, 200, 100}},
      // -151.5 and 49.5 round away from zero.
      {"negative origin, halves", {-101, 33, 200, 100}, 300, 150, 1.5, {-152, 50, 300, 150}},
      {"only the height differs", {0, 0, 100, 100}, 100, 50, 1.0, {0, 0, 100, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    desktop.listing = std::vector<MonitorInfo>{monitor(0, "DP-1", c.rect)};
    desktop.frame = solid(c.image_w, c.image_h, {9, 9, 9, 255});
    auto got = capture_screenshot(desktop, config_with(0, false), 0, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->display_scale, c.scale);
    EXPECT_EQ(got->shot.capture_scale, c.scale);
    EXPECT_EQ(tup(got->shot.monitor_rect), tup(c.expected));
    EXPECT_EQ(tup(got->shot.area), tup(c.expected));
    EXPECT_EQ(got->shot.width, c.image_w);
    EXPECT_EQ(got->shot.height, c.image_h);
  }

  // A region is given in capture space and crops the captured image there.
  FakeDesktop desktop;
  desktop.listing = std::vector<MonitorInfo>{monitor(0, "DP-1", {-101, 33, 200, 100})};
  desktop.frame = pattern(300, 150);
  auto got = capture_screenshot(desktop, config_with(0, true), 0, CaptureRect{-122, 65, 9, 6});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(tup(got->shot.area), tup(MonitorRect{-122, 65, 9, 6}));
  if (auto image = decoded(got->shot)) expect_pattern_window(*image, 30, 15);
}

TEST(CaptureScreenshot, RegionZoomOfADownscaledScaledShot) {
  // A session that captures at twice the monitor's size, downscaled for the model; the region
  // the model picks in that screenshot is captured at full detail from the right place.
  FakeDesktop desktop;
  desktop.listing = std::vector<MonitorInfo>{monitor(0, "DP-1", {1000, 0, 80, 40})};
  desktop.frame = pattern(160, 80);
  auto full = capture_screenshot(desktop, config_with(40, true), 0, std::nullopt);
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->shot.width, 40u);
  const std::optional<CaptureRect> region = map_region(full->shot, {10, 5, 10, 5});
  ASSERT_TRUE(region);
  EXPECT_EQ(*region, (CaptureRect{2040, 20, 40, 20}));
  auto zoom = capture_screenshot(desktop, config_with(40, true), 0, region);
  ASSERT_TRUE(zoom) << zoom.error();
  EXPECT_EQ(zoom->shot.width, 40u);
  EXPECT_EQ(zoom->shot.height, 20u);
  if (auto image = decoded(zoom->shot)) expect_pattern_window(*image, 40, 20);
}

TEST(DescribeScreenshot, FullAndRegionTexts) {
  auto shot = [](std::uint64_t index, std::string name, MonitorRect rect, MonitorRect area,
                 std::uint32_t w, std::uint32_t h) {
    LatestScreenshot s;
    s.monitor_index = index;
    s.monitor_name = std::move(name);
    s.monitor_rect = rect;
    s.area = area;
    s.width = w;
    s.height = h;
    return s;
  };
  struct Case {
    const char* name;
    LatestScreenshot shot;
    std::string expected;
  } cases[] = {
      {"full, downscaled", shot(0, "DP-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1280, 720),
       "Screenshot is 1280\u00d7720 of monitor 0 \"DP-1\" (1920\u00d71080 at (0, 0)), scale "
       "0.667. Give coordinates in this image's pixels."},
      {"full, negative origin",
       shot(2, "HDMI-1", {-1366, -200, 1366, 768}, {-1366, -200, 1366, 768}, 1000, 562),
       "Screenshot is 1000\u00d7562 of monitor 2 \"HDMI-1\" (1366\u00d7768 at (-1366, -200)), "
       "scale 0.732. Give coordinates in this image's pixels."},
      {"region, not downscaled",
       shot(1, "HDMI-1", {1920, 0, 1920, 1080}, {100, 200, 400, 300}, 400, 300),
       "Screenshot is 400\u00d7300 of region 400\u00d7300 at (100, 200) of monitor 1 \"HDMI-1\", "
       "scale 1.000. Give coordinates in this image's pixels."},
      {"region, downscaled, negative origin",
       shot(0, "eDP-1", {-3000, 0, 3000, 2000}, {-2990, 10, 2000, 100}, 1000, 50),
       "Screenshot is 1000\u00d750 of region 2000\u00d7100 at (-2990, 10) of monitor 0 "
       "\"eDP-1\", scale 0.500. Give coordinates in this image's pixels."},
      {"unnamed monitor", shot(0, "", {0, 0, 800, 600}, {0, 0, 800, 600}, 800, 600),
       "Screenshot is 800\u00d7600 of monitor 0 \"\" (800\u00d7600 at (0, 0)), scale 1.000. "
       "Give coordinates in this image's pixels."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_screenshot(c.shot), c.expected);
  }
}

}  // namespace
}  // namespace zz::platform::desktop
