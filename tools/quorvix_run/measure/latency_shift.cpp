#include "latency_shift.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace quorvix_run {

namespace {

// Beyond this a difference of two times, or the width of the range of differences that the
// search below halves, would no longer fit in 64 bits. It is 7,000 years in ticks.
constexpr int64_t kTimeLimit = int64_t{1} << 61;

void checkSide(const std::vector<int64_t>& times, const char* side) {
  if (times.empty()) {
    throw std::invalid_argument(std::string("compareLatencies: the ") + side +
                                " has no frame-call times; a comparison needs at least one a "
                                "side, so give it only runs in which calls succeeded");
  }
  for (int64_t t : times) {
    if (t <= -kTimeLimit || t >= kTimeLimit) {
      throw std::invalid_argument(std::string("compareLatencies: the ") + side +
                                  " has a frame-call time of " + std::to_string(t) +
                                  " ticks, beyond the 2^61 ticks a difference of two can be "
                                  "counted within; pass times in ticks of 0.1 microsecond");
    }
  }
}

double medianOfSorted(const std::vector<int64_t>& v) {
  const size_t half = v.size() / 2;
  if (v.size() % 2 == 1) return static_cast<double>(v[half]);
  return 0.5 * (static_cast<double>(v[half - 1]) + static_cast<double>(v[half]));
}

// The pairwise differences x[i] - y[j] of two sorted samples, as a sorted matrix that is never
// formed: with y sorted, the differences at most t for one x[i] are those with y[j] >= x[i] - t,
// a bound that only moves right as x[i] grows. So any count or neighbour of a value is one
// merge-like pass, O(n + m), with counts in 64 bits as n * m reaches 10^12.
class Differences {
 public:
  Differences(const std::vector<int64_t>& x, const std::vector<int64_t>& y) : x_(x), y_(y) {}

  uint64_t count() const { return static_cast<uint64_t>(x_.size()) * y_.size(); }

  uint64_t atMost(int64_t t) const {
    uint64_t atMostT = 0;
    size_t j = 0;
    for (int64_t xi : x_) {
      while (j < y_.size() && y_[j] < xi - t) ++j;
      atMostT += y_.size() - j;
    }
    return atMostT;
  }

  // The k-th smallest difference, k from 1 to count(). Integer times make a search on the value
  // exact: it keeps the k-th in [lo, hi] with the differences below lo and up to hi counted, and
  // ends when lo == hi, or when few enough differences lie between that they can be gathered and
  // selected from directly (n + m of them, as many as the samples hold). The counts are smooth
  // enough in practice that aiming mid where the k-th would lie if the differences in the
  // bracket were spread evenly takes a handful of passes where halving takes one for every bit
  // of the range (40 for times spread over 2^40 ticks); every other step halves all the same,
  // so that a count that defeats the aim costs at most two passes a bit.
  int64_t kth(uint64_t k) const {
    int64_t lo = x_.front() - y_.back(), hi = x_.back() - y_.front();
    uint64_t belowLo = 0, atMostHi = count();
    const uint64_t gatherable = x_.size() + y_.size();
    bool halve = false;
    while (lo < hi && atMostHi - belowLo > gatherable) {
      int64_t mid = lo + (hi - lo) / 2;
      if (!halve) {
        const double share =
            static_cast<double>(k - belowLo) / static_cast<double>(atMostHi - belowLo);
        // Compared as doubles before the conversion: hi - lo near 2^63 rounds up to 2^63, which
        // no int64_t holds.
        const double aim = share * static_cast<double>(hi - lo);
        const int64_t width = hi - lo;
        mid = lo + (aim >= static_cast<double>(width - 1) ? width - 1 : static_cast<int64_t>(aim));
      }
      halve = !halve;
      const uint64_t atMostMid = atMost(mid);
      if (atMostMid >= k) {
        hi = mid;
        atMostHi = atMostMid;
      } else {
        lo = mid + 1;
        belowLo = atMostMid;
      }
    }
    if (lo == hi) return lo;
    std::vector<int64_t> between = within(lo, hi, atMostHi - belowLo);
    const auto kthOne = between.begin() + static_cast<ptrdiff_t>(k - belowLo - 1);
    std::nth_element(between.begin(), kthOne, between.end());
    return *kthOne;
  }

  // Every difference in [lo, hi], `count` of them: for one x[i] those of the y[j] in
  // [x[i] - hi, x[i] - lo], both ends moving right as x[i] grows.
  std::vector<int64_t> within(int64_t lo, int64_t hi, uint64_t count) const {
    std::vector<int64_t> found;
    found.reserve(count);
    size_t first = 0, end = 0;
    for (int64_t xi : x_) {
      while (first < y_.size() && y_[first] < xi - hi) ++first;
      while (end < y_.size() && y_[end] <= xi - lo) ++end;
      for (size_t j = first; j < end; ++j) found.push_back(xi - y_[j]);
    }
    return found;
  }

  // The (k+1)-th smallest difference once the k-th is known, in one pass rather than another
  // search: it is the same value if that value occurs more than k times, else the smallest
  // difference above it.
  int64_t next(uint64_t k, int64_t kthValue) const {
    if (atMost(kthValue) > k) return kthValue;
    // For each x[i] the smallest difference above t is x[i] - y[j] for the largest y[j] below
    // x[i] - t; that y[j] moves right as x[i] grows.
    int64_t smallest = x_.back() - y_.front();
    size_t j = 0;
    for (int64_t xi : x_) {
      while (j < y_.size() && y_[j] < xi - kthValue) ++j;
      if (j > 0) smallest = std::min(smallest, xi - y_[j - 1]);
    }
    return smallest;
  }

