// The figures of a run: the latency distribution and the per-call CSV.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "engine.h"

namespace quorvix_run {

struct Latency {
  size_t count = 0;
  double min = 0, p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};

// Nearest-rank percentiles: p is the smallest value with at least p percent of the values at or
// below it, so every figure is one of the measured values.
Latency latencyOf(std::vector<double> values);

// One row per QnnDspAlgoProcess call: index,microseconds,result (a retried frame has a row for
// each call).
bool writeTimings(FILE* f, const std::string& path, const std::vector<FrameCall>& calls,
                  std::string& error);

}  // namespace quorvix_run
