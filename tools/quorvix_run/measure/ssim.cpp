#include "ssim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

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
// The four filtered quantities: x, y, x^2 + y^2 and xy. The formula needs the two variances only
// as their sum, so one product image serves for both.
constexpr size_t kQuantities = 4;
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

// How the working memory is cut up, for frames of a given width: the products of one row of a
// strip, the ring of the window's rows filtered across, one row of them filtered down, and each
// window centre's running sum of SSIM down its strip.
struct Layout {
  size_t strip = 0;    // window centres across a strip
  size_t columns = 0;  // samples across a strip: its centres and the window's reach each side
  size_t ring = 0;     // doubles in one ring row: every quantity of a strip
  size_t doubles = 0;
};

Layout layoutFor(uint32_t width) {
  Layout l;
  if (width < kSsimWindow) return l;
  l.strip = std::min<size_t>(kSsimStripColumns, width - 2 * kRadius);
  l.columns = l.strip + 2 * kRadius;
  l.ring = kQuantities * l.strip;
  l.doubles = kQuantities * l.columns + kSsimWindow * l.ring + l.ring + l.strip;
  return l;
}

// The four quantities of `count` samples of a row, each into its own run of `stride` doubles.
// Every value is an integer below 2^34, which a double holds exactly: no rounding happens before
// the window's weights are applied.
void products(const uint16_t* a, const uint16_t* b, size_t count, size_t stride, double* out) {
  double* x = out;
  double* y = out + stride;
  double* squares = out + 2 * stride;
  double* cross = out + 3 * stride;
  QUORVIX_INDEPENDENT_ITERATIONS
  for (size_t i = 0; i < count; ++i) {
    const double va = a[i], vb = b[i];
    x[i] = va;
    y[i] = vb;
    squares[i] = va * va + vb * vb;
    cross[i] = va * vb;
  }
}

// out[i] = the window's weighted sum of in[i] to in[i + 2 * kRadius], for `count` positions.
// The taps are copied into locals: read through a reference they would be loaded again for each
// position, as the compiler cannot tell that `out` does not overlap them.
void filterAcross(const double* in, size_t count, const Taps& taps, double* out) {
  static_assert(kRadius == 5, "the sums below are written out for an 11-tap window");
  const double t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3], t4 = taps[4], t5 = taps[5];
  QUORVIX_INDEPENDENT_ITERATIONS
  for (size_t i = 0; i < count; ++i) {
    const double* c = in + i + kRadius;
    out[i] = t0 * c[0] + t1 * (c[-1] + c[1]) + t2 * (c[-2] + c[2]) + t3 * (c[-3] + c[3]) +
             t4 * (c[-4] + c[4]) + t5 * (c[-5] + c[5]);
  }
}

// out[i] = the window's weighted sum of rows[0][at + i] to rows[10][at + i], oldest first.
void filterDown(const double* const (&rows)[kSsimWindow], size_t at, size_t count,
                const Taps& taps, double* out) {
  const double t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3], t4 = taps[4], t5 = taps[5];
  const double *r0 = rows[0] + at, *r1 = rows[1] + at, *r2 = rows[2] + at, *r3 = rows[3] + at,
               *r4 = rows[4] + at, *r5 = rows[5] + at, *r6 = rows[6] + at, *r7 = rows[7] + at,
               *r8 = rows[8] + at, *r9 = rows[9] + at, *r10 = rows[10] + at;
  QUORVIX_INDEPENDENT_ITERATIONS
  for (size_t i = 0; i < count; ++i) {
    out[i] = t0 * r5[i] + t1 * (r4[i] + r6[i]) + t2 * (r3[i] + r7[i]) + t3 * (r2[i] + r8[i]) +
             t4 * (r1[i] + r9[i]) + t5 * (r0[i] + r10[i]);
  }
}

