// quorvix-run over a 3840x2160 raw sequence, against the frame calls it makes: the program is
// started as a user starts it, and its own summary and --timings give both sides of one run, so
// that a loaded machine slows both alike.
//
//   run_4k_vs_frame_calls/png   raw frames in, one PNG per frame out
//   run_4k_vs_frame_calls/png_level_0   the same with the samples stored (--png-level 0)
//   run_4k_vs_frame_calls/raw   raw frames in, one raw file of every frame out
//   run_4k_vs_frame_calls/raw_to_dev_null   the same written to /dev/null: the program without
//                                the file system's share
//
// Counters: wall_us (the run's frame loop per frame), call_us (the mean QnnDspAlgoProcess of the
// same run), ratio = call_us / wall_us (1.0: the calls set the pace), goal (at least); and the
// memory the run held at its peak against its buffer pool: rss_mib, pool_mib (pairs x 2 frames
// of shared memory), rss_beyond_pool_mib, and the workers the run had (the CPUs this process
// may use, as quorvix-run counts them). One run per benchmark: repeat with
// --benchmark_repetitions.
//
//   baseline_run_vs_calls/demo   the same raw frames to /dev/null against a --baseline of the
//                                same model: two instances, their calls interleaved A B B A
//   baseline_run_vs_calls/busy_20ms   the same with 20 ms of busy work in each call (a real
//                                network's length), for both instances: where the calls, not
//                                the comparison of the two outputs, should set the pace
//
// Counters of baseline_run_vs_calls: wall_us (the run's frame loop per frame), calls_us (the
// baseline's and the subject's calls of a frame together, from the run's --timings and its
// instance column), ratio = wall_us / calls_us (1.0: nothing but the two calls), goal (at most);
// and the peak memory of the run against that of the same run without its baseline, made in the
// same iteration: rss_mib, rss_alone_mib, rss_growth_mib, baseline_buffers_mib (the second
// instance's pairs: pairs x 2 frames of shared memory) and growth_beyond_buffers_mib, the rest.
//
// Environment: QUORVIX_BENCH_RUN_FRAMES, the sequence's length (default 20).
#include "run_sequence_bench.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef QUORVIX_BENCH_RUN_PATH
#error "QUORVIX_BENCH_RUN_PATH names the quorvix-run program that the build makes"
#endif
#ifndef QUORVIX_BENCH_RUN_CTX
#error "QUORVIX_BENCH_RUN_CTX names the demo model built at 3840x2160"
#endif
#ifndef QUORVIX_BENCH_RUN_CTX_BUSY
#error "QUORVIX_BENCH_RUN_CTX_BUSY names the 3840x2160 demo model with 20 ms of busy work a frame"
#endif

namespace {

constexpr uint32_t kWidth = 3840;
constexpr uint32_t kHeight = 2160;
constexpr double kGoal = 0.9;
constexpr double kBaselineGoal = 1.1;

uint32_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<uint32_t>(CPU_COUNT(&set)) : 1;
}

uint32_t sequenceLength() {
  const char* env = std::getenv("QUORVIX_BENCH_RUN_FRAMES");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? static_cast<uint32_t>(n) : 20;
}

// A folder in the temporary directory holding the sequence and the runs' outputs, removed at
// exit.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/quorvix-bench-run-XXXXXX";
    if (mkdtemp(base.data()) != nullptr) dir_ = base;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Camera-like frames: a smooth ramp with noise of a few codes, different in every frame, as a
// PNG encoder meets them (a flat or random frame would flatter or punish it).
bool writeSequence(const std::string& path, uint32_t frames) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint16_t> row(kWidth);
  uint32_t state = 12345;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        state = state * 1664525u + 1013904223u;
        const uint32_t ramp = (x * 40000u / kWidth + y * 20000u / kHeight + f * 500u) % 60000u;
        row[x] = static_cast<uint16_t>(ramp + (state >> 26));  // noise of 0 to 63 codes
      }
      out.write(reinterpret_cast<const char*>(row.data()),
                static_cast<std::streamsize>(row.size() * sizeof row[0]));
    }
  }
  return static_cast<bool>(out);
}

struct RunFigures {
  bool ok = false;
  std::string error;
  double framesPerSecond = 0;
  double meanCallUs = 0;      // of every call in the timings, both instances' in a baseline run
  double callUsPerFrame = 0;  // every call of a frame together
  long maxRssKiB = 0;
  uint64_t buffers = 0;
};

// One run of quorvix-run in `dir`, its report thrown away; the figures come from its files.
RunFigures runOnce(const std::string& dir, const std::vector<std::string>& output,
                   const char* context = QUORVIX_BENCH_RUN_CTX) {
  RunFigures r;
  const std::string w = std::to_string(kWidth), h = std::to_string(kHeight);
  std::vector<std::string> words = {QUORVIX_BENCH_RUN_PATH, "seq.raw", "--width", w, "--height", h,
                                    "--context", context, "--timings", "t.csv",
                                    "--json", "s.json"};
  words.insert(words.end(), output.begin(), output.end());
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || !std::freopen("/dev/null", "w", stdout) ||
        !std::freopen("run.err", "w", stderr)) {
      _exit(127);
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
    r.error = "cannot start quorvix-run";
    return r;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream err(dir + "/run.err");
    std::string line;
    std::getline(err, line);
    r.error = "quorvix-run failed: " + line;
    return r;
  }
  r.maxRssKiB = usage.ru_maxrss;
  const nlohmann::json summary =
      nlohmann::json::parse(std::ifstream(dir + "/s.json"), nullptr, false);
  if (summary.is_discarded()) {
    r.error = "no JSON summary";
    return r;
  }
  r.framesPerSecond = summary["frames"]["framesPerSecond"].get<double>();
  r.buffers = summary["frames"]["buffers"].get<uint64_t>();
  std::ifstream csv(dir + "/t.csv");
  std::string line;
  std::getline(csv, line);  // the header
  double sum = 0;
  uint64_t calls = 0;
  while (std::getline(csv, line)) {
    std::istringstream fields(line);
    std::string index, us;
    if (std::getline(fields, index, ',') && std::getline(fields, us, ',')) {
      sum += std::stod(us);
      ++calls;
    }
  }
  if (calls == 0 || r.framesPerSecond <= 0) {
    r.error = "no frame calls in the timings";
    return r;
  }
  r.meanCallUs = sum / static_cast<double>(calls);
  const uint64_t framesDone = summary["frames"]["done"].get<uint64_t>();
  r.callUsPerFrame = framesDone > 0 ? sum / static_cast<double>(framesDone) : 0;
  r.ok = true;
  return r;
}

