// quorvix-run's comparison of two instances' frame-call times, at the most frames a side it
// accepts:
//
//   compare_latencies/<times a side>/<spread>   compareLatencies on that many times a side,
//       skewed like frame-call times with a tail up to <spread> ticks: 100000 (10 ms) as a run
//       has them, of which sorting the two sides is most of the time; and 2^40, where nearly
//       every difference is distinct and the searches take the most passes over the times.
//
// Environment: QUORVIX_BENCH_LATENCY_TIMES, the times a side (default 1000000).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "latency_shift.h"

namespace {

std::vector<int64_t> frameCallTimes(size_t count, int64_t spread, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::exponential_distribution<double> tail(1.0);
  std::vector<int64_t> v(count);
  for (int64_t& t : v) {
    // Most calls near the fastest, a tail of slow ones; kept within the spread.
    t = 10000 + static_cast<int64_t>(std::fmod(tail(rng) * static_cast<double>(spread) / 20,
                                               static_cast<double>(spread)));
  }
  return v;
}

void BM_compare_latencies(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const int64_t spread = state.range(1);
  const std::vector<int64_t> subject = frameCallTimes(count, spread, 1);
  const std::vector<int64_t> baseline = frameCallTimes(count, spread, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorvix_run::compareLatencies(subject, baseline));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                          static_cast<int64_t>(count));
}

// Registered before main runs, at the size the environment asks for.
const bool kRegistered = [] {
  const char* asked = std::getenv("QUORVIX_BENCH_LATENCY_TIMES");
  const int64_t times = asked != nullptr ? std::atoll(asked) : 1000000;
  benchmark::RegisterBenchmark("compare_latencies", BM_compare_latencies)
      ->Args({times, 100000})
      ->Args({times, int64_t{1} << 40})
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