 private:
  const std::vector<int64_t>& x_;
  const std::vector<int64_t>& y_;
};

// As numpy.median of the outer difference: the middle one, or the mean of the two middle ones.
double medianDifference(const Differences& d) {
  const uint64_t n = d.count();
  const int64_t lower = d.kth((n + 1) / 2);
  if (n % 2 == 1) return static_cast<double>(lower);
  const int64_t upper = d.next(n / 2, lower);
  return 0.5 * (static_cast<double>(lower) + static_cast<double>(upper));
}

// Moses' interval for the shift, from the normal approximation to the null distribution of U
// with neither tie nor continuity correction:
//   C = floor(N/2 - z * sqrt(n*m*(n+m+1)/12)),  N = n*m,  z = 1.959963984540054 (97.5 % point),
// and the interval runs from the (C+1)-th to the (N-C)-th smallest difference. The true shift is
// below the (C+1)-th exactly when at most C differences lie below it, that is when U of the
// samples with the shift taken off is at most C, which has probability about 2.5 %; the two
// bounds are symmetric in rank, so swapping the samples negates and swaps them. Where the samples are too small for any C >= 0
// the interval is the whole range of differences.
void mosesInterval(const Differences& d, size_t n, size_t m, double& low, double& high) {
  constexpr double z = 1.959963984540054;
  const double pairs = static_cast<double>(n) * static_cast<double>(m);
  const double sd = std::sqrt(pairs * static_cast<double>(n + m + 1) / 12.0);
  const double c = std::floor(pairs / 2.0 - z * sd);
  const uint64_t trimmed = c > 0 ? static_cast<uint64_t>(c) : 0;
  low = static_cast<double>(d.kth(trimmed + 1));
  high = static_cast<double>(d.kth(d.count() - trimmed));
}

// scipy.stats.mannwhitneyu(subject, baseline, alternative="two-sided", method="asymptotic"),
// step for step: U of the subject from midranks, which is the pairs in which the subject is
// slower plus half the tied pairs; U the larger of it and N - U; the variance with the tie term
// sum(t^3 - t) over the groups of equal times in both samples together; 0.5 off for continuity;
// p twice the normal survival of z, at most 1. Twice U and the tie term are counted in integers
// (they stay below 2^64 for two million times), so U is exact as scipy's sum of midranks is.
double mannWhitneyP(const std::vector<int64_t>& x, const std::vector<int64_t>& y) {
  uint64_t twiceU = 0, tieTerm = 0;
  size_t i = 0, j = 0;
  while (i < x.size() || j < y.size()) {
    const int64_t v = j == y.size() || (i < x.size() && x[i] < y[j]) ? x[i] : y[j];
    const size_t yBelow = j;
    uint64_t inX = 0, inY = 0;
    while (i < x.size() && x[i] == v) ++i, ++inX;
    while (j < y.size() && y[j] == v) ++j, ++inY;
    twiceU += 2 * inX * yBelow + inX * inY;
    const uint64_t t = inX + inY;
    tieTerm += t * t * t - t;
  }
  const double n1 = static_cast<double>(x.size()), n2 = static_cast<double>(y.size());
  const double u1 = static_cast<double>(twiceU) / 2.0;
  const double u = std::max(u1, n1 * n2 - u1);
  const uint64_t total = x.size() + y.size();
  const double tieShare = static_cast<double>(tieTerm) / static_cast<double>(total * (total - 1));
  const double sd = std::sqrt(n1 * n2 / 12.0 * (static_cast<double>(total + 1) - tieShare));
  // Every time equal: no spread, and nothing that tells the samples apart (scipy's z is -inf).
  if (sd == 0) return 1;
  const double z = (u - n1 * n2 / 2.0 - 0.5) / sd;
  // 2 * (1 - Phi(z)) = erfc(z / sqrt 2), which keeps its relative precision far in the tail.
  return std::min(1.0, std::erfc(z / std::sqrt(2.0)));
}

}  // namespace

int64_t ticksOf(double microseconds) {
  // The product rounded, and what the rounding took off: scaled + error is exactly
  // microseconds * 10. nearbyint rounds the rounded product half to even, which is right unless
  // the rounding made a tie of an exact product just off one.
  const double scaled = microseconds * 10;
  const double error = std::fma(microseconds, 10.0, -scaled);
  double ticks = std::nearbyint(scaled);
  const double rest = scaled - ticks;  // exact, as ticks is within half a unit of scaled
  if (rest == 0.5 && error > 0) ticks += 1;
  if (rest == -0.5 && error < 0) ticks -= 1;
  return static_cast<int64_t>(ticks);
}

LatencyShift compareLatencies(std::vector<int64_t> subject, std::vector<int64_t> baseline) {
  checkSide(subject, "subject");
  checkSide(baseline, "baseline");
  std::sort(subject.begin(), subject.end());
  std::sort(baseline.begin(), baseline.end());
  const Differences differences(subject, baseline);
  LatencyShift s;
  s.subjectMedian = medianOfSorted(subject);
  s.baselineMedian = medianOfSorted(baseline);
  s.shift = medianDifference(differences);
  mosesInterval(differences, subject.size(), baseline.size(), s.low, s.high);
  s.mannWhitneyP = mannWhitneyP(subject, baseline);
  return s;
}

}  // namespace quorvix_run
