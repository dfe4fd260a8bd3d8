#include "scalar_model.h"

#include <algorithm>
#include <cstring>

namespace scalar_model {
namespace {

// The model's shift is arithmetic: a negative sum must stay negative and then clamp to 0.
static_assert((int64_t{-5} >> 1) == -3, "right shift of a negative value must be arithmetic");

// One padded input row: the image row with its first and last pixel repeated outside it, so
// that the row loop below needs no test for the left and right edges.
void loadRow(const uint16_t* src, uint32_t width, uint16_t* dst) {
  dst[0] = src[0];
  std::memcpy(dst + 1, src, static_cast<size_t>(width) * sizeof(uint16_t));
  dst[width + 1] = src[width - 1];
}

void convolveRow(const ctxbin::Model& model, const uint16_t* above, const uint16_t* row,
                 const uint16_t* below, uint16_t* out, uint32_t width, int64_t maxValue) {
  const int64_t k0 = model.kernel[0], k1 = model.kernel[1], k2 = model.kernel[2];
  const int64_t k3 = model.kernel[3], k4 = model.kernel[4], k5 = model.kernel[5];
  const int64_t k6 = model.kernel[6], k7 = model.kernel[7], k8 = model.kernel[8];
  const int64_t bias = model.bias;
  const uint32_t shift = model.shift;
  for (uint32_t x = 0; x < width; ++x) {
    // 64 bits: nine products of a 32-bit weight and a 16-bit pixel, plus the bias, would
    // overflow 32.
    const int64_t sum = k0 * above[x] + k1 * above[x + 1] + k2 * above[x + 2] +
                        k3 * row[x] + k4 * row[x + 1] + k5 * row[x + 2] +
                        k6 * below[x] + k7 * below[x + 1] + k8 * below[x + 2] + bias;
    out[x] = static_cast<uint16_t>(std::clamp<int64_t>(sum >> shift, 0, maxValue));
  }
}

}  // namespace

void convolve(const ctxbin::Model& model, const uint16_t* in, uint16_t* out, uint32_t width,
              uint32_t height, uint32_t bits, uint16_t* scratch) {
  const int64_t maxValue = (int64_t{1} << bits) - 1;
  const size_t padded = static_cast<size_t>(width) + 2;
  uint16_t* above = scratch;
  uint16_t* row = scratch + padded;
  uint16_t* below = scratch + 2 * padded;

  loadRow(in, width, row);
  std::memcpy(above, row, padded * sizeof(uint16_t));  // the top edge repeats row 0
  for (uint32_t y = 0; y < height; ++y) {
    // The row below is loaded before output row y is written: when out is in, writing row y
    // destroys input row y, which is already held in `row`, and nothing later reads it again.
    if (y + 1 < height) {
      loadRow(in + static_cast<size_t>(y + 1) * width, width, below);
    } else {
      std::memcpy(below, row, padded * sizeof(uint16_t));  // the bottom edge repeats the last row
    }
    convolveRow(model, above, row, below, out + static_cast<size_t>(y) * width, width, maxValue);
    uint16_t* const spent = above;
    above = row;
    row = below;
    below = spent;
  }
}

}  // namespace scalar_model