const Scratch* sequence() {
  static Scratch scratch;
  static const bool written =
      !scratch.dir().empty() && writeSequence(scratch.dir() + "/seq.raw", sequenceLength());
  return written ? &scratch : nullptr;
}

void BM_run_4k_vs_frame_calls(benchmark::State& state, std::vector<std::string> output) {
  const Scratch* scratch = sequence();
  if (scratch == nullptr) return state.SkipWithError("cannot write the 4K sequence");
  RunFigures r;
  for (auto _ : state) {
    r = runOnce(scratch->dir(), output);
    if (!r.ok) return state.SkipWithError(r.error.c_str());
    state.SetIterationTime(1.0 / r.framesPerSecond);
  }
  const double wallUs = 1e6 / r.framesPerSecond;
  const double poolMiB = static_cast<double>(r.buffers) * 2 * kWidth * kHeight * 2 / (1 << 20);
  const double rssMiB = static_cast<double>(r.maxRssKiB) / 1024;
  state.counters["wall_us"] = wallUs;
  state.counters["call_us"] = r.meanCallUs;
  state.counters["ratio"] = r.meanCallUs / wallUs;
  state.counters["goal"] = kGoal;
  state.counters["rss_mib"] = rssMiB;
  state.counters["pool_mib"] = poolMiB;
  state.counters["workers"] = usableCpus();
  state.counters["rss_beyond_pool_mib"] = rssMiB - poolMiB;
}

// Both runs of an iteration read the same sequence under the same load, one right after the
// other: the run alone gives the memory that the baseline's instance adds to.
void BM_baseline_run_vs_calls(benchmark::State& state, const char* context) {
  const Scratch* scratch = sequence();
  if (scratch == nullptr) return state.SkipWithError("cannot write the 4K sequence");
  const std::vector<std::string> output = {"-o", "/dev/null"};
  std::vector<std::string> withBaseline = output;
  withBaseline.insert(withBaseline.end(), {"--baseline", context});
  RunFigures r, alone;
  for (auto _ : state) {
    alone = runOnce(scratch->dir(), output, context);
    if (!alone.ok) return state.SkipWithError(alone.error.c_str());
    r = runOnce(scratch->dir(), withBaseline, context);
    if (!r.ok) return state.SkipWithError(r.error.c_str());
    state.SetIterationTime(1.0 / r.framesPerSecond);
  }
  const double wallUs = 1e6 / r.framesPerSecond;
  const double buffersMiB = static_cast<double>(r.buffers) * 2 * kWidth * kHeight * 2 / (1 << 20);
  const double rssMiB = static_cast<double>(r.maxRssKiB) / 1024;
  const double rssAloneMiB = static_cast<double>(alone.maxRssKiB) / 1024;
  state.counters["wall_us"] = wallUs;
  state.counters["calls_us"] = r.callUsPerFrame;
  state.counters["ratio"] = wallUs / r.callUsPerFrame;
  state.counters["goal"] = kBaselineGoal;
  state.counters["rss_mib"] = rssMiB;
  state.counters["rss_alone_mib"] = rssAloneMiB;
  state.counters["rss_growth_mib"] = rssMiB - rssAloneMiB;
  state.counters["baseline_buffers_mib"] = buffersMiB;
  state.counters["growth_beyond_buffers_mib"] = rssMiB - rssAloneMiB - buffersMiB;
}

}  // namespace

namespace qbench {

void registerSequenceBenchmarks() {
  const std::pair<const char*, const char*> models[] = {{"demo", QUORVIX_BENCH_RUN_CTX},
                                                        {"busy_20ms", QUORVIX_BENCH_RUN_CTX_BUSY}};
  for (const auto& [what, context] : models) {
    const std::string name = std::string("baseline_run_vs_calls/") + what;
    benchmark::RegisterBenchmark(name.c_str(), BM_baseline_run_vs_calls, context)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  const std::pair<const char*, std::vector<std::string>> outputs[] = {
      {"png", {"-o", "o_%02d.png"}},
      {"png_level_0", {"-o", "o_%02d.png", "--png-level", "0"}},
      {"raw", {"-o", "all.raw"}},
      {"raw_to_dev_null", {"-o", "/dev/null"}}};
  for (const auto& [what, output] : outputs) {
    const std::string name = std::string("run_4k_vs_frame_calls/") + what;
    benchmark::RegisterBenchmark(name.c_str(), BM_run_4k_vs_frame_calls, output)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace qbench