// The SSIM of `count` window centres from their filtered quantities (`stride` apart), each
// added to its column's sum.
void addWindowRow(const double* filtered, size_t count, size_t stride, double c1, double c2,
                  double* sums) {
  const double* mx = filtered;
  const double* my = filtered + stride;
  const double* squares = filtered + 2 * stride;
  const double* cross = filtered + 3 * stride;
  QUORVIX_INDEPENDENT_ITERATIONS
  for (size_t i = 0; i < count; ++i) {
    const double meanProduct = mx[i] * my[i], meanSquares = mx[i] * mx[i] + my[i] * my[i];
    sums[i] += ((2 * meanProduct + c1) * (2 * (cross[i] - meanProduct) + c2)) /
               ((meanSquares + c1) * (squares[i] - meanSquares + c2));
  }
}

}  // namespace

size_t ssimWorkingBytes(uint32_t width) { return layoutFor(width).doubles * sizeof(double); }

std::optional<double> ssim(const uint16_t* a, const uint16_t* b, uint32_t width, uint32_t height,
                           int bitWidth, std::pmr::memory_resource* memory) {
  if (width < kSsimWindow || height < kSsimWindow) return std::nullopt;
  static const Taps taps = gaussianTaps();
  const double range = static_cast<double>((uint32_t{1} << bitWidth) - 1);
  const double c1 = (kK1 * range) * (kK1 * range), c2 = (kK2 * range) * (kK2 * range);
  const size_t inner = width - 2 * kRadius;  // columns whose window is inside the frame
  const Layout l = layoutFor(width);
  // Precision: the products are exact (see products()); each filtered value is a sum of 22
  // weighted terms in double, off by a few parts in 10^15 of x^2 + y^2, at most 2^33. What the
  // formula subtracts (the variances, E[x^2] - E[x]^2) is therefore off by about 10^-5 at
  // 16 bits, against the 3.9 * 10^6 of C2 it is added to: far below the fourth decimal.
  std::pmr::vector<double> work(l.doubles, memory);
  double* rowProducts = work.data();
  double* ring = rowProducts + kQuantities * l.columns;
  double* filtered = ring + kSsimWindow * l.ring;
  double* columnSums = filtered + l.ring;
  double sum = 0;
  for (size_t left = 0; left < inner; left += l.strip) {
    const size_t centres = std::min(l.strip, inner - left);
    std::fill(columnSums, columnSums + centres, 0.0);
    for (uint32_t y = 0; y < height; ++y) {
      const uint16_t* ra = a + static_cast<size_t>(y) * width + left;
      const uint16_t* rb = b + static_cast<size_t>(y) * width + left;
      products(ra, rb, centres + 2 * kRadius, l.columns, rowProducts);
      double* slot = ring + (y % kSsimWindow) * l.ring;
      for (size_t q = 0; q < kQuantities; ++q) {
        filterAcross(rowProducts + q * l.columns, centres, taps, slot + q * l.strip);
      }
      if (y + 1 < kSsimWindow) continue;
      // Row y - kRadius has its whole window in the ring.
      const double* rows[kSsimWindow];
      for (uint32_t r = 0; r < kSsimWindow; ++r) {
        rows[r] = ring + ((y + 1 + r) % kSsimWindow) * l.ring;  // oldest first
      }
      for (size_t q = 0; q < kQuantities; ++q) {
        filterDown(rows, q * l.strip, centres, taps, filtered + q * l.strip);
      }
      addWindowRow(filtered, centres, l.strip, c1, c2, columnSums);
    }
    for (size_t i = 0; i < centres; ++i) sum += columnSums[i];
  }
  return sum / (static_cast<double>(inner) * static_cast<double>(height - 2 * kRadius));
}

std::optional<double> ssim(const uint16_t* a, const uint16_t* b, uint32_t width, uint32_t height,
                           int bitWidth) {
  return ssim(a, b, width, height, bitWidth, std::pmr::get_default_resource());
}

std::optional<double> ssim(const Image& a, const Image& b, int bitWidth) {
  return ssim(a.pixels.data(), b.pixels.data(), a.width, a.height, bitWidth);
}

}  // namespace quorvix_run
