// quorvix-run: drives libquorvix_cdsp.so the way a camera pipeline does. It loads the library,
// puts a 16-bit frame into shared memory, runs Init, a number of frames and Deinit, writes the
// output frame and reports every call's result and its timing. Without arguments it runs the
// demo model that the build produces, on a generated frame of the model's size.
#include <android/log.h>
#include <dlfcn.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "demo.h"
#include "image_io.h"
#include "platform/fastrpc.h"
#include "quorvix_cdsp.h"

namespace quorvix_run {
namespace {

constexpr const char* kLibraryTag = "quorvixdsp007_ALGO";
constexpr const char* kDefaultBackend = "libQnnBackend.so";

struct Options {
  std::string input;
  std::string output;
  std::string context;
  std::string backend = kDefaultBackend;
  std::string library;
  std::string logFile;
  std::string saveInput;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames = 30;
  int runModel = 1;
  int bitWidth = 16;
  std::optional<int32_t> stride;
  std::optional<int32_t> sliceHeight;
  int32_t perfMode = 0;
  int testPower = 0;
  int32_t intK = 0;
  int32_t intB = 0;
  bool verbose = false;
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

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> cwd(4096);
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  return std::string(cwd.data()) + "/" + path;
}

// Where the output goes when no --output is given: the current directory if it can be written,
// the temporary directory otherwise.
std::string defaultOutputPath() {
  constexpr const char* kName = "quorvix-run-out.png";
  if (access(".", W_OK) == 0) return absolute(kName);
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + kName;
}

// liblog takes a logger of the program's own on a host, and on Android from API level 30 on.
#if !defined(__ANDROID__) || __ANDROID_API__ >= 30
#define QUORVIX_RUN_CAN_SET_LOGGER 1
#endif

// The library's log, written to a file instead of the platform's log. liblog's hook takes no
// context, so the file is held here for the life of the program.
FILE* gLogFile = nullptr;
uint64_t gLogRecords = 0;

#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
void fileLogger(const struct __android_logger_data* data, const char* message) {
  if (gLogFile == nullptr) return;
  static constexpr char kLetters[] = "??VDIWEF";
  const int p = data->priority;
  const char letter = (p >= 0 && p < 8) ? kLetters[p] : '?';
  std::string text = message != nullptr ? message : "";
  // One record per line: the library's own messages differ in their endings.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::fprintf(gLogFile, "%c %s: %s\n", letter, data->tag != nullptr ? data->tag : "",
               text.c_str());
  ++gLogRecords;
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

void finishLog() {
  if (gLogFile == nullptr) return;
#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
  __android_log_set_logger(platformLogger);
#endif
  std::fclose(gLogFile);
  gLogFile = nullptr;
  std::printf("library log: %llu records in the log file\n",
              static_cast<unsigned long long>(gLogRecords));
}

// The three entry points, resolved from the library that dlopen loaded.
struct Library {
  void* handle = nullptr;
  decltype(&QnnDspAlgoInit) init = nullptr;
  decltype(&QnnDspAlgoProcess) process = nullptr;
  decltype(&QnnDspAlgoDeinit) deinit = nullptr;

  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }

  bool load(const std::string& path) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      std::fprintf(stderr, "quorvix-run: cannot load the library %s: %s\n", path.c_str(),
                   why != nullptr ? why : "unknown error");
      return false;
    }
    init = reinterpret_cast<decltype(init)>(dlsym(handle, "QnnDspAlgoInit"));
    process = reinterpret_cast<decltype(process)>(dlsym(handle, "QnnDspAlgoProcess"));
    deinit = reinterpret_cast<decltype(deinit)>(dlsym(handle, "QnnDspAlgoDeinit"));
    if (init == nullptr || process == nullptr || deinit == nullptr) {
      std::fprintf(stderr,
                   "quorvix-run: %s does not export QnnDspAlgoInit, QnnDspAlgoProcess and "
                   "QnnDspAlgoDeinit\n",
                   path.c_str());
      return false;
    }
    return true;
  }
};

// One frame buffer in shared memory, as the camera pipeline allocates it: system heap, default
// flags, named by the descriptor that rpcmem_to_fd gives.
struct SharedFrame {
  void* addr = nullptr;
  int fd = -1;
  int bytes = 0;

  SharedFrame() = default;
  SharedFrame(const SharedFrame&) = delete;
  SharedFrame& operator=(const SharedFrame&) = delete;
  ~SharedFrame() {
    if (addr != nullptr) rpcmem_free(addr);
  }

