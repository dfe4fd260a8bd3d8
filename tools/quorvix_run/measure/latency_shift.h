// How far one instance's frame-call times lie from a baseline's, and how sure that is: the
// Hodges-Lehmann shift with Moses' distribution-free interval and the Mann-Whitney U test.
// Pure code on numbers in memory, exact for any run length the tool accepts, and never
// quadratic in it: a million frames a side are 10^12 pairs, which no pass over the pairs can
// afford.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvix_run {

// Times are integer ticks: tenths of a microsecond, the resolution the timings CSV writes
// ("%.1f" microseconds), so that the figures are exact functions of the CSV a user holds.
struct LatencyShift {
  double baselineMedian = 0, subjectMedian = 0;  // ticks
  double shift = 0;          // Hodges-Lehmann: median of all subject[i] - baseline[j]
  double low = 0, high = 0;  // its 95 % distribution-free confidence interval (Moses)
  double mannWhitneyP = 1;   // two-sided Mann-Whitney U p-value, tie and continuity corrected
};

// Needs at least one time on each side. O((n+m) log(n+m)) time and O(n+m) memory; exact up to
// 1,000,000 times a side.
LatencyShift compareLatencies(std::vector<int64_t> subject, std::vector<int64_t> baseline);

}  // namespace quorvix_run
