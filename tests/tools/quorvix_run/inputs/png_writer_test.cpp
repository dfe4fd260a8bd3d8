// quorvix-run's PNG files, written with its encoder settings and read back by libpng on its own:
// every sample comes back exactly, at every size a frame can have.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image_io.h"
#include "png_read.h"

namespace {

using quorvix_run::Gray8;
using quorvix_run::Image;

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
    back.ok = quorvix_test::readGrayPng(f, depth, back.width, back.height, back.samples);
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
