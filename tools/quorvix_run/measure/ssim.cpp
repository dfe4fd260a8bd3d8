#include "ssim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

// The loops below read many rows through pointers of their own; the compiler cannot prove that
// they do not overlap what the loop writes, and with that many pointers it gives up its run-time
// check and leaves the loop scalar. They never overlap: each loop writes memory it reads nothing
// from.
#if defined(__GNUC__) && !defined(__clang__)
#define QUORVIX_INDEPENDENT_ITERATIONS _Pragma("GCC ivdep")
#elif defined(__clang__)
#define QUORVIX_INDEPENDENT_ITERATIONS _Pragma("clang loop vectorize(assume_safety)")
#else
#define QUORVIX_INDEPENDENT_ITERATIONS
#endif

namespace quorvix_run {
namespace {

constexpr int kRadius = static_cast<int>(kSsimWindow / 2);
constexpr double kSigma = 1.5;
constexpr double kK1 = 0.01, kK2 = 0.03;
// The four filtered quantities: x, y, x^2 + y^2 and (x - y)^2. The formula needs the two
// variances only as their sum, and the covariance as the variance of x - y (see addWindowRow).
constexpr size_t kQuantities = 4;
// Window centres down one tile of a strip: each tile is measured on its own, its samples taken
// relative to an offset of its own (see ssimOfTile), at the cost of filtering the window's
// reach, 10 rows, across again for the next tile.
constexpr uint32_t kTileRows = 128;
// How far a window's centred means may lie from zero, against its variances and C2, before the
// tile is measured again in doubles: see tileInFloats.
constexpr float kFloatReach = 256;

template <typename T>
using Taps = std::array<T, kRadius + 1>;

// The normalised Gaussian taps from the centre out; the window is symmetric.
Taps<double> gaussianTaps() {
  Taps<double> taps{};
  double sum = 0;
  for (int k = 0; k <= kRadius; ++k) {
    taps[k] = std::exp(-0.5 * k * k / (kSigma * kSigma));
    sum += k == 0 ? taps[k] : 2 * taps[k];
  }
  for (double& t : taps) t /= sum;
  return taps;
}

// How the working memory is cut up, for frames of a given width, in elements of the type the
// tile is measured in: the products of one row of a strip, the ring of the window's rows filtered
// across and one row of them filtered down; then each window centre's running sum of SSIM down
// its tile, in doubles. Sized in doubles; a tile in floats uses the front half of the first part.
struct Layout {
  size_t strip = 0;    // window centres across a strip
  size_t columns = 0;  // samples across a strip: its centres and the window's reach each side
  size_t ring = 0;     // elements in one ring row: every quantity of a strip
  size_t elements = 0;
};

Layout layoutFor(uint32_t width) {
  Layout l;
  if (width < kSsimWindow) return l;
  l.strip = std::min<size_t>(kSsimStripColumns, width - 2 * kRadius);
  l.columns = l.strip + 2 * kRadius;
  l.ring = kQuantities * l.strip;
  l.elements = kQuantities * l.columns + kSsimWindow * l.ring + l.ring + l.strip;
  return l;
}

// The four quantities of `count` samples of a row less `offset`, each into its own run of
// `stride` elements. The samples less the offset are integers below 2^16 in size, exact in
// either type; in doubles so are their products (below 2^34).
template <typename T>
void products(const uint16_t* a, const uint16_t* b, size_t count, size_t stride, T offset,
              T* out) {
  T* x = out;
  T* y = out + stride;
  T* squares = out + 2 * stride;
  T* differences = out + 3 * stride;
  QUORVIX_INDEPENDENT_ITERATIONS
  for (size_t i = 0; i < count; ++i) {
    const T va = static_cast<T>(a[i]) - offset, vb = static_cast<T>(b[i]) - offset;
    x[i] = va;
    y[i] = vb;
    squares[i] = va * va + vb * vb;
    differences[i] = (va - vb) * (va - vb);
  }
}

// out[i] = the window's weighted sum of in[i] to in[i + 2 * kRadius], for `count` positions.
// The taps are copied into locals: read through a reference they would be loaded again for each
// position, as the compiler cannot tell that `out` does not overlap them. Both filters are kept
// out of line: inlined into the tile's loop, gcc gave each of the eleven reads a register of its
// own and spilled the taps, and the tile in floats took 44 ms of a 4K pair against 35.
template <typename T>
[[gnu::noinline]] void filterAcross(const T* in, size_t count, const Taps<T>& taps, T* out) {
  static_assert(kRadius == 5, "the sums below are written out for an 11-tap window");
  const T t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3], t4 = taps[4], t5 = taps[5];
  QUORVIX_INDEPENDENT_ITERATIONS
  for (size_t i = 0; i < count; ++i) {
    const T* c = in + i + kRadius;
    out[i] = t0 * c[0] + t1 * (c[-1] + c[1]) + t2 * (c[-2] + c[2]) + t3 * (c[-3] + c[3]) +
             t4 * (c[-4] + c[4]) + t5 * (c[-5] + c[5]);
  }
}

// out[i] = the window's weighted sum of rows[0][at + i] to rows[10][at + i], oldest first.
template <typename T>
[[gnu::noinline]] void filterDown(const T* const (&rows)[kSsimWindow], size_t at, size_t count,
                                  const Taps<T>& taps, T* out) {
  const T t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3], t4 = taps[4], t5 = taps[5];
  const T *r0 = rows[0] + at, *r1 = rows[1] + at, *r2 = rows[2] + at, *r3 = rows[3] + at,
          *r4 = rows[4] + at, *r5 = rows[5] + at, *r6 = rows[6] + at, *r7 = rows[7] + at,
          *r8 = rows[8] + at, *r9 = rows[9] + at, *r10 = rows[10] + at;
  QUORVIX_INDEPENDENT_ITERATIONS
  for (size_t i = 0; i < count; ++i) {
    out[i] = t0 * r5[i] + t1 * (r4[i] + r6[i]) + t2 * (r3[i] + r7[i]) + t3 * (r2[i] + r8[i]) +
             t4 * (r1[i] + r9[i]) + t5 * (r0[i] + r10[i]);
  }
}

