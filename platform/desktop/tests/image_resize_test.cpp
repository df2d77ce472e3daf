// The screenshot downscale against a plain double-precision triangle filter: the fixed-point,
// vector-lane version must stay within a few steps of it for any size pair, and keep flat
// colours exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/desktop/desktop_backend.hpp"
#include "platform/desktop/screenshot.hpp"

namespace zz::platform::desktop {
namespace {

// Per axis: the normalised triangle weights of every input index for output index i.
std::vector<double> reference_weights(std::uint32_t in, std::uint32_t out, std::uint32_t i) {
  const double scale = static_cast<double>(in) / out;
  const double support = std::max(scale, 1.0);
  const double center = (i + 0.5) * scale;
  std::vector<double> w(in, 0.0);
  double sum = 0;
  for (std::uint32_t j = 0; j < in; ++j) {
    const double d = std::fabs((j + 0.5 - center) / support);
    if (d < 1) w[j] = 1 - d;
    sum += w[j];
  }
  for (double& v : w) v /= sum;
  return w;
}

RgbaImage reference_resize(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4),
                {},    0,      0};
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::vector<double> wy = reference_weights(image.height, height, y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::vector<double> wx = reference_weights(image.width, width, x);
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (std::uint32_t sy = 0; sy < image.height; ++sy) {
          if (wy[sy] == 0) continue;
          for (std::uint32_t sx = 0; sx < image.width; ++sx) {
            if (wx[sx] == 0) continue;
            acc +=
                wy[sy] * wx[sx] *
                image.pixels[(std::size_t{sy} * image.width + sx) * 4 + static_cast<unsigned>(c)];
          }
        }
        out.pixels[(std::size_t{y} * width + x) * 4 + static_cast<unsigned>(c)] =
            static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
      }
    }
  }
  return out;
}

RgbaImage noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4),
                  {},    0,      0};
  for (std::uint8_t& b : image.pixels) b = static_cast<std::uint8_t>(rng());
  return image;
}

TEST(ResizeTriangle, StaysWithinAFewStepsOfTheExactFilter) {
  struct Case {
    std::uint32_t in_w, in_h, out_w, out_h;
  };
  // Downscales at round and odd ratios, rows and columns of one pixel, widths that are not a
  // multiple of the vector width, an enlargement, and the same size.
  const Case cases[] = {{192, 108, 128, 72}, {37, 23, 10, 7},  {1000, 1, 13, 1},
                        {3, 200, 1, 77},     {61, 9, 60, 9},   {5, 3, 9, 6},
                        {1, 1, 1, 1},        {17, 17, 17, 17}, {250, 40, 3, 2}};
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    const RgbaImage image = noise(c.in_w, c.in_h, seed++);
    const RgbaImage ours = resize_triangle(image, c.out_w, c.out_h);
    const RgbaImage exact = reference_resize(image, c.out_w, c.out_h);
    ASSERT_EQ(ours.width, c.out_w);
    ASSERT_EQ(ours.height, c.out_h);
    ASSERT_EQ(ours.pixels.size(), exact.pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < ours.pixels.size(); ++i) {
      worst = std::max(worst, std::abs(int{ours.pixels[i]} - int{exact.pixels[i]}));
    }
    // Weights are kept in 8 bits: past a ratio of about 4 each one is coarse, and noise sums
    // the rounding of many taps.
    const bool steep = c.in_w > 4 * c.out_w || c.in_h > 4 * c.out_h;
    EXPECT_LE(worst, steep ? 4 : 2)
        << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h;
  }
}

TEST(ResizeTriangle, TheWideAndThePlainPassesGiveTheSamePixels) {
  struct Case {
    std::uint32_t in_w, in_h, out_w, out_h;
  };
  // The desktops screenshots come from (up to four taps a sample, and more), slight and steep
  // downscales, enlargements, and widths that leave every remainder of four samples.
  const Case cases[] = {{1920, 1080, 1280, 720},
                        {3840, 2160, 1280, 720},
                        {1366, 768, 1280, 720},
                        {640, 480, 1280, 960},
                        {2000, 9, 13, 3},
                        {1000, 1, 7, 1},
                        {5, 5, 3, 3},
                        {61, 9, 60, 9},
                        {250, 40, 3, 2},
                        {97, 31, 14, 5},
                        {1, 1, 1, 1},
                        {3, 200, 1, 77}};
  std::uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h);
    const RgbaImage image = noise(c.in_w, c.in_h, seed++);
    const RgbaImage wide = resize_triangle(image, c.out_w, c.out_h);
    const RgbaImage plain = resize_triangle_plain(image, c.out_w, c.out_h);
    EXPECT_TRUE(wide.pixels == plain.pixels);
  }
}

TEST(ResizeTriangle, AFlatColourStaysExactAndBlocksKeepTheirColours) {
  RgbaImage flat{1920, 1080, {}, {}, 0, 0};
  for (std::size_t i = 0; i < std::size_t{1920} * 1080; ++i) {
    flat.pixels.insert(flat.pixels.end(), {12, 200, 255, 255});
  }
  const RgbaImage small = resize_triangle(flat, 1280, 720);
  for (std::size_t i = 0; i < small.pixels.size(); i += 4) {
    ASSERT_EQ((std::vector<int>{small.pixels[i], small.pixels[i + 1], small.pixels[i + 2],
                                small.pixels[i + 3]}),
              (std::vector<int>{12, 200, 255, 255}))
        << "pixel " << i / 4;
  }
  // Left half black, right half white: away from the edge each half keeps its colour, and the
  // edge is a ramp between them.
  RgbaImage halves{90, 4, std::vector<std::uint8_t>(90 * 4 * 4, 0), {}, 0, 0};
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 45; x < 90; ++x) {
      std::fill_n(halves.pixels.begin() + (y * 90 + x) * 4, 4, 255);
    }
  }
  const RgbaImage third = resize_triangle(halves, 30, 4);
  for (std::uint32_t x = 0; x < 30; ++x) {
    const int v = third.pixels[x * 4];
    if (x < 14) {
      EXPECT_EQ(v, 0) << x;
    }
    if (x > 15) {
      EXPECT_EQ(v, 255) << x;
    }
    if (x > 0) {
      EXPECT_GE(v, int{third.pixels[(x - 1) * 4]}) << x;
    }
  }
}

}  // namespace
}  // namespace zz::platform::desktop
