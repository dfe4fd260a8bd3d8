// The demo's noisy input against the statistics of the noise it is made with: Gaussian of the
// given deviation around the clean value, clamped to the sample's range at both ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "demo.h"

namespace quorvix_run {
namespace {

// A flat frame at the range's bottom, its middle and its peak: in the middle the noise's mean
// and deviation are the ones asked for; at an end about half the samples are clamped to exactly
// that end, none beyond it. Guards against a clamp one short of the peak, which no pixel could
// then reach.
TEST(DemoNoise, NoiseHasItsDeviationAndReachesBothEnds) {
  struct Row {
    uint32_t bits;
    uint16_t clean;
    double sigma;
  };
  const Row rows[] = {
      {10, 0, 30}, {10, 512, 30}, {10, 1023, 30}, {16, 65535, 400}, {8, 255, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.bits) + " bits at " + std::to_string(row.clean));
    const Image clean{128, 128, std::vector<uint16_t>(128 * 128, row.clean)};
    const Image noisy = addNoise(clean, row.sigma, 7, row.bits);
    ASSERT_EQ(noisy.pixels.size(), clean.pixels.size());
    const double peak = static_cast<double>((1u << row.bits) - 1);
    double sum = 0, squares = 0;
    size_t atEnd = 0;
    uint16_t hi = 0;
    for (uint16_t v : noisy.pixels) {
      sum += v;
      const double d = static_cast<double>(v) - row.clean;
      squares += d * d;
      atEnd += v == row.clean;
      hi = std::max(hi, v);
    }
    const double n = static_cast<double>(noisy.pixels.size());
    EXPECT_LE(hi, peak);
    if (row.clean == 0 || row.clean == peak) {
      // Half the noise points past the end and lands on it, plus the share that rounds to it.
      EXPECT_NEAR(atEnd / n, 0.5 + 0.5 * std::erf(0.5 / row.sigma / std::sqrt(2.0)), 0.02);
    } else {
      EXPECT_NEAR(sum / n, row.clean, 4 * row.sigma / std::sqrt(n));
      // Rounding to whole samples adds 1/12 to the variance.
      EXPECT_NEAR(std::sqrt(squares / n), std::sqrt(row.sigma * row.sigma + 1.0 / 12), row.sigma * 0.02);
    }
  }
}

}  // namespace
}  // namespace quorvix_run
