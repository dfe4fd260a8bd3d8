// quorvix-run's latency figures on their own, against values worked out here from the samples:
// the nearest rank of each percentile at counts where rounding and rounding up pick another
// sample, the exact buckets below 0.2048 ms, the bucket's middle kept inside the run's extremes,
// and the recoveries' summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "figures.h"

namespace quorvix_run {
namespace {

// The nearest-rank percentile of `values`: the ceil(p/100 * n)-th smallest, the first for p 0.
double nearestRank(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto k = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::max<size_t>(k, 1) - 1];
}

// Below 2048 units of 0.1 us each value has a bucket of its own: the percentiles are the samples
// themselves. The counts are those where ceil and round part: 6 (p90 at 5.4), 7 (p50 at 3.5,
// where a cut picks the third), 11 (p50 at 5.5), 101 (p99 at 99.99), 13 (p90 at 11.7). Guards
// against a rank rounded to nearest, cut down or counted from zero.
TEST(LatencyHistogram, APercentileIsTheNearestRankSample) {
  for (const size_t n : {1u, 2u, 3u, 6u, 7u, 11u, 13u, 101u, 1000u}) {
    SCOPED_TRACE(std::to_string(n) + " samples");
    std::vector<double> ms;
    // Distinct values a bucket apart and out of order: 0.0100 ms, 0.0101 ms, ...
    for (size_t i = 0; i < n; ++i) ms.push_back(static_cast<double>(100 + (i * 37) % n) / 1e4);
    LatencyHistogram h;
    for (double v : ms) h.add(v);
    const Latency l = h.summary();
    EXPECT_EQ(l.count, n);
    EXPECT_DOUBLE_EQ(l.min, *std::min_element(ms.begin(), ms.end()));
    EXPECT_DOUBLE_EQ(l.max, *std::max_element(ms.begin(), ms.end()));
    double sum = 0;
    for (double v : ms) sum += v;
    EXPECT_NEAR(l.mean, sum / static_cast<double>(n), 1e-12);
    EXPECT_NEAR(l.p50, nearestRank(ms, 50), 1e-9);
    EXPECT_NEAR(l.p90, nearestRank(ms, 90), 1e-9);
    EXPECT_NEAR(l.p99, nearestRank(ms, 99), 1e-9);
  }
}

// Above 0.2048 ms a bucket spans 1 part in 1024 of its value: a percentile is the middle of the
// sample's bucket, within 1 part in 2048, and never outside the run's extremes. Guards against a
// bucket's lower edge taken for its middle, a bucket index off by one and an unclamped middle.
TEST(LatencyHistogram, AboveTheExactBucketsAPercentileIsWithinItsBucket) {
  const std::vector<double> runs[] = {
      {0.3, 1.5, 2.25, 7.0, 40.0, 41.0, 1500.0},  // spread over decades
      {5.0, 5.0, 5.0},                            // one value: the middle clamped to it
      {0.2048, 0.2049, 0.2050, 0.2051},           // the first inexact buckets
  };
  for (const std::vector<double>& ms : runs) {
    SCOPED_TRACE(testing::PrintToString(ms));
    LatencyHistogram h;
    for (double v : ms) h.add(v);
    const Latency l = h.summary();
    for (const auto& [p, got] : {std::pair{50.0, l.p50}, {90.0, l.p90}, {99.0, l.p99}}) {
      const double want = nearestRank(ms, p);
      EXPECT_NEAR(got, want, want / 2048) << "p" << p;
      EXPECT_GE(got, l.min) << "p" << p;
      EXPECT_LE(got, l.max) << "p" << p;
    }
  }
  // One value: each percentile is that value exactly, not its bucket's middle.
  LatencyHistogram one;
  one.add(3.14159);
  EXPECT_EQ(one.summary().p50, 3.14159);
  EXPECT_EQ(one.summary().p99, 3.14159);
  // Nothing added: all zero.
  const Latency none = LatencyHistogram().summary();
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.p50, 0.0);
  EXPECT_EQ(none.max, 0.0);
}

// A call of an hour lies in a bucket far up: its middle is still within 1 part in 2048. Guards
// against a bucket's offset that overflows past the exact range.
TEST(LatencyHistogram, AnHourLongCallIsWithinItsBucket) {
  LatencyHistogram h;
  for (double v : {1.0, 3.6e6, 3.6e6}) h.add(v);
  EXPECT_NEAR(h.summary().p50, 3.6e6, 3.6e6 / 2048);
}

// Values at the histogram's two ends: below a bucket's width a value is rounded to the nearest
// tenth of a microsecond, and past the top bucket's range (30 hours) it is counted in that
// bucket, whose middle is then clamped up to the smallest value. Guards against a value cut down
// to the bucket below, and one counted one past the last bucket (lost to the percentiles, which
// then fall back to the largest value).
TEST(LatencyHistogram, TheSmallestAndTheLargestValuesKeepTheirBuckets) {
  struct Row {
    std::vector<double> ms;
    double p50;
  };
  const Row rows[] = {
      {{0.00016, 0.0009}, 0.0002},
      {{1e12, 1e12, 2e12}, 1e12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ms.front());
    LatencyHistogram h;
    for (double v : row.ms) h.add(v);
    EXPECT_DOUBLE_EQ(h.summary().p50, row.p50);
  }
}

// Every recovery is counted; the first kListed are kept; the shortest and the longest are of all.
TEST(Recoveries, CountEveryRecoveryAndListTheFirst) {
  Recoveries all;
  EXPECT_TRUE(all.empty());
  const size_t n = Recoveries::kListed + 7;
  for (size_t i = 0; i < n; ++i) {
    // 5 ms first, then longer and shorter: the shortest is not the first, nor zero.
    const double ms = i == 0 ? 5.0 : i == 60 ? 0.5 : i == 103 ? 90.0 : 2.0 + static_cast<double>(i % 3);
    all.add({i * 10, i == 42 ? 3u : 1u, ms});
  }
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(all.frames, n);
  EXPECT_EQ(all.restarts, n + 2);
  EXPECT_EQ(all.mostRestarts, 3u);
  EXPECT_EQ(all.shortestMs, 0.5);
  EXPECT_EQ(all.longestMs, 90.0);
  ASSERT_EQ(all.listed.size(), Recoveries::kListed);
  EXPECT_EQ(all.listed.front().frame, 0u);
  EXPECT_EQ(all.listed.back().frame, (Recoveries::kListed - 1) * 10);
}

}  // namespace
}  // namespace quorvix_run
