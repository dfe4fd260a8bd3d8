// A frame's per-pixel figures at the ends of their ranges, against sums worked out here: every
// sample 65535 apart over more samples than one of the comparison's chunks (its squares summed
// as 16-bit halves in 32-bit lanes), and tolerances at and past the largest difference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compare.h"

namespace quorvix_run {
namespace {

// Guards against a square's half dropped or a chunk's sum overflowing (the PSNR of a frame of
// full-range differences), and a tolerance past 16 bits cut to 16 (70000 taken for 4464).
TEST(ComparisonTally, FullRangeDifferencesAndTolerancesPastTheLargest) {
  constexpr uint32_t kWidth = 300, kHeight = 250;  // 75000 samples: three chunks
  Image out{kWidth, kHeight, std::vector<uint16_t>(size_t{kWidth} * kHeight, 65535)};
  Image ref{kWidth, kHeight, std::vector<uint16_t>(out.pixels.size(), 0)};
  ref.pixels[0] = 65535;  // the first pixel matches; the first difference is the second
  out.pixels[7] = 4000;   // a difference of 4000
  const uint64_t n = out.pixels.size();
  const double squares = (static_cast<double>(n) - 2) * 65535.0 * 65535.0 + 4000.0 * 4000.0;
  struct Row {
    uint32_t tolerance;
    uint64_t outside;
  };
  for (const Row& row : {Row{0, n - 1}, Row{3999, n - 1}, Row{4000, n - 2}, Row{65534, n - 2},
                         Row{65535, 0}, Row{70000, 0}}) {
    SCOPED_TRACE("tolerance " + std::to_string(row.tolerance));
    Comparison c;
    c.tolerance = row.tolerance;
    c.add(0, Pixels{kWidth, kHeight, out.pixels.data()}, ref);
    EXPECT_EQ(c.pixels, n);
    EXPECT_EQ(c.differing, n - 1);
    EXPECT_EQ(c.outside, row.outside);
    EXPECT_EQ(c.maxAbsDiff, 65535u);
    EXPECT_EQ(c.sumSquares, squares);
    EXPECT_EQ(c.outputAbove, 0u);
    ASSERT_TRUE(c.hasFirst);
    EXPECT_EQ(c.firstX, 1u);
    EXPECT_EQ(c.firstY, 0u);
  }
}

}  // namespace
}  // namespace quorvix_run