struct Constants {
  double c1 = 0, c2 = 0;
  Taps<double> taps{};
};

// How far `count` window centres fall short of an SSIM of 1, from their filtered quantities
// (`stride` apart, of the samples less `offset`), each added to its column's sum. The shortfall
// is what is summed, not the SSIM: 1 - SSIM = 1 - l * cs, with 1 - l = (ux - uy)^2 / (ux^2 + uy^2
// + C1) and 1 - cs = var(x - y) / (var x + var y + C2), each a ratio of terms that vanish where
// the frames agree, so that a frame a few samples off its reference still reads below 1 (in
// floats an SSIM of 1 - 10^-9 is 1) and a frame equal to it reads exactly 1. The sums are doubles
// whatever T: a float's sum of a tile's 128 values rounds each addition to its last bit.
// Returns how many centres have their squared centred means above kFloatReach times their
// variances and C2: the tile's offset was too far from those windows' content for floats (see
// tileInFloats).
template <typename T>
int addWindowRow(const T* filtered, size_t count, size_t stride, T offset, T c1, T c2,
                 double* sums) {
  const T* mx = filtered;
  const T* my = filtered + stride;
  const T* squares = filtered + 2 * stride;
  const T* differences = filtered + 3 * stride;
  // Counted rather than the largest excess kept: a maximum of floats is left scalar by gcc, which
  // must keep the order of NaNs; a count is not.
  int beyondReach = 0;
  QUORVIX_INDEPENDENT_ITERATIONS
  for (size_t i = 0; i < count; ++i) {
    // The variances do not change with the offset; the means do.
    const T centredSquares = mx[i] * mx[i] + my[i] * my[i];
    const T variances = squares[i] - centredSquares + c2;
    const T apart = mx[i] - my[i];
    const T differenceVariance = differences[i] - apart * apart;
    const T ux = mx[i] + offset, uy = my[i] + offset;
    const T lumaShort = apart * apart, luma = 2 * ux * uy + c1;  // over ux^2 + uy^2 + C1
    // (1 - l) + l (1 - cs) over one denominator: one division.
    sums[i] +=
        (lumaShort * variances + luma * differenceVariance) / ((lumaShort + luma) * variances);
    beyondReach += centredSquares > T{kFloatReach} * variances ? 1 : 0;
  }
  return beyondReach;
}

// Adds to `shortfall` the sum of 1 - SSIM over the window centres of one tile: `centres` columns
// from `left` and `rows` rows from `top` (window centres, counted from the frame's inner corner),
// in elements of type T, with the samples taken less `offset`. False, and nothing added, when the
// floats' precision was not enough (tileInFloats).
template <typename T>
bool ssimOfTile(const uint16_t* a, const uint16_t* b, uint32_t width, size_t left, size_t centres,
                uint32_t top, uint32_t rows, T offset, const Constants& k, const Layout& l,
                T* work, double* columnSums, double& shortfall) {
  Taps<T> taps;
  for (size_t i = 0; i < taps.size(); ++i) taps[i] = static_cast<T>(k.taps[i]);
  const T c1 = static_cast<T>(k.c1), c2 = static_cast<T>(k.c2);
  T* rowProducts = work;
  T* ring = rowProducts + kQuantities * l.columns;
  T* filtered = ring + kSsimWindow * l.ring;
  std::fill(columnSums, columnSums + centres, 0.0);
  int beyondReach = 0;
  for (uint32_t r = 0; r < rows + 2 * kRadius; ++r) {
    const size_t at = static_cast<size_t>(top + r) * width + left;
    products(a + at, b + at, centres + 2 * kRadius, l.columns, offset, rowProducts);
    T* slot = ring + (r % kSsimWindow) * l.ring;
    for (size_t q = 0; q < kQuantities; ++q) {
      filterAcross(rowProducts + q * l.columns, centres, taps, slot + q * l.strip);
    }
    if (r + 1 < kSsimWindow) continue;
    // The window centred kRadius rows up has all its rows in the ring.
    const T* window[kSsimWindow];
    for (uint32_t i = 0; i < kSsimWindow; ++i) {
      window[i] = ring + ((r + 1 + i) % kSsimWindow) * l.ring;  // oldest first
    }
    for (size_t q = 0; q < kQuantities; ++q) {
      filterDown(window, q * l.strip, centres, taps, filtered + q * l.strip);
    }
    beyondReach += addWindowRow(filtered, centres, l.strip, offset, c1, c2, columnSums);
  }
  if (std::is_same_v<T, float> && beyondReach > 0) return false;
  double tileSum = 0;
  for (size_t i = 0; i < centres; ++i) tileSum += columnSums[i];
  shortfall += tileSum;
  return true;
}

