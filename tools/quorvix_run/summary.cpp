/*
 * Sorts a run's call times to read off nearest-rank percentiles, and writes one CSV row per call.
 * An empty input gives an all-zero result, and a write failure comes back as text in error while
 * the stream stays open.
 */
#include "summary.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quorvix_run {

Latency latencyOf(std::vector<double> values) {
  Latency l;
  l.count = values.size();
  if (values.empty()) return l;
  std::sort(values.begin(), values.end());
  auto rank = [&values](double p) {
    const auto n = static_cast<double>(values.size());
    // Rank k counts from 1: p50 of 5 values gives ceil(2.5) = 3, so values[2]. A rank of 0 falls
    // back to the smallest.
    const size_t k = static_cast<size_t>(std::ceil(p / 100.0 * n));
    return values[k == 0 ? 0 : k - 1];
  };
  l.min = values.front();
  l.max = values.back();
  l.p50 = rank(50);
  l.p90 = rank(90);
  l.p99 = rank(99);
  double sum = 0;
  for (double v : values) sum += v;
  l.mean = sum / static_cast<double>(values.size());
  return l;
}

bool writeTimings(FILE* f, const std::string& path, const std::vector<FrameCall>& calls,
                  std::string& error) {
  bool ok = std::fprintf(f, "index,microseconds,result\n") > 0;
  for (const FrameCall& c : calls) {
    ok = ok && std::fprintf(f, "%llu,%.1f,%d\n", static_cast<unsigned long long>(c.frame),
                            c.microseconds, c.result) > 0;
  }
  if (!ok) error = path + ": " + std::strerror(errno);
  return ok;
}

}  // namespace quorvix_run
