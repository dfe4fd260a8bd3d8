#include "reference_model.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace skel {
namespace {

// The model's shift is arithmetic: a negative sum must stay negative and then clamp to 0.
static_assert((int64_t{-5} >> 1) == -3, "right shift of a negative value must be arithmetic");
static_assert((int32_t{-5} >> 1) == -3, "right shift of a negative value must be arithmetic");

// Below this many pixels a band costs less than waking a thread for it.
constexpr uint64_t kMinBandPixels = 1u << 16;
constexpr unsigned kBandsPerThread = 4;
// Scratch rows per band of a frame run in place: the input rows just above and just below the
// band, copied before any band writes, and three rolling copies of the band's own rows.
constexpr size_t kScratchRowsPerBand = 5;

struct Kernel {
  int32_t k[9];
  int32_t bias;
  uint32_t shift;
  int32_t maxValue;
  // Whether every sum the kernel can make of 16-bit pixels fits 32 bits, so that the loops may
  // add in lanes of 32 bits, twice as many per vector as of 64.
  bool fits32;
};

Kernel prepare(const ctxbin::Model& model, uint32_t bits) {
  Kernel kernel{};
  int64_t highest = model.bias, lowest = model.bias;
  for (int i = 0; i < 9; ++i) {
    kernel.k[i] = model.kernel[i];
    const int64_t extreme = int64_t{model.kernel[i]} * 0xffff;
    (extreme > 0 ? highest : lowest) += extreme;
  }
  kernel.bias = model.bias;
  kernel.shift = model.shift;
  kernel.maxValue = static_cast<int32_t>((int64_t{1} << bits) - 1);
  kernel.fits32 = highest <= std::numeric_limits<int32_t>::max() &&
                  lowest >= std::numeric_limits<int32_t>::min();
  return kernel;
}

// One output pixel from columns l, c and r of the three rows, exact for any kernel: the left and
// right edges, where a column repeats.
uint16_t edgePixel(const Kernel& k, const uint16_t* above, const uint16_t* row,
                   const uint16_t* below, uint32_t l, uint32_t c, uint32_t r) {
  // 64 bits: nine products of a 32-bit weight and a 16-bit pixel, plus the bias, would overflow
  // 32.
  const int64_t sum = int64_t{k.k[0]} * above[l] + int64_t{k.k[1]} * above[c] +
                      int64_t{k.k[2]} * above[r] + int64_t{k.k[3]} * row[l] +
                      int64_t{k.k[4]} * row[c] + int64_t{k.k[5]} * row[r] +
                      int64_t{k.k[6]} * below[l] + int64_t{k.k[7]} * below[c] +
                      int64_t{k.k[8]} * below[r] + k.bias;
  return static_cast<uint16_t>(std::clamp<int64_t>(sum >> k.shift, 0, k.maxValue));
}

// Pixels 1 to width - 2 of a row, where all nine neighbours are inside the image: a loop with no
// branch and no edge test, in lanes of `Sum`, that the compiler turns into vector code.
template <typename Sum>
[[gnu::always_inline]] inline void interiorLoop(const Kernel& k, const uint16_t* __restrict above,
                                                const uint16_t* __restrict row,
                                                const uint16_t* __restrict below,
                                                uint16_t* __restrict out, uint32_t width) {
  const Sum k0 = k.k[0], k1 = k.k[1], k2 = k.k[2], k3 = k.k[3], k4 = k.k[4], k5 = k.k[5];
  const Sum k6 = k.k[6], k7 = k.k[7], k8 = k.k[8], bias = k.bias, maxValue = k.maxValue;
  const unsigned shift = k.shift;
  for (uint32_t x = 1; x + 1 < width; ++x) {
    Sum sum = bias + k0 * Sum{above[x - 1]} + k1 * Sum{above[x]} + k2 * Sum{above[x + 1]} +
              k3 * Sum{row[x - 1]} + k4 * Sum{row[x]} + k5 * Sum{row[x + 1]} +
              k6 * Sum{below[x - 1]} + k7 * Sum{below[x]} + k8 * Sum{below[x + 1]};
    sum >>= shift;
    sum = sum < 0 ? 0 : sum;
    sum = sum > maxValue ? maxValue : sum;
    out[x] = static_cast<uint16_t>(sum);
  }
}

using InteriorFn = void (*)(const Kernel&, const uint16_t*, const uint16_t*, const uint16_t*,
                            uint16_t*, uint32_t);

void interior32(const Kernel& k, const uint16_t* a, const uint16_t* r, const uint16_t* b,
                uint16_t* out, uint32_t width) {
  interiorLoop<int32_t>(k, a, r, b, out, width);
}
void interior64(const Kernel& k, const uint16_t* a, const uint16_t* r, const uint16_t* b,
                uint16_t* out, uint32_t width) {
  interiorLoop<int64_t>(k, a, r, b, out, width);
}

#if defined(__x86_64__)
// The same loops for the vector width every x86-64 of the last decade has; the baseline
// instruction set has no 32-bit lane multiply and vectors half as wide.
[[gnu::target("avx2")]] void interior32Avx2(const Kernel& k, const uint16_t* a, const uint16_t* r,
                                            const uint16_t* b, uint16_t* out, uint32_t width) {
  interiorLoop<int32_t>(k, a, r, b, out, width);
}
[[gnu::target("avx2")]] void interior64Avx2(const Kernel& k, const uint16_t* a, const uint16_t* r,
                                            const uint16_t* b, uint16_t* out, uint32_t width) {
  interiorLoop<int64_t>(k, a, r, b, out, width);
}
#endif

struct Interiors {
  InteriorFn narrow;  // sums that fit 32 bits
  InteriorFn wide;
};

const Interiors& interiors() {
  static const Interiors chosen = [] {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return Interiors{interior32Avx2, interior64Avx2};
#endif
    return Interiors{interior32, interior64};
  }();
  return chosen;
}

void convolveRow(const Kernel& k, InteriorFn interior, const uint16_t* above, const uint16_t* row,
                 const uint16_t* below, uint16_t* out, uint32_t width) {
  if (width == 1) {
    out[0] = edgePixel(k, above, row, below, 0, 0, 0);
    return;
  }
  out[0] = edgePixel(k, above, row, below, 0, 0, 1);
  interior(k, above, row, below, out, width);
  out[width - 1] = edgePixel(k, above, row, below, width - 2, width - 1, width - 1);
}

struct Job {
  Kernel kernel;
  InteriorFn interior;
  const uint16_t* in;
  uint16_t* out;
  uint32_t width;
  uint32_t height;
  unsigned bands;
  uint16_t* scratch;  // in place only

