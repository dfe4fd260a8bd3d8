// Structural similarity (SSIM) of two 16-bit frames, in its standard form: an 11 x 11 Gaussian
// window of sigma 1.5, K1 = 0.01, K2 = 0.03, the dynamic range 2^bits - 1, and the mean of the map
// over the pixels whose window lies wholly inside the frame (a border of 5 pixels is left out, so
// no value outside the frame is ever made up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>

#include "image_io.h"

namespace quorvix_run {

// The window's side: frames narrower or lower than this have no SSIM.
constexpr uint32_t kSsimWindow = 11;

// The frame is measured in strips of this many window centres side by side, each strip from its
// top row to its bottom one, so that the rows the window spans stay in the cache: a ring of 11
// rows of four quantities in floats is 22.5 KB at 128. On a 4K pair 128 took 41 to 43 streamings
// of the frame, 64 took 47 and 256 took 47 to 53.
constexpr uint32_t kSsimStripColumns = 128;

// The bytes of working memory ssim() takes for frames `width` wide, whatever their height: a
// ring of the window's rows of one strip. Zero for a frame narrower than the window.
size_t ssimWorkingBytes(uint32_t width);

// The instruction sets ssim()'s copy of its loops is built for, chosen once per process:
// "avx2+fma" on x86-64 CPUs that have both unless QUORVIX_RUN_SIMD=baseline, "baseline"
// otherwise (docs/performance.md, "The comparison").
const char* ssimInstructionSet();

// The mean SSIM of `a` against `b`, both width x height samples row after row, taken at `bitWidth`
// (1 to 16) bits; nullopt when the frame is smaller than the window. A pure function: it touches nothing but its arguments and memory of its own, taken
// from `memory` (ssimWorkingBytes(width), in one allocation), so frames may be compared on any
// thread.
std::optional<double> ssim(const uint16_t* a, const uint16_t* b, uint32_t width, uint32_t height,
                           int bitWidth, std::pmr::memory_resource* memory);
std::optional<double> ssim(const uint16_t* a, const uint16_t* b, uint32_t width, uint32_t height,
                           int bitWidth);
std::optional<double> ssim(const Image& a, const Image& b, int bitWidth);

}  // namespace quorvix_run