  bool allocate(int size) {
    addr = rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, size);
    if (addr == nullptr) return false;
    fd = rpcmem_to_fd(addr);
    bytes = size;
    return fd >= 0;
  }
  uint16_t* pixels() const { return static_cast<uint16_t*>(addr); }
};

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void explainFrameFailure(const Options& o, const Image& frame) {
  uint32_t modelWidth = 0, modelHeight = 0;
  std::string ignored;
  if (modelInputSize(o.context, modelWidth, modelHeight, ignored) &&
      (modelWidth != frame.width || modelHeight != frame.height)) {
    std::fprintf(stderr,
                 "quorvix-run: the image is %ux%u, but the model in %s takes %ux%u frames\n",
                 frame.width, frame.height, o.context.c_str(), modelWidth, modelHeight);
  } else {
    std::fprintf(stderr, "quorvix-run: the DSP refused the frame; its error code is in the "
                         "library log\n");
  }
}

int run(Options& o) {
  const std::string exeDir = executableDir();
  const bool demo = o.input.empty();
  if (o.library.empty()) o.library = canonical(exeDir + "/../lib/libquorvix_cdsp.so");
  if (o.context.empty()) o.context = canonical(exeDir + "/../share/quorvix/models/demo.ctx");
  if (o.output.empty()) o.output = defaultOutputPath();

  if (!fileExists(o.context)) {
    std::fprintf(stderr, "quorvix-run: context binary not found: %s\n", o.context.c_str());
    return 1;
  }

  Image frame;
  std::string error;
  if (demo) {
    uint32_t width = 0, height = 0;
    if (!modelInputSize(o.context, width, height, error)) {
      std::fprintf(stderr, "quorvix-run: cannot size the demo frame: %s\n", error.c_str());
      return 1;
    }
    frame = demoImage(width, height, static_cast<uint32_t>(o.bitWidth));
    std::printf("demo: %ux%u generated frame, model %s\n", width, height, o.context.c_str());
  } else {
    if (!fileExists(o.input)) {
      std::fprintf(stderr, "quorvix-run: input image not found: %s\n", o.input.c_str());
      return 1;
    }
    if (!readImage(o.input, o.width, o.height, frame, error)) {
      std::fprintf(stderr, "quorvix-run: %s\n", error.c_str());
      return 1;
    }
    std::printf("input: %s, %ux%u\n", o.input.c_str(), frame.width, frame.height);
  }
  if (!o.saveInput.empty() && !writeImage(o.saveInput, frame, error)) {
    std::fprintf(stderr, "quorvix-run: %s\n", error.c_str());
    return 1;
  }

  Library lib;
  if (!lib.load(o.library)) return 1;
  std::printf("library: %s\n", o.library.c_str());
  if (!setUpLog(o)) return 1;

  // readImage keeps width * height below 2^30, so the byte length fits the signed 32 bits that
  // the shared-memory allocator and the buffer descriptor take.
  const int bytes = static_cast<int>(frame.pixels.size() * sizeof(uint16_t));
  SharedFrame in, out;
  if (!in.allocate(bytes) || !out.allocate(bytes)) {
    std::fprintf(stderr, "quorvix-run: cannot allocate two shared-memory frames of %d bytes\n",
                 bytes);
    finishLog();
    return 1;
  }
  std::memcpy(in.addr, frame.pixels.data(), static_cast<size_t>(bytes));
  std::memset(out.addr, 0, static_cast<size_t>(bytes));

  QnnDspInitParam initParam{};
  initParam.backendLibPath = o.backend.c_str();
  initParam.cachedBinaryPath = o.context.c_str();
  initParam.stride = o.stride.value_or(static_cast<int32_t>(frame.width));
  initParam.sliceHeight = o.sliceHeight.value_or(static_cast<int32_t>(frame.height));
  initParam.perfMode = o.perfMode;
  initParam.testPower = static_cast<uint8_t>(o.testPower);

  QnnDspHandle* handle = nullptr;
  auto start = std::chrono::steady_clock::now();
  const int32_t initResult = lib.init(&handle, &initParam, sizeof initParam);
  const double initMs = millisecondsSince(start);
  std::printf("QnnDspAlgoInit -> %d (%.2f ms)\n", initResult, initMs);
  if (initResult != 0) {
    std::fprintf(stderr, "quorvix-run: initialization failed; the library log names the "
                         "failing step\n");
    finishLog();
    return 1;
  }

  QnnDspProcessParam frameParam{};
  frameParam.inWidth = static_cast<int32_t>(frame.width);
  frameParam.inHeight = static_cast<int32_t>(frame.height);
  frameParam.stride = initParam.stride;
  frameParam.sliceHeight = initParam.sliceHeight;
  frameParam.imgBitWidth = o.bitWidth;
  frameParam.intK = o.intK;
  frameParam.intB = o.intB;
  frameParam.inputBuffer = QnnDspBuffer{in.addr, in.fd, bytes, 0};
  frameParam.outputBuffer = QnnDspBuffer{out.addr, out.fd, bytes, 0};
  frameParam.runModel = static_cast<uint8_t>(o.runModel);

  std::vector<double> frameMs;
  frameMs.reserve(o.frames);
  bool framesOk = true;
  const auto loopStart = std::chrono::steady_clock::now();
  auto lastProgress = loopStart;
  for (uint32_t i = 0; i < o.frames; ++i) {
    frameParam.frameIndex = static_cast<int32_t>(i);
    start = std::chrono::steady_clock::now();
    const int32_t result = lib.process(handle, &frameParam, sizeof frameParam);
    frameMs.push_back(millisecondsSince(start));
    if (o.verbose || result != 0) {
      std::printf("QnnDspAlgoProcess frame %u -> %d (%.3f ms)\n", i, result, frameMs.back());
    }
    if (result != 0) {
      explainFrameFailure(o, frame);
      framesOk = false;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastProgress >= std::chrono::seconds(1) && i + 1 < o.frames) {
      lastProgress = now;
      const double elapsed = std::chrono::duration<double>(now - loopStart).count();
      std::printf("  ... %u/%u frames, %.1f frames per second\n", i + 1, o.frames,
                  (i + 1) / elapsed);
      std::fflush(stdout);
    }
  }
  const double loopMs = millisecondsSince(loopStart);
  if (framesOk) {
    double sum = 0;
    for (double ms : frameMs) sum += ms;
    std::printf(
        "QnnDspAlgoProcess -> 0 for all %u frames; per frame %.3f ms mean, %.3f min, %.3f max; "
        "%.1f frames per second\n",
        o.frames, sum / frameMs.size(), *std::min_element(frameMs.begin(), frameMs.end()),
        *std::max_element(frameMs.begin(), frameMs.end()), frameMs.size() * 1000.0 / loopMs);
  }

  const int32_t deinitResult = lib.deinit(&handle);
  std::printf("QnnDspAlgoDeinit -> %d\n", deinitResult);
  finishLog();
  if (!framesOk || deinitResult != 0) return 1;

  Image result;
  result.width = frame.width;
  result.height = frame.height;
  result.pixels.assign(out.pixels(), out.pixels() + frame.pixels.size());
  if (!writeImage(o.output, result, error)) {
    std::fprintf(stderr, "quorvix-run: %s\n", error.c_str());
    return 1;
  }
  std::printf("output: %s\n", absolute(o.output).c_str());
  return 0;
}

}  // namespace
}  // namespace quorvix_run