// Floats carry the window twice as fast as doubles, four lanes to a vector, but their 24 bits
// hold E[x^2] - E[x]^2 poorly at 16 bits: the two are up to 2^32, and their difference goes into
// the divisor var x + var y + C2 (C2 is 3.9 * 10^6). Variances do not move with the samples'
// offset, so a tile is filtered less the mean of its samples: then what cancels is the window's
// centred means squared, m^2, and the divisor is off by some float epsilons (6 * 10^-8) of m^2.
// A tile is kept when every window has m^2 within kFloatReach times its divisor, which bounds
// the error of each window's 1 - cs near 256 epsilons of it, 1.5 * 10^-5; measured it is less:
// a tile half at 5 % and half at 95 % of the range with noise of C2's size, its windows near 148
// times, was off by 1.8 * 10^-6 in floats. A tile with a window beyond the reach (a bright area
// beside a dark one, each flat) is measured again in doubles.
bool tileInFloats(const uint16_t* a, const uint16_t* b, uint32_t width, size_t left,
                  size_t centres, uint32_t top, uint32_t rows, const Constants& k,
                  const Layout& l, float* work, double* columnSums, double& shortfall) {
  uint64_t total = 0;
  const size_t columns = centres + 2 * kRadius;
  for (uint32_t r = 0; r < rows + 2 * kRadius; ++r) {
    const uint16_t* ra = a + static_cast<size_t>(top + r) * width + left;
    const uint16_t* rb = b + static_cast<size_t>(top + r) * width + left;
    uint32_t rowTotal = 0;  // at most 2 * 74 samples of 16 bits
    for (size_t i = 0; i < columns; ++i) rowTotal += uint32_t{ra[i]} + rb[i];
    total += rowTotal;
  }
  const float offset = static_cast<float>(
      std::llround(static_cast<double>(total) / (2.0 * columns * (rows + 2 * kRadius))));
  return ssimOfTile<float>(a, b, width, left, centres, top, rows, offset, k, l, work, columnSums,
                           shortfall);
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

}  // namespace

size_t ssimWorkingBytes(uint32_t width) { return layoutFor(width).elements * sizeof(double); }

std::optional<double> ssim(const uint16_t* a, const uint16_t* b, uint32_t width, uint32_t height,
                           int bitWidth, std::pmr::memory_resource* memory) {
  if (width < kSsimWindow || height < kSsimWindow) return std::nullopt;
  static const Taps<double> taps = gaussianTaps();
  const double range = static_cast<double>((uint32_t{1} << bitWidth) - 1);
  const Constants k{(kK1 * range) * (kK1 * range), (kK2 * range) * (kK2 * range), taps};
  const size_t inner = width - 2 * kRadius;  // columns whose window is inside the frame
  const uint32_t innerRows = height - 2 * kRadius;
  const Layout l = layoutFor(width);
  // Precision in doubles: the products are exact (see products()); each filtered value is a sum
  // of 22 weighted terms, off by a few parts in 10^15 of x^2 + y^2, at most 2^33. What the
  // formula subtracts (the variances, E[x^2] - E[x]^2) is therefore off by about 10^-5 at
  // 16 bits, against the 3.9 * 10^6 of C2 it is added to: far below the fourth decimal. In
  // floats, see tileInFloats.
  // Raw memory, not a vector of doubles: tiles in floats and tiles in doubles take turns in it.
  const WorkingMemory work(memory, l.elements * sizeof(double));
  float* floats = static_cast<float*>(work.bytes);
  double* doubles = static_cast<double*>(work.bytes);
  double* columnSums = doubles + l.elements - l.strip;
  double shortfall = 0;
  for (size_t left = 0; left < inner; left += l.strip) {
    const size_t centres = std::min(l.strip, inner - left);
    for (uint32_t top = 0; top < innerRows; top += kTileRows) {
      const uint32_t rows = std::min(kTileRows, innerRows - top);
      if (!tileInFloats(a, b, width, left, centres, top, rows, k, l, floats, columnSums,
                        shortfall)) {
        ssimOfTile<double>(a, b, width, left, centres, top, rows, 0.0, k, l, doubles, columnSums,
                           shortfall);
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
