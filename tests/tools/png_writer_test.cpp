// quorvix-run's PNG files, written with its encoder settings and read back by libpng on its own:
// every sample comes back exactly, at every size a frame can have.
#include <png.h>

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "image_io.h"

namespace {

using quorvix_run::Gray8;
using quorvix_run::Image;

// The samples of a grayscale PNG of `depth` bits as libpng decodes them, big-endian as stored.
bool decode(FILE* f, int depth, uint32_t& width, uint32_t& height, std::vector<uint16_t>& samples) {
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
      samples.push_back(depth == 16 ? static_cast<uint16_t>(row[2 * x] << 8 | row[2 * x + 1])
                                    : row[x]);
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct ReadBack {
  bool ok = false;
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> samples;
  long bytes = 0;  // the file's size
};

template <typename Write>
ReadBack writeAndRead(int depth, Write&& write) {
  ReadBack back;
  FILE* f = std::tmpfile();
  if (f == nullptr) return back;
  std::string error;
  if (write(f, error)) {
    back.bytes = std::ftell(f);
    std::rewind(f);
    back.ok = decode(f, depth, back.width, back.height, back.samples);
  } else {
    ADD_FAILURE() << error;
  }
  std::fclose(f);
  return back;
}

// Noise over all 16 bits with runs of 0 and 0xffff, a smooth ramp, and single rows and columns.
Image frame(uint32_t width, uint32_t height, uint32_t seed) {
  Image image;
  image.width = width;
  image.height = height;
  for (uint32_t i = 0; i < width * height; ++i) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t pick = (seed >> 16) % 4;
    image.pixels.push_back(pick == 0   ? 0
                           : pick == 1 ? 0xffff
                           : pick == 2 ? static_cast<uint16_t>(seed >> 8)
                                       : static_cast<uint16_t>(i * 65535u / (width * height)));
  }
  return image;
}

TEST(PngWriter, FramesReadBackExactly) {
  const struct {
    uint32_t width, height;
  } sizes[] = {{1, 1}, {1, 7}, {7, 1}, {5, 3}, {641, 479}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const Image image = frame(size.width, size.height, size.width * 7 + size.height);
    const ReadBack back = writeAndRead(16, [&](FILE* f, std::string& error) {
      return quorvix_run::writeImage(f, "frame.png", image, error);
    });
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.width, image.width);
    EXPECT_EQ(back.height, image.height);
    EXPECT_TRUE(back.samples == image.pixels) << "the samples differ";
  }
}

// Every level gives the same samples; level 0 stores them (a file larger than the samples) and
// the others compress a frame that can be compressed.
TEST(PngWriter, EveryLevelReadsBackExactly) {
  Image ramp;
  ramp.width = 300;
  ramp.height = 200;
  for (uint32_t i = 0; i < 300 * 200; ++i) ramp.pixels.push_back(static_cast<uint16_t>(i % 300 * 200));
  const long samples = 2L * 300 * 200;
  for (unsigned level = 0; level <= quorvix_run::kMaxPngLevel; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const ReadBack back = writeAndRead(16, [&](FILE* f, std::string& error) {
      return quorvix_run::writeImage(f, "frame.png", ramp, error, level);
    });
    ASSERT_TRUE(back.ok);
    EXPECT_TRUE(back.samples == ramp.pixels) << "the samples differ";
    if (level == 0) {
      EXPECT_GT(back.bytes, samples);
    } else {
      EXPECT_LT(back.bytes, samples / 2);
    }
  }
}

TEST(PngWriter, PicturesReadBackExactly) {
  Gray8 picture;
  picture.width = 9;
  picture.height = 4;
  for (uint32_t i = 0; i < 36; ++i) picture.pixels.push_back(static_cast<uint8_t>(i * 29));
  const ReadBack back = writeAndRead(8, [&](FILE* f, std::string& error) {
    return quorvix_run::writeGray8(f, "picture.png", picture, error);
  });
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.samples, std::vector<uint16_t>(picture.pixels.begin(), picture.pixels.end()));
}

}  // namespace
