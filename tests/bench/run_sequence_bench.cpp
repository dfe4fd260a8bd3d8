// quorvix-run over a 3840x2160 raw sequence, against the slowest of the resources its output
// needs, each measured on its own in the same iteration, so that a loaded machine moves both
// sides alike:
//
//   frame calls   a run of the same frames into /dev/null: the mean QnnDspAlgoProcess of its
//                 --timings, one call after the other
//   the folder    the bytes the run wrote, written to one file beside its outputs with an fsync
//   PNG encoding  one output frame of the run encoded on one core at the run's PNG level, times
//                 the workers the run had
//
//   run_4k_vs_slowest/png           one PNG per frame (the default level): every resource
//   run_4k_vs_slowest/png_level_0   the same with the samples stored (--png-level 0)
//   run_4k_vs_slowest/raw           one raw file of every frame: frame calls and the folder
//   run_4k_vs_slowest/dev_null      the same into /dev/null: frame calls only
//
// Counters, in frames per second: wall_fps (the run's frame loop), calls_fps, folder_fps, png_fps
// (0 where the output does not use it), slowest_fps; ratio = wall_fps / slowest_fps (1.0: the
// slowest resource sets the pace), goal (at least; the PNG output's). For the PNG outputs also
// png_at_once_fps, the workers each encoding the frame at the same time with nothing else
// running, and wall_vs_at_once, the wall rate against the slowest with that in place of
// png_fps: what the run's own pipeline loses, apart from what the cores lose to each other.
// Beside them, the figures behind the rates: wall_us (a frame of the run), call_us (the run's
// own mean frame call, slowed by what runs beside it), encode_ms (one frame on one core),
// out_mib (the output's bytes a frame); and the memory the run held at its peak against its
// buffer pool: rss_mib, pool_mib (pairs x 2 frames of shared memory), rss_beyond_pool_mib, and
// workers (the CPUs this process may use, as quorvix-run counts them). One run per benchmark:
// repeat with --benchmark_repetitions.
//
// Every run writes into a folder of its own, removed after the iteration: a second run would
// otherwise replace the first one's files, which on ext4 costs more than writing new ones.
//
// Environment: QUORVIX_BENCH_RUN_FRAMES, the sequence's length (default 20);
// QUORVIX_BENCH_RUN_LOOPS, the times a run goes through it (default 3: with 15 workers each
// encoding a frame, a run of 20 frames is two rounds of encoding, one of them a third full, and
// would measure the rounds).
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
#include "run_sequence_bench.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image_io.h"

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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 3840;
constexpr uint32_t kHeight = 2160;
constexpr double kGoal = 0.85;
constexpr double kBaselineGoal = 1.1;

uint32_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<uint32_t>(CPU_COUNT(&set)) : 1;
}

uint32_t fromEnvironment(const char* name, uint32_t otherwise) {
  const char* env = std::getenv(name);
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? static_cast<uint32_t>(n) : otherwise;
}

uint32_t sequenceLength() { return fromEnvironment("QUORVIX_BENCH_RUN_FRAMES", 20); }
uint32_t runLength() { return sequenceLength() * fromEnvironment("QUORVIX_BENCH_RUN_LOOPS", 3); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// A run's own folder inside the scratch folder, removed with everything in it when it goes.
class RunFolder {
 public:
  explicit RunFolder(const std::string& path) : path_(path) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    ok_ = fs::create_directory(path_, ec);
  }
  ~RunFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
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

// One run of quorvix-run in `dir` over the sequence in `sequenceDir`, its report thrown away;
// the figures come from its files.
RunFigures runOnce(const std::string& dir, const std::string& sequenceDir,
                   const std::vector<std::string>& output,
                   const char* context = QUORVIX_BENCH_RUN_CTX) {
  RunFigures r;
  const std::string w = std::to_string(kWidth), h = std::to_string(kHeight);
  std::vector<std::string> words = {QUORVIX_BENCH_RUN_PATH, sequenceDir + "/seq.raw",
                                    "--width", w, "--height", h,
                                    "--frames", std::to_string(runLength()),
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

// The bytes of the files whose names start with `prefix` in `dir`: what the run wrote there.
uint64_t bytesWritten(const std::string& dir, const std::string& prefix) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().filename().string().rfind(prefix, 0) == 0) {
      bytes += e.file_size();
    }
  }
  return bytes;
}

