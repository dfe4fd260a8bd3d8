// The skeleton's model as it was first written, one row at a time on one thread with every sum
// in 64 bits: the oracle that the banded, vectorised model is held to, pixel for pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ctxbin/ctxbin.h"

namespace scalar_model {

// Elements of scratch that convolve() needs for an image `width` pixels wide: three rows with one
// replicated pixel on each side.
inline size_t convolutionScratch(uint32_t width) { return 3 * (static_cast<size_t>(width) + 2); }

// out = clamp((sum(kernel[r][c] * in[y + r - 1][x + c - 1]) + bias) >> shift, 0, 2^bits - 1)
// over a width x height image (both at least 1), coordinates outside the image clamped to its
// edge. `out` may be `in` itself; other overlaps are not allowed. bits is 1 to 16, model.shift
// 0 to 31.
void convolve(const ctxbin::Model& model, const uint16_t* in, uint16_t* out, uint32_t width,
              uint32_t height, uint32_t bits, uint16_t* scratch);

}  // namespace scalar_model
