// The two JPEG encoders a screenshot uses, each kept between screenshots with its output buffer:
// TurboJPEG over whole rows at hand, and libjpeg's scanline interface for rows fed a few at a
// time as they are made. Both write RGBX (or BGRX) 4:2:0 with the fast DCT, so the same pixels
// give the same bytes.
#pragma once

#include <turbojpeg.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

// After <cstdio>: the header uses FILE without including it.
#include <jpeglib.h>

#include "platform/text/result.hpp"

namespace zz::platform::desktop {

// The order of a pixel's first three bytes; the fourth is ignored.
enum class PixelOrder : std::uint8_t { rgbx, bgrx };

class RowJpegEncoder {
 public:
  RowJpegEncoder();
  RowJpegEncoder(const RowJpegEncoder&) = delete;
  RowJpegEncoder& operator=(const RowJpegEncoder&) = delete;
  ~RowJpegEncoder();

  // Starts an image of width×height rows of 4-byte pixels.
  bool start(std::uint32_t width, std::uint32_t height, int quality,
             PixelOrder order = PixelOrder::rgbx);

  // The next `count` rows, `stride` bytes apart.
  bool write(const std::uint8_t* rows, std::uint32_t count, std::size_t stride);

  // The image's bytes after its last row, valid until the next start; or why there are none.
  Result<std::span<const std::uint8_t>, std::string> finish();

 private:
  struct Errors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    std::string* failure;
  };
  struct Destination {
    jpeg_destination_mgr base;
    RowJpegEncoder* self;
  };

  static RowJpegEncoder* self_of(j_compress_ptr c);
  [[noreturn]] static void fail(j_common_ptr c);
  bool failed(std::string why);
  void rewind();
  // The whole buffer is full: twice the room, writing on after what is there.
  void grow();

  static constexpr std::size_t kFirstOutput = 64 * 1024;

  jpeg_compress_struct cinfo_{};
  Errors errors_{};
  Destination dest_{};
  bool created_ = false;
  std::string failure_;
  std::vector<std::uint8_t> out_;  // only grows: the kept buffer costs nothing from the second shot
};

// A TurboJPEG encoder and its output buffer: a fresh buffer of the encoder's worst-case size
// page-faults on every use and cost as much as the encoding itself.
struct JpegEncoder {
  tjhandle tj = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  std::vector<std::uint8_t> scratch;        // the strip's pixels, where they are made for it
  std::vector<std::uint16_t> resize_row;    // the resize's one intermediate row
  std::unique_ptr<RowJpegEncoder> by_rows;  // for strips made while the capture comes in

  JpegEncoder() = default;
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  ~JpegEncoder() { release(); }

  void release();

  // Encodes `height` rows of RGBA pixels from `rows` into the kept buffer; the bytes stay valid
  // until the next call.
  Result<std::span<const std::uint8_t>, std::string> encode(const std::uint8_t* rows,
                                                            std::uint32_t width,
                                                            std::uint32_t height, int quality);
};

}  // namespace zz::platform::desktop
