// quorvix-run: drives libquorvix_cdsp.so the way a camera pipeline does. It loads the library,
// feeds a frame or a sequence of frames through a pool of shared-memory buffers, runs Init, the
// frames and Deinit, writes the outputs, compares them with a reference and reports every call's
// result and the latency distribution. Without arguments it runs the demo: the demo model on a
// noisy test chart, with the model's gain in dB and a picture to look at.
//
// A run is a list of stages, each a function below: settle the options and paths, check every
// input and output, Init, the frames, Deinit, the reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compare.h"
#include "demo.h"
#include "engine.h"
#include "image_io.h"
#include "interrupt.h"
#include "library_log.h"
#include "memory_estimate.h"
#include "output_files.h"
#include "problems.h"
#include "quorvix_cdsp.h"
#include "report.h"
#include "trace.h"
#include "sequence.h"
#include "ssim.h"
#include "summary.h"
#include "workers.h"
#include "write_failure.h"

namespace quorvix_run {
namespace {

constexpr const char* kDefaultBackend = "libQnnBackend.so";

// The pool's default size: the workers' frames, the running one and the next.
constexpr uint32_t kMoreBuffersThanWorkers = 2;
constexpr uint32_t kMaxBuffers = 64;

// Exit codes besides 0 and the command-line parser's own.
constexpr int kExitFailure = 1;
constexpr int kExitMismatch = 3;
// Standard output's reader has gone (SIGPIPE ignored): the status a shell shows for a writer that
// SIGPIPE stops.
constexpr int kExitClosedPipe = 141;

bool readerGone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

struct Options {
  std::string input;
  std::string output;
  std::string context;
  std::string backend = kDefaultBackend;
  std::string library;
  std::string logFile;
  std::string saveInput;
  std::string saveClean;
  std::string expect;
  std::string diff;
  std::string sideBySide;
  std::string timings;
  std::string json;
  std::string report;
  std::string trace;
  std::string commandLine;  // as typed, for the report
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames = 30;
  uint32_t buffers = 0;  // 0: settled by the workers and the frames
  uint32_t workers = 0;  // 0: one per usable CPU
  uint32_t recover = 0;
  uint32_t tolerance = 0;
  uint32_t pngLevel = quorvix_run::kDefaultPngLevel;
  uint64_t seed = 1;
  double noise = 8.0;
  int runModel = 1;
  int bitWidth = 16;
  std::optional<int32_t> stride;
  std::optional<int32_t> sliceHeight;
  int32_t perfMode = 0;
  int testPower = 0;
  int32_t intK = 0;
  int32_t intB = 0;
  bool verbose = false;
  bool version = false;
  bool framesGiven = false;  // --frames was on the command line
};

std::string executableDir() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), static_cast<size_t>(n));
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The path without "." and ".." parts when it exists, as it is otherwise.
std::string canonical(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool fileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// Where a file goes when no option names it: the current directory if it can be written, the
// temporary directory otherwise.
std::string defaultPath(const char* name) {
  if (access(".", W_OK) == 0) return absolutePath(name);
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name;
}

// Why a frame failed for good, from the code the library logged for it.
void explainFrameFailure(const Options& o, uint64_t frame, std::optional<int32_t> code) {
  // The emulated RPC layer's code for a session that the DSP restarted under.
  constexpr int32_t kConnectionLost = 0x7e10;
  if (code == kConnectionLost) {
    if (o.recover == 0) {
      sayProblem("frame %llu failed: the connection to the DSP was lost (error 0x%x, the DSP "
                 "restarted); --recover N runs Deinit and Init again and retries the frame, up "
                 "to N times in a row",
                 static_cast<unsigned long long>(frame), static_cast<unsigned>(*code));
    } else {
      sayProblem("frame %llu failed: the connection to the DSP was lost (error 0x%x, the DSP "
                 "restarted) after %u restart%s in a row (--recover %u)",
                 static_cast<unsigned long long>(frame), static_cast<unsigned>(*code), o.recover,
                 o.recover == 1 ? "" : "s", o.recover);
    }
  } else if (code.has_value()) {
    sayProblem("the DSP refused frame %llu with error %d (0x%x); the library log has the "
               "failing call",
               static_cast<unsigned long long>(frame), *code, static_cast<unsigned>(*code));
  } else {
    sayProblem("the DSP refused frame %llu; its error code is in the library log",
               static_cast<unsigned long long>(frame));
  }
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string psnrText(double db) {
  if (std::isinf(db)) return "inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", db);
  return text;
}

nlohmann::ordered_json psnrJson(double db) {
  return std::isinf(db) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(db);
}

std::string ssimText(std::optional<double> s) {
  if (!s) return "n/a (the frame is smaller than 11x11)";
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", *s);
  return text;
}

nlohmann::ordered_json ssimJson(std::optional<double> s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// What the consumer keeps of the frame the pictures show: the first frame whose output differs
// from its reference, or else the last frame.
struct Shown {
  bool pinned = false;  // a differing frame was found; later frames do not replace it
  uint64_t frame = 0;
  Image input, output, reference;
  bool hasReference = false;
};

// The frames a run reads: the demo's noisy chart (and its clean chart), or what the input holds.
// False, with a line on stderr, when there are none.
bool loadInputs(const Options& o, bool demo, FrameSource& inputs, Image& clean, Image& noisy) {
  std::string error;
  if (demo) {
    uint32_t width = 0, height = 0;
    if (!modelInputSize(o.context, width, height, error)) {
      sayProblem("cannot size the demo frame: %s", error.c_str());
      return false;
    }
    const auto bits = static_cast<uint32_t>(o.bitWidth);
    clean = testChart(width, height, bits);
    const double sigma = o.noise / 100.0 * static_cast<double>((uint32_t{1} << bits) - 1);
    noisy = addNoise(clean, sigma, o.seed, bits);
    inputs.hold(noisy);
    std::printf("demo: %ux%u test chart with Gaussian noise (sigma %.1f, %.1f%% of the range, "
                "seed %llu), model %s\n",
                width, height, sigma, o.noise, static_cast<unsigned long long>(o.seed),
                o.context.c_str());
  } else {
    if (!fileExists(o.input)) {
      sayProblem("input image not found: %s", o.input.c_str());
      return false;
    }
    // On the emulator's format the model says its frame size: an image of another size is
    // refused before a pixel of it is decoded, and before Init.
    SizeRule model;
    if (modelInputSize(o.context, model.width, model.height, error)) {
      model.why = "the model in " + o.context + " takes " + std::to_string(model.width) + "x" +
                  std::to_string(model.height) + " frames; give frames of the model's size";
    }
    if (!inputs.open(o.input, o.width, o.height, error, &model)) {
      sayProblem("%s", error.c_str());
      return false;
    }
    if (inputs.size() == 1) {
      std::printf("input: %s, %ux%u\n", o.input.c_str(), inputs.width(), inputs.height());
    } else {
      std::printf("input: %s, %zu frames of %ux%u\n", o.input.c_str(), inputs.size(),
                  inputs.width(), inputs.height());
    }
  }
  return true;
}

// The reference frames of --expect: one, or one for each input frame.
bool loadReferences(const Options& o, const FrameSource& inputs, FrameSource& references) {
  if (o.expect.empty()) return true;
  std::string error;
  if (!fileExists(o.expect)) {
    sayProblem("reference not found: %s", o.expect.c_str());
    return false;
  }
  SizeRule sameAsInput;
  sameAsInput.width = inputs.width();
  sameAsInput.height = inputs.height();
  sameAsInput.subject = "the reference ";
  sameAsInput.why = "the input is " + std::to_string(inputs.width()) + "x" +
                    std::to_string(inputs.height());
  if (!references.open(o.expect, o.width, o.height, error, &sameAsInput)) {
    sayProblem("%s", error.c_str());
    return false;
  }
  if (references.width() != inputs.width() || references.height() != inputs.height()) {
    sayProblem("the reference %s is %ux%u, but the input is %ux%u", o.expect.c_str(),
               references.width(), references.height(), inputs.width(), inputs.height());
    return false;
  }
  if (references.size() != 1 && references.size() != inputs.size()) {
    sayProblem("the reference %s holds %zu frames and the input %zu; give one reference frame, "
               "or one for each input frame",
               o.expect.c_str(), references.size(), inputs.size());
    return false;
  }
  return true;
}

// The frames, the latency distribution and the recoveries of a run.
void printLoop(const Options& o, const LoopResult& r, const Latency& latency, double fps) {
  if (r.framesDone == o.frames && r.failedCalls == 0) {
    std::printf("QnnDspAlgoProcess -> 0 for all %u frames\n", o.frames);
  }
  std::printf("frames: %llu of %u done, %llu failed calls; %.1f frames per second (%u buffer "
              "pair%s)\n",
              static_cast<unsigned long long>(r.framesDone), o.frames,
              static_cast<unsigned long long>(r.failedCalls), fps, o.buffers,
              o.buffers == 1 ? "" : "s");
  if (latency.count > 0) {
    std::printf("latency per frame (ms): min %.3f, p50 %.3f, p90 %.3f, p99 %.3f, max %.3f\n",
                latency.min, latency.p50, latency.p90, latency.p99, latency.max);
  }
  if (!r.recoveries.empty()) {
    // A storm of restarts is summed up after the first few, not listed to the last.
    constexpr size_t kShown = 10;
    const Recoveries& all = r.recoveries;
    std::string list;
    for (size_t i = 0; i < all.listed.size() && i < kShown; ++i) {
      const Recovery& rec = all.listed[i];
      char item[96];
      std::snprintf(item, sizeof item, "%sframe %llu (%u restart%s, %.2f ms)",
                    list.empty() ? "" : ", ", static_cast<unsigned long long>(rec.frame),
                    rec.restarts, rec.restarts == 1 ? "" : "s", rec.milliseconds);
      list += item;
    }
    if (all.frames > kShown) {
      char more[160];
      std::snprintf(more, sizeof more,
                    " and %llu more; %llu restarts in all, at most %u for one frame, %.2f to "
                    "%.2f ms each",
                    static_cast<unsigned long long>(all.frames - kShown),
                    static_cast<unsigned long long>(all.restarts), all.mostRestarts,
                    all.shortestMs, all.longestMs);
      list += more;
    }
    std::printf("recovered: %llu frames after a restart: %s\n",
                static_cast<unsigned long long>(all.frames), list.c_str());
  }
}

// Prints the comparison with --expect and gives it for the JSON summary.
// `once`: one image, compared once however often it ran.
nlohmann::ordered_json reportComparison(const Options& o, const Comparison& comparison, bool once) {
  const double db = psnrDb(comparison.sumSquares, comparison.pixels, o.bitWidth);
  char where[96];
  if (once) {
    std::snprintf(where, sizeof where, "the one input image (compared once%s)",
                  o.frames > 1 ? (", of its " + std::to_string(o.frames) + " runs").c_str() : "");
  } else {
    std::snprintf(where, sizeof where, "%llu frame%s",
                  static_cast<unsigned long long>(comparison.frames), comparison.frames == 1 ? "" : "s");
  }
  std::printf("compare with %s: %llu of %llu pixels differ (%llu by more than %u) in %s; max "
              "abs diff %u; PSNR %s dB, SSIM %s at %d bits\n",
              o.expect.c_str(), static_cast<unsigned long long>(comparison.differing),
              static_cast<unsigned long long>(comparison.pixels),
              static_cast<unsigned long long>(comparison.outside), comparison.tolerance, where,
              comparison.maxAbsDiff, psnrText(db).c_str(), ssimText(comparison.ssimMean()).c_str(),
              o.bitWidth);
  nlohmann::ordered_json c = {{"reference", o.expect},
                              {"tolerance", comparison.tolerance},
                              {"match", comparison.matches()},
                              {"frames", comparison.frames},
                              {"framesOutside", comparison.framesOutside},
                              {"pixels", comparison.pixels},
                              {"differing", comparison.differing},
                              {"outside", comparison.outside},
                              {"maxAbsDiff", comparison.maxAbsDiff},
                              {"psnrDb", psnrJson(db)},
                              {"bitWidth", o.bitWidth}};
  if (comparison.outputAbove != 0 || comparison.referenceAbove != 0) {
    const auto total = static_cast<unsigned long long>(comparison.pixels);
    std::string counts;
    if (comparison.outputAbove != 0) {
      counts = std::to_string(comparison.outputAbove) + " of " + std::to_string(total) +
               " output samples";
    }
    if (comparison.referenceAbove != 0) {
      counts += (counts.empty() ? "" : " and ") + std::to_string(comparison.referenceAbove) +
                " of " + std::to_string(total) + " reference samples";
    }
    const bool one = comparison.outputAbove + comparison.referenceAbove == 1;
    sayProblem("%s %s above %u, the largest %d-bit value: the PSNR and SSIM at %d bits do not "
               "describe this data; give --bit-width the data's own bit width",
               counts.c_str(), one ? "is" : "are", (1u << o.bitWidth) - 1, o.bitWidth, o.bitWidth);
    c["aboveBitWidth"] = {{"output", comparison.outputAbove},
                          {"reference", comparison.referenceAbove}};
  }
  // SSIM is each frame's mean over its pixels; over frames, their mean and the lowest.
  c["ssim"] = comparison.ssimMean()
                  ? nlohmann::ordered_json{{"mean", *comparison.ssimMean()},
                                           {"lowest", comparison.ssimLowest},
                                           {"lowestFrame", comparison.worstFrame}}
                  : nlohmann::ordered_json(nullptr);
  if (comparison.hasFirst) {
    std::printf("first difference: frame %llu, x %u, y %u: output %u, reference %u\n",
                static_cast<unsigned long long>(comparison.firstFrame), comparison.firstX,
                comparison.firstY, comparison.firstOutput, comparison.firstReference);
    c["first"] = {{"frame", comparison.firstFrame}, {"x", comparison.firstX},
                  {"y", comparison.firstY},         {"output", comparison.firstOutput},
                  {"reference", comparison.firstReference}};
  }
  return c;
}

// The demo's figures: how far the noisy frame and the output are from the clean chart.
nlohmann::ordered_json reportDemo(const Options& o, const Image& noisy, const Image& clean,
                                  const Image& output) {
  const double noisyDb = psnrDb(noisy, clean, o.bitWidth);
  const double outDb = psnrDb(output, clean, o.bitWidth);
  std::printf("demo: PSNR against the clean chart: noisy input %s dB, output %s dB",
              psnrText(noisyDb).c_str(), psnrText(outDb).c_str());
  if (std::isinf(noisyDb) || std::isinf(outDb)) {
    std::printf("\n");
  } else {
    std::printf("; the model gains %+.2f dB\n", outDb - noisyDb);
  }
  const std::optional<double> noisySsim = ssim(noisy, clean, o.bitWidth);
  const std::optional<double> outSsim = ssim(output, clean, o.bitWidth);
  std::printf("demo: SSIM against the clean chart: noisy input %s, output %s\n",
              ssimText(noisySsim).c_str(), ssimText(outSsim).c_str());
  return {{"seed", o.seed},
          {"noisePercent", o.noise},
          {"psnrNoisyDb", psnrJson(noisyDb)},
          {"psnrOutputDb", psnrJson(outDb)},
          {"gainDb", psnrJson(outDb - noisyDb)},
          {"ssimNoisy", ssimJson(noisySsim)},
          {"ssimOutput", ssimJson(outSsim)}};
}

// What a run reads: the demo's charts or the user's frames, and the references.
struct Inputs {
  bool demo = false;
  FrameSource frames;
  FrameSource references;
  Image clean, noisy;  // the demo's chart before and after the noise
  bool sequence() const { return frames.size() > 1; }
  // One image of the user's: every frame runs the same input, so its output is compared once.
  bool oneImage() const { return !demo && frames.size() == 1; }
};

// What a run writes: every file, held by one owner, and which entry is which.
struct Outputs {
  OutputFiles files;
  FileNamePattern outputName;
  OutputSink::Mode outputMode = OutputSink::Mode::Last;
  OutputFiles::Id output = 0;
  std::optional<OutputFiles::Id> logFile, diff, sideBySide, timings, json, saveInput, saveClean,
      report, trace;
};

// The frames of the timeline that the report draws.
constexpr uint64_t kReportTimelineFrames = 4;

// The run's timeline, when --trace or the report asks for it: streamed to the trace file as it
// runs, its first frames kept for the report. It outlives the library's calls: its recorder
// observes the emulator's steps until it goes.
struct Timeline {
  std::unique_ptr<TraceRecorder> recorder;
  StagedFile file;  // the trace file, written beside its name
  bool emulatorSteps = false;  // the RPC layer reports its steps (the emulator's does)
};

// The library, its log and the instance.
struct Session {
  Library lib;
  LibraryLog log;
  QnnDspInitParam initParam{};
  QnnDspHandle* handle = nullptr;
  int32_t initResult = 0;
  double initMs = 0;
  int32_t deinitResult = 0;
  bool logOk = true;
  LogKeeper logKept;  // for the report
  std::string date;   // when Init ran, for the report
  TraceRecorder* trace = nullptr;  // the timeline's, or null
};

// What the frames gave.
struct FramesDone {
  LoopResult loop;
  std::vector<FrameCall> calls;  // every call, for --report only
  std::vector<Recovery> recoveries;  // every recovery (the summary lists the first 100), as calls
  bool pooled = false;  // the buffer pool was allocated and the frames ran
  Comparison comparison;
  Shown shown;
  // The report's: in the demo the outputs against the clean chart, and the frame furthest from
  // its reference.
  Comparison demoQuality;
  Shown worst;
  Latency latency;
  double fps = 0;
  bool failed() const {
    return !pooled || loop.frameFailed || loop.consumerFailed || loop.readFailed ||
           loop.outOfMemory;
  }
};

// Settles the defaults that depend on where the program is and where it runs, and reads -o's
// name. False, with a line, for an -o that is no name or pattern.
bool settleOptions(Options& o, Outputs& out) {
  const std::string exeDir = executableDir();
  if (o.library.empty()) o.library = canonical(exeDir + "/../lib/libquorvix_cdsp.so");
  if (o.context.empty()) o.context = canonical(exeDir + "/../share/quorvix/models/demo.ctx");
  if (o.output.empty()) o.output = defaultPath("quorvix-run-out.png");
  if (o.workers == 0) o.workers = usableCpus();
  if (o.input.empty() && o.sideBySide.empty()) {
    // Beside the output, where a person looks for it.
    const size_t slash = o.output.find_last_of('/');
    o.sideBySide = (slash == std::string::npos ? std::string() : o.output.substr(0, slash + 1)) +
                   "quorvix-run-side-by-side.png";
  }
  if (o.input.empty() && o.report.empty()) {
    const size_t slash = o.output.find_last_of('/');
    o.report = (slash == std::string::npos ? std::string() : o.output.substr(0, slash + 1)) +
               "quorvix-run-report.html";
  }
  std::string error;
  if (!out.outputName.parse(o.output, error)) {
    sayProblem("%s", error.c_str());
    return false;
  }
  // "-" gives standard output to the summary or the timings alone, for a script to read: the
  // report moves to stderr.
  if (o.json == "-" || o.timings == "-") {
    const int data = dup(STDOUT_FILENO);
    FILE* dataStream = data >= 0 ? fdopen(data, "w") : nullptr;
    if (dataStream == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      sayProblem("cannot keep standard output for --json or --timings: %s", std::strerror(errno));
      return false;
    }
    out.files.setStandardOutput(dataStream);
  }
  return true;
}

int printVersion(const Options& o) {
  Library lib;
  if (!lib.load(o.library)) return kExitFailure;
  std::printf("quorvix-run %s\nlibrary: %s: %s\n", QUORVIX_RUN_VERSION, o.library.c_str(),
              LibraryLog::libraryVersion(lib).c_str());
  return 0;
}

// The pool's size: every worker can hold a frame while one runs and the next waits; with fewer
// pairs the workers idle while an encoder slower than a frame call sets the pace. A short run
// needs no more pairs than it has frames.
void settleBuffers(Options& o) {
  if (o.buffers == 0) {
    o.buffers = std::min({kMaxBuffers, o.workers + kMoreBuffersThanWorkers, o.frames});
  }
}

// The run's memory estimated against what the machine gives it, before a frame is made or read
// (`frames` is null for the demo, whose chart is not made yet). False, with a line.
bool checkMemory(const Options& o, bool demo, const FrameSource* frames, uint32_t width,
                 uint32_t height) {
  RunShape shape;
  shape.width = width;
  shape.height = height;
  shape.frames = o.frames;
  shape.buffers = o.buffers;
  shape.workers = o.workers;
  shape.demo = demo;
  shape.heldInput = frames != nullptr && frames->size() == 1;
  const bool readsRows = frames == nullptr || frames->readsRows();
  shape.decodedFiles = !readsRows;
  shape.comparing = !o.expect.empty();
  shape.pictures = !o.diff.empty() || !o.sideBySide.empty() || demo;
  shape.report = !o.report.empty();
  shape.keptInputs = (shape.pictures || shape.report) && readsRows;
  shape.lastOutput = true;
  shape.bandThreads = usableCpus() - 1;
  shape.arenasBounded = boundAllocatorUnderLimit();
  std::string error;
  if (!memoryFits(estimateMemory(shape), memoryRoom(), error)) {
    sayProblem("%s", error.c_str());
    return false;
  }
  return true;
}

// Checks the context and every frame and reference before anything is written or started.
bool checkInputs(Options& o, Inputs& in) {
  if (!fileExists(o.context)) {
    sayProblem("context binary not found: %s", o.context.c_str());
    return false;
  }
  std::string error;
  // A library that is not there is for dlopen to say; one that is no file would block it.
  if (!contextFileReadable(o.context, error) ||
      (access(o.library.c_str(), F_OK) == 0 &&
       !regularFile(o.library, "give the library's file (--library)", error))) {
    sayProblem("%s", error.c_str());
    return false;
  }
  if (!o.diff.empty() && o.expect.empty()) {
    sayProblem("--diff pictures the difference from a reference; give --expect as well");
    return false;
  }
  in.demo = o.input.empty();
  // The demo's chart is the model's size: its memory is checked before the chart is made.
  uint32_t demoWidth = 0, demoHeight = 0;
  if (in.demo && modelInputSize(o.context, demoWidth, demoHeight, error) &&
      frameSizeFits(demoWidth, demoHeight)) {
    settleBuffers(o);
    if (!checkMemory(o, true, nullptr, demoWidth, demoHeight)) return false;
  }
  if (!loadInputs(o, in.demo, in.frames, in.clean, in.noisy) ||
      !loadReferences(o, in.frames, in.references)) {
    return false;
  }
  // A sequence runs once through by default; --frames shortens it or loops over it. One image
  // compared with --expect runs once: the comparison needs no repetition, and every repetition
  // would compare the same frame again. Without --expect it runs 30 times, for the latency.
  if (in.sequence() && !o.framesGiven) {
    o.frames = static_cast<uint32_t>(std::min<size_t>(in.frames.size(), 1000000));
  }
  if (in.oneImage() && !o.expect.empty() && !o.framesGiven) o.frames = 1;
  settleBuffers(o);
  return in.demo || checkMemory(o, false, &in.frames, in.frames.width(), in.frames.height());
}

// Every picture's format and size, before Init: a PNG too large for libpng, or a name that is
// no format, would otherwise fail only after every frame ran.
bool checkImageOutputs(const Options& o, const Inputs& in, const Outputs& out) {
  const uint32_t w = in.frames.width(), h = in.frames.height();
  // The side-by-side picture's panels, as writePictures lays them out.
  const size_t panels = in.demo || !o.expect.empty() ? 3 : 2;
  struct Picture {
    std::string path;
    const char* option;
    uint64_t width;
  };
  const Picture pictures[] = {{out.outputName.expand(0), "-o", w},
                              {o.diff, "--diff", w},
                              {o.sideBySide, "--side-by-side", sideBySideWidth(w, panels)},
                              {o.saveInput, "--save-input", w},
                              {in.demo ? o.saveClean : std::string(), "--save-clean", w}};
  std::string error;
  for (const Picture& p : pictures) {
    if (!p.path.empty() && !imageOutputAllowed(p.path, p.option, p.width, h, error)) {
      sayProblem("%s", error.c_str());
      return false;
    }
  }
  return true;
}

// Names every file the run writes and checks them against each other and against what it reads.
bool checkOutputs(const Options& o, const Inputs& in, Outputs& out) {
  std::string error;
  if (!OutputSink::chooseMode(out.outputName, in.sequence(), in.frames.size(), out.outputMode,
                              error)) {
    sayProblem("%s", error.c_str());
    return false;
  }
  OutputFiles& files = out.files;
  if (out.outputMode == OutputSink::Mode::Pattern) {
    out.output = files.addPattern(out.outputName, o.frames, "the output", "-o");
  } else {
    out.output = files.add(out.outputName.expand(0), "the output", "-o");
  }
  auto optional = [&files](const std::string& path, const char* what, const char* option,
                           bool stdoutAllowed = false) -> std::optional<OutputFiles::Id> {
    if (path.empty()) return std::nullopt;
    return files.add(path, what, option, stdoutAllowed);
  };
  out.logFile = optional(o.logFile, "the log file", "--log-file");
  out.diff = optional(o.diff, "the difference picture", "--diff");
  out.sideBySide = optional(o.sideBySide, "the side-by-side picture", "--side-by-side");
  out.timings = optional(o.timings, "the timings", "--timings", true);
  out.json = optional(o.json, "the summary", "--json", true);
  out.report = optional(o.report, "the report", "--report");
  out.trace = optional(o.trace, "the trace", "--trace");
  out.saveInput = optional(o.saveInput, "the saved input", "--save-input");
  if (in.demo) out.saveClean = optional(o.saveClean, "the saved clean chart", "--save-clean");

  // A file the run writes that is also one it reads would be replaced before, or while, it is
  // read: the model before Init reads it, a frame of a sequence before its turn, a reference
  // before it is compared.
  files.addRead(o.context, "the context binary (--context)");
  files.addRead(o.library, "the library (--library)");
  const std::vector<std::string> inputFiles = in.frames.files();
  const std::vector<std::string> referenceFiles = in.references.files();
  for (const std::string& f : inputFiles) {
    files.addRead(f, inputFiles.size() == 1 && f == o.input ? "the input image"
                                                           : "the input frame " + f);
  }
  for (const std::string& f : referenceFiles) {
    files.addRead(f, referenceFiles.size() == 1 && f == o.expect ? "the reference (--expect)"
                                                                 : "the reference frame " + f);
  }
  if (!files.check(error)) {
    sayProblem("%s", error.c_str());
    return false;
  }
  return checkImageOutputs(o, in, out);
}

// Starts the timeline when --trace or --report asks for one: the trace file is staged beside its
// name and the emulator's steps observed where the RPC layer has them. False, with a line, when
// the trace file cannot be started.
bool startTimeline(const Outputs& out, Timeline& t) {
  if (!out.trace.has_value() && !out.report.has_value()) return true;
  t.recorder = std::make_unique<TraceRecorder>(kReportTimelineFrames);
  t.recorder->nameThread("library calls");
  if (out.trace.has_value()) {
    std::string error;
    if (!out.files.stage(*out.trace, t.file, error)) {
      sayProblem("%s", error.c_str());
      return false;
    }
    t.recorder->streamTo(t.file.file());
  }
  t.emulatorSteps = t.recorder->observeEmulator();
  return true;
}

// Ends the trace file and puts it under its name, whatever became of the run: the trace of a
// failed or interrupted run is the one to look at, and it says how the run ended. False, with a
// line, when it cannot be written whole; the name then keeps what it had.
bool finishTimeline(const Options& o, Timeline& t, int interrupt) {
  if (!t.file.isOpen()) return true;
  TraceRecorder& trace = *t.recorder;
  if (interrupt != 0) {
    trace.instant("interrupted", TraceCategory::Tool, trace.now(), kNoFrame, true,
                  "by " + signalName(interrupt));
  }
  std::string error;
  if (!trace.finish(error)) {
    error = t.file.name() + ": " + error;
    t.file.abandon();
  } else if (t.file.commit(error)) {
    std::printf("trace: %s (%s; open it in Perfetto's viewer or chrome://tracing)\n",
                absolutePath(o.trace).c_str(),
                t.emulatorSteps ? "with the emulator's steps inside each call"
                                : "the library's calls and the tool's steps");
    return true;
  }
  sayProblem("the trace could not be written: %s; give --trace a path on a disk with room",
             error.c_str());
  return false;
}

// Loads the library, routes its log and runs Init. False, with a line, when any of it fails.
bool startSession(const Options& o, const Inputs& in, const Outputs& out, Session& s) {
  bool loaded;
  {
    TraceScope step(s.trace, "load the library");
    loaded = s.lib.load(o.library);
  }
  if (!loaded) return false;
  std::printf("library: %s\n", o.library.c_str());
  if (out.report.has_value()) s.log.keep(&s.logKept);
  if (!s.log.start(out.files, out.logFile)) return false;

  QnnDspInitParam& p = s.initParam;
  p.backendLibPath = o.backend.c_str();
  p.cachedBinaryPath = o.context.c_str();
  p.stride = o.stride.value_or(static_cast<int32_t>(in.frames.width()));
  p.sliceHeight = o.sliceHeight.value_or(static_cast<int32_t>(in.frames.height()));
  p.perfMode = o.perfMode;
  p.testPower = static_cast<uint8_t>(o.testPower);

  s.date = utcNow();
  {
    LibraryCall call(s.trace, "QnnDspAlgoInit");
    const auto initStart = std::chrono::steady_clock::now();
    s.initResult = s.lib.init(&s.handle, &p, sizeof p);
    s.initMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                         initStart).count();
    call.result(s.initResult);
  }
  std::printf("QnnDspAlgoInit -> %d (%.2f ms)\n", s.initResult, s.initMs);
  if (s.initResult != 0) {
    sayProblem("initialization failed; the library log names the failing step");
    s.log.finish();
    return false;
  }
  return true;
}

// Runs the frames through the pool; the workers compare each output and write a pattern's
// files, and in frame order the totals are kept, the frame the pictures show and each output
// put under its name.
void runAllFrames(const Options& o, Inputs& in, Session& s, OutputSink& sink, TimingsCsv* timings,
                  FramesDone& done) {
  const uint32_t width = in.frames.width(), height = in.frames.height();
  FrameLoop loop;
  loop.lib = &s.lib;
  loop.initParam = &s.initParam;
  loop.frameParam.inWidth = static_cast<int32_t>(width);
  loop.frameParam.inHeight = static_cast<int32_t>(height);
  loop.frameParam.stride = s.initParam.stride;
  loop.frameParam.sliceHeight = s.initParam.sliceHeight;
  loop.frameParam.imgBitWidth = o.bitWidth;
  loop.frameParam.intK = o.intK;
  loop.frameParam.intB = o.intB;
  loop.frameParam.runModel = static_cast<uint8_t>(o.runModel);
  loop.inputs = &in.frames;
  loop.frames = o.frames;
  loop.buffers = o.buffers;
  loop.workers = o.workers;
  loop.recover = o.recover;
  loop.verbose = o.verbose;
  const bool keepShown = !o.diff.empty() || !o.sideBySide.empty() || in.demo;
  const bool reporting = !o.report.empty();
  loop.keepInputs = keepShown || reporting;
  loop.stop = &interruptFlag();
  loop.trace = s.trace;
  // Only the report's plots need every call in memory; the CSV takes them as they come.
  std::vector<FrameCall>* kept = reporting ? &done.calls : nullptr;
  if (timings != nullptr || kept != nullptr) {
    loop.onCall = [timings, kept](const FrameCall& call) {
      if (timings != nullptr) timings->add(call);
      if (kept != nullptr) kept->push_back(call);
    };
  }
  if (reporting) {
    loop.onRecovery = [&done](const Recovery& recovery) { done.recoveries.push_back(recovery); };
  }

  Comparison& comparison = done.comparison;
  comparison.tolerance = o.tolerance;
  comparison.bitWidth = o.bitWidth;
  comparison.keepSeries = reporting;
  done.demoQuality.tolerance = 65535;
  done.demoQuality.bitWidth = o.bitWidth;
  Shown& shown = done.shown;
  const bool comparing = !o.expect.empty();
  // One image's output is compared once, in its first run: the other runs give the latency.
  const bool onceOnly = comparing && in.oneImage();
  const auto compared = [&](uint64_t frame) { return comparing && (!onceOnly || frame == 0); };
  const FrameSource& references = in.references;
  // What a frame's output gives before it is committed, kept per buffer pair: the frames of a
  // pair follow one another.
  struct FrameWork {
    Image reference;
    Comparison comparison;
    Comparison demoQuality;  // the report's, against the demo's clean chart
    StagedFile file;
  };
  std::vector<FrameWork> work(loop.buffers);
  FrameConsumer consume;
  // On the workers: the reference is read and compared, a pattern's file written beside its name.
  const bool preparing = comparing || (reporting && in.demo) ||
                         sink.mode() == OutputSink::Mode::Pattern;
  if (preparing) consume.prepare = [&](const FrameView& frame, std::string& why) {
    FrameWork& w = work[frame.slot];
    const Pixels output{frame.width, frame.height, frame.output};
    const auto index = static_cast<int64_t>(frame.index);
    if (compared(frame.index)) {
      {
        TraceScope step(s.trace, "read the reference", index);
        if (!references.read(static_cast<size_t>(frame.index % references.size()), w.reference,
                             why)) {
          return false;
        }
      }
      TraceScope step(s.trace, "compare", index);
      w.comparison = Comparison{};
      w.comparison.tolerance = comparison.tolerance;
      w.comparison.bitWidth = comparison.bitWidth;
      w.comparison.add(frame.index, output, w.reference);
    } else if (reporting && in.demo) {
      TraceScope step(s.trace, "compare", index);
      w.demoQuality = Comparison{};
      w.demoQuality.tolerance = done.demoQuality.tolerance;
      w.demoQuality.bitWidth = done.demoQuality.bitWidth;
      w.demoQuality.add(frame.index, output, in.clean);
    }
    if (sink.mode() != OutputSink::Mode::Pattern) return true;
    TraceScope step(s.trace, "encode and write", index);
    return sink.write(frame.index, output, w.file, why);
  };
  // In frame order: the totals, the frame the pictures show, the output under its name.
  consume.commit = [&](const FrameView& frame, std::string& why) {
    TraceScope step(s.trace, "commit", static_cast<int64_t>(frame.index));
    FrameWork& w = work[frame.slot];
    const Pixels output{frame.width, frame.height, frame.output};
    const bool differs = compared(frame.index) && w.comparison.differing != 0;
    if (compared(frame.index)) comparison.merge(w.comparison);
    // The pictures and mode Last are written only once every frame ran, so of the frames that do
    // not differ only the last is kept; of one image compared once, the frame compared.
    const bool last = frame.index + 1 == o.frames;
    const bool lastShown = onceOnly ? frame.index == 0 : last;
    if (keepShown && !shown.pinned && (differs || lastShown)) {
      shown.frame = frame.index;
      shown.input = *frame.input;
      shown.output = Image{frame.width, frame.height, {frame.output, frame.output + output.count()}};
      if (comparing) shown.reference = w.reference;
      shown.hasReference = comparing;
      shown.pinned = differs;
    }
    if (reporting && (comparing || in.demo)) {
      Comparison& q = comparing ? comparison : done.demoQuality;
      if (!comparing) q.merge(w.demoQuality);
      if (q.worstFrame == frame.index) {  // the frame just merged is the furthest so far
        done.worst.frame = frame.index;
        done.worst.input = *frame.input;
        done.worst.output = Image{frame.width, frame.height, {frame.output, frame.output + output.count()}};
        done.worst.reference = comparing ? w.reference : in.clean;
        done.worst.hasReference = true;
      }
    }
    if (sink.mode() == OutputSink::Mode::Last && !last) return true;
    return sink.add(output, w.file, why);
  };

  LoopResult& r = done.loop;
  done.pooled = runFrames(loop, s.handle, consume, r);
  if (!done.pooled) sayProblem("%s", r.error.c_str());
  if (r.frameFailed) {
    if (!r.error.empty()) {
      sayProblem("%s", r.error.c_str());
    } else {
      explainFrameFailure(o, r.framesDone, s.log.lastFrameError());
    }
  }
  if (r.consumerFailed || r.readFailed || r.outOfMemory) sayProblem("%s", r.error.c_str());

  done.latency = r.latency.summary();
  done.fps = r.loopMs > 0 ? r.framesDone * 1000.0 / r.loopMs : 0;
  if (done.pooled) printLoop(o, r, done.latency, done.fps);
}

// Ends the instance and puts the log file under its name.
void endSession(Session& s) {
  if (s.handle != nullptr) {
    LibraryCall call(s.trace, "QnnDspAlgoDeinit");
    s.deinitResult = s.lib.deinit(&s.handle);
    call.result(s.deinitResult);
    std::printf("QnnDspAlgoDeinit -> %d\n", s.deinitResult);
  }
  s.logOk = s.log.finish();
}

// Writes one whole file of `out` with `write`, which gets the open file and its name, beside
// its final name: `file` then waits for its commit. False, with a line.
template <typename Write>
bool stageOutput(const Outputs& out, OutputFiles::Id id, Write write, StagedFile& file) {
  std::string error;
  if (!out.files.stage(id, file, error) || !write(file.file(), file.name(), error) ||
      !file.finishWriting(error)) {
    file.abandon();
    sayProblem("%s", error.c_str());
    return false;
  }
  return true;
}

// A file written whole beside its name, put under it once the run's status is settled, and the
// line that then says where it is.
struct PendingOutput {
  StagedFile file;
  std::string line;
};
using PendingOutputs = std::vector<PendingOutput>;

bool stageImageOutput(const Outputs& out, const std::optional<OutputFiles::Id>& id,
                      const Image& image, PendingOutputs& pending) {
  if (!id.has_value()) return true;
  PendingOutput p;
  if (!stageOutput(out, *id, [&image](FILE* f, const std::string& name, std::string& error) {
        return writeImage(f, name, image, error);
      }, p.file)) {
    return false;
  }
  pending.push_back(std::move(p));
  return true;
}

bool stageGray8Output(const Outputs& out, OutputFiles::Id id, const Gray8& image,
                      std::string line, PendingOutputs& pending) {
  PendingOutput p;
  p.line = std::move(line);
  if (!stageOutput(out, id, [&image](FILE* f, const std::string& name, std::string& error) {
        return writeGray8(f, name, image, error);
      }, p.file)) {
    return false;
  }
  pending.push_back(std::move(p));
  return true;
}

// The --diff and --side-by-side pictures of the frame that `shown` kept, staged.
bool stagePictures(const Options& o, const Inputs& in, const Outputs& out, const Shown& shown,
                   PendingOutputs& pending) {
  if (out.diff.has_value()) {
    if (!stageGray8Output(out, *out.diff, diffPicture(shown.output, shown.reference),
                          "difference of frame " + std::to_string(shown.frame) + ": " +
                              absolutePath(o.diff),
                          pending)) {
      return false;
    }
  }
  if (!out.sideBySide.has_value()) return true;
  std::vector<const Image*> panels;
  const char* order;
  if (in.demo) {
    panels = {&in.clean, &shown.input, &shown.output};
    order = "clean, noisy, output";
  } else if (shown.hasReference) {
    panels = {&shown.input, &shown.output, &shown.reference};
    order = "input, output, reference";
  } else {
    panels = {&shown.input, &shown.output};
    order = "input, output";
  }
  return stageGray8Output(out, *out.sideBySide, sideBySide(panels, o.bitWidth),
                          std::string("side by side (") + order + ") of frame " +
                              std::to_string(shown.frame) + ": " + absolutePath(o.sideBySide),
                          pending);
}

// The saved first input frame and the demo's clean chart, staged.
bool stageSavedInputs(Inputs& in, const Outputs& out, PendingOutputs& pending) {
  if (out.saveInput.has_value()) {
    Image first;
    std::string error;
    // Read again: a sequence keeps no frame once it has run.
    if (!in.frames.read(0, first, error)) {
      sayProblem("%s", error.c_str());
      return false;
    }
    if (!stageImageOutput(out, out.saveInput, first, pending)) return false;
  }
  return stageImageOutput(out, out.saveClean, in.clean, pending);
}

nlohmann::ordered_json summaryJson(const Options& o, const Inputs& in, const Session& s,
                                   const FramesDone& done) {
  const LoopResult& r = done.loop;
  const Latency& latency = done.latency;
  nlohmann::ordered_json summary;
  summary["tool"] = {{"name", "quorvix-run"}, {"version", QUORVIX_RUN_VERSION}};
  summary["input"] = in.demo ? "demo" : o.input;
  summary["context"] = o.context;
  summary["init"] = {{"result", s.initResult}, {"milliseconds", s.initMs}};
  summary["frames"] = {{"requested", o.frames},
                       {"done", r.framesDone},
                       {"failedCalls", r.failedCalls},
                       {"buffers", o.buffers},
                       {"framesPerSecond", done.fps}};
  summary["latencyMs"] = {{"min", latency.min}, {"p50", latency.p50}, {"p90", latency.p90},
                          {"p99", latency.p99}, {"max", latency.max}, {"mean", latency.mean}};
  nlohmann::ordered_json recoveries = nlohmann::ordered_json::array();
  for (const Recovery& rec : r.recoveries.listed) {
    recoveries.push_back({{"frame", rec.frame}, {"restarts", rec.restarts},
                          {"milliseconds", rec.milliseconds}});
  }
  // The first ones in full, and every one counted.
  summary["recoveries"] = recoveries;
  summary["recovered"] = {{"frames", r.recoveries.frames}, {"restarts", r.recoveries.restarts},
                          {"mostRestarts", r.recoveries.mostRestarts}};
  summary["deinit"] = {{"result", s.deinitResult}};
  return summary;
}

std::string exitMeaning(int code, bool comparing) {
  if (code == 0) return comparing ? "done, every output within the tolerance of its reference" : "done";
  if (code == kExitMismatch) return "an output differs from its reference by more than the tolerance";
  if (code == kExitClosedPipe) return "standard output's reader closed the pipe";
  if (code > 128) return "interrupted by " + signalName(code - 128);
  return "a failure, which quorvix-run said on standard error (below); failed calls are marked "
         "and the library's failure lines listed further down";
}

// What the report draws of the timeline: the first frames the recorder kept and what ran before
// them (Init and its steps); what came later (Deinit, the writing of the outputs) belongs to no
// frame but would stretch the picture to the whole run.
std::vector<TimelineSpan> firstFrames(const TraceRecorder& trace) {
  const std::vector<TraceSpan> spans = trace.keptSpans();
  const std::vector<std::string> threads = trace.threads();
  double firstFrameUs = std::numeric_limits<double>::infinity();
  for (const TraceSpan& span : spans) {
    if (span.frame != kNoFrame) firstFrameUs = std::min(firstFrameUs, span.startUs);
  }
  std::vector<TimelineSpan> out;
  for (const TraceSpan& span : spans) {
    if (span.frame == kNoFrame && span.startUs > firstFrameUs) continue;
    out.push_back({threads.at(span.thread), span.name, span.startUs, span.durUs, span.frame});
  }
  return out;
}

// The HTML report: the run, its figures and its pictures, with the status the process exits
// with, written whole into `file` beside its name. False, with a line, when it cannot be.
bool stageRunReport(const Options& o, const Inputs& in, const Outputs& out, const Session& s,
                    const FramesDone& done, const nlohmann::ordered_json& summary, int exitCode,
                    StagedFile& file) {
  RunReport r;
  r.toolVersion = QUORVIX_RUN_VERSION;
  // The banner that Init logs first.
  r.libraryVersion = !s.logKept.records.empty() ? s.logKept.records.front().text
                                                : "(its banner is the first line of its log)";
  r.model = o.context;
  r.input = in.demo ? "the demo's noisy test chart" : o.input;
  r.commandLine = o.commandLine;
  r.settings = "frames " + std::to_string(o.frames) + ", buffer pairs " + std::to_string(o.buffers) +
               ", workers " + std::to_string(o.workers) +
               ", --recover " + std::to_string(o.recover) + ", --tolerance " + std::to_string(o.tolerance) +
               ", --run-model " + std::to_string(o.runModel) + ", stride " +
               std::to_string(s.initParam.stride) + ", slice height " + std::to_string(s.initParam.sliceHeight) +
               ", --perf-mode " + std::to_string(o.perfMode) + ", --test-power " + std::to_string(o.testPower) +
               ", --int-k " + std::to_string(o.intK) + ", --int-b " + std::to_string(o.intB) +
               ", --png-level " + std::to_string(o.pngLevel) + ", backend " + o.backend;
  r.date = s.date;
  r.width = in.frames.width();
  r.height = in.frames.height();
  r.bitWidth = o.bitWidth;
  r.exitCode = exitCode;
  r.exitMeaning = exitMeaning(exitCode, !o.expect.empty());
  r.said = problemsSaid();
  r.summary = summary;
  r.calls = &done.calls;
  r.recoveries = &done.recoveries;
  r.p50 = done.latency.p50;
  r.p90 = done.latency.p90;
  r.p99 = done.latency.p99;
  const bool comparing = !o.expect.empty();
  if (comparing || in.demo) {
    r.quality = comparing ? &done.comparison : &done.demoQuality;
    r.qualityAgainst = comparing ? "reference " + o.expect : "clean test chart (the demo's golden output)";
    r.referenceLabel = comparing ? "reference" : "clean chart";
    r.hasWorst = done.worst.hasReference;
    r.worstFrame = done.worst.frame;
    r.worstInput = &done.worst.input;
    r.worstOutput = &done.worst.output;
    r.worstReference = &done.worst.reference;
  }
  r.log = s.logKept.records;
  r.laterFailures = s.logKept.laterFailures;
  r.logDropped = s.logKept.dropped;
  r.logKept = LibraryLog::canKeep();
  if (!r.logKept) r.logWhere = "The library's log went to the Android log: adb logcat -s quorvixdsp007_ALGO";
  if (s.trace != nullptr) {
    r.timeline = firstFrames(*s.trace);
    const std::vector<std::string> threads = s.trace->threads();
    for (const TraceInstant& i : s.trace->keptInstants()) {
      r.timelineInstants.push_back({threads.at(i.thread), i.name, i.atUs, i.frame});
    }
    r.restartFrames = s.trace->restartFrames();
  }
  const std::string html = renderReport(r);
  return stageOutput(out, *out.report, [&html](FILE* f, const std::string& name, std::string& e) {
    if (std::fwrite(html.data(), 1, html.size(), f) == html.size()) return true;
    e = writeFailure(name, errno);
    return false;
  }, file);
}

// The --json summary, written whole into `file` beside its name (standard output: written).
bool stageSummary(const Outputs& out, const nlohmann::ordered_json& summary, StagedFile& file) {
  // A path that is not UTF-8 cannot be a JSON string: its stray bytes become U+FFFD, which a
  // script still tells apart, rather than the whole summary being lost.
  const std::string text =
      summary.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return stageOutput(out, *out.json, [&text](FILE* f, const std::string& name, std::string& e) {
    if (std::fwrite(text.data(), 1, text.size(), f) == text.size()) return true;
    e = writeFailure(name, errno);
    return false;
  }, file);
}

// The reports, last: the outputs put under their names, the comparison and the pictures, the
// timings and the trace, then the report and the JSON summary with the status the process exits
// with. Everything is written whole beside its name first, with the status as it stands, and
// renamed only once the status is settled: a signal that comes while the outputs or the reports
// are written still counts (the outputs then stay as they were, the reports are written again),
// and one that comes later waits for the exit, so that every file that states the status states
// the one the process ends with. Returns that status.
int writeReports(const Options& o, Inputs& in, Outputs& out, const Session& s, OutputSink& sink,
                 TimingsCsv* timings, FramesDone& done, Timeline& timeline) {
  bool ok = !done.failed() && s.deinitResult == 0 && s.logOk;
  std::string error;
  // An interrupted run's outputs would be cut short: the earlier files stay as they were.
  if (ok && interruptSignal() == 0) {
    bool staged;
    {
      TraceScope step(s.trace, "write the output");
      staged = sink.stage(error);
    }
    if (!staged) {
      sayProblem("%s", error.c_str());
      ok = false;
    }
  }
  PendingOutputs pictures;
  bool picturesOk = true;
  if (ok && interruptSignal() == 0) {
    TraceScope step(s.trace, "write the pictures");
    picturesOk = stagePictures(o, in, out, done.shown, pictures) &&
                 stageSavedInputs(in, out, pictures);
  }
  const bool comparing = !o.expect.empty();
  // The report on standard output is the run's result for its reader: one lost to a full disk
  // is a failed run. A reader that closed the pipe wanted no more: that says a run which would
  // have ended with 0, and hides no failure, mismatch or interrupt.
  bool closedPipe = false, stdoutLost = false;
  // --timings - or --json - to a reader that has gone: as for the report lines, no error.
  const auto dataReaderGone = [&out] { return readerGone(fileno(out.files.standardOutput())); };
  const auto statusOf = [&](int interrupt, bool fine) {
    const bool mismatch = fine && interrupt == 0 && comparing && !done.comparison.matches();
    int code = interrupt != 0 ? 128 + interrupt : !fine ? kExitFailure : mismatch ? kExitMismatch : 0;
    if (stdoutLost && code == 0) code = kExitFailure;
    if (closedPipe && code == 0) code = kExitClosedPipe;
    return code;
  };
  const auto sayInterrupted = [&](int interrupt, int code) {
    const std::string outputs = sink.mode() == OutputSink::Mode::Pattern
                                    ? "the files of the frames done are written"
                                    : o.output + " is left as it was";
    sayProblem("interrupted by %s after %llu of %u frames; Deinit ran; %s; exit code %d",
               signalName(interrupt).c_str(),
               static_cast<unsigned long long>(done.loop.framesDone), o.frames, outputs.c_str(),
               code);
  };

  // The status as it stands, assuming that what is left to write can be written.
  const int interruptBefore = interruptSignal();
  const bool completeBefore = ok && interruptBefore == 0;
  nlohmann::ordered_json comparison, demo;
  if (completeBefore && comparing) comparison = reportComparison(o, done.comparison, in.oneImage());
  if (completeBefore && in.demo) demo = reportDemo(o, in.noisy, in.clean, done.shown.output);
  const bool mismatch = completeBefore && picturesOk && comparing && !done.comparison.matches();
  // Said last, with the status the process exits with: a report that cannot be written after
  // a mismatch makes it 1, not 3.
  const auto sayMismatch = [&](int code) {
    const Comparison& c = done.comparison;
    sayProblem("%llu of %llu frames differ from %s by more than the tolerance %u (up to %u); "
               "exit code %d",
               static_cast<unsigned long long>(c.framesOutside),
               static_cast<unsigned long long>(c.frames), o.expect.c_str(), c.tolerance,
               c.maxAbsDiff, code);
  };
  int exitCode = statusOf(interruptBefore, ok && picturesOk);
  if (interruptBefore != 0) sayInterrupted(interruptBefore, exitCode);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    if (readerGone(STDOUT_FILENO)) {
      closedPipe = true;
    } else {
      sayProblem("the report could not be written to standard output; give --json a file to "
                 "keep the figures");
      stdoutLost = true;
    }
  }
  // The summary was to go to a reader that has gone.
  const bool summaryToGoneReader = out.json.has_value() && o.json == "-" && dataReaderGone();
  if (summaryToGoneReader) closedPipe = true;
  exitCode = statusOf(interruptBefore, ok && picturesOk);

  // The report and the summary are each written whole before either takes its name, so that
  // one that cannot be written (a full disk, /dev/full) makes the other say exit code 1. An
  // interrupted run keeps its signal's status: its timings and trace say so already.
  int interrupt = interruptBefore;
  bool complete = completeBefore;
  StagedFile reportFile, summaryFile;
  nlohmann::ordered_json summary;
  const auto buildSummary = [&] {
    summary = summaryJson(o, in, s, done);
    if (complete && comparing) summary["comparison"] = comparison;
    if (complete && in.demo) summary["demo"] = demo;
    summary["interrupted"] = interrupt != 0;
    if (interrupt != 0) summary["signal"] = signalName(interrupt);
    summary["exitCode"] = exitCode;
  };
  const auto stageJson = [&] {
    summary["exitCode"] = exitCode;
    return stageSummary(out, summary, summaryFile);
  };
  const auto failed = [&] {
    if (interrupt != 0 || exitCode == kExitFailure) return false;
    exitCode = kExitFailure;
    return true;
  };
  bool reportStaged = false, reportFailed = false;
  // The summary for the status as it is now, and the report of it written beside its name.
  const auto restageReport = [&] {
    reportFile.abandon();
    buildSummary();
    if (!out.report.has_value() || reportFailed) return;
    reportStaged = stageRunReport(o, in, out, s, done, summary, exitCode, reportFile);
    if (!reportStaged) {
      reportFailed = true;
      failed();
    }
  };
  restageReport();

  // From here on a signal changes nothing: it waits for the exit.
  interrupt = holdInterrupts();
  if (ok && interrupt == 0) {
    if (!sink.finish(error)) {
      sayProblem("%s", error.c_str());
      ok = false;
    } else if (sink.mode() == OutputSink::Mode::Pattern) {
      std::printf("output: %s (%llu files)\n", absolutePath(o.output).c_str(),
                  static_cast<unsigned long long>(sink.written()));
    } else {
      std::printf("output: %s\n", absolutePath(out.files.path(out.output)).c_str());
    }
  }
  complete = ok && interrupt == 0;
  if (!picturesOk) ok = false;
  if (complete && picturesOk) {
    for (PendingOutput& p : pictures) {
      if (!p.file.commit(error)) {
        sayProblem("%s", error.c_str());
        ok = false;
        break;
      }
      if (!p.line.empty()) std::printf("%s\n", p.line.c_str());
    }
  }
  // The timings and the summary tell most when a frame failed: written whenever frames ran.
  if (done.pooled && timings != nullptr) {
    const std::string trailer =
        interrupt == 0 ? std::string()
                       : "# interrupted by " + signalName(interrupt) + " after " +
                             std::to_string(done.loop.framesDone) + " of " +
                             std::to_string(o.frames) + " frames\n";
    if (!timings->finish(trailer, error)) {
      if (out.files.toStdout(*out.timings) && dataReaderGone()) {
        closedPipe = true;
      } else {
        sayProblem("%s", error.c_str());
        ok = false;
      }
    }
  }
  if (!finishTimeline(o, timeline, interrupt)) ok = false;
  const int settled = reportFailed && interrupt == 0 ? kExitFailure : statusOf(interrupt, ok);
  if (interrupt != interruptBefore) sayInterrupted(interrupt, settled);
  if (settled != exitCode || interrupt != interruptBefore) {
    // A signal while the reports were written, or a file that could not be put under its name.
    exitCode = settled;
    restageReport();
  }

  bool summaryStaged = false;
  if (out.json.has_value() && !summaryToGoneReader) {
    summaryStaged = stageJson();
    if (!summaryStaged && failed()) restageReport();
  }
  // A rename in a folder that took a new file fails only when the folder changed under the
  // run; the file that follows then says so too (the summary on standard output is out already).
  if (reportStaged) {
    if (!reportFile.commit(error)) {
      sayProblem("%s", error.c_str());
      if (failed() && summaryStaged && !out.files.toStdout(*out.json)) summaryStaged = stageJson();
    } else {
      std::printf("report: %s\n", absolutePath(o.report).c_str());
    }
  }
  if (summaryStaged && !summaryFile.commit(error)) {
    sayProblem("%s", error.c_str());
    if (failed() && out.report.has_value()) {
      restageReport();
      if (reportStaged && reportFile.commit(error)) {
        std::printf("report: %s\n", absolutePath(o.report).c_str());
      }
    }
  }
  if (mismatch) sayMismatch(exitCode);
  return exitCode;
}

