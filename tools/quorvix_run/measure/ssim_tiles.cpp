// The tiles of SSIM's walk (ssim_tiles.h). This file is compiled once for each instruction set,
// each copy naming its TileFunctions in QUORVIX_SSIM_TILES (CMakeLists.txt). Everything in it but
// that record has internal linkage and it calls no inline function of a library header: the
// linker keeps one copy of such a function for the whole program, and it could keep the one
// built for AVX2 for callers that run on CPUs without it.
#include <cmath>
#include <type_traits>

#include "ssim_tiles.h"

#ifndef QUORVIX_SSIM_TILES
#error "ssim_tiles.cpp needs QUORVIX_SSIM_TILES, the name of its copy (see CMakeLists.txt)"
#endif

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

namespace quorvix_run::ssim_tiles {
namespace {

// How far a window's centred means may lie from zero, against its variances and C2, before the
// tile is measured again in doubles: see tileInFloats.
constexpr float kFloatReach = 256;

// The taps from the centre out; the window is symmetric.
template <typename T>
using Taps = T[kRadius + 1];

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
bool ssimOfTile(const Tile& tile, T offset, const Constants& k, const Layout& l, T* work,
                double* columnSums, double& shortfall) {
  const uint16_t* a = tile.a;
  const uint16_t* b = tile.b;
  const size_t centres = tile.centres;
  Taps<T> taps;
  for (int i = 0; i <= kRadius; ++i) taps[i] = static_cast<T>(k.taps[i]);
  const T c1 = static_cast<T>(k.c1), c2 = static_cast<T>(k.c2);
  T* rowProducts = work;
  T* ring = rowProducts + kQuantities * l.columns;
  T* filtered = ring + kSsimWindow * l.ring;
  for (size_t i = 0; i < centres; ++i) columnSums[i] = 0;
  int beyondReach = 0;
  for (uint32_t r = 0; r < tile.rows + 2 * kRadius; ++r) {
    const size_t at = static_cast<size_t>(tile.top + r) * tile.width + tile.left;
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
bool tileInFloats(const Tile& tile, const Constants& k, const Layout& l, float* work,
                  double* columnSums, double& shortfall) {
  uint64_t total = 0;
  const size_t columns = tile.centres + 2 * kRadius;
  const uint32_t rows = tile.rows + 2 * kRadius;
  for (uint32_t r = 0; r < rows; ++r) {
    const size_t at = static_cast<size_t>(tile.top + r) * tile.width + tile.left;
    const uint16_t* ra = tile.a + at;
    const uint16_t* rb = tile.b + at;
    uint32_t rowTotal = 0;  // at most 2 * 74 samples of 16 bits
    for (size_t i = 0; i < columns; ++i) rowTotal += uint32_t{ra[i]} + rb[i];
    total += rowTotal;
  }
  const float offset = static_cast<float>(
      std::llround(static_cast<double>(total) / (2.0 * columns * rows)));
  return ssimOfTile<float>(tile, offset, k, l, work, columnSums, shortfall);
}

void tileInDoubles(const Tile& tile, const Constants& k, const Layout& l, double* work,
                   double* columnSums, double& shortfall) {
  ssimOfTile<double>(tile, 0.0, k, l, work, columnSums, shortfall);
}

}  // namespace

const TileFunctions QUORVIX_SSIM_TILES{QUORVIX_SSIM_INSTRUCTION_SET, &tileInFloats, &tileInDoubles};

}  // namespace quorvix_run::ssim_tiles
