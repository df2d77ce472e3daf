/*
 * Compresses an RGBA image into PNG bytes in memory through libpng. Callbacks append the output to
 * a vector and copy an error message into a string, both owned by the encoding function, and an
 * error then jumps back into that function, which frees libpng's structures and returns the text.
 */
#include "platform/desktop/png_encode.hpp"

#include <png.h>

namespace zz::platform::desktop {

namespace {
void png_write_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// The vector needs no flushing, but a null callback would make libpng fall back to its stdio
// flush, and the I/O pointer here is no FILE.
void png_flush_nothing(png_structp) {}
void png_error_to_exception(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  // libpng requires that an error handler does not return.
  png_longjmp(png, 1);
}
void png_warning_ignored(png_structp, png_const_charp) {}
}  // namespace

Result<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image) {
  std::string why = "PNG encoding failed";
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &why, png_error_to_exception,
                                            png_warning_ignored);
  if (png == nullptr) return zz::err(std::string("PNG encoding failed: out of memory"));
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> out;
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.width * 4);
  }
  // Errors in the calls below land here a second time, with setjmp returning nonzero.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return zz::err(std::string(why));
  }
  png_set_write_fn(png, &out, png_write_to_vector, png_flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace zz::platform::desktop