int main(int argc, char** argv) {
  // Line-buffered, so that the results interleave in order with the library's log on stderr.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  quorvix_run::Options o;
  CLI::App app{
      "Runs the Quorvix image algorithm on a 16-bit image: Init, a number of frames, Deinit.\n"
      "Without arguments it runs the demo model on a generated frame of the model's size."};
  app.add_option("input", o.input, "16-bit grayscale input image: .png, .pgm (P5) or raw");
  app.add_option("-o,--output", o.output,
                 "Output image; .png, .pgm or raw by extension (default: quorvix-run-out.png in "
                 "the current directory, or in the temporary directory)");
  app.add_option("--context", o.context, "Cached context binary (default: the demo model)");
  app.add_option("--backend", o.backend, "Backend library path handed to the DSP")
      ->capture_default_str();
  app.add_option("--library", o.library,
                 "The library to load (default: the one built beside this program)");
  app.add_option("--log-file", o.logFile, "Write the library's log to this file");
  app.add_option("--save-input", o.saveInput, "Also write the input frame to this file");
  app.add_option("--width", o.width, "Width of a raw input image")->check(CLI::PositiveNumber);
  app.add_option("--height", o.height, "Height of a raw input image")->check(CLI::PositiveNumber);
  app.add_option("--frames", o.frames, "Frames to process")
      ->check(CLI::Range(1u, 1000000u))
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
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    return quorvix_run::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvix-run: %s\n", e.what());
    return 1;
  }
}