int run(Options& o) {
  Outputs out;
  if (!settleOptions(o, out)) return kExitFailure;
  if (o.version) return printVersion(o);
  Inputs in;
  if (!checkInputs(o, in) || !checkOutputs(o, in, out)) return kExitFailure;
  // Until here nothing is written and no instance exists: a signal ends the checks at once, as
  // a long folder's would otherwise keep Ctrl-C waiting. From here on it ends the run as a run.
  catchInterrupts();
  Timeline timeline;  // before the session: it observes the library's calls to the end
  if (!startTimeline(out, timeline)) return kExitFailure;
  Session session;
  session.trace = timeline.recorder.get();
  if (!startSession(o, in, out, session)) {
    // A library that did not load, or a log file that could not be started: Init never ran, and
    // nothing is replaced (the trace's temporary goes with the timeline).
    if (session.initResult == 0) return kExitFailure;
    // The status is 1 whatever comes now; the trace and the report say so.
    finishTimeline(o, timeline, holdInterrupts());
    // A failed Init is what a bug report is about: the report has the run and the library's log.
    if (out.report.has_value()) {
      const FramesDone none;
      nlohmann::ordered_json summary = summaryJson(o, in, session, none);
      summary["exitCode"] = kExitFailure;
      StagedFile report;
      std::string error;
      if (stageRunReport(o, in, out, session, none, summary, kExitFailure, report) &&
          !report.commit(error)) {
        sayProblem("%s", error.c_str());
      }
    }
    return kExitFailure;
  }
  try {
    OutputSink sink(out.files, out.output, out.outputMode, o.pngLevel);
    std::optional<TimingsCsv> timings;
    if (out.timings.has_value()) timings.emplace(out.files, *out.timings);
    FramesDone done;
    runAllFrames(o, in, session, sink, timings ? &*timings : nullptr, done);
    endSession(session);
    return writeReports(o, in, out, session, sink, timings ? &*timings : nullptr, done, timeline);
  } catch (const std::bad_alloc&) {
    // The files being written went with their owners above, each temporary removed; the instance
    // is ended as on every other way out. Nothing reports a status: the one line says it.
    std::fputs("quorvix-run: out of memory: the run stopped; give fewer --workers and --buffers, "
               "a smaller model, or more memory (ulimit -v)\n",
               stderr);
    if (session.handle != nullptr) endSession(session);
    return kExitFailure;
  }
}

