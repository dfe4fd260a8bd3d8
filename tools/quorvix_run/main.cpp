// quorvix-run: drives libquorvix_cdsp.so the way a camera pipeline does. It loads the library,
// feeds a frame or a sequence of frames through a pool of shared-memory buffers, runs Init, the
// frames and Deinit, writes the outputs, compares them with a reference and reports every call's
// result and the latency distribution. Without arguments it runs the demo: the demo model on a
// noisy test chart, with the model's gain in dB and a picture to look at.
#include <android/log.h>
#include <poll.h>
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
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "compare.h"
#include "demo.h"
#include "engine.h"
#include "image_io.h"
#include "quorvix_cdsp.h"
#include "sequence.h"
#include "summary.h"

namespace quorvix_run {
namespace {

constexpr const char* kLibraryTag = "quorvixdsp007_ALGO";
constexpr const char* kDefaultBackend = "libQnnBackend.so";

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
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames = 30;
  uint32_t buffers = 3;
  uint32_t workers = 0;  // 0: one per usable CPU
  uint32_t recover = 0;
  uint32_t tolerance = 0;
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

bool isFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> cwd(4096);
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  const std::string dir(cwd.data());
  return dir + (dir.back() == '/' ? "" : "/") + path;
}

// Where a file goes when no option names it: the current directory if it can be written, the
// temporary directory otherwise.
std::string defaultPath(const char* name) {
  if (access(".", W_OK) == 0) return absolute(name);
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name;
}

// liblog takes a logger of the program's own on a host, and on Android from API level 30 on.
#if !defined(__ANDROID__) || __ANDROID_API__ >= 30
#define QUORVIX_RUN_CAN_SET_LOGGER 1
#endif

// The library's log, written to a file instead of the platform's log. liblog's hook takes no
// context, so the file is held here for the life of the program; the library's calls all come
// from one thread.
FILE* gLogFile = nullptr;
uint64_t gLogRecords = 0;
uint64_t gLogLost = 0;
int gLogErrno = 0;
// What the version probe captures: the library's first record.
std::string* gCapture = nullptr;

#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
std::string recordText(const char* message) {
  std::string text = message != nullptr ? message : "";
  // One record per line: the library's own messages differ in their endings.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void fileLogger(const struct __android_logger_data* data, const char* message) {
  if (gLogFile == nullptr) return;
  static constexpr char kLetters[] = "??VDIWEF";
  const int p = data->priority;
  const char letter = (p >= 0 && p < 8) ? kLetters[p] : '?';
  // Flushed record by record: a run stopped by a signal keeps every record written so far.
  errno = 0;
  if (std::fprintf(gLogFile, "%c %s: %s\n", letter, data->tag != nullptr ? data->tag : "",
                   recordText(message).c_str()) < 0 ||
      std::fflush(gLogFile) != 0) {
    if (gLogErrno == 0) gLogErrno = errno != 0 ? errno : EIO;
    ++gLogLost;
    return;
  }
  ++gLogRecords;
}

void captureLogger(const struct __android_logger_data*, const char* message) {
  if (gCapture != nullptr && gCapture->empty()) *gCapture = recordText(message);
}

// Where the library's log goes when no file takes it.
void platformLogger(const struct __android_logger_data* data, const char* message) {
#if defined(__ANDROID__)
  __android_log_logd_logger(data, message);
#else
  __android_log_stderr_logger(data, message);
#endif
}
#endif

// Routes the library's log and says where it goes. False when the log file cannot be used.
bool setUpLog(const Options& o) {
  if (!o.logFile.empty()) {
#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
    gLogFile = std::fopen(o.logFile.c_str(), "w");
    if (gLogFile == nullptr) {
      std::fprintf(stderr, "quorvix-run: cannot write the log file %s: %s\n", o.logFile.c_str(),
                   std::strerror(errno));
      return false;
    }
    __android_log_set_logger(fileLogger);
    __android_log_set_minimum_priority(ANDROID_LOG_INFO);
    std::printf("library log: written to %s\n", absolute(o.logFile).c_str());
    return true;
#else
    std::fprintf(stderr, "quorvix-run: --log-file needs Android API level 30 or later; read the "
                         "log with adb logcat -s %s\n", kLibraryTag);
    return false;
#endif
  }
#if defined(__ANDROID__)
  std::printf("library log: Android log, tag %s (adb logcat -s %s)\n", kLibraryTag, kLibraryTag);
#else
  __android_log_set_logger(platformLogger);
  __android_log_set_minimum_priority(ANDROID_LOG_INFO);
  std::printf("library log: shown on stderr, tag %s\n", kLibraryTag);
#endif
  return true;
}

// Closes the log file. False, with a line, when any record could not be written.
bool finishLog(const Options& o) {
  if (gLogFile == nullptr) return true;
#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
  __android_log_set_logger(platformLogger);
#endif
  if (std::fclose(gLogFile) != 0 && gLogErrno == 0) gLogErrno = errno;
  gLogFile = nullptr;
  if (gLogErrno != 0) {
    std::fprintf(stderr,
                 "quorvix-run: writing the log file %s failed: %s; %llu of %llu records are "
                 "lost; give a --log-file on a writable disk\n",
                 o.logFile.c_str(), std::strerror(gLogErrno),
                 static_cast<unsigned long long>(gLogLost),
                 static_cast<unsigned long long>(gLogLost + gLogRecords));
    return false;
  }
  std::printf("library log: %llu records in the log file\n",
              static_cast<unsigned long long>(gLogRecords));
  return true;
}

// The library's version is the banner its Init logs first. An Init without a handle slot logs
// it, refuses the call and takes nothing.
std::string libraryVersion(Library& lib) {
  std::string banner;
#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
  gCapture = &banner;
  __android_log_set_logger(captureLogger);
  (void)lib.init(nullptr, nullptr, 0);
  __android_log_set_logger(platformLogger);
  gCapture = nullptr;
#else
  (void)lib;
#endif
  return banner.empty() ? "(the library logged no banner)" : banner;
}

void explainFrameFailure(const Options& o, uint32_t width, uint32_t height) {
  uint32_t modelWidth = 0, modelHeight = 0;
  std::string ignored;
  if (modelInputSize(o.context, modelWidth, modelHeight, ignored) &&
      (modelWidth != width || modelHeight != height)) {
    std::fprintf(stderr,
                 "quorvix-run: the image is %ux%u, but the model in %s takes %ux%u frames\n",
                 width, height, o.context.c_str(), modelWidth, modelHeight);
  } else {
    std::fprintf(stderr, "quorvix-run: the DSP refused the frame; its error code is in the "
                         "library log\n");
  }
}

// A file the run writes that is also one it reads would be truncated before, or while, it is
// read: the log file before Init reads the model, an output while a sequence is still being read
// frame by frame, a reference before it is compared.
bool outputsAreNotInputs(const Options& o, const FrameSource& inputs, const FrameSource& references) {
  struct Read {
    dev_t dev;
    ino_t ino;
    std::string what;
  };
  std::vector<Read> reads;
  auto addRead = [&reads](const std::string& path, const std::string& what) {
    struct stat st {};
    if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      reads.push_back({st.st_dev, st.st_ino, what});
    }
  };
  addRead(o.context, "the context binary (--context)");
  addRead(o.library, "the library (--library)");
  const std::vector<std::string> inputFiles = inputs.files(), referenceFiles = references.files();
  for (const std::string& f : inputFiles) {
    addRead(f, inputFiles.size() == 1 && f == o.input ? "the input image" : "the input frame " + f);
  }
  for (const std::string& f : referenceFiles) {
    addRead(f, referenceFiles.size() == 1 && f == o.expect ? "the reference (--expect)"
                                                           : "the reference frame " + f);
  }
  auto check = [&reads](const std::string& path, const char* what, const char* option) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return true;
    for (const Read& r : reads) {
      if (r.dev == st.st_dev && r.ino == st.st_ino) {
        std::fprintf(stderr, "quorvix-run: %s %s is %s; give %s another path\n", what, path.c_str(),
                     r.what.c_str(), option);
        return false;
      }
    }
    return true;
  };
  bool isPattern = false;
  std::string ignored;
  if (outputPattern(o.output, isPattern, ignored) && isPattern) {
    for (uint64_t i = 0; i < o.frames; ++i) {
      if (!check(patternPath(o.output, i), "the output", "-o")) return false;
    }
  } else if (!check(o.output, "the output", "-o")) {
    return false;
  }
  return check(o.logFile, "the log file", "--log-file") &&
         check(o.diff, "the difference picture", "--diff") &&
         check(o.sideBySide, "the side-by-side picture", "--side-by-side") &&
         check(o.timings, "the timings", "--timings") && check(o.json, "the summary", "--json") &&
         check(o.saveInput, "the saved input", "--save-input") &&
         check(o.saveClean, "the saved clean chart", "--save-clean");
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
      std::fprintf(stderr, "quorvix-run: cannot size the demo frame: %s\n", error.c_str());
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
      std::fprintf(stderr, "quorvix-run: input image not found: %s\n", o.input.c_str());
      return false;
    }
    if (!inputs.open(o.input, o.width, o.height, error)) {
      std::fprintf(stderr, "quorvix-run: %s\n", error.c_str());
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
    std::fprintf(stderr, "quorvix-run: reference not found: %s\n", o.expect.c_str());
    return false;
  }
  if (!references.open(o.expect, o.width, o.height, error)) {
    std::fprintf(stderr, "quorvix-run: %s\n", error.c_str());
    return false;
  }
  if (references.width() != inputs.width() || references.height() != inputs.height()) {
    std::fprintf(stderr, "quorvix-run: the reference %s is %ux%u, but the input is %ux%u\n",
                 o.expect.c_str(), references.width(), references.height(), inputs.width(),
                 inputs.height());
    return false;
  }
  if (references.size() != 1 && references.size() != inputs.size()) {
    std::fprintf(stderr,
                 "quorvix-run: the reference %s holds %zu frames and the input %zu; give one "
                 "reference frame, or one for each input frame\n",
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
    std::string list;
    for (const Recovery& rec : r.recoveries) {
      char item[96];
      std::snprintf(item, sizeof item, "%sframe %llu (%u restart%s, %.2f ms)",
                    list.empty() ? "" : ", ", static_cast<unsigned long long>(rec.frame),
                    rec.restarts, rec.restarts == 1 ? "" : "s", rec.milliseconds);
      list += item;
    }
    std::printf("recovered: %zu frames after a restart: %s\n", r.recoveries.size(), list.c_str());
  }
}

