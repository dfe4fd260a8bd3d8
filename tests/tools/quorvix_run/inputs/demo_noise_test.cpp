// The demo's noisy input against the statistics of the noise it is made with: Gaussian of the
// given deviation around the clean value, clamped to the sample's range at both ends, a draw of
// its own in each row and each frame, and the same frame whether made whole or in bands.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <cmath>
#include <string>
#include <vector>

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
      {16, 32768, 4000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.bits) + " bits at " + std::to_string(row.clean));
    const Image clean{128, 128, std::vector<uint16_t>(128 * 128, row.clean)};
    const Image noisy = addNoise(clean, row.sigma, 7, row.bits);
    ASSERT_EQ(noisy.pixels.size(), clean.pixels.size());
    const double peak = static_cast<double>((1u << row.bits) - 1);
    double sum = 0, squares = 0;
    size_t atEnd = 0, withinOne = 0, withinTwo = 0;
    uint16_t hi = 0;
    for (uint16_t v : noisy.pixels) {
      sum += v;
      const double d = static_cast<double>(v) - row.clean;
      squares += d * d;
      atEnd += v == row.clean;
      withinOne += std::abs(d) <= row.sigma;
      withinTwo += std::abs(d) <= 2 * row.sigma;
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
      // The normal's shape, not only its deviation: 68.3 % within one, 95.4 % within two.
      EXPECT_NEAR(withinOne / n, 0.6827, 0.015);
      EXPECT_NEAR(withinTwo / n, 0.9545, 0.008);
    }
  }
}

// The noise of one frame of a flat chart, less the chart: its samples as they lie.
std::vector<double> noiseOf(uint64_t seed, uint64_t frame) {
  const Image clean{256, 64, std::vector<uint16_t>(256 * 64, 32768)};
  const Image noisy = addNoise(clean, 3000, frameNoiseSeed(seed, frame), 16);
  std::vector<double> noise(noisy.pixels.size());
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = noisy.pixels[i] - 32768.0;
  return noise;
}

double correlation(const double* a, const double* b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// A camera's frames: each frame of a run a draw of its own, the same again for the same seed and
// index, and each row unlike its neighbour. Guards against a frame's index left out of its seed
// (every frame the same draw, as before), a seed taken from the frame's index alone (every seed
// the same run), and rows seeded alike.
TEST(DemoNoise, EachFrameAndRowIsADrawOfItsOwn) {
  const std::vector<double> first = noiseOf(1, 0);
  EXPECT_EQ(noiseOf(1, 0), first);
  const size_t n = first.size(), rowLength = 256;
  for (const auto& [seed, frame] : {std::pair<uint64_t, uint64_t>{1, 1}, {1, 29}, {2, 0}}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", frame " + std::to_string(frame));
    const std::vector<double> other = noiseOf(seed, frame);
    EXPECT_LT(std::abs(correlation(first.data(), other.data(), n)), 0.03);
  }
  EXPECT_LT(std::abs(correlation(first.data(), first.data() + rowLength, n - rowLength)), 0.03);
}

// The threads that read a frame make it in bands of rows: any cut gives the frame made whole.
TEST(DemoNoise, AFrameMadeInBandsIsTheFrameMadeWhole) {
  const Image clean = testChart(97, 31, 12);
  const uint64_t seed = frameNoiseSeed(5, 3);
  const Image whole = addNoise(clean, 200, seed, 12);
  std::vector<uint16_t> banded(whole.pixels.size());
  for (const uint32_t band : {1u, 7u, 31u}) {
    SCOPED_TRACE(std::to_string(band) + " rows a band");
    std::fill(banded.begin(), banded.end(), 0);
    for (uint32_t first = 0; first < clean.height; first += band) {
      const uint32_t rows = std::min(band, clean.height - first);
      addNoiseRows(clean, 200, seed, 12, first, rows, banded.data() + size_t{first} * clean.width);
    }
    EXPECT_EQ(banded, whole.pixels);
  }
}

}  // namespace
}  // namespace quorvix_run
