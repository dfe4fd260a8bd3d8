// How far one instance's frame-call times lie from a baseline's, and how sure that is: the
// Hodges-Lehmann shift with Moses' distribution-free interval and the Mann-Whitney U test.
// Pure code on numbers in memory, exact for any run length the tool accepts, and never
// quadratic in it: a million frames a side are 10^12 pairs, which no pass over the pairs can
// afford.
#pragma once

#include <cstddef>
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
// In detail: sorting both sides, then for each of the shift and the two bounds a search of
// O(n+m) passes over them (about a dozen; at most two a bit of the range of differences) and a
// selection among at most n+m differences. Throws std::invalid_argument, saying which side, if a
// side is empty or holds a time of 2^61 ticks or more either way.
// The fewest successful calls a side for a latency verdict. The interval above is Moses' from the
// normal approximation, whose true coverage for tiny samples is far from 95 %: exactly, from the
// Mann-Whitney null distribution, 0 % at one call a side, 67 % at two, 90 % at three, 94.3 % at
// four; the first equal count it covers 95 % at is 6 (95.9 %), but 7 falls back to 94.7 %, and
// from 10 on it stays within 94.76 % to 95.41 % for any two counts up to 60. Below this count the
// figures are given, and no verdict or gate rests on them.
constexpr size_t kMinLatencyCalls = 10;

LatencyShift compareLatencies(std::vector<int64_t> subject, std::vector<int64_t> baseline);

// The ticks of a time in microseconds exactly as the timings CSV shows it: "%.1f" rounds the
// double's exact value half to even, which microseconds * 10 rounded does not (1234.35 is
// stored just below 1234.35 and printed as 1234.3, while 1234.35 * 10 rounds up to 12343.5 and
// then to 12344). Finite times below 10^14 microseconds.
int64_t ticksOf(double microseconds);

}  // namespace quorvix_run