// Prints the comparison with --expect and gives it for the JSON summary.
nlohmann::ordered_json reportComparison(const Options& o, const Comparison& comparison) {
  const double db = psnrDb(comparison.sumSquares, comparison.pixels, o.bitWidth);
  std::printf("compare with %s: %llu of %llu pixels differ (%llu by more than %u) in %llu "
              "frame%s; max abs diff %u; PSNR %s dB at %d bits\n",
              o.expect.c_str(), static_cast<unsigned long long>(comparison.differing),
              static_cast<unsigned long long>(comparison.pixels),
              static_cast<unsigned long long>(comparison.outside), comparison.tolerance,
              static_cast<unsigned long long>(comparison.frames), comparison.frames == 1 ? "" : "s",
              comparison.maxAbsDiff,
              psnrText(db).c_str(), o.bitWidth);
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
  return {{"seed", o.seed},
          {"noisePercent", o.noise},
          {"psnrNoisyDb", psnrJson(noisyDb)},
          {"psnrOutputDb", psnrJson(outDb)},
          {"gainDb", psnrJson(outDb - noisyDb)}};
}

// The --diff and --side-by-side pictures of the frame that `shown` kept.
bool writePictures(const Options& o, bool demo, const Image& clean, const Shown& shown) {
  std::string error;
  if (!o.diff.empty()) {
    if (!writeGray8(o.diff, diffPicture(shown.output, shown.reference), error)) {
      std::fprintf(stderr, "quorvix-run: %s\n", error.c_str());
      return false;
    }
    std::printf("difference of frame %llu: %s\n", static_cast<unsigned long long>(shown.frame),
                absolute(o.diff).c_str());
  }
  if (o.sideBySide.empty()) return true;
  std::vector<const Image*> panels;
  const char* order;
  if (demo) {
    panels = {&clean, &shown.input, &shown.output};
    order = "clean, noisy, output";
  } else if (shown.hasReference) {
    panels = {&shown.input, &shown.output, &shown.reference};
    order = "input, output, reference";
  } else {
    panels = {&shown.input, &shown.output};
    order = "input, output";
  }
  if (!writeGray8(o.sideBySide, sideBySide(panels, o.bitWidth), error)) {
    std::fprintf(stderr, "quorvix-run: %s\n", error.c_str());
    return false;
  }
  std::printf("side by side (%s) of frame %llu: %s\n", order,
              static_cast<unsigned long long>(shown.frame), absolute(o.sideBySide).c_str());
  return true;
}

