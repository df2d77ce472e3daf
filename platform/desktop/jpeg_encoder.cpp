/*
 * Turns rows of 4-byte pixels into JPEG bytes in memory, in two ways. The row encoder is driven as
 * start, then write until every row is in, then finish, while libjpeg calls back to rewind or grow
 * the output vector. A libjpeg error leaves its text in failure_ and jumps back into the running
 * method; later steps then refuse until the next start. The other encoder compresses all its rows
 * in one TurboJPEG call, into a buffer reused while it is large enough. Both return views of their
 * own buffers, not copies.
 */
#include "platform/desktop/jpeg_encoder.hpp"

#include <algorithm>
#include <array>
#include <climits>

namespace zz::platform::desktop {

RowJpegEncoder::RowJpegEncoder() {
  cinfo_.err = jpeg_std_error(&errors_.base);
  errors_.base.error_exit = &RowJpegEncoder::fail;
  errors_.failure = &failure_;
  errors_.base.output_message = [](j_common_ptr) {};  // warnings: the bytes are what count
  // The handlers are set before this because creating the compressor can itself fail: control
  // comes back here, created_ stays false and start reports it. The later methods set the jump
  // anew, since jumping into a function that has returned is undefined.
  if (setjmp(errors_.jump) != 0) return;
  jpeg_create_compress(&cinfo_);
  created_ = true;
  dest_.self = this;
  dest_.base.init_destination = [](j_compress_ptr c) { self_of(c)->rewind(); };
  dest_.base.empty_output_buffer = [](j_compress_ptr c) -> boolean {
    self_of(c)->grow();
    return TRUE;
  };
  dest_.base.term_destination = [](j_compress_ptr) {};
  cinfo_.dest = &dest_.base;
}

RowJpegEncoder::~RowJpegEncoder() {
  if (created_) jpeg_destroy_compress(&cinfo_);
}

bool RowJpegEncoder::start(std::uint32_t width, std::uint32_t height, int quality,
                           PixelOrder order) {
  failure_.clear();
  if (!created_) return failed("cannot create the JPEG encoder");
  if (setjmp(errors_.jump) != 0) return false;
  // A strip left unfinished (its capture was abandoned) is dropped first.
  jpeg_abort_compress(&cinfo_);
  cinfo_.image_width = width;
  cinfo_.image_height = height;
  cinfo_.input_components = 4;
  // Must precede jpeg_set_defaults, which reads the input colour space.
  cinfo_.in_color_space = order == PixelOrder::bgrx ? JCS_EXT_BGRX : JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo_);
  jpeg_set_quality(&cinfo_, quality, TRUE);
  jpeg_set_colorspace(&cinfo_, JCS_YCbCr);
  cinfo_.dct_method = JDCT_IFAST;
  // Luma is sampled twice as finely as chroma both ways: 16×16 pixels give four luma blocks and
  // one of each chroma.
  cinfo_.comp_info[0].h_samp_factor = 2;
  cinfo_.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo_.comp_info[c].h_samp_factor = 1;
    cinfo_.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo_, TRUE);
  return true;
}

bool RowJpegEncoder::write(const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
  if (!failure_.empty()) return false;
  if (setjmp(errors_.jump) != 0) return false;
  std::array<JSAMPROW, 64> pointers;
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = std::min<std::uint32_t>(count - done, pointers.size());
    for (std::uint32_t k = 0; k < n; ++k) {
      pointers[k] = const_cast<JSAMPROW>(rows + (done + k) * stride);
    }
    done += jpeg_write_scanlines(&cinfo_, pointers.data(), n);
  }
  return true;
}

Result<std::span<const std::uint8_t>, std::string> RowJpegEncoder::finish() {
  // An error here, such as too few rows written, returns to setjmp with 1, so the call is not
  // repeated and the branch below reports it.
  if (failure_.empty() && setjmp(errors_.jump) == 0) jpeg_finish_compress(&cinfo_);
  if (!failure_.empty()) {
    if (created_) jpeg_abort_compress(&cinfo_);
    return zz::err("JPEG encoding failed: " + failure_);
  }
  // What is not free has been written: 65536 bytes with 60000 free give a 5536-byte image.
  return std::span<const std::uint8_t>(out_.data(), out_.size() - dest_.base.free_in_buffer);
}

RowJpegEncoder* RowJpegEncoder::self_of(j_compress_ptr c) {
  return reinterpret_cast<Destination*>(c->dest)->self;
}

// libjpeg requires that its error handler never return. The text is saved before the jump and is
// never left empty, because an empty failure_ means no error.
void RowJpegEncoder::fail(j_common_ptr c) {
  auto* errors = reinterpret_cast<Errors*>(c->err);
  char text[JMSG_LENGTH_MAX] = {};
  errors->base.format_message(c, text);
  *errors->failure = text[0] != '\0' ? text : "unknown error";
  std::longjmp(errors->jump, 1);
}

bool RowJpegEncoder::failed(std::string why) {
  failure_ = std::move(why);
  return false;
}

void RowJpegEncoder::rewind() {
  if (out_.size() < kFirstOutput) out_.resize(kFirstOutput);
  dest_.base.next_output_byte = out_.data();
  dest_.base.free_in_buffer = out_.size();
}

// 65536 full bytes become 131072, with writing resumed at offset 65536. The pointer is taken after
// the resize, which may move the storage.
void RowJpegEncoder::grow() {
  const std::size_t used = out_.size();
  out_.resize(used * 2);
  dest_.base.next_output_byte = out_.data() + used;
  dest_.base.free_in_buffer = out_.size() - used;
}

void JpegEncoder::release() {
  tjFree(buffer);
  buffer = nullptr;
  capacity = 0;
  if (tj != nullptr) tjDestroy(tj);
  tj = nullptr;
}

Result<std::span<const std::uint8_t>, std::string> JpegEncoder::encode(const std::uint8_t* rows,
                                                                       std::uint32_t width,
                                                                       std::uint32_t height,
                                                                       int quality) {
  if (tj == nullptr) tj = tjInitCompress();
  if (tj == nullptr) return zz::err(std::string(tjGetErrorStr2(nullptr)));
  const unsigned long need =
      tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
  int flags = 0;
  if (need != static_cast<unsigned long>(-1) && need <= static_cast<unsigned long>(INT_MAX)) {
    if (capacity < need) {
      // The old image is not needed, so nothing is copied across.
      tjFree(buffer);
      buffer = tjAlloc(static_cast<int>(need));
      capacity = buffer != nullptr ? need : 0;
    }
    if (buffer != nullptr) flags = TJFLAG_NOREALLOC;
  }
  // Without a buffer of the worst-case size the library allocates its own (and reports a size
  // it cannot encode).
  unsigned long size = capacity;
  // TJPF_RGBX reads the RGBA rows as they are and ignores the alpha byte.
  const int rc =
      tjCompress2(tj, rows, static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGBX,
                  &buffer, &size, TJSAMP_420, quality, TJFLAG_FASTDCT | flags);
  // Without the flag the library may have replaced the buffer, so capacity is updated before the
  // error check.
  if (flags == 0) capacity = buffer != nullptr ? size : 0;
  if (rc != 0) return zz::err("JPEG encoding failed: " + std::string(tjGetErrorStr2(tj)));
  return std::span<const std::uint8_t>(buffer, size);
}

}  // namespace zz::platform::desktop