  uint32_t firstRow(unsigned band) const {
    return static_cast<uint32_t>(uint64_t{height} * band / bands);
  }
  const uint16_t* inRow(uint32_t y) const { return in + size_t{y} * width; }
  uint16_t* scratchRow(unsigned band, size_t index) const {
    return scratch + (band * kScratchRowsPerBand + index) * width;
  }
};

// A band whose output is another buffer reads the input where it is.
void runBand(void* context, unsigned band) {
  const Job& job = *static_cast<const Job*>(context);
  const uint32_t last = job.height - 1;
  for (uint32_t y = job.firstRow(band), end = job.firstRow(band + 1); y < end; ++y) {
    convolveRow(job.kernel, job.interior, job.inRow(y == 0 ? 0 : y - 1), job.inRow(y),
                job.inRow(y == last ? last : y + 1), job.out + size_t{y} * job.width, job.width);
  }
}

// A band that overwrites its input works on copies: of its own rows, each taken before the row
// above it is written, and of the rows just outside it, which neighbouring bands overwrite and
// which were copied before any band started.
void runBandInPlace(void* context, unsigned band) {
  const Job& job = *static_cast<const Job*>(context);
  const size_t rowBytes = size_t{job.width} * sizeof(uint16_t);
  const uint32_t begin = job.firstRow(band), end = job.firstRow(band + 1);
  uint16_t* const ring[3] = {job.scratchRow(band, 2), job.scratchRow(band, 3),
                             job.scratchRow(band, 4)};
  std::memcpy(ring[0], job.inRow(begin), rowBytes);
  unsigned taken = 1;
  const uint16_t* row = ring[0];
  const uint16_t* above = begin == 0 ? row : job.scratchRow(band, 0);
  for (uint32_t y = begin; y < end; ++y) {
    const uint16_t* below;
    if (y + 1 < end) {
      uint16_t* next = ring[taken++ % 3];
      std::memcpy(next, job.inRow(y + 1), rowBytes);
      below = next;
    } else if (y + 1 < job.height) {
      below = job.scratchRow(band, 1);
    } else {
      below = row;  // the bottom edge repeats the last row
    }
    convolveRow(job.kernel, job.interior, above, row, below, job.out + size_t{y} * job.width,
                job.width);
    above = row;
    row = below;
  }
}

}  // namespace

unsigned bandsFor(uint32_t width, uint32_t height, unsigned threads) {
  const uint64_t bySize = uint64_t{width} * height / kMinBandPixels;
  const uint64_t bands = std::min<uint64_t>({bySize, height, uint64_t{threads} * kBandsPerThread});
  return threads <= 1 || bands < 2 ? 1 : static_cast<unsigned>(bands);
}

size_t convolutionScratch(uint32_t width, unsigned bands, bool inPlace) {
  return inPlace ? kScratchRowsPerBand * bands * size_t{width} : 0;
}

void convolve(const ctxbin::Model& model, const uint16_t* in, uint16_t* out, uint32_t width,
              uint32_t height, uint32_t bits, unsigned bands, BandPool& pool, uint16_t* scratch) {
  Job job;
  job.kernel = prepare(model, bits);
  job.interior = job.kernel.fits32 ? interiors().narrow : interiors().wide;
  job.in = in;
  job.out = out;
  job.width = width;
  job.height = height;
  job.bands = std::max(1u, std::min(bands, height));
  job.scratch = scratch;
  if (in != out) {
    pool.run(job.bands, runBand, &job);
    return;
  }
  const size_t rowBytes = size_t{width} * sizeof(uint16_t);
  for (unsigned band = 0; band < job.bands; ++band) {
    const uint32_t begin = job.firstRow(band), end = job.firstRow(band + 1);
    if (begin > 0) std::memcpy(job.scratchRow(band, 0), job.inRow(begin - 1), rowBytes);
    if (end < height) std::memcpy(job.scratchRow(band, 1), job.inRow(end), rowBytes);
  }
  pool.run(job.bands, runBandInPlace, &job);
}

}  // namespace skel