// Writes the JSON summary. False, with a line, when it cannot be written whole.
bool writeJson(const std::string& path, const nlohmann::ordered_json& summary) {
  // A path that is not UTF-8 cannot be a JSON string: its stray bytes become U+FFFD, which a
  // script still tells apart, rather than the whole summary being lost.
  const std::string text =
      summary.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  FILE* f = std::fopen(path.c_str(), "w");
  bool written = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size() &&
                 std::fflush(f) == 0;
  int why = errno;
  if (f != nullptr && std::fclose(f) != 0 && written) {
    written = false;
    why = errno;
  }
  if (!written) std::fprintf(stderr, "quorvix-run: %s: %s\n", path.c_str(), std::strerror(why));
  return written;
}

int run(Options& o) {
  const std::string exeDir = executableDir();
  const bool demo = o.input.empty();
  if (o.library.empty()) o.library = canonical(exeDir + "/../lib/libquorvix_cdsp.so");
  if (o.context.empty()) o.context = canonical(exeDir + "/../share/quorvix/models/demo.ctx");
  if (o.output.empty()) o.output = defaultPath("quorvix-run-out.png");
  if (demo && o.sideBySide.empty()) {
    // Beside the output, where a person looks for it.
    const size_t slash = o.output.find_last_of('/');
    o.sideBySide = (slash == std::string::npos ? std::string() : o.output.substr(0, slash + 1)) +
                   "quorvix-run-side-by-side.png";
  }

  if (o.version) {
    Library lib;
    if (!lib.load(o.library)) return kExitFailure;
    std::printf("quorvix-run %s\nlibrary: %s: %s\n", QUORVIX_RUN_VERSION, o.library.c_str(),
                libraryVersion(lib).c_str());
    return 0;
  }
  if (!fileExists(o.context)) {
    std::fprintf(stderr, "quorvix-run: context binary not found: %s\n", o.context.c_str());
    return kExitFailure;
  }
  if (isFolder(o.context)) {
    std::fprintf(stderr, "quorvix-run: %s: is a folder; give the context binary's file\n",
                 o.context.c_str());
    return kExitFailure;
  }
  if (!o.diff.empty() && o.expect.empty()) {
    std::fprintf(stderr, "quorvix-run: --diff pictures the difference from a reference; give "
                         "--expect as well\n");
    return kExitFailure;
  }

  FrameSource inputs;
  Image clean, noisy;  // the demo's chart before and after the noise
  FrameSource references;
  if (!loadInputs(o, demo, inputs, clean, noisy) || !loadReferences(o, inputs, references)) {
    return kExitFailure;
  }
  const uint32_t width = inputs.width(), height = inputs.height();
  const bool sequence = inputs.size() > 1;
  // A sequence runs once through by default; --frames shortens it or loops over it.
  if (sequence && !o.framesGiven) o.frames = static_cast<uint32_t>(std::min<size_t>(inputs.size(), 1000000));
  if (!outputsAreNotInputs(o, inputs, references)) return kExitFailure;
  std::string error;
  if (demo && !o.saveClean.empty() && !writeImage(o.saveClean, clean, error)) {
    std::fprintf(stderr, "quorvix-run: %s\n", error.c_str());
    return kExitFailure;
  }
  OutputSink sink;
  if (!sink.open(o.output, sequence, inputs.size(), error)) {
    std::fprintf(stderr, "quorvix-run: %s\n", error.c_str());
    return kExitFailure;
  }
  if (!o.saveInput.empty()) {
    Image first;
    if (!inputs.read(0, first, error) || !writeImage(o.saveInput, first, error)) {
      std::fprintf(stderr, "quorvix-run: %s\n", error.c_str());
      return kExitFailure;
    }
  }

  Library lib;
  if (!lib.load(o.library)) return kExitFailure;
  std::printf("library: %s\n", o.library.c_str());
  if (!setUpLog(o)) return kExitFailure;

  QnnDspInitParam initParam{};
  initParam.backendLibPath = o.backend.c_str();
  initParam.cachedBinaryPath = o.context.c_str();
  initParam.stride = o.stride.value_or(static_cast<int32_t>(width));
  initParam.sliceHeight = o.sliceHeight.value_or(static_cast<int32_t>(height));
  initParam.perfMode = o.perfMode;
  initParam.testPower = static_cast<uint8_t>(o.testPower);

  QnnDspHandle* handle = nullptr;
  const auto initStart = std::chrono::steady_clock::now();
  const int32_t initResult = lib.init(&handle, &initParam, sizeof initParam);
  const double initMs = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - initStart).count();
  std::printf("QnnDspAlgoInit -> %d (%.2f ms)\n", initResult, initMs);
  if (initResult != 0) {
    std::fprintf(stderr, "quorvix-run: initialization failed; the library log names the "
                         "failing step\n");
    finishLog(o);
    return kExitFailure;
  }

  FrameLoop loop;
  loop.lib = &lib;
  loop.initParam = &initParam;
  loop.frameParam.inWidth = static_cast<int32_t>(width);
  loop.frameParam.inHeight = static_cast<int32_t>(height);
  loop.frameParam.stride = initParam.stride;
  loop.frameParam.sliceHeight = initParam.sliceHeight;
  loop.frameParam.imgBitWidth = o.bitWidth;
  loop.frameParam.intK = o.intK;
  loop.frameParam.intB = o.intB;
  loop.frameParam.runModel = static_cast<uint8_t>(o.runModel);
  loop.inputs = &inputs;
  loop.frames = o.frames;
  loop.buffers = o.buffers;
  loop.workers = o.workers;
  loop.recover = o.recover;
  loop.verbose = o.verbose;
  loop.keepInputs = true;

  Comparison comparison;
  comparison.tolerance = o.tolerance;
  Shown shown;
  const bool keepShown = !o.diff.empty() || !o.sideBySide.empty() || demo;
  Image output{width, height, {}};
  Image reference;
  const bool comparing = !o.expect.empty();
  // In frame order, one frame at a time; the references are read here, one at a time.
  FrameConsumer consume;
  consume.commit = [&](const FrameView& frame, std::string& why) {
    const uint64_t index = frame.index;
    const Image& input = *frame.input;
    output.pixels.assign(frame.output, frame.output + input.pixels.size());
    bool differs = false;
    if (comparing) {
      if (!references.read(static_cast<size_t>(index % references.size()), reference, why)) {
        return false;
      }
      const uint64_t before = comparison.differing;
      comparison.add(index, output, reference);
      differs = comparison.differing != before;
    }
    if (keepShown && !shown.pinned) {
      shown.frame = index;
      shown.input = input;
      shown.output = output;
      if (comparing) shown.reference = reference;
      shown.hasReference = comparing;
      shown.pinned = differs;
    }
    return sink.add(index, output, why);
  };

  LoopResult loopResult;
  const bool pooled = runFrames(loop, handle, consume, loopResult);
  if (!pooled) std::fprintf(stderr, "quorvix-run: %s\n", loopResult.error.c_str());
  if (loopResult.frameFailed) {
    if (!loopResult.error.empty()) {
      std::fprintf(stderr, "quorvix-run: %s\n", loopResult.error.c_str());
    } else {
      explainFrameFailure(o, width, height);
    }
  }
  if (loopResult.consumerFailed || loopResult.readFailed) {
    std::fprintf(stderr, "quorvix-run: %s\n", loopResult.error.c_str());
  }

  const Latency latency = latencyOf(loopResult.frameMs);
  const double fps = loopResult.loopMs > 0 ? loopResult.framesDone * 1000.0 / loopResult.loopMs : 0;
  if (pooled) printLoop(o, loopResult, latency, fps);

  int32_t deinitResult = 0;
  if (handle != nullptr) {
    deinitResult = lib.deinit(&handle);
    std::printf("QnnDspAlgoDeinit -> %d\n", deinitResult);
  }
  const bool logOk = finishLog(o);
  bool ok = pooled && !loopResult.frameFailed && !loopResult.consumerFailed &&
            !loopResult.readFailed && deinitResult == 0 && logOk;

  if (ok && !sink.finish(error)) {
    std::fprintf(stderr, "quorvix-run: %s\n", error.c_str());
    ok = false;
  }
  if (ok) {
    if (sink.mode() == OutputSink::Mode::Pattern) {
      std::printf("output: %s (%llu files)\n", absolute(o.output).c_str(),
                  static_cast<unsigned long long>(sink.written()));
    } else {
      std::printf("output: %s\n", absolute(o.output).c_str());
    }
  }

  nlohmann::ordered_json summary;
  summary["tool"] = {{"name", "quorvix-run"}, {"version", QUORVIX_RUN_VERSION}};
  summary["input"] = demo ? "demo" : o.input;
  summary["context"] = o.context;
  summary["init"] = {{"result", initResult}, {"milliseconds", initMs}};
  summary["frames"] = {{"requested", o.frames},
                       {"done", loopResult.framesDone},
                       {"failedCalls", loopResult.failedCalls},
                       {"buffers", o.buffers},
                       {"framesPerSecond", fps}};
  summary["latencyMs"] = {{"min", latency.min}, {"p50", latency.p50}, {"p90", latency.p90},
                          {"p99", latency.p99}, {"max", latency.max}, {"mean", latency.mean}};
  nlohmann::ordered_json recoveries = nlohmann::ordered_json::array();
  for (const Recovery& r : loopResult.recoveries) {
    recoveries.push_back({{"frame", r.frame}, {"restarts", r.restarts}, {"milliseconds", r.milliseconds}});
  }
  summary["recoveries"] = recoveries;
  summary["deinit"] = {{"result", deinitResult}};

  if (ok && comparing) summary["comparison"] = reportComparison(o, comparison);
  if (ok && demo) summary["demo"] = reportDemo(o, noisy, clean, shown.output);
  if (ok && !writePictures(o, demo, clean, shown)) ok = false;
  // The timings and the summary tell most when a frame failed: written whenever frames ran.
  if (pooled && !o.timings.empty() && !writeTimings(o.timings, loopResult.calls, error)) {
    std::fprintf(stderr, "quorvix-run: %s\n", error.c_str());
    ok = false;
  }
  const bool mismatch = ok && comparing && !comparison.matches();
  const int exitCode = !ok ? kExitFailure : mismatch ? kExitMismatch : 0;
  if (mismatch) {
    std::fprintf(stderr,
                 "quorvix-run: %llu of %llu frames differ from %s by more than the tolerance %u "
                 "(up to %u); exit code %d\n",
                 static_cast<unsigned long long>(comparison.framesOutside),
                 static_cast<unsigned long long>(comparison.frames), o.expect.c_str(),
                 comparison.tolerance, comparison.maxAbsDiff, kExitMismatch);
  }
  if (!o.json.empty()) {
    summary["exitCode"] = exitCode;
    if (!writeJson(o.json, summary)) return kExitFailure;
  }
  return exitCode;
}

}  // namespace
}  // namespace quorvix_run

