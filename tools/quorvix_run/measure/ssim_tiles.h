// One tile of SSIM's walk over a frame (see ssim.cpp): the hot loops, compiled once for each
// instruction set that ssim() may choose between at run time (tileFunctions() in ssim.cpp,
// CMakeLists.txt). Plain records only: nothing here is compiled for one instruction set and
// called from code built for another but through TileFunctions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssim.h"

namespace quorvix_run::ssim_tiles {

constexpr int kRadius = static_cast<int>(kSsimWindow / 2);
// The four filtered quantities: x, y, x^2 + y^2 and (x - y)^2. The formula needs the two
// variances only as their sum, and the covariance as the variance of x - y (see addWindowRow).
constexpr size_t kQuantities = 4;

// How the working memory is cut up, for frames of a given width, in elements of the type the
// tile is measured in: the products of one row of a strip, the ring of the window's rows filtered
// across and one row of them filtered down; then each window centre's running sum of SSIM down
// its tile, in doubles. Sized in doubles; a tile in floats uses the front half of the first part.
struct Layout {
  size_t strip;    // window centres across a strip
  size_t columns;  // samples across a strip: its centres and the window's reach each side
  size_t ring;     // elements in one ring row: every quantity of a strip
  size_t elements;
};

struct Constants {
  double c1, c2;
  double taps[kRadius + 1];  // the normalised Gaussian taps from the centre out
};

// `centres` window centres across from `left` and `rows` down from `top`, counted from the
// frame's inner corner, of two frames `width` samples wide.
struct Tile {
  const uint16_t* a;
  const uint16_t* b;
  uint32_t width;
  size_t left, centres;
  uint32_t top, rows;
};

// One instruction set's copy. inFloats adds the tile's sum of 1 - SSIM to `shortfall`, measured
// in floats, or returns false, adding nothing, where their precision is not enough for it;
// inDoubles always adds it. `work` is the Layout's elements, `columnSums` its last `strip`
// doubles.
struct TileFunctions {
  const char* instructionSet;
  bool (*inFloats)(const Tile&, const Constants&, const Layout&, float* work, double* columnSums,
                   double& shortfall);
  void (*inDoubles)(const Tile&, const Constants&, const Layout&, double* work,
                    double* columnSums, double& shortfall);
};

extern const TileFunctions baseline;
#if defined(__x86_64__)
extern const TileFunctions avx2Fma;  // built on x86-64 only: see CMakeLists.txt
#endif

}  // namespace quorvix_run::ssim_tiles
