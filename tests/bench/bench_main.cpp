// quorvix-bench: each figure of the library is measured beside its limit, the least work the same
// job takes when done directly, so that a noisy machine moves both alike.
//
//   process_frame          one QnnDspAlgoProcess, 1x1 frame, on a ready instance
//   process_frame_direct   the same two registrations, remote call and two deregistrations
//   init/<MiB>             QnnDspAlgoInit + QnnDspAlgoDeinit on a context binary of that size
//   init_limit/<MiB>       one read of the file into a fresh rpcmem block, one copy into another
//   frame_4k               one QnnDspAlgoProcess with runModel 0 at 3840x2160
//   memcpy_4k              one memcpy of that frame between two rpcmem blocks
//   model_frame/<W>/<H>    one QnnDspAlgoProcess with runModel 1: the skeleton's 3 x 3 model
//   model_frame_vs_memcpy/<W>/<H>  that frame against one memcpy of a frame's bytes between two
//                          other rpcmem blocks: one read of an input, one write of an output
//   run_4k_vs_slowest      quorvix-run over a 4K sequence against the slowest resource it needs
//                          (run_sequence_bench.cpp)
//   compare_latencies/<n>/<spread>  the latency shift of two runs' frame-call times
//                          (latency_shift_bench.cpp)
//   raw10_unpack_4k_vs_stream, raw12_unpack_4k_vs_stream  quorvix-run's unpacking of a packed
//                          3840x2160 frame into 16-bit samples against one memcpy of the
//                          unpacked frame's bytes between two other buffers
//   ssim_4k                quorvix-run's SSIM of a 3840x2160 pair, on this thread
//   ssim_4k_vs_stream      that SSIM against one memcpy of a frame's bytes (memcpy_4k)
//   compare_4k_vs_stream   the whole per-frame comparison (differences, PSNR, SSIM) against the
//                          same memcpy
//
// The *_vs_* benchmarks run a subject and its limit alternately in one loop and report both
// times and their ratio as counters (subject_us, limit_us, ratio, goal).
//
// Environment: QUORVIX_BENCH_INIT_MIB, a comma-separated list of binary sizes in MiB
// (default 16,64,256).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "compare.h"
#include "demo.h"
#include "ssim.h"
#include "fastrpc/emu_control.h"
#include "raw_formats.h"
#include "run_sequence_bench.h"

#ifndef QUORVIX_BENCH_CTX_1X1
#error "QUORVIX_BENCH_CTX_1X1 names the 1x1 context binary that the build makes"
#endif
#ifndef QUORVIX_BENCH_CTX_4K
#error "QUORVIX_BENCH_CTX_4K names the 3840x2160 context binary that the build makes"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrameBatch = 64;  // 1x1 frames per timed batch: a clock read costs ~1% of one
constexpr int32_t kWidth4k = 3840;
constexpr int32_t kHeight4k = 2160;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `subject` and `limit` `batch` times each per iteration, alternating which goes first, and
// reports each one's mean time per operation and their ratio. The iteration time handed to the
// library is the subject's, per operation.
template <typename Subject, typename Limit>
void runPaired(benchmark::State& state, int batch, double goal, Subject&& subject,
               Limit&& limit) {
  Clock::duration subjectTime{};
  Clock::duration limitTime{};
  bool limitFirst = false;
  auto timed = [&](auto& op, Clock::duration& total) {
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i) {
      if (!op()) return false;
    }
    const auto spent = Clock::now() - start;
    total += spent;
    return true;
  };
  for (auto _ : state) {
    const auto before = subjectTime;
    const bool ok = limitFirst ? timed(limit, limitTime) && timed(subject, subjectTime)
                               : timed(subject, subjectTime) && timed(limit, limitTime);
    if (!ok) {
      state.SkipWithError("a subject or limit call failed");
      return;
    }
    state.SetIterationTime(seconds(subjectTime - before) / batch);
    limitFirst = !limitFirst;
  }
  const double ops = static_cast<double>(state.iterations()) * batch;
  const double subjectUs = seconds(subjectTime) * 1e6 / ops;
  const double limitUs = seconds(limitTime) * 1e6 / ops;
  state.counters["subject_us"] = subjectUs;
  state.counters["limit_us"] = limitUs;
  state.counters["ratio"] = limitUs > 0 ? subjectUs / limitUs : 0;
  state.counters["goal"] = goal;
}