int main(int argc, char** argv) {
  // Line-buffered, so that the results interleave in order with the library's log on stderr.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  quorvix_run::Options o;
  CLI::App app{
      "Runs the Quorvix image algorithm on 16-bit images: Init, a number of frames, Deinit.\n"
      "Without arguments it runs the demo: the demo model on a noisy test chart of the model's\n"
      "size, with the PSNR of the noisy input and of the output against the clean chart."};
  app.footer(
      "Exit codes: 0 done (and every output within --tolerance of --expect); 1 a failure, said\n"
      "on stderr; 3 an output differs from --expect by more than --tolerance (after Deinit);\n"
      "141 standard output's reader closed the pipe; any other value is a command-line error.");
  const uint32_t maxSide = static_cast<uint32_t>(quorvix_run::kMaxFramePixels);
  app.add_option("input", o.input,
                 "16-bit grayscale input: an image (.png, .pgm (P5) or raw), a folder of images "
                 "taken in name order, or a raw file of several frames");
  app.add_option("-o,--output", o.output,
                 "Output image; .png, .pgm or raw by extension. For a sequence: a pattern with "
                 "one %d field (out_%04d.png) or one raw file of every frame (default: "
                 "quorvix-run-out.png in the current directory, or in the temporary directory)");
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
                 "print the max abs diff, the differing pixels, the first one and the PSNR");
  app.add_option("--tolerance", o.tolerance, "Largest accepted absolute difference from --expect")
      ->check(CLI::Range(0u, 65535u))
      ->capture_default_str();
  app.add_option("--diff", o.diff,
                 "8-bit picture of |output - reference|, the largest difference white");
  app.add_option("--side-by-side", o.sideBySide,
                 "8-bit picture of input, output (and reference) side by side (demo: clean, "
                 "noisy, output; default quorvix-run-side-by-side.png)");
  app.add_option("--timings", o.timings, "CSV of every frame call: index,microseconds,result");
  app.add_option("--json", o.json, "The whole summary as JSON, comparison included");
  app.add_option("--width", o.width, "Width of a raw input image")
      ->check(CLI::Range(uint32_t{1}, maxSide));
  app.add_option("--height", o.height, "Height of a raw input image")
      ->check(CLI::Range(uint32_t{1}, maxSide));
  CLI::Option* framesOption = app.add_option(
      "--frames", o.frames,
      "Frames to process (default: 30, or each frame of a sequence once); more than a sequence "
      "holds loops over it")
      ->check(CLI::Range(1u, 1000000u))
      ->capture_default_str();
  app.add_option("--buffers", o.buffers,
                 "Shared-memory buffer pairs in the pool, filled ahead of the running frame")
      ->check(CLI::Range(1u, 64u))
      ->capture_default_str();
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
  int code;
  try {
    code = quorvix_run::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvix-run: %s\n", e.what());
    code = quorvix_run::kExitFailure;
  }
  // The report is the run's result for its reader: one lost to a full disk is a failed run. A
  // reader that closed the pipe wanted no more.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    if (quorvix_run::readerGone(STDOUT_FILENO)) return quorvix_run::kExitClosedPipe;
    std::fprintf(stderr, "quorvix-run: the report could not be written to standard output; "
                         "give --json a file to keep the figures\n");
    return code == 0 ? quorvix_run::kExitFailure : code;
  }
  return code;
}