// The command line as a shell takes it back: words with anything but plain characters quoted.
std::string commandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    const std::string word = i == 0 ? "quorvix-run" : argv[i];
    const bool plain = !word.empty() &&
                       word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_./=:,+%@") == std::string::npos;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += (i == 0 ? "" : " ") + (plain ? word : quoted + "'");
  }
  return line;
}

}  // namespace
}  // namespace quorvix_run

int main(int argc, char** argv) {
  // A standard stream the caller closed (>&-) keeps its number: the first file opened would
  // otherwise take it, and the report lines would be written into the trace or the log file.
  // Read-only, so that what is printed there fails as it did on the closed stream.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
  // Line-buffered, so that the results interleave in order with the library's log on stderr.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  quorvix_run::Options o;
  CLI::App app{
      "Runs the Quorvix image algorithm on 16-bit images: Init, a number of frames, Deinit.\n"
      "Without arguments it runs the demo: the demo model on a noisy test chart of the model's\n"
      "size, with the PSNR of the noisy input and of the output against the clean chart."};
  app.footer(
      "Every file is written beside its name and renamed over it once whole: a file appears\n"
      "whole or not at all, and nothing is replaced before Init has run. Inputs and outputs\n"
      "are checked before Init.\n"
      "Exit codes: 0 done (and every output within --tolerance of --expect); 1 a failure, said\n"
      "on stderr (from a failed Init on the log file, the --trace and the --report are\n"
      "written, after Init also the --json summary, the --timings and a pattern's files of\n"
      "the frames done; every other file stays as it was); 3 an output differs from --expect\n"
      "by more than --tolerance (after Deinit; everything written); 130 or 143 SIGINT or\n"
      "SIGTERM: the running frame ends, Deinit runs, and what exit code 1 leaves is written,\n"
      "marked interrupted (a second signal ends the run at once: a file already renamed is\n"
      "whole, every other stays as it was); 141 standard output's reader closed the pipe on a\n"
      "run that would have ended with 0 (everything written); any other value is a\n"
      "command-line error. The --json summary holds the exit code.");
  const uint32_t maxSide = static_cast<uint32_t>(quorvix_run::kMaxFramePixels);
  app.add_option("input", o.input,
                 "16-bit grayscale input: an image (.png, .pgm (P5) or raw), a folder of images "
                 "taken in name order, or a raw file of several frames");
  app.add_option("-o,--output", o.output,
                 "Output image: .png, .pgm, or raw (.raw, .bin, a device or a pipe) by extension; any other "
                 "name is refused. For a sequence: a pattern with "
                 "one %d field in the file's name, at most 9 wide (out_%04d.png), or one raw file "
                 "of every frame; %% is a % (default: quorvix-run-out.png in the current "
                 "directory, or in the temporary directory)");
  app.add_option("--context", o.context, "Cached context binary (default: the demo model)");
  app.add_option("--backend", o.backend, "Backend library path handed to the DSP")
      ->capture_default_str();
  app.add_option("--library", o.library,
                 "The library to load (default: the one built beside this program)");
  app.add_option("--log-file", o.logFile, "Write the library's log to this file");
  app.add_option("--save-input", o.saveInput, "Also write the (first) input frame to this file");
  app.add_option("--save-clean", o.saveClean, "Demo: also write the clean test chart");
  app.add_option("--expect", o.expect,
                 "Reference output, as the input is given (one frame, or one per input frame): "
                 "print the max abs diff, the differing pixels, the first one, the PSNR and the SSIM "
                 "(the mean of the frames')");
  app.add_option("--tolerance", o.tolerance, "Largest accepted absolute difference from --expect")
      ->check(CLI::Range(0u, 65535u))
      ->capture_default_str();
  app.add_option("--diff", o.diff,
                 "8-bit picture of |output - reference|, the largest difference white");
  app.add_option("--side-by-side", o.sideBySide,
                 "8-bit picture of input, output (and reference) side by side (demo: clean, "
                 "noisy, output; default quorvix-run-side-by-side.png)");
  app.add_option("--timings", o.timings,
                 "CSV of every frame call: index,microseconds,result (-: standard output, the "
                 "report then goes to stderr)");
  app.add_option("--json", o.json,
                 "The whole summary as JSON, comparison and exit code included (-: standard "
                 "output, the report then goes to stderr)");
  app.add_option("--trace", o.trace,
                 "The run's timeline as trace-event JSON for Perfetto's viewer or chrome://tracing: "
                 "per thread each frame's reading, the library call (on a host with the "
                 "emulator's steps inside), comparing and writing; Init, Deinit, restarts and "
                 "recoveries");
  app.add_option("--report", o.report,
                 "One self-contained HTML page of the run: latency plots, PSNR and SSIM per frame "
                 "and the worst frame's pictures (with --expect), the library's log (demo default: "
                 "quorvix-run-report.html beside the output)");
  app.add_option("--width", o.width, "Width of a raw input image")
      ->check(CLI::Range(uint32_t{1}, maxSide));
  app.add_option("--height", o.height, "Height of a raw input image")
      ->check(CLI::Range(uint32_t{1}, maxSide));
  CLI::Option* framesOption = app.add_option(
      "--frames", o.frames,
      "Frames to process (default: each frame of a sequence once; one image 30 times, for the "
      "latency, or once with --expect, which compares one image's output once however often it "
      "runs; the demo 30 times); more than a sequence holds loops over it")
      ->check(CLI::Range(1u, 1000000u))
      ->capture_default_str();
  app.add_option("--buffers", o.buffers,
                 "Shared-memory buffer pairs in the pool: the frames in flight, read ahead of the "
                 "running frame and compared and written behind it (default: 2 more than "
                 "--workers, at most 64)")
      ->check(CLI::Range(1u, quorvix_run::kMaxBuffers));
  app.add_option("--png-level", o.pngLevel,
                 "Compression of the 16-bit PNGs that -o writes: 0 stores the samples (fastest, "
                 "largest), 1 Huffman codes only (default: 4 to 22 times faster than libpng's "
                 "default for files at most 3 % larger), 2 to 9 zlib's levels (6: libpng's "
                 "default; 9: smallest, slowest)")
      ->check(CLI::Range(0u, quorvix_run::kMaxPngLevel));
  app.add_option("--workers", o.workers,
                 "Threads that read, compare and write frames while the library's calls run on "
                 "their own thread; the outputs do not depend on it (default: one per usable CPU)")
      ->check(CLI::Range(1u, 1024u));
  app.add_option("--recover", o.recover,
                 "When a frame fails: Deinit, Init and retry it, at most this many times in a row")
      ->check(CLI::Range(0u, 1000u))
      ->capture_default_str();
  app.add_option("--seed", o.seed, "Demo: seed of the noise")->capture_default_str();
  app.add_option("--noise", o.noise, "Demo: noise sigma in percent of the range")
      ->check(CLI::Validator(
          [](std::string& value) {
            // CLI::Range would print its bounds as "0.000000 to 50.000000".
            const double d = std::strtod(value.c_str(), nullptr);
            return d >= 0 && d <= 50 ? std::string()
                                     : "Value " + value + " not in range 0 to 50 (percent)";
          },
          "0 to 50"))
      ->capture_default_str();
  app.add_option("--run-model", o.runModel, "1: run the model; 0: pass the frame through")
      ->check(CLI::Range(0, 1))
      ->capture_default_str();
  app.add_option("--bit-width", o.bitWidth, "Significant bits per pixel")
      ->check(CLI::Range(1, 16))
      ->capture_default_str();
  app.add_option("--stride", o.stride, "Stride handed to the DSP (default: the image width)");
  app.add_option("--slice-height", o.sliceHeight,
                 "Slice height handed to the DSP (default: the image height)");
  app.add_option("--perf-mode", o.perfMode, "Performance mode handed to the DSP")
      ->capture_default_str();
  app.add_option("--test-power", o.testPower, "Power test flag handed to the DSP (0 to 255)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  app.add_option("--int-k", o.intK, "intK handed to the DSP")->capture_default_str();
  app.add_option("--int-b", o.intB, "intB handed to the DSP")->capture_default_str();
  app.add_flag("-v,--verbose", o.verbose, "Print every frame's result");
  app.add_flag("--version", o.version, "Print the tool's and the library's version");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  o.framesGiven = framesOption->count() > 0;
  o.commandLine = quorvix_run::commandLine(argc, argv);
  // A reader that closes standard output stops the printing only: the frames, the outputs, Deinit
  // and the reports still run, and the status says what happened.
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) fails the write that passes it with EFBIG, which the run
  // reports and recovers from, rather than killing the process with its temporaries in place.
  signal(SIGXFSZ, SIG_IGN);
  try {
    return quorvix_run::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvix-run: %s\n", e.what());
    return quorvix_run::kExitFailure;
  }
}
