// What quorvix-run needs to know about a context binary and the demo it runs without arguments.
#pragma once

#include <cstdint>
#include <string>

#include "image_io.h"

namespace quorvix_run {

// The library reads a context binary into one block whose size is a signed 32-bit value.
constexpr uint64_t kMaxContextBytes = 0x7fffffff;

// False, with the reason and what to do, unless `contextPath` is a regular file the library can
// take: a FIFO would block Init, a device such as /dev/zero would be read until memory runs out.
bool contextFileReadable(const std::string& contextPath, std::string& error);

// The input size of graph 0's first input tensor, whose dimensions are [1, height, width, 1].
// Reads the host emulator's context-binary format; false (with the reason) for anything else.
// `readFormat`, when given, says whether the file was one of that format: false with it set is a
// model the tool can read and that takes no single-channel image, which no frame can feed.
bool modelInputSize(const std::string& contextPath, uint32_t& width, uint32_t& height,
                    std::string& error, bool* readFormat = nullptr);

// The demo's test chart, of values within bitWidth bits: a smooth ramp across the top; a disc, a
// checkerboard and a step wedge with sharp edges; groups of one-pixel lines, spaced 3 to 6 pixels,
// that a smoothing kernel blurs first. Every part scales with the frame.
Image testChart(uint32_t width, uint32_t height, uint32_t bitWidth);

// `clean` with Gaussian noise of standard deviation `sigma` (in sample values) added, clamped to
// bitWidth bits. The generator is the program's own, so that one seed gives the same frame on
// every platform; each row's noise is drawn from the seed and the row's index alone.
Image addNoise(const Image& clean, double sigma, uint64_t seed, uint32_t bitWidth);
// Rows firstRow to firstRow + rows - 1 of addNoise's frame into `out` (rows * width samples):
// a frame made in bands, on several threads, is the frame made whole.
void addNoiseRows(const Image& clean, double sigma, uint64_t seed, uint32_t bitWidth,
                  uint32_t firstRow, uint32_t rows, uint16_t* out);
// The seed of frame `frameIndex`'s noise in a demo run of `seed`: each frame is a draw of its
// own, as a camera's frames are, and the same run gives the same frames again.
uint64_t frameNoiseSeed(uint64_t seed, uint64_t frameIndex);

}  // namespace quorvix_run
