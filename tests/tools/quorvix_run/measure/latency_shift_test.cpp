// The comparison's properties, which hold whatever the samples: scipy and numpy check the values
// themselves on small samples (latency_shift_oracle_test.py); here are the million-a-side run
// that no quadratic oracle can check, the symmetries and the refusals.
#include "latency_shift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvix_run {
namespace {

constexpr double kZ = 1.959963984540054;

std::vector<int64_t> randomTimes(std::mt19937_64& rng, size_t count, int64_t from, int64_t to) {
  std::uniform_int_distribution<int64_t> time(from, to);
  std::vector<int64_t> v(count);
  for (int64_t& t : v) t = time(rng);
  return v;
}

// Moses' C as latency_shift.cpp states it, clamped at 0.
uint64_t mosesTrim(uint64_t n, uint64_t m) {
  const double pairs = static_cast<double>(n * m);
  const double sd = std::sqrt(pairs * static_cast<double>(n + m + 1) / 12);
  const double c = std::floor(pairs / 2 - kZ * sd);
  return c > 0 ? static_cast<uint64_t>(c) : 0;
}

// A subject that is the baseline plus a constant: every difference is the constant plus one of
// the baseline's own differences, which are symmetric about 0, so the shift is the constant
// exactly and the interval lies symmetrically about it. The spreads give ties from every time
// shared many times to almost none, the sizes both parities of n * m.
TEST(LatencyShift, AConstantAddedToTheBaselineIsTheShift) {
  std::mt19937_64 rng(11);
  for (int64_t spread : {0, 2, 30, 100000}) {
    for (size_t size : {1, 2, 7, 64, 301}) {
      for (int64_t constant : {0, 1, -3, 250, -4096}) {
        const std::vector<int64_t> baseline = randomTimes(rng, size, 9000, 9000 + spread);
        std::vector<int64_t> subject = baseline;
        for (int64_t& t : subject) t += constant;
        std::shuffle(subject.begin(), subject.end(), rng);
        const LatencyShift s = compareLatencies(subject, baseline);
        SCOPED_TRACE("spread " + std::to_string(spread) + ", " + std::to_string(size) +
                     " times, constant " + std::to_string(constant));
        EXPECT_EQ(s.shift, static_cast<double>(constant));
        EXPECT_EQ(s.subjectMedian, s.baselineMedian + static_cast<double>(constant));
        EXPECT_LE(s.low, s.shift);
        EXPECT_GE(s.high, s.shift);
        EXPECT_EQ(s.shift - s.low, s.high - s.shift);
        // Equal samples are as alike as samples get; U sits at its mean.
        if (constant == 0) {
          EXPECT_EQ(s.mannWhitneyP, 1.0);
        }
      }
    }
  }
}

// Subject and baseline exchanged: every difference changes sign, so the shift is negated, the
// bounds are negated and exchanged, and the two-sided p-value stays as it is.
TEST(LatencyShift, SwappingTheSidesNegatesTheShiftAndTheInterval) {
  std::mt19937_64 rng(5);
  for (int64_t spread : {1, 20, 5000}) {
    for (auto [n, m] : {std::pair<size_t, size_t>{1, 1}, {1, 40}, {3, 8}, {250, 97}, {400, 401}}) {
      const std::vector<int64_t> a = randomTimes(rng, n, 7000, 7000 + spread);
      const std::vector<int64_t> b = randomTimes(rng, m, 7000 + spread / 3, 7000 + spread);
      const LatencyShift ab = compareLatencies(a, b), ba = compareLatencies(b, a);
      SCOPED_TRACE("spread " + std::to_string(spread) + ", " + std::to_string(n) + " against " +
                   std::to_string(m));
      EXPECT_EQ(ab.shift, -ba.shift);
      EXPECT_EQ(ab.low, -ba.high);
      EXPECT_EQ(ab.high, -ba.low);
      EXPECT_EQ(ab.mannWhitneyP, ba.mannWhitneyP);
      EXPECT_EQ(ab.subjectMedian, ba.baselineMedian);
      EXPECT_EQ(ab.baselineMedian, ba.subjectMedian);
    }
  }
}

// A million times a side, 10^12 pairs: the baseline every tick from 0 to M - 1 in a shuffled
// order, the subject the same times 500 ticks later. The differences are 500 + i - j, with M - |t|
// pairs at 500 + t, which gives every figure in closed form; counts kept in 32 bits, or a
// difference looked for among the pairs one by one, cannot give them.
TEST(LatencyShift, AMillionTimesASideAgainstTheirClosedForms) {
  constexpr int64_t M = 1000000, constant = 500;
  constexpr uint64_t N = static_cast<uint64_t>(M) * M;
  std::vector<int64_t> baseline(M);
  std::iota(baseline.begin(), baseline.end(), 0);
  std::mt19937_64 rng(3);
  std::shuffle(baseline.begin(), baseline.end(), rng);
  std::vector<int64_t> subject = baseline;
  for (int64_t& t : subject) t += constant;
  std::shuffle(subject.begin(), subject.end(), rng);

  const LatencyShift s = compareLatencies(subject, baseline);
  EXPECT_EQ(s.baselineMedian, (M - 1) / 2.0);
  EXPECT_EQ(s.subjectMedian, (M - 1) / 2.0 + constant);
  EXPECT_EQ(s.shift, constant);

  // i - j <= -k for (M-k)(M-k+1)/2 pairs: the (C+1)-th smallest difference is 500 - k for the
  // largest k that leaves at least C+1 pairs; at most C pairs have i - j >= k+1 for the smallest
  // k that makes the (N-C)-th smallest 500 + k.
  const uint64_t c = mosesTrim(M, M);
  auto atOrBelowMinus = [&](uint64_t k) { return (M - k) * (M - k + 1) / 2; };
  uint64_t lowK = 0;
  while (atOrBelowMinus(lowK + 1) >= c + 1) ++lowK;
  uint64_t highK = 0;
  while (atOrBelowMinus(highK + 1) > c) ++highK;
  EXPECT_EQ(s.low, static_cast<double>(constant - static_cast<int64_t>(lowK)));
  EXPECT_EQ(s.high, static_cast<double>(constant + static_cast<int64_t>(highK)));

  // U of the subject: the pairs with j - i < 500, and half the M - 500 with j - i = 500. The
  // times 500 to M - 1 come twice, M - 500 groups of two in the tie term.
  const double u = static_cast<double>(N - atOrBelowMinus(constant)) + (M - constant) / 2.0;
  const double ties = 6.0 * (M - constant);
  const double sd = std::sqrt(static_cast<double>(N) / 12 *
                              (2 * M + 1 - ties / (2.0 * M * (2 * M - 1))));
  const double p = std::erfc((u - N / 2.0 - 0.5) / sd / std::sqrt(2.0));
  EXPECT_NEAR(s.mannWhitneyP, p, 1e-12 * p);
  EXPECT_GT(p, 0.01);  // a p-value that says something, not one that rounds to 0 or 1
  EXPECT_LT(p, 0.99);
}

TEST(LatencyShift, RefusesAnEmptySideAndTimesBeyondItsRangeSayingWhich) {
  struct Case {
    std::vector<int64_t> subject, baseline;
    const char* message;
  };
  const int64_t limit = int64_t{1} << 61;
  const std::vector<Case> cases = {
      {{}, {5}, "the subject has no frame-call times"},
      {{5}, {}, "the baseline has no frame-call times"},
      {{5, limit}, {5}, "the subject has a frame-call time of 2305843009213693952 ticks"},
      {{5}, {-limit}, "the baseline has a frame-call time of -2305843009213693952 ticks"},
  };
  for (const Case& c : cases) {
    try {
      compareLatencies(c.subject, c.baseline);
      ADD_FAILURE() << "no exception for: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The largest times it takes are counted and searched without overflow: differences from
  // -2 far to 2 far, a range near 2^63 (whose conversion to a double rounds up to 2^63), and
  // 9 of them, more than the 6 times, so that they are searched, not only gathered.
  const int64_t far = limit - 1;
  const LatencyShift edge = compareLatencies({far, 0, -far}, {far, 0, -far});
  EXPECT_EQ(edge.shift, 0);
  EXPECT_EQ(edge.low, -2.0 * static_cast<double>(far));
  EXPECT_EQ(edge.high, 2.0 * static_cast<double>(far));
}

// ticksOf against what "%.1f" prints, on whole nanoseconds as a steady clock gives them (a
// quarter of which end in 50 and lie within a rounding of a half tick) and on arbitrary doubles.
TEST(LatencyShift, TicksAreTheTimingsCsvDigits) {
  auto printedTicks = [](double us) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", us);
    std::string digits(text);
    digits.erase(digits.find('.'), 1);
    return std::strtoll(digits.c_str(), nullptr, 10);
  };
  for (int64_t ns = 0; ns < 3000000; ns += 50) {
    const double us = static_cast<double>(ns) / 1000.0;
    ASSERT_EQ(ticksOf(us), printedTicks(us)) << us;
  }
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> anyTime(0, 1e7);
  for (int i = 0; i < 200000; ++i) {
    const double us = anyTime(rng);
    ASSERT_EQ(ticksOf(us), printedTicks(us)) << us;
  }
  for (double us : {0.25, 0.75, 1234.35, 2.5e-7, 0.05, 99999999.95}) {
    EXPECT_EQ(ticksOf(us), printedTicks(us)) << us;
  }
}

}  // namespace
}  // namespace quorvix_run
