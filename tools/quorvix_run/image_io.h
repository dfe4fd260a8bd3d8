// 16-bit grayscale images for quorvix-run: PNG, binary PGM (P5) and headerless raw files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvix_run {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> pixels;  // row after row, one 16-bit value per pixel
};

enum class ImageFormat { Png, Pgm, Raw };

// By extension, case-insensitive: .png, .pgm; anything else is raw.
ImageFormat formatOfPath(const std::string& path);

// Reads a 16-bit grayscale image. Raw files are little-endian and need width and height (0 when
// not given); PNG and PGM carry their own. On failure returns false and says why in `error`.
bool readImage(const std::string& path, uint32_t rawWidth, uint32_t rawHeight, Image& image,
               std::string& error);

// Writes `image` in the format its path's extension selects.
bool writeImage(const std::string& path, const Image& image, std::string& error);

}  // namespace quorvix_run
