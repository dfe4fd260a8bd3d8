// The figures of a run's frame calls, kept in memory that does not grow with the number of
// frames: a million frames or twenty thousand restarts cost what ten do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvix_run {

// One QnnDspAlgoProcess call.
struct FrameCall {
  uint64_t frame = 0;
  double microseconds = 0;
  int32_t result = 0;
  // The call's time in ticks of 0.1 microsecond, rounded once from the clock's: the timings CSV
  // of a run against a baseline prints these, and the statistics take them, so that both see
  // one and the same value.
  int64_t ticks = 0;
};

// A frame that failed and then succeeded after `restarts` Deinit and Init pairs; `milliseconds`
// runs from the end of the failed call to the end of the call that succeeded.
struct Recovery {
  uint64_t frame = 0;
  uint32_t restarts = 0;
  double milliseconds = 0;
};

// Every recovery counted, the first kListed kept whole.
struct Recoveries {
  static constexpr size_t kListed = 100;
  std::vector<Recovery> listed;  // the first kListed, in frame order
  uint64_t frames = 0;           // frames recovered
  uint64_t restarts = 0;         // Deinit and Init pairs, summed
  uint32_t mostRestarts = 0;
  double shortestMs = 0, longestMs = 0;

  void add(const Recovery& r);
  bool empty() const { return frames == 0; }
};

struct Latency {
  uint64_t count = 0;
  double min = 0, p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};

// The latency distribution in a fixed histogram: count, min, max and mean are exact; a
// percentile is the nearest-rank value to within 1 part in 2048 (exact below 0.2048 ms), as
// the bucket of 0.1 microsecond units that holds it is that narrow.
class LatencyHistogram {
 public:
  LatencyHistogram();
  void add(double ms);
  Latency summary() const;

 private:
  static size_t bucketOf(uint64_t tenthsOfMicroseconds);
  static double middleOf(size_t bucket);  // in ms
  std::vector<uint32_t> counts_;
  uint64_t count_ = 0;
  double min_ = 0, max_ = 0, sum_ = 0;
};

}  // namespace quorvix_run
