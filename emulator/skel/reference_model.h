// The per-frame work of the reference skeleton: the single-layer model that stands in for the
// real network, cut into row bands that run on the skeleton's threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "band_pool.h"
#include "ctxbin/ctxbin.h"

namespace skel {

// The bands a width x height frame is cut into on a pool of `threads`: a few per thread, so
// that a thread another process holds up leaves its share to the others, and none so small
// that waking a thread costs more than the band.
unsigned bandsFor(uint32_t width, uint32_t height, unsigned threads);

// Elements of scratch that convolve() needs for a frame cut into `bands`, 0 unless it runs in
// place: each band keeps copies of the input rows it still reads after they are overwritten.
size_t convolutionScratch(uint32_t width, unsigned bands, bool inPlace);

// out = clamp((sum(kernel[r][c] * in[y + r - 1][x + c - 1]) + bias) >> shift, 0, 2^bits - 1)
// over a width x height image (both at least 1), coordinates outside the image clamped to its
// edge, the sum taken exactly (it needs up to 51 bits). `out` may be `in` itself; other overlaps
// are not allowed. bits is 1 to 16, model.shift 0 to 31. The frame is cut into `bands` (at least
// 1) that `pool` runs; `scratch` holds convolutionScratch(width, bands, out == in) elements.
void convolve(const ctxbin::Model& model, const uint16_t* in, uint16_t* out, uint32_t width,
              uint32_t height, uint32_t bits, unsigned bands, BandPool& pool, uint16_t* scratch);

}  // namespace skel
