// A grayscale PNG read back by libpng on its own, for the tests of what quorvix-run writes: an
// independent reader, so that a fault of the program's encoder cannot hide in a shared decoder.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace quorvix_test {

// The samples of a non-interlaced grayscale PNG of `depth` bits (8 or 16), row by row; false
// for any other kind of PNG and for a file libpng cannot read. libpng reports errors by longjmp,
// so `f` is opened and closed outside this frame.
inline bool readGrayPng(FILE* f, int depth, uint32_t& width, uint32_t& height,
                        std::vector<uint16_t>& samples) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> row;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  if (png_get_bit_depth(png, info) != depth || png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY ||
      png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  row.resize(png_get_rowbytes(png, info));
  samples.clear();
  for (uint32_t y = 0; y < height; ++y) {
    png_read_row(png, row.data(), nullptr);
    for (uint32_t x = 0; x < width; ++x) {
      samples.push_back(depth == 16 ? static_cast<uint16_t>(row[2 * x] << 8 | row[2 * x + 1]) : row[x]);
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace quorvix_test
