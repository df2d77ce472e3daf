// Resizing with a separable triangle (linear) filter, in 8-bit fixed point: whole images, or
// rows of the result one band at a time (for the JPEG strips made while a capture comes in).
// The four bytes of a pixel are resized alike, whatever order their channels are in.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/desktop/rgba_image.hpp"

namespace zz::platform::desktop {

// Resizes RGBA pixels to exactly width×height with a separable triangle filter.
RgbaImage resize_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// The same without the processor's wide vector instructions: the same pixels, more slowly (what
// processors without AVX2 run; the tests hold the two to each other).
RgbaImage resize_triangle_plain(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// A resize's tap tables and weights for one pair of sizes.
struct ResizePlan;

// The plan for in_w×in_h to out_w×out_h, the last one kept: a run takes screenshot after
// screenshot of the same sizes. `wide`: with AVX2 where the processor has it.
std::shared_ptr<const ResizePlan> resize_plan(std::uint32_t in_w, std::uint32_t in_h,
                                              std::uint32_t out_w, std::uint32_t out_h, bool wide);

// Frees the kept plan.
void release_resize_plan();

// One resize of pixels of the plan's input size (4 bytes each, rows packed), by rows of the
// result.
class TriangleResizer {
 public:
  TriangleResizer(const RgbaImage& image, std::uint32_t width, std::uint32_t height, bool wide);
  TriangleResizer(std::shared_ptr<const ResizePlan> plan, const std::uint8_t* pixels);

  // How many input rows from the top output rows [y0, y1) read.
  std::uint32_t source_rows(std::uint32_t y0, std::uint32_t y1) const;

  // Output rows [y0, y1) into `dst`, the first of them. Vertical pass first, one output row at a
  // time: the horizontal pass, which is the dearer one, then runs over the fewer output rows,
  // and the only intermediate is one row (`row`, kept by a caller that makes many bands).
  void rows(std::uint32_t y0, std::uint32_t y1, std::uint8_t* dst) const;
  void rows(std::uint32_t y0, std::uint32_t y1, std::uint8_t* dst,
            std::vector<std::uint16_t>& row) const;

 private:
  const std::uint8_t* pixels_;
  std::shared_ptr<const ResizePlan> plan_;
};

}  // namespace zz::platform::desktop
