/*
 * Supplies the demo's frame size and its clean picture. modelInputSize reads a context binary and
 * takes the size from the first input of graph 0, and demoImage draws a gradient under a
 * checkerboard at a given size.
 */
#include "demo.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "ctxbin.h"

namespace quorvix_run {

bool modelInputSize(const std::string& contextPath, uint32_t& width, uint32_t& height,
                    std::string& error) {
  std::ifstream in(contextPath, std::ios::binary);
  if (!in) {
    error = contextPath + ": " + std::strerror(errno);
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  ctxbin::ContextBinary binary;
  std::string parseError;
  if (!ctxbin::parse(bytes.data(), bytes.size(), binary, parseError)) {
    error = contextPath + ": not a context binary of the host emulator (" + parseError + ")";
    return false;
  }
  if (binary.graphs.empty() || binary.graphs[0].inputs.empty()) {
    error = contextPath + ": graph 0 has no input tensor";
    return false;
  }
  const std::vector<uint32_t>& dims = binary.graphs[0].inputs[0].dimensions;
  // The order is batch, height, width, channels: [1, 480, 640, 1] means 640 wide and 480 high. The
  // results are assigned only after these tests, so a failure leaves them untouched.
  if (dims.size() != 4 || dims[0] != 1 || dims[3] != 1 || dims[1] == 0 || dims[2] == 0) {
    error = contextPath + ": graph 0's input is not a [1, height, width, 1] image";
    return false;
  }
  height = dims[1];
  width = dims[2];
  return true;
}

Image demoImage(uint32_t width, uint32_t height, uint32_t bitWidth) {
  // Capped at 16 bits so that each sample fits its uint16_t.
  const uint64_t maxValue = (uint64_t{1} << (bitWidth > 16 ? 16 : bitWidth)) - 1;
  const uint64_t span = uint64_t{width} + height;
  Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Three quarters of the range for the gradient, a quarter for the 8 x 8 checkerboard.
      uint64_t value = (uint64_t{x} + y) * (maxValue - maxValue / 4) / span;
      // The sum cannot pass maxValue: at 10 bits the gradient stays below 768 and the square adds
      // 255, at most 1022.
      if (((x / 8) + (y / 8)) % 2 == 1) value += maxValue / 4;
      image.pixels[static_cast<size_t>(y) * width + x] = static_cast<uint16_t>(value);
    }
  }
  return image;
}

}  // namespace quorvix_run
