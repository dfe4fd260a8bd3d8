#include "ssim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ssim_tiles.h"

namespace quorvix_run {
namespace {

using ssim_tiles::Constants;
using ssim_tiles::kQuantities;
using ssim_tiles::kRadius;
using ssim_tiles::Layout;

constexpr double kSigma = 1.5;
constexpr double kK1 = 0.01, kK2 = 0.03;
// Window centres down one tile of a strip: each tile is measured on its own, its samples taken
// relative to an offset of its own (see ssim_tiles.cpp), at the cost of filtering the window's
// reach, 10 rows, across again for the next tile.
constexpr uint32_t kTileRows = 128;

using Taps = std::array<double, kRadius + 1>;

// The normalised Gaussian taps from the centre out; the window is symmetric.
Taps gaussianTaps() {
  Taps taps{};
  double sum = 0;
  for (int k = 0; k <= kRadius; ++k) {
    taps[k] = std::exp(-0.5 * k * k / (kSigma * kSigma));
    sum += k == 0 ? taps[k] : 2 * taps[k];
  }
  for (double& t : taps) t /= sum;
  return taps;
}

Layout layoutFor(uint32_t width) {
  Layout l{};
  if (width < kSsimWindow) return l;
  l.strip = std::min<size_t>(kSsimStripColumns, width - 2 * kRadius);
  l.columns = l.strip + 2 * kRadius;
  l.ring = kQuantities * l.strip;
  l.elements = kQuantities * l.columns + kSsimWindow * l.ring + l.ring + l.strip;
  return l;
}

// One allocation from the caller's resource, given back when the frame is done.
struct WorkingMemory {
  WorkingMemory(std::pmr::memory_resource* from, size_t count)
      : resource(from), size(count), bytes(from->allocate(count, alignof(double))) {}
  ~WorkingMemory() { resource->deallocate(bytes, size, alignof(double)); }
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;
  std::pmr::memory_resource* resource;
  size_t size;
  void* bytes;
};

// The one place where the instruction sets differ. The build targets each architecture's
// baseline (SSE2 on x86-64, Advanced SIMD on armv8-a), so the program runs on any CPU of it; the
// filters are bound by arithmetic there, and SSE2 has no fused multiply-add. On x86-64 the tiles
// are compiled a second time for AVX2 and FMA (CMakeLists.txt), eight lanes and one instruction
// per multiply-add, and taken where the CPU has both. arm64 (and any other architecture) has the
// baseline copy alone. QUORVIX_RUN_SIMD=baseline, read once, takes the baseline copy on any CPU:
// for the tests, which check both copies, and for measuring.
const ssim_tiles::TileFunctions& chooseTiles() {
  const char* asked = std::getenv("QUORVIX_RUN_SIMD");
  if (asked != nullptr && std::strcmp(asked, "baseline") == 0) return ssim_tiles::baseline;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return ssim_tiles::avx2Fma;
  }
#endif
  return ssim_tiles::baseline;
}

const ssim_tiles::TileFunctions& tiles() {
  static const ssim_tiles::TileFunctions& chosen = chooseTiles();
  return chosen;
}

}  // namespace

size_t ssimWorkingBytes(uint32_t width) { return layoutFor(width).elements * sizeof(double); }

const char* ssimInstructionSet() { return tiles().instructionSet; }

std::optional<double> ssim(const uint16_t* a, const uint16_t* b, uint32_t width, uint32_t height,
                           int bitWidth, std::pmr::memory_resource* memory) {
  if (width < kSsimWindow || height < kSsimWindow) return std::nullopt;
  static const Taps taps = gaussianTaps();
  const double range = static_cast<double>((uint32_t{1} << bitWidth) - 1);
  Constants k{(kK1 * range) * (kK1 * range), (kK2 * range) * (kK2 * range), {}};
  std::copy(taps.begin(), taps.end(), k.taps);
  const size_t inner = width - 2 * kRadius;  // columns whose window is inside the frame
  const uint32_t innerRows = height - 2 * kRadius;
  const Layout l = layoutFor(width);
  const ssim_tiles::TileFunctions& measure = tiles();
  // Precision in doubles: the products are exact (see products() in ssim_tiles.cpp); each
  // filtered value is a sum of 22 weighted terms, off by a few parts in 10^15 of x^2 + y^2, at
  // most 2^33. What the formula subtracts (the variances, E[x^2] - E[x]^2) is therefore off by
  // about 10^-5 at 16 bits, against the 3.9 * 10^6 of C2 it is added to: far below the fourth
  // decimal. In floats, see tileInFloats there.
  // Raw memory, not a vector of doubles: tiles in floats and tiles in doubles take turns in it.
  const WorkingMemory work(memory, l.elements * sizeof(double));
  float* floats = static_cast<float*>(work.bytes);
  double* doubles = static_cast<double*>(work.bytes);
  double* columnSums = doubles + l.elements - l.strip;
  double shortfall = 0;
  for (size_t left = 0; left < inner; left += l.strip) {
    const size_t centres = std::min(l.strip, inner - left);
    for (uint32_t top = 0; top < innerRows; top += kTileRows) {
      const ssim_tiles::Tile tile{a, b, width, left, centres, top,
                                  std::min(kTileRows, innerRows - top)};
      if (!measure.inFloats(tile, k, l, floats, columnSums, shortfall)) {
        measure.inDoubles(tile, k, l, doubles, columnSums, shortfall);
      }
    }
  }
  return 1 - shortfall / (static_cast<double>(inner) * static_cast<double>(innerRows));
}

std::optional<double> ssim(const uint16_t* a, const uint16_t* b, uint32_t width, uint32_t height,
                           int bitWidth) {
  return ssim(a, b, width, height, bitWidth, std::pmr::get_default_resource());
}

std::optional<double> ssim(const Image& a, const Image& b, int bitWidth) {
  return ssim(a.pixels.data(), b.pixels.data(), a.width, a.height, bitWidth);
}

}  // namespace quorvix_run
