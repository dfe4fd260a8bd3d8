/*
 * Condenses a run into fixed-size figures: recoveries into totals plus a short list, call times
 * into a histogram. Each time added is rounded to 0.1 microsecond units and counted in one bucket,
 * while count, extremes and sum are kept beside the buckets from the unrounded value. A summary
 * then walks the buckets upwards and turns the one it stops at back into milliseconds, so the two
 * bucket mappings must stay inverse to each other.
 */
#include "figures.h"

#include <algorithm>
#include <cmath>

namespace quorvix_run {
namespace {

// Values below 2^kExactBits units have a bucket each; above, each power of two is cut into
// 2^(kExactBits - 1) buckets. Up to 2^kTopBits units (30 hours): beyond that, the top bucket.
constexpr unsigned kExactBits = 11;
constexpr unsigned kTopBits = 40;
constexpr size_t kBuckets = (size_t{1} << kExactBits) +
                            (kTopBits - kExactBits) * (size_t{1} << (kExactBits - 1));

}  // namespace

void Recoveries::add(const Recovery& r) {
  if (listed.size() < kListed) listed.push_back(r);
  // Tested before frames is incremented: the first recovery sets both extremes, or the initial 0
  // would stay the shortest.
  shortestMs = frames == 0 ? r.milliseconds : std::min(shortestMs, r.milliseconds);
  longestMs = frames == 0 ? r.milliseconds : std::max(longestMs, r.milliseconds);
  ++frames;
  restarts += r.restarts;
  mostRestarts = std::max(mostRestarts, r.restarts);
}

LatencyHistogram::LatencyHistogram() : counts_(kBuckets, 0) {}

size_t LatencyHistogram::bucketOf(uint64_t units) {
  units = std::min(units, (uint64_t{1} << kTopBits) - 1);
  if (units < (uint64_t{1} << kExactBits)) return static_cast<size_t>(units);
  unsigned top = 63 - static_cast<unsigned>(__builtin_clzll(units));  // units < 2^(top + 1)
  // Keeps the top 11 bits: 5000 units has top 12, so shift 2, within 1250 - 1024 = 226 and bucket
  // 2048 + 1024 + 226 = 3298.
  const unsigned shift = top - (kExactBits - 1);
  const size_t within = static_cast<size_t>(units >> shift) - (size_t{1} << (kExactBits - 1));
  return (size_t{1} << kExactBits) + (shift - 1) * (size_t{1} << (kExactBits - 1)) + within;
}

double LatencyHistogram::middleOf(size_t bucket) {
  if (bucket < (size_t{1} << kExactBits)) return static_cast<double>(bucket) / 1e4;
  const size_t past = bucket - (size_t{1} << kExactBits);
  const unsigned shift = static_cast<unsigned>(past >> (kExactBits - 1)) + 1;
  // Undoes bucketOf: bucket 3298 gives past 1250, shift 2 and low (226 + 1024) << 2 = 5000; half
  // the width of 4 makes it 5002 units, 0.5002 ms.
  const uint64_t low = (uint64_t{(past & ((size_t{1} << (kExactBits - 1)) - 1))} +
                        (uint64_t{1} << (kExactBits - 1)))
                       << shift;
  return (static_cast<double>(low) + static_cast<double>(uint64_t{1} << shift) / 2) / 1e4;
}

void LatencyHistogram::add(double ms) {
  const double units = std::max(0.0, std::round(ms * 1e4));
  // Capped before the cast, as converting a double too large for uint64_t is undefined.
  ++counts_[bucketOf(units >= 1e18 ? ~uint64_t{0} : static_cast<uint64_t>(units))];
  min_ = count_ == 0 ? ms : std::min(min_, ms);
  max_ = count_ == 0 ? ms : std::max(max_, ms);
  sum_ += ms;
  ++count_;
}

Latency LatencyHistogram::summary() const {
  Latency l;
  l.count = count_;
  if (count_ == 0) return l;
  l.min = min_;
  l.max = max_;
  l.mean = sum_ / static_cast<double>(count_);
  // Nearest rank: the smallest value with at least p percent of the values at or below it.
  auto rank = [this](double p) {
    const auto k = static_cast<uint64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));
    uint64_t seen = 0;
    for (size_t b = 0; b < counts_.size(); ++b) {
      seen += counts_[b];
      // A bucket's middle can lie outside the times measured: a lone 0.5 ms call would read 0.5002
      // without the clamp.
      if (seen >= std::max<uint64_t>(k, 1)) return std::clamp(middleOf(b), min_, max_);
    }
    return max_;
  };
  l.p50 = rank(50);
  l.p90 = rank(90);
  l.p99 = rank(99);
  return l;
}

}  // namespace quorvix_run