// Runs one operation per iteration with the library's own timing.
template <typename Op>
void runAlone(benchmark::State& state, int batch, Op&& op) {
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      if (!op()) {
        state.SkipWithError("the call failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// A ready instance with a frame that fits it, made on first use and kept for the run.
struct FrameRig {
  FrameRig(const char* binaryPath, int32_t width, int32_t height, uint8_t runModel)
      : instance(binaryPath), frame(width, height, runModel) {}

  bool ok() const { return instance.ok() && frame.input.data() && frame.output.data(); }
  bool process() {
    ++frame.param.frameIndex;
    return QnnDspAlgoProcess(instance.get(), &frame.param, sizeof frame.param) == 0;
  }
  bool direct() {
    ++frame.param.frameIndex;
    return qbench::directFrame(instance.session(), frame.param) == 0;
  }

  qbench::Instance instance;
  qbench::Frame frame;
};

FrameRig* rig1x1() {
  static FrameRig rig(QUORVIX_BENCH_CTX_1X1, 1, 1, 1);
  return rig.ok() ? &rig : nullptr;
}

FrameRig* rig4k() {
  static FrameRig rig(QUORVIX_BENCH_CTX_4K, kWidth4k, kHeight4k, 0);
  return rig.ok() ? &rig : nullptr;
}

// Context binaries of a given size in MiB, written once per run and removed at exit.
const qbench::TempFile* binaryOfMiB(int mib) {
  static std::map<int, std::unique_ptr<qbench::TempFile>> files;
  auto it = files.find(mib);
  if (it == files.end()) {
    std::string error;
    const std::vector<uint8_t> bytes =
        qbench::makeContextBinary(1, 1, static_cast<size_t>(mib) << 20, error);
    if (bytes.empty()) {
      std::fprintf(stderr, "quorvix-bench: no %d MiB binary: %s\n", mib, error.c_str());
    }
    auto file = bytes.empty() ? nullptr : std::make_unique<qbench::TempFile>(bytes);
    it = files.emplace(mib, std::move(file)).first;
  }
  return it->second && it->second->ok() ? it->second.get() : nullptr;
}

bool initOnce(const std::string& path) {
  const QnnDspInitParam p = qbench::initParamFor(path.c_str());
  QnnDspHandle* handle = nullptr;
  if (QnnDspAlgoInit(&handle, &p, sizeof p) != 0) return false;
  return QnnDspAlgoDeinit(&handle) == 0;
}

void BM_process_frame(benchmark::State& state) {
  FrameRig* rig = rig1x1();
  if (rig == nullptr) return state.SkipWithError("no ready 1x1 instance");
  runAlone(state, 1, [rig] { return rig->process(); });
}

void BM_process_frame_direct(benchmark::State& state) {
  FrameRig* rig = rig1x1();
  if (rig == nullptr) return state.SkipWithError("no ready 1x1 instance");
  runAlone(state, 1, [rig] { return rig->direct(); });
}

void BM_process_frame_vs_direct(benchmark::State& state) {
  FrameRig* rig = rig1x1();
  if (rig == nullptr) return state.SkipWithError("no ready 1x1 instance");
  runPaired(state, kFrameBatch, 1.05, [rig] { return rig->process(); },
            [rig] { return rig->direct(); });
}

void BM_init(benchmark::State& state) {
  const qbench::TempFile* file = binaryOfMiB(static_cast<int>(state.range(0)));
  if (file == nullptr) return state.SkipWithError("no context binary of that size");
  runAlone(state, 1, [file] { return initOnce(file->path()); });
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

void BM_init_limit(benchmark::State& state) {
  const qbench::TempFile* file = binaryOfMiB(static_cast<int>(state.range(0)));
  if (file == nullptr) return state.SkipWithError("no context binary of that size");
  runAlone(state, 1, [file] { return qbench::readAndCopyOnce(file->path()); });
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

void BM_init_vs_limit(benchmark::State& state) {
  const qbench::TempFile* file = binaryOfMiB(static_cast<int>(state.range(0)));
  if (file == nullptr) return state.SkipWithError("no context binary of that size");
  runPaired(state, 1, 1.15, [file] { return initOnce(file->path()); },
            [file] { return qbench::readAndCopyOnce(file->path()); });
}

// The frame's bytes copied once between two fresh-once, then reused, rpcmem blocks: the
// emulator's pass-through frame cannot do less than this.
struct CopyRig {
  CopyRig() : from(2 * kWidth4k * kHeight4k), to(2 * kWidth4k * kHeight4k) {
    if (from.data() != nullptr) std::memset(from.data(), 0x5a, static_cast<size_t>(from.size()));
    if (to.data() != nullptr) std::memset(to.data(), 0, static_cast<size_t>(to.size()));
  }
  bool copy() {
    std::memcpy(to.data(), from.data(), static_cast<size_t>(from.size()));
    benchmark::ClobberMemory();
    return true;
  }
  qbench::RpcBlock from;
  qbench::RpcBlock to;
};

CopyRig* copyRig() {
  static CopyRig rig;
  return rig.from.data() != nullptr && rig.to.data() != nullptr ? &rig : nullptr;
}

void BM_frame_4k(benchmark::State& state) {
  FrameRig* rig = rig4k();
  if (rig == nullptr) return state.SkipWithError("no ready 3840x2160 instance");
  runAlone(state, 1, [rig] { return rig->process(); });
  state.SetBytesProcessed(state.iterations() * 2 * kWidth4k * kHeight4k);
}

void BM_memcpy_4k(benchmark::State& state) {
  CopyRig* rig = copyRig();
  if (rig == nullptr) return state.SkipWithError("no rpcmem blocks for the copy");
  runAlone(state, 1, [rig] { return rig->copy(); });
  state.SetBytesProcessed(state.iterations() * 2 * kWidth4k * kHeight4k);
}

void BM_frame_4k_vs_memcpy(benchmark::State& state) {
  FrameRig* rig = rig4k();
  CopyRig* copy = copyRig();
  if (rig == nullptr || copy == nullptr) return state.SkipWithError("no 3840x2160 rig");
  runPaired(state, 1, 1.5, [rig] { return rig->process(); }, [copy] { return copy->copy(); });
}

// A 3840x2160 pair as quorvix-run compares it: the demo's test chart with its default noise
// (8 % of the range) against the clean chart, in memory of their own. The two frames (33 MB)
// are more than the last-level cache holds, so each comparison reads them from memory, as a run's
// frames are read.
struct ComparePair {
  ComparePair()
      : clean(quorvix_run::testChart(kWidth4k, kHeight4k, 16)),
        noisy(quorvix_run::addNoise(clean, 0.08 * 65535, 1, 16)) {}
  bool ssim() {
    const std::optional<double> s = quorvix_run::ssim(noisy, clean, 16);
    benchmark::DoNotOptimize(s);
    return s.has_value();
  }
  bool compare() {
    quorvix_run::Comparison c;
    c.keepSeries = false;
    c.add(0, quorvix_run::Pixels{noisy.width, noisy.height, noisy.pixels.data()}, clean);
    benchmark::DoNotOptimize(c.sumSquares);
    return c.frames == 1;
  }
  quorvix_run::Image clean;
  quorvix_run::Image noisy;
};

ComparePair* comparePair() {
  static ComparePair pair;
  return &pair;
}

void BM_ssim_4k(benchmark::State& state) {
  ComparePair* pair = comparePair();
  runAlone(state, 1, [pair] { return pair->ssim(); });
  state.SetBytesProcessed(state.iterations() * 4 * kWidth4k * kHeight4k);
}

// The goal: one core compares a camera's 4K frame within 40 streamings of it.
void BM_ssim_4k_vs_stream(benchmark::State& state) {
  ComparePair* pair = comparePair();
  CopyRig* copy = copyRig();
  if (copy == nullptr) return state.SkipWithError("no rpcmem blocks for the copy");
  runPaired(state, 1, 40, [pair] { return pair->ssim(); }, [copy] { return copy->copy(); });
}

void BM_compare_4k_vs_stream(benchmark::State& state) {
  ComparePair* pair = comparePair();
  CopyRig* copy = copyRig();
  if (copy == nullptr) return state.SkipWithError("no rpcmem blocks for the copy");
  runPaired(state, 1, 40, [pair] { return pair->compare(); }, [copy] { return copy->copy(); });
}

// A ready instance of a W x H model with its frame, for each size asked for, and the limit's two
// blocks of the frame's size. The limit copies between blocks of its own: were it to copy the
// frame's input into its output, it would leave both in the cache for the model's next frame.
struct ModelRig {
  ModelRig(int32_t width, int32_t height)
      : binary(binaryFor(width, height)),
        instance(binary.ok() ? binary.path() : std::string()),
        frame(width, height, 1),
        from(frame.input.size()),
        to(frame.input.size()) {
    if (from.data() != nullptr) std::memset(from.data(), 0x5a, static_cast<size_t>(from.size()));
    if (to.data() != nullptr) std::memset(to.data(), 0, static_cast<size_t>(to.size()));
  }
  static std::vector<uint8_t> binaryFor(int32_t width, int32_t height) {
    std::string error;
    std::vector<uint8_t> bytes = qbench::makeContextBinary(static_cast<uint32_t>(width),
                                                           static_cast<uint32_t>(height), 0, error);
    if (bytes.empty()) std::fprintf(stderr, "quorvix-bench: no model binary: %s\n", error.c_str());
    return bytes;
  }
  bool ok() const {
    return instance.ok() && frame.input.data() && frame.output.data() && from.data() && to.data();
  }
  bool process() {
    ++frame.param.frameIndex;
    return QnnDspAlgoProcess(instance.get(), &frame.param, sizeof frame.param) == 0;
  }
  bool copy() {
    std::memcpy(to.data(), from.data(), static_cast<size_t>(from.size()));
    benchmark::ClobberMemory();
    return true;
  }

  qbench::TempFile binary;
  qbench::Instance instance;
  qbench::Frame frame;
  qbench::RpcBlock from;
  qbench::RpcBlock to;
};

ModelRig* modelRig(const benchmark::State& state) {
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<ModelRig>> rigs;
  const auto size = std::make_pair(state.range(0), state.range(1));
  auto it = rigs.find(size);
  if (it == rigs.end()) {
    auto rig = std::make_unique<ModelRig>(static_cast<int32_t>(size.first),
                                          static_cast<int32_t>(size.second));
    it = rigs.emplace(size, rig->ok() ? std::move(rig) : nullptr).first;
  }
  return it->second.get();
}

void BM_model_frame(benchmark::State& state) {
  ModelRig* rig = modelRig(state);
  if (rig == nullptr) return state.SkipWithError("no ready instance of that size");
  runAlone(state, 1, [rig] { return rig->process(); });
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0) * state.range(1));
}

void BM_model_frame_vs_memcpy(benchmark::State& state) {
  ModelRig* rig = modelRig(state);
  if (rig == nullptr) return state.SkipWithError("no ready instance of that size");
  runPaired(state, 1, 2.0, [rig] { return rig->process(); }, [rig] { return rig->copy(); });
}

// A packed 3840x2160 frame, the samples it unpacks to, and the limit's two buffers of the
// unpacked frame's size: the limit streams the unpacked bytes once, a read and a write, in
// buffers of its own so that neither side leaves the other's data in the cache.
struct UnpackRig {
  explicit UnpackRig(quorvix_run::RawFormat packing)
      : format(packing),
        rowBytes(quorvix_run::packedRowBytes(packing, kWidth4k)),
        packed(static_cast<size_t>(rowBytes) * kHeight4k),
        pixels(size_t{kWidth4k} * kHeight4k),
        from(pixels.size() * 2, 0x5a),
        to(pixels.size() * 2) {
    uint32_t x = 12345;
    for (uint8_t& b : packed) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  }
  bool unpack() {
    for (int32_t y = 0; y < kHeight4k; ++y) {
      quorvix_run::unpackRow(format, packed.data() + static_cast<size_t>(y) * rowBytes, kWidth4k,
                             pixels.data() + static_cast<size_t>(y) * kWidth4k);
    }
    benchmark::ClobberMemory();
    return true;
  }
  bool stream() {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
    return true;
  }
  quorvix_run::RawFormat format;
  uint64_t rowBytes;
  std::vector<uint8_t> packed;
  std::vector<uint16_t> pixels;
  std::vector<uint8_t> from, to;
};

void BM_unpack_4k_vs_stream(benchmark::State& state, quorvix_run::RawFormat format) {
  UnpackRig rig(format);
  runPaired(state, 1, 2.0, [&rig] { return rig.unpack(); }, [&rig] { return rig.stream(); });
}

std::vector<int> initSizes() {
  const char* env = std::getenv("QUORVIX_BENCH_INIT_MIB");
  std::string list = env != nullptr && *env != '\0' ? env : "16,64,256";
  std::vector<int> sizes;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const int mib = std::atoi(list.substr(start, end - start).c_str());
    if (mib > 0) sizes.push_back(mib);
    start = end + 1;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  // The call log keeps a record of every call, an allocation each: off for timing.
  emu::setCallLogEnabled(false);
  // The skeleton's report would copy every binary Init sends, a pass the limit does not make.
  setenv("QUORVIX_EMU_SKEL_KEEP_BINARY", "0", 1);

  benchmark::RegisterBenchmark("process_frame", BM_process_frame);
  benchmark::RegisterBenchmark("process_frame_direct", BM_process_frame_direct);
  benchmark::RegisterBenchmark("process_frame_vs_direct", BM_process_frame_vs_direct)
      ->UseManualTime();
  const std::vector<int> sizes = initSizes();
  for (int mib : sizes) {
    benchmark::RegisterBenchmark("init", BM_init)->Arg(mib)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("init_limit", BM_init_limit)
        ->Arg(mib)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("init_vs_limit", BM_init_vs_limit)
        ->Arg(mib)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("frame_4k", BM_frame_4k)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("memcpy_4k", BM_memcpy_4k)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("frame_4k_vs_memcpy", BM_frame_4k_vs_memcpy)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  // The model from the demo's size to 4K; the goal is the one at 3840x2160.
  const std::vector<std::vector<int64_t>> modelSizes = {
      {640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};
  for (const std::vector<int64_t>& size : modelSizes) {
    benchmark::RegisterBenchmark("model_frame", BM_model_frame)
        ->Args(size)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("model_frame_vs_memcpy", BM_model_frame_vs_memcpy)
        ->Args(size)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }

  benchmark::RegisterBenchmark("raw10_unpack_4k_vs_stream", BM_unpack_4k_vs_stream,
                               quorvix_run::RawFormat::Raw10)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("raw12_unpack_4k_vs_stream", BM_unpack_4k_vs_stream,
                               quorvix_run::RawFormat::Raw12)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ssim_4k", BM_ssim_4k)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ssim_4k_vs_stream", BM_ssim_4k_vs_stream)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compare_4k_vs_stream", BM_compare_4k_vs_stream)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);

  qbench::registerSequenceBenchmarks();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