// Seconds the folder takes to put `bytes` on its disk: written to one new file in it, as one
// stream of large writes, and synced. Zero on a failure.
double folderSeconds(const std::string& dir, uint64_t bytes) {
  const std::string path = dir + "/folder-rate.bin";
  // Not zeros: a file system may store them as holes.
  std::vector<char> block(size_t{16} << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const auto start = Clock::now();
  bool ok = true;
  for (uint64_t left = bytes; ok && left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
    left -= n;
  }
  ok = ok && fsync(fd) == 0;
  const double seconds = secondsSince(start);
  close(fd);
  unlink(path.c_str());
  return ok ? seconds : 0;
}

// Milliseconds one core takes to encode `frame` as quorvix-run does at `level`, the least of a
// few encodings; zero on a failure. The encoder writes to /dev/null: the folder is measured on
// its own.
double encodeMs(const quorvix_run::Image& frame, unsigned level) {
  FILE* sink = std::fopen("/dev/null", "wb");
  if (sink == nullptr) return 0;
  double least = 0;
  for (int i = 0; i < 3; ++i) {
    std::string error;
    const auto start = Clock::now();
    const bool ok = quorvix_run::writeImage(sink, "frame.png", frame, error, level) &&
                    std::fflush(sink) == 0;
    const double ms = secondsSince(start) * 1000;
    if (!ok) {
      least = 0;
      break;
    }
    least = i == 0 ? ms : std::min(least, ms);
  }
  std::fclose(sink);
  return least;
}

// Frames per second that `workers` threads encoding `frame` at once give, each one frame, nothing
// else of a run beside them; zero on a failure. Not the goal's limit, which is one core's
// encoding times the workers: the difference between the two is what the cores lose to each
// other (a shared memory bus, other programs), and the run's wall rate against this one is
// what its pipeline loses.
double encodeAtOnceFps(const quorvix_run::Image& frame, unsigned level, uint32_t workers) {
  std::vector<std::thread> threads;
  std::atomic<bool> ok{true};
  const auto start = Clock::now();
  for (uint32_t i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      FILE* sink = std::fopen("/dev/null", "wb");
      std::string error;
      if (sink == nullptr || !quorvix_run::writeImage(sink, "frame.png", frame, error, level)) {
        ok = false;
      }
      if (sink != nullptr) std::fclose(sink);
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = secondsSince(start);
  return ok ? workers / seconds : 0;
}

const Scratch* sequence() {
  static Scratch scratch;
  static const bool written =
      !scratch.dir().empty() && writeSequence(scratch.dir() + "/seq.raw", sequenceLength());
  return written ? &scratch : nullptr;
}

struct Output {
  std::vector<std::string> options;  // -o and what goes with it
  std::string prefix;                // of the files it writes; empty: none (/dev/null)
  bool png = false;
  unsigned pngLevel = quorvix_run::kDefaultPngLevel;
};

void BM_run_4k_vs_slowest(benchmark::State& state, Output output) {
  const Scratch* scratch = sequence();
  if (scratch == nullptr) return state.SkipWithError("cannot write the 4K sequence");
  const std::vector<std::string> toDevNull = {"-o", "/dev/null"};
  const bool devNull = output.prefix.empty();
  const uint32_t workers = usableCpus();
  RunFigures run, calls;
  double folderFps = 0, pngFps = 0, pngAtOnceFps = 0, encode = 0, outMiB = 0;
  for (auto _ : state) {
    const RunFolder folder(scratch->dir() + "/run");
    if (!folder.ok()) return state.SkipWithError("cannot make the run's folder");
    run = runOnce(folder.path(), scratch->dir(), output.options);
    if (!run.ok) return state.SkipWithError(run.error.c_str());
    const double frames = runLength();
    if (!devNull) {
      const uint64_t bytes = bytesWritten(folder.path(), output.prefix);
      outMiB = static_cast<double>(bytes) / frames / (1 << 20);
      const double seconds = folderSeconds(folder.path(), bytes);
      if (bytes == 0 || seconds <= 0) return state.SkipWithError("cannot time the folder");
      folderFps = frames / seconds;
    }
    if (output.png) {
      quorvix_run::Image frame;
      std::string error;
      if (!quorvix_run::readImage(folder.path() + "/" + output.prefix + "000.png", 0, 0, frame,
                                  error)) {
        return state.SkipWithError(error.c_str());
      }
      encode = encodeMs(frame, output.pngLevel);
      if (encode <= 0) return state.SkipWithError("cannot encode the output frame");
      pngFps = workers * 1000.0 / encode;
      pngAtOnceFps = encodeAtOnceFps(frame, output.pngLevel, workers);
      if (pngAtOnceFps <= 0) return state.SkipWithError("cannot encode the output frame");
    }
    {
      const RunFolder nullFolder(scratch->dir() + "/calls");
      calls = devNull ? run : runOnce(nullFolder.path(), scratch->dir(), toDevNull);
      if (!calls.ok) return state.SkipWithError(calls.error.c_str());
    }
    state.SetIterationTime(1.0 / run.framesPerSecond);
  }
  const double callsFps = 1e6 / calls.meanCallUs;
  double slowest = callsFps;
  if (!devNull) slowest = std::min(slowest, folderFps);
  if (output.png) slowest = std::min(slowest, pngFps);
  const double poolMiB = static_cast<double>(run.buffers) * 2 * kWidth * kHeight * 2 / (1 << 20);
  const double rssMiB = static_cast<double>(run.maxRssKiB) / 1024;
  state.counters["wall_fps"] = run.framesPerSecond;
  state.counters["calls_fps"] = callsFps;
  state.counters["folder_fps"] = folderFps;
  state.counters["png_fps"] = pngFps;
  state.counters["slowest_fps"] = slowest;
  state.counters["ratio"] = run.framesPerSecond / slowest;
  if (output.png && output.pngLevel == quorvix_run::kDefaultPngLevel) {
    state.counters["goal"] = kGoal;
  }
  if (output.png) {
    state.counters["png_at_once_fps"] = pngAtOnceFps;
    state.counters["wall_vs_at_once"] = run.framesPerSecond / std::min(slowest, pngAtOnceFps);
  }
  state.counters["wall_us"] = 1e6 / run.framesPerSecond;
  state.counters["call_us"] = run.meanCallUs;
  state.counters["encode_ms"] = encode;
  state.counters["out_mib"] = outMiB;
  state.counters["rss_mib"] = rssMiB;
  state.counters["pool_mib"] = poolMiB;
  state.counters["rss_beyond_pool_mib"] = rssMiB - poolMiB;
  state.counters["workers"] = workers;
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
    alone = runOnce(scratch->dir(), scratch->dir(), output, context);
    if (!alone.ok) return state.SkipWithError(alone.error.c_str());
    r = runOnce(scratch->dir(), scratch->dir(), withBaseline, context);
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
  const std::pair<const char*, Output> outputs[] = {
      {"png", {{"-o", "o_%03d.png"}, "o_", true}},
      {"png_level_0", {{"-o", "o_%03d.png", "--png-level", "0"}, "o_", true, 0}},
      {"raw", {{"-o", "all.raw"}, "all.raw", false}},
      {"dev_null", {{"-o", "/dev/null"}, "", false}}};
  for (const auto& [what, output] : outputs) {
    const std::string name = std::string("run_4k_vs_slowest/") + what;
    benchmark::RegisterBenchmark(name.c_str(), BM_run_4k_vs_slowest, output)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace qbench
