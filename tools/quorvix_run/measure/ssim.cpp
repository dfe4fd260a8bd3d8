#include "ssim.h"

#include <array>
#include <cmath>
#include <vector>

namespace quorvix_run {
namespace {

constexpr int kRadius = static_cast<int>(kSsimWindow / 2);
constexpr double kSigma = 1.5;
constexpr double kK1 = 0.01, kK2 = 0.03;
// The five filtered quantities: the two means, the two second moments and the cross moment.
constexpr int kQuantities = 5;

// The normalised Gaussian taps from the centre out; the window is symmetric.
std::array<double, kRadius + 1> gaussianTaps() {
  std::array<double, kRadius + 1> taps{};
  double sum = 0;
  for (int k = 0; k <= kRadius; ++k) {
    taps[k] = std::exp(-0.5 * k * k / (kSigma * kSigma));
    sum += k == 0 ? taps[k] : 2 * taps[k];
  }
  for (double& t : taps) t /= sum;
  return taps;
}

// out[x] = the window's weighted sum of in[x] to in[x + 2 * kRadius], for the `count` positions
// whose window is inside `in`.
void filterAcross(const double* in, size_t count, const std::array<double, kRadius + 1>& taps,
                  double* out) {
  static_assert(kRadius == 5, "the sum below is written out for an 11-tap window");
  for (size_t x = 0; x < count; ++x) {
    const double* c = in + x + kRadius;
    out[x] = taps[0] * c[0] + taps[1] * (c[-1] + c[1]) + taps[2] * (c[-2] + c[2]) +
             taps[3] * (c[-3] + c[3]) + taps[4] * (c[-4] + c[4]) + taps[5] * (c[-5] + c[5]);
  }
}

}  // namespace

std::optional<double> ssim(const uint16_t* a, const uint16_t* b, uint32_t width, uint32_t height,
                           int bitWidth) {
  if (width < kSsimWindow || height < kSsimWindow) return std::nullopt;
  static const std::array<double, kRadius + 1> taps = gaussianTaps();
  const double range = static_cast<double>((uint32_t{1} << bitWidth) - 1);
  const double c1 = (kK1 * range) * (kK1 * range), c2 = (kK2 * range) * (kK2 * range);
  const size_t inner = width - 2 * kRadius;  // columns whose window is inside the frame
  const size_t rows = kSsimWindow;
  // The separable filter runs row by row: each row is filtered across into a ring of the last
  // eleven rows, and each row whose window is complete is filtered down from the ring. Memory
  // stays at a few rows whatever the frame's height.
  std::vector<double> samples(static_cast<size_t>(kQuantities) * width);
  std::vector<double> ring(rows * kQuantities * inner);
  std::vector<double> down(static_cast<size_t>(kQuantities) * inner);
  double sum = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const uint16_t* ra = a + static_cast<size_t>(y) * width;
    const uint16_t* rb = b + static_cast<size_t>(y) * width;
    double* q = samples.data();
    for (uint32_t x = 0; x < width; ++x) {
      const double va = ra[x], vb = rb[x];
      q[x] = va;
      q[width + x] = vb;
      q[2 * width + x] = va * va;
      q[3 * width + x] = vb * vb;
      q[4 * width + x] = va * vb;
    }
    double* slot = ring.data() + (y % rows) * kQuantities * inner;
    for (int k = 0; k < kQuantities; ++k) {
      filterAcross(q + static_cast<size_t>(k) * width, inner, taps, slot + k * inner);
    }
    if (y + 1 < kSsimWindow) continue;
    // Row y - kRadius has its whole window: filter it down, all eleven rows in one pass.
    const double* rowsOf[kSsimWindow];
    for (uint32_t t = 0; t < kSsimWindow; ++t) {
      rowsOf[t] = ring.data() + ((y + 1 + t) % rows) * kQuantities * inner;  // oldest first
    }
    for (int k = 0; k < kQuantities; ++k) {
      const size_t at = static_cast<size_t>(k) * inner;
      const double *r0 = rowsOf[0] + at, *r1 = rowsOf[1] + at, *r2 = rowsOf[2] + at,
                   *r3 = rowsOf[3] + at, *r4 = rowsOf[4] + at, *r5 = rowsOf[5] + at,
                   *r6 = rowsOf[6] + at, *r7 = rowsOf[7] + at, *r8 = rowsOf[8] + at,
                   *r9 = rowsOf[9] + at, *r10 = rowsOf[10] + at;
      double* out = down.data() + at;
      for (size_t x = 0; x < inner; ++x) {
        out[x] = taps[0] * r5[x] + taps[1] * (r4[x] + r6[x]) + taps[2] * (r3[x] + r7[x]) +
                 taps[3] * (r2[x] + r8[x]) + taps[4] * (r1[x] + r9[x]) + taps[5] * (r0[x] + r10[x]);
      }
    }
    const double* ux = down.data();
    const double* uy = ux + inner;
    const double* uxx = uy + inner;
    const double* uyy = uxx + inner;
    const double* uxy = uyy + inner;
    double rowSum = 0;
    for (size_t x = 0; x < inner; ++x) {
      const double vx = uxx[x] - ux[x] * ux[x], vy = uyy[x] - uy[x] * uy[x];
      const double vxy = uxy[x] - ux[x] * uy[x];
      rowSum += ((2 * ux[x] * uy[x] + c1) * (2 * vxy + c2)) /
                ((ux[x] * ux[x] + uy[x] * uy[x] + c1) * (vx + vy + c2));
    }
    sum += rowSum;
  }
  return sum / (static_cast<double>(inner) * static_cast<double>(height - 2 * kRadius));
}

std::optional<double> ssim(const Image& a, const Image& b, int bitWidth) {
  return ssim(a.pixels.data(), b.pixels.data(), a.width, a.height, bitWidth);
}

}  // namespace quorvix_run
