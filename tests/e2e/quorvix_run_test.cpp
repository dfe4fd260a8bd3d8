// quorvix-run end to end: the program loads the shipped library, which drives the emulated DSP.
// The expected pixels are computed here from models/demo.json with a plain loop, so that neither
// the skeleton's model nor the program's image code is trusted to check itself.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "png_read.h"

namespace {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> pixels;
};

// Two images compared whole; a failure names the sizes, or the first differing pixel with both
// values and how many pixels differ, instead of "false".
::testing::AssertionResult sameImage(const Image& actual, const Image& expected) {
  if (actual.width != expected.width || actual.height != expected.height ||
      actual.pixels.size() != expected.pixels.size()) {
    return ::testing::AssertionFailure()
           << "the image is " << actual.width << "x" << actual.height << " (" << actual.pixels.size()
           << " pixels), the expected one " << expected.width << "x" << expected.height << " ("
           << expected.pixels.size() << " pixels)";
  }
  size_t differing = 0, first = 0;
  for (size_t i = 0; i < actual.pixels.size(); ++i) {
    if (actual.pixels[i] == expected.pixels[i]) continue;
    if (differing++ == 0) first = i;
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << differing << " of " << actual.pixels.size() << " pixels differ; the first at x "
         << first % actual.width << ", y " << first / actual.width << ": " << actual.pixels[first]
         << " where " << expected.pixels[first] << " is expected";
}

struct ToolRun {
  int exitCode = -1;
  bool killed = false;  // ended by a signal rather than by exiting
  std::string out;
  std::string err;
  long maxRssKiB = 0;  // the run's peak resident memory, as the kernel counted it
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a run gets besides its arguments.
struct RunSetting {
  std::vector<std::pair<std::string, std::string>> env;
  // A cap on the program's address space, in MiB (0: none). Only where the program runs natively
  // and without a sanitizer, both of which reserve far more address space than they use.
  size_t addressSpaceMiB = 0;
  const char* program = QUORVIX_RUN_PATH;
  std::string stdoutPath;  // instead of the run's own file
  // Standard output a pipe whose reader is gone, SIGPIPE ignored: the write fails with EPIPE.
  bool stdoutClosedPipe = false;
  // With stdoutClosedPipe: SIGPIPE left as a shell leaves it for `| head`, killing by default.
  bool sigpipeDefault = false;
  // Standard output and standard error closed, as `>&- 2>&-` leaves them.
  bool standardStreamsClosed = false;
  // Ends a run that hangs (a FIFO opened for reading waits for a writer) after this many
  // seconds (0: never), so that the hang is a failure rather than a stuck test.
  unsigned alarmSeconds = 0;
  // A signal the run starts with ignored (0: none), as `cmd &` in a script leaves SIGINT.
  int ignoredSignal = 0;
};

RunSetting capped(size_t mib) {
  RunSetting s;
  s.addressSpaceMiB = mib;
  s.alarmSeconds = 60;
  return s;
}

RunSetting ctxTool() {
  RunSetting s;
  s.program = QUORVIX_CTX_PATH;
  return s;
}

constexpr bool kNativeUnsanitized =
    std::string_view(QUORVIX_RUN_LAUNCHER).empty() && !QUORVIX_TEST_SANITIZED;

// Starts quorvix-run in `dir` with `args`; stdout and stderr go to files of their own there.
pid_t startTool(const std::string& dir, const std::vector<std::string>& args,
                const RunSetting& setting = {}) {
  const std::string outPath = setting.stdoutPath.empty() ? dir + "/.stdout" : setting.stdoutPath;
  const std::string errPath = dir + "/.stderr";
  // A run's output starts empty before it starts, so that nobody waits on the last run's lines.
  if (setting.stdoutPath.empty()) unlink(outPath.c_str());
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || !std::freopen(outPath.c_str(), "w", stdout) ||
        !std::freopen(errPath.c_str(), "w", stderr)) {
      _exit(127);
    }
    if (setting.stdoutClosedPipe) {
      int ends[2];
      if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) _exit(127);
      close(ends[0]);
      close(ends[1]);
      std::signal(SIGPIPE, setting.sigpipeDefault ? SIG_DFL : SIG_IGN);
    }
    if (setting.standardStreamsClosed) {
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
    }
    if (setting.alarmSeconds != 0) alarm(setting.alarmSeconds);
    if (setting.ignoredSignal != 0) std::signal(setting.ignoredSignal, SIG_IGN);
    for (const auto& [name, value] : setting.env) setenv(name.c_str(), value.c_str(), 1);
    if (setting.addressSpaceMiB != 0 && kNativeUnsanitized) {
      // The cap is for the program's own allocations. glibc reserves 64 MiB of address space
      // for each thread's malloc arena, which on a machine of many cores (a worker per core, a
      // skeleton thread per core) alone passes 1 GiB: one arena for all.
      setenv("MALLOC_ARENA_MAX", "1", 1);
      const rlimit cap{setting.addressSpaceMiB << 20, setting.addressSpaceMiB << 20};
      setrlimit(RLIMIT_AS, &cap);
    }
    // The launcher (empty on a native build) comes first, as "word|word|...".
    std::vector<std::string> words;
    std::stringstream launcher(QUORVIX_RUN_LAUNCHER);
    for (std::string w; std::getline(launcher, w, '|');) {
      if (!w.empty()) words.push_back(w);
    }
    words.push_back(setting.program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

ToolRun finishTool(const std::string& dir, pid_t pid) {
  const std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  ToolRun r;
  r.maxRssKiB = usage.ru_maxrss;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.killed = WIFSIGNALED(status);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

ToolRun runTool(const std::string& dir, const std::vector<std::string>& args,
                const RunSetting& setting = {}) {
  return finishTool(dir, startTool(dir, args, setting));
}

// Waits until the run's standard output holds `text`, or the run has ended, or 120 s have passed
// (a run that hangs fails its test instead of the whole suite's time); true for the first.
bool waitForOutput(const std::string& dir, pid_t pid, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFile(dir + "/.stdout").find(text) != std::string::npos) return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return false;
    }
    usleep(20 * 1000);
  }
  ADD_FAILURE() << "no \"" << text << "\" on the run's standard output within 120 s";
  return false;
}

// A run started, sent `signals` once its standard output holds `text`, and waited for: whether
// the text came (false also when the run ended before it, or after waitForOutput's deadline),
// and the run. The start, the wait and the signals of every test that interrupts a run.
std::pair<bool, ToolRun> interruptedRun(const std::string& dir, const std::vector<std::string>& args,
                                        const std::string& text, const std::vector<int>& signals,
                                        const RunSetting& setting = {}) {
  const pid_t pid = startTool(dir, args, setting);
  const bool reached = waitForOutput(dir, pid, text);
  for (const int signal : signals) kill(pid, signal);
  return {reached, finishTool(dir, pid)};
}

// The hidden files of a folder besides the test's own .stdout and .stderr: a run's temporaries.
std::vector<std::string> temporariesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.' && name != ".stdout" && name != ".stderr") names.push_back(name);
  }
  return names;
}

// A directory of its own for one test, removed with everything in it at the end.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const std::string& name);
  ~ScratchDir() { std::filesystem::remove_all(path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// Made new and empty: a folder named after the process alone could be one that a run killed
// before its clean-up left behind, under a process number used again since, with its files
// (temporaries among them) still in it.
std::string freshDir(const std::string& name) {
  std::string base = ::testing::TempDir();
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string dir = base + "/quorvix_run_" + name + "_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a folder " << dir << ": " << std::strerror(errno);
    return dir;
  }
  // The program prints resolved paths; compare against the same form.
  char* real = realpath(dir.c_str(), nullptr);
  const std::string resolved = real != nullptr ? real : dir;
  std::free(real);
  return resolved;
}

ScratchDir::ScratchDir(const std::string& name) : path(freshDir(name)) {}

// Binary PGM with 16-bit samples, big-endian as the format has them.
Image readPgm(const std::string& path) {
  std::istringstream in(readFile(path));
  std::string magic;
  unsigned maxval = 0;
  Image img;
  in >> magic >> img.width >> img.height >> maxval;
  in.get();
  EXPECT_EQ(magic, "P5");
  EXPECT_EQ(maxval, 65535u);
  img.pixels.resize(size_t{img.width} * img.height);
  for (uint16_t& p : img.pixels) {
    const int hi = in.get(), lo = in.get();
    p = static_cast<uint16_t>((hi << 8) | lo);
  }
  EXPECT_TRUE(in.good()) << path << " is shorter than its header says";
  return img;
}

std::string pgmBytes(const Image& img) {
  std::string s = "P5\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n65535\n";
  for (uint16_t p : img.pixels) {
    s.push_back(static_cast<char>(p >> 8));
    s.push_back(static_cast<char>(p & 0xff));
  }
  return s;
}

// A 16-bit PNG, or with depth 8 an 8-bit one (its samples held as 16-bit values).
Image readPng(const std::string& path, int depth = 16) {
  Image img;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return img;
  }
  if (!quorvix_test::readGrayPng(f, depth, img.width, img.height, img.pixels)) {
    ADD_FAILURE() << path << " is not a readable " << depth << "-bit grayscale PNG";
  }
  std::fclose(f);
  return img;
}

struct DemoModel {
  int64_t kernel[9];
  int64_t bias;
  int shift;
  uint32_t width, height;
};

DemoModel demoModel() {
  const nlohmann::json j = nlohmann::json::parse(readFile(QUORVIX_DEMO_JSON));
  DemoModel m{};
  for (int i = 0; i < 9; ++i) m.kernel[i] = j["model"]["kernel"][i].get<int64_t>();
  m.bias = j["model"]["bias"].get<int64_t>();
  m.shift = j["model"]["shift"].get<int>();
  const auto& dims = j["graphs"][0]["inputs"][0]["dimensions"];
  m.height = dims[1].get<uint32_t>();
  m.width = dims[2].get<uint32_t>();
  return m;
}

// The demo model written out plainly: a 3 x 3 convolution with replicated edges, the bias, an
// arithmetic shift and a clamp to the frame's bit width.
Image applyModel(const DemoModel& m, const Image& in, int bitWidth) {
  Image out{in.width, in.height, std::vector<uint16_t>(in.pixels.size())};
  const int64_t maxValue = (int64_t{1} << bitWidth) - 1;
  const int w = static_cast<int>(in.width), h = static_cast<int>(in.height);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int64_t sum = m.bias;
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
          const int yy = std::clamp(y + r - 1, 0, h - 1), xx = std::clamp(x + c - 1, 0, w - 1);
          sum += m.kernel[r * 3 + c] * in.pixels[static_cast<size_t>(yy) * w + xx];
        }
      }
      // An arithmetic shift keeps a negative sum negative, and the clamp then makes it 0.
      const int64_t shifted = sum < 0 ? 0 : sum >> m.shift;
      out.pixels[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(std::clamp<int64_t>(shifted, 0, maxValue));
    }
  }
  return out;
}

Image noiseImage(uint32_t width, uint32_t height, uint32_t seed) {
  Image img{width, height, std::vector<uint16_t>(size_t{width} * height)};
  for (uint16_t& p : img.pixels) {
    seed = seed * 1103515245u + 12345u;
    p = static_cast<uint16_t>(seed >> 16);
  }
  return img;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string rawBytes(const std::vector<Image>& frames) {
  std::string raw;
  for (const Image& img : frames) {
    for (uint16_t p : img.pixels) {
      raw.push_back(static_cast<char>(p & 0xff));
      raw.push_back(static_cast<char>(p >> 8));
    }
  }
  return raw;
}

// A raw sequence (16-bit little-endian pixels, frame after frame) as one image of its frames stacked
// top to bottom, so that sameImage names the first differing pixel: frame y / height, row y % height.
Image rawImage(const std::string& raw, uint32_t width) {
  Image img;
  img.width = width;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    img.pixels.push_back(static_cast<uint16_t>(static_cast<uint8_t>(raw[i]) |
                                               (static_cast<uint8_t>(raw[i + 1]) << 8)));
  }
  img.height = width == 0 ? 0 : static_cast<uint32_t>(img.pixels.size() / width);
  return img;
}

double plainPsnr(const Image& a, const Image& b, int bitWidth) {
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    sum += d * d;
  }
  const double peak = double((1u << bitWidth) - 1);
  return 10.0 * std::log10(peak * peak / (sum / double(a.pixels.size())));
}

std::string fixed2(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// A report line as the program prints it, from the figures of its --json summary: each number of
// the line is matched whole.
template <typename... Args>
std::string printed(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The SSIM of `a` against `b` as scikit-image computes it (a Gaussian window of sigma 1.5, the
// population covariance, the range of `bits` bits), through Debian's /usr/bin/python3, where
// scripts/setup.sh installs it: the oracle of the figures the program prints. NaN on failure.
double skimageSsim(const std::string& dir, const Image& a, const Image& b, int bits) {
  auto raw = [](const Image& img) {
    std::string bytes;
    for (uint16_t p : img.pixels) bytes += {static_cast<char>(p & 0xff), static_cast<char>(p >> 8)};
    return bytes;
  };
  writeFile(dir + "/.ssim_a", raw(a));
  writeFile(dir + "/.ssim_b", raw(b));
  const std::string command =
      "/usr/bin/python3 -c 'import sys, numpy as np\n"
      "from skimage.metrics import structural_similarity as ssim\n"
      "w, h, bits = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])\n"
      "a, b = (np.fromfile(p, \"<u2\").reshape(h, w).astype(np.float64) for p in sys.argv[4:6])\n"
      "print(repr(ssim(a, b, gaussian_weights=True, sigma=1.5, use_sample_covariance=False, "
      "data_range=float(2 ** bits - 1))))' " +
      std::to_string(a.width) + " " + std::to_string(a.height) + " " + std::to_string(bits) + " '" + dir +
      "/.ssim_a' '" + dir + "/.ssim_b'";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  }
  const int status = p != nullptr ? pclose(p) : -1;
  std::remove((dir + "/.ssim_a").c_str());
  std::remove((dir + "/.ssim_b").c_str());
  if (status != 0 || out.empty()) {
    ADD_FAILURE() << "scikit-image's SSIM did not run (status " << status << "): " << command;
    return std::nan("");
  }
  return std::stod(out);
}

// The letters of the side-by-side picture's labels, 5x7, row after row ('#' lit).
const std::map<char, std::string>& labelFont() {
  static const std::map<char, std::string> font = {
      {'a', "...........###.....#.#####...#.####"}, {'c', "...........#####....#....#.....####"},
      {'e', "...........###.#...#######.....###."}, {'f', "..##..#...####..#....#....#....#..."},
      {'i', "..#........##....#....#....#...###."}, {'l', ".##....#....#....#....#....#...###."},
      {'n', "..........####.#...##...##...##...#"}, {'o', "...........###.#...##...##...#.###."},
      {'p', "..........####.#...#####.#....#...."}, {'r', "..........#.##.##...#....#....#...."},
      {'s', "...........#####.....###.....#####."}, {'t', ".#....#...####..#....#....#..#..##."},
      {'u', "..........#...##...##...##..##.##.#"}, {'y', "..........#...##...#.####....#.###."},
  };
  return font;
}

// The panels next to each other with an 8-pixel mid-grey gap, scaled from 16 to 8 bits with
// rounding, below a 20-row mid-grey strip with each panel's label: letters twice their 5x7 size,
// 12 pixels apart, 3 pixels in from the panel's top-left corner, white, cut at the panel's right
// edge. The side-by-side picture computed plainly.
Image plainSideBySide(const std::vector<const Image*>& panels, const std::vector<std::string>& labels) {
  const uint32_t w = panels[0]->width, h = panels[0]->height, gap = 8, strip = 20;
  const uint32_t n = static_cast<uint32_t>(panels.size());
  Image out{w * n + gap * (n - 1), h + strip, {}};
  out.pixels.assign(size_t{out.width} * out.height, 128);
  for (uint32_t p = 0; p < n; ++p) {
    const uint32_t left = p * (w + gap);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t v = panels[p]->pixels[size_t{y} * w + x];
        out.pixels[size_t{y + strip} * out.width + left + x] =
            static_cast<uint16_t>((v * 255 + 65535 / 2) / 65535);
      }
    }
    // Each lit pixel of the label, found from the picture's side: which letter and which of its
    // cells a pixel of the strip falls in.
    for (uint32_t y = 3; y < 3 + 14; ++y) {
      for (uint32_t x = 3; x < w; ++x) {
        const uint32_t letter = (x - 3) / 12, cellX = (x - 3) % 12 / 2, cellY = (y - 3) / 2;
        if (letter >= labels[p].size() || cellX >= 5) continue;
        if (labelFont().at(labels[p][letter])[cellY * 5 + cellX] == '#') {
          out.pixels[size_t{y} * out.width + left + x] = 255;
        }
      }
    }
  }
  return out;
}

// A PNG chunk: length, type, data and the CRC over type and data.
std::string pngChunk(const std::string& type, const std::string& data) {
  std::string c;
  for (int shift = 24; shift >= 0; shift -= 8) c.push_back(static_cast<char>(data.size() >> shift));
  c += type + data;
  const std::string covered = type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size()));
  for (int shift = 24; shift >= 0; shift -= 8) c.push_back(static_cast<char>(crc >> shift));
  return c;
}

// A valid PNG signature and header claiming width x height 16-bit grey samples, followed by a
// few bytes of compressed data and the end chunk.
std::string tinyPngClaiming(uint32_t width, uint32_t height) {
  std::string ihdr;
  for (uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>(v >> shift));
  }
  ihdr += std::string("\x10\x00\x00\x00\x00", 5);  // depth 16, grey, deflate, no filter, no interlace
  Bytef packed[64];
  uLongf packedLen = sizeof packed;
  const Bytef zeros[16] = {};
  EXPECT_EQ(compress(packed, &packedLen, zeros, sizeof zeros), Z_OK);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
         pngChunk("IDAT", std::string(reinterpret_cast<const char*>(packed), packedLen)) +
         pngChunk("IEND", "");
}

// A valid header of width x height pixels of `depth` bits and PNG colour type `colour`, then
// `garbage` bytes of image data that no decoder reads as pixels.
std::string pngHeaderThenGarbage(uint32_t width, uint32_t height, size_t garbage, char depth = 16,
                                 char colour = 0) {
  std::string ihdr;
  for (uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>(v >> shift));
  }
  ihdr += std::string{depth, colour, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
         pngChunk("IDAT", std::string(garbage, '\x5a')) + pngChunk("IEND", "");
}

// The demo runs on a noisy test chart; its output is the plain model of the noisy frame, and the
// figures it prints are the PSNR of the noisy frame and of the output against the clean chart.
// The summary's count of the library's failure lines in a run that has none.
constexpr char kNoFailureLine[] =
    "library log: 0 failure lines at error priority, not counting the loader's trace line "
    "\"TRK: here is mine\"\n";

TEST(QuorvixRun, DemoShowsTheModelsGainOnANoisyChart) {
  const ScratchDir scratch("demo");
  const std::string& dir = scratch.path;
  // One frame: the saved input (the first frame's) is the one the output and the figures are of.
  const ToolRun run = runTool(dir, {"--frames", "1", "--save-input", "noisy.pgm", "--save-clean",
                                    "clean.pgm", "-o", "out.pgm", "--side-by-side", "sbs.png"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "QnnDspAlgoInit -> 0 (")) << run.out;
  // The default noise is 8 % of the 16-bit range.
  const DemoModel chart = demoModel();
  EXPECT_TRUE(contains(run.out, printed("demo: %ux%u test chart with Gaussian noise (sigma %.1f, 8.0%% of the range, "
                                        "seed 1), model ",
                                        chart.width, chart.height, 0.08 * 65535)))
      << run.out;
  EXPECT_TRUE(contains(run.out, "demo: a noise draw of its own in each frame, from the seed and "
                                "the frame's index\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "QnnDspAlgoProcess -> 0 for all 1 frames\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "frames: 1 of 1 done, 0 failed calls; ")) << run.out;
  EXPECT_TRUE(contains(run.out, "latency per frame (ms): min ")) << run.out;
  EXPECT_TRUE(contains(run.out, "QnnDspAlgoDeinit -> 0\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "output: " + dir + "/out.pgm\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "library log: shown on stderr, tag quorvixdsp007_ALGO\n"));
  EXPECT_TRUE(contains(run.err, "Quorvix Vodare Qnn2.17 V1.4.x cdsp, Compiled at ")) << run.err;
  // Init's trace line is at error priority, and no failure.
  EXPECT_TRUE(contains(run.err, ">>>>>>>>>>>>>>>>>> TRK: here is mine")) << run.err;
  EXPECT_TRUE(contains(run.out, kNoFailureLine)) << run.out;

  const DemoModel model = demoModel();
  const Image noisy = readPgm(dir + "/noisy.pgm");
  const Image clean = readPgm(dir + "/clean.pgm");
  ASSERT_EQ(noisy.width, model.width);
  ASSERT_EQ(noisy.height, model.height);
  const Image expected = applyModel(model, noisy, 16);
  const Image output = readPgm(dir + "/out.pgm");
  EXPECT_TRUE(sameImage(output, expected));
  const double noisyDb = plainPsnr(noisy, clean, 16), outDb = plainPsnr(output, clean, 16);
  // What the demo is for: the smoothing model takes noise out of the chart.
  EXPECT_GT(outDb, noisyDb + 3);
  EXPECT_LT(noisyDb, 30);
  EXPECT_TRUE(contains(run.out, "demo: PSNR against the clean chart: noisy input " + fixed2(noisyDb) +
                                    " dB, output " + fixed2(outDb) + " dB; the model gains +" +
                                    fixed2(outDb - noisyDb) + " dB\n"))
      << run.out;
  EXPECT_TRUE(sameImage(readPng(dir + "/sbs.png", 8), plainSideBySide({&clean, &noisy, &output}, {"clean", "noisy", "output"})));
  EXPECT_TRUE(contains(run.out, "side by side (clean, noisy, output) of frame 0: " + dir + "/sbs.png\n"))
      << run.out;

  // Without any argument: 30 frames, each a noise draw of its own (the first the one above), the
  // last one's output written as PNG into the current directory, with the side-by-side picture
  // beside it; the output is of another draw than the first frame's.
  const ToolRun bare = runTool(dir, {});
  ASSERT_EQ(bare.exitCode, 0) << bare.out << bare.err;
  EXPECT_TRUE(contains(bare.out, "output: " + dir + "/quorvix-run-out.png\n")) << bare.out;
  EXPECT_TRUE(contains(bare.out, "QnnDspAlgoProcess -> 0 for all 30 frames")) << bare.out;
  EXPECT_TRUE(contains(bare.out, "side by side (clean, noisy, output) of frame 29: " + dir +
                                     "/quorvix-run-side-by-side.png\n"))
      << bare.out;
  const Image last = readPng(dir + "/quorvix-run-out.png");
  ASSERT_EQ(last.pixels.size(), expected.pixels.size());
  EXPECT_FALSE(sameImage(last, expected));
  EXPECT_GT(plainPsnr(last, clean, 16), noisyDb + 3);
}

TEST(QuorvixRun, WithoutTheModelEveryFormatGivesTheInputBack) {
  const DemoModel model = demoModel();
  const Image input = noiseImage(model.width, model.height, 7);
  std::string raw;
  for (uint16_t p : input.pixels) {
    raw.push_back(static_cast<char>(p & 0xff));
    raw.push_back(static_cast<char>(p >> 8));
  }
  const ScratchDir scratch("passthrough");
  const std::string& dir = scratch.path;
  writeFile(dir + "/in.pgm", pgmBytes(input));
  writeFile(dir + "/in.raw", raw);
  const std::string w = std::to_string(model.width), h = std::to_string(model.height);

  struct Row {
    std::vector<std::string> args;
    std::string output;
  };
  const Row rows[] = {
      {{"in.pgm", "--run-model", "0", "--frames", "2", "-o", "out.pgm"}, "out.pgm"},
      {{"in.raw", "--width", w, "--height", h, "--run-model", "0", "-o", "out.raw"}, "out.raw"},
      {{"in.pgm", "--run-model", "0", "-o", "out.png"}, "out.png"},
      // "%%" is a '%' in every -o name, as in a pattern's. Guards against "single%%.pgm".
      {{"in.pgm", "--run-model", "0", "-o", "single%%.pgm"}, "single%.pgm"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    const ToolRun run = runTool(dir, row.args);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    if (row.output == "out.raw") {
      EXPECT_EQ(readFile(dir + "/out.raw"), raw);
    } else if (row.output == "out.png") {
      EXPECT_TRUE(sameImage(readPng(dir + "/out.png"), input));
    } else {
      EXPECT_TRUE(sameImage(readPgm(dir + "/" + row.output), input));
    }
  }
}

TEST(QuorvixRun, LogFileReceivesTheLibraryLog) {
  const ScratchDir scratch("logfile");
  const std::string& dir = scratch.path;
  const ToolRun run = runTool(dir, {"--frames", "1", "--log-file", "lib.log", "-o", "out.pgm"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "library log: written to " + dir + "/lib.log\n")) << run.out;
  EXPECT_FALSE(contains(run.err, "quorvixdsp007_ALGO")) << run.err;
  const std::string log = readFile(dir + "/lib.log");
  EXPECT_EQ(log.rfind("W quorvixdsp007_ALGO: Quorvix Vodare Qnn2.17 V1.4.x cdsp, Compiled at ", 0), 0u)
      << log;
  EXPECT_TRUE(contains(log, "I quorvixdsp007_ALGO: [QnnDspAlgoInit.")) << log;
  EXPECT_TRUE(contains(log, "E quorvixdsp007_ALGO: [getModelSysCommon.")) << log;
  EXPECT_TRUE(contains(run.out, kNoFailureLine)) << run.out;
}

// The report on standard output is the run's result. Guards against exit 0 when all of it was
// lost to a full disk, and against a line and a failure when the reader merely closed the pipe.
TEST(QuorvixRun, AReportThatCannotBeWrittenFailsTheRun) {
  const ScratchDir scratch("report");
  const std::string& dir = scratch.path;
  RunSetting full;
  full.stdoutPath = "/dev/full";
  const ToolRun lost = runTool(dir, {"--frames", "1", "-o", "out.pgm", "--json", "full.json"}, full);
  EXPECT_EQ(lost.exitCode, 1) << lost.err;
  EXPECT_TRUE(contains(lost.err, "quorvix-run: the report could not be written to standard output; "
                                 "give --json a file to keep the figures\n"))
      << lost.err;
  // The summary is written last and holds the status the process exits with.
  EXPECT_EQ(nlohmann::json::parse(readFile(dir + "/full.json"))["exitCode"], 1);
  RunSetting closed;
  closed.stdoutClosedPipe = true;
  const ToolRun gone = runTool(dir, {"--frames", "1", "-o", "out.pgm", "--log-file", "l.log"}, closed);
  EXPECT_EQ(gone.exitCode, 128 + SIGPIPE) << gone.err;
  EXPECT_EQ(gone.err, "");
  // With --json -, the summary is what the closed pipe had no room for (the report lines go to
  // stderr): the same 141, and no line of an error (guards against exit 1 and "Broken pipe").
  const ToolRun goneJson = runTool(dir, {"--frames", "1", "-o", "out.pgm", "--log-file", "l.log",
                                         "--json", "-"}, closed);
  EXPECT_EQ(goneJson.exitCode, 128 + SIGPIPE) << goneJson.err;
  EXPECT_TRUE(contains(goneJson.err, "QnnDspAlgoDeinit -> 0\n")) << goneJson.err;
  EXPECT_FALSE(contains(goneJson.err, "quorvix-run: ")) << goneJson.err;
}

// A reader that closes standard output (`| head -1`, SIGPIPE as the shell leaves it) stops only
// the printing: every frame runs, every output and the summary are written, Deinit runs, and the
// status is 141. Guards against a run killed by SIGPIPE with 0 to 36 of 50 outputs, no Deinit
// and no summary.
TEST(QuorvixRun, AClosedStandardOutputOnlyStopsThePrinting) {
  const ScratchDir scratch("head");
  const std::string& dir = scratch.path;
  RunSetting head;
  head.stdoutClosedPipe = true;
  head.sigpipeDefault = true;
  const ToolRun run = runTool(dir, {"--frames", "20", "-o", "p_%02d.pgm", "--json", "s.json"}, head);
  EXPECT_FALSE(run.killed) << run.err;
  EXPECT_EQ(run.exitCode, 141) << run.err;
  for (int i = 0; i < 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/p_%02d.pgm", i);
    EXPECT_TRUE(std::filesystem::exists(dir + name)) << name;
  }
  const nlohmann::json j = nlohmann::json::parse(readFile(dir + "/s.json"));
  EXPECT_EQ(j["exitCode"], 141);
  EXPECT_EQ(j["frames"]["done"], 20);
  EXPECT_EQ(j["deinit"]["result"], 0);
}

// A closed pipe replaces only the 0 of a run that went well: a failed frame stays 1 and a
// mismatch 3, in the status and in the summary, and the timings sent to the gone reader are no
// failure. Guards against 141 ("everything written") for a run that lost its frames or missed
// its reference, and against exit 1 with "-: Broken pipe" for --timings -.
TEST(QuorvixRun, AClosedPipeHidesNoOtherStatus) {
  const ScratchDir scratch("pipestatus");
  const std::string& dir = scratch.path;
  ASSERT_EQ(runTool(dir, {"--frames", "1", "-o", "noisy.pgm", "--save-clean", "clean.pgm"}).exitCode, 0);
  struct Row {
    std::vector<std::string> args;
    bool restarts;  // the DSP restarts after every second call, and no --recover
    int exitCode;
  };
  const Row rows[] = {
      {{"--timings", "-"}, false, 141},
      {{"--timings", "-", "--expect", "clean.pgm"}, false, 3},
      {{"--expect", "clean.pgm"}, false, 3},
      {{"--json", "-", "--expect", "clean.pgm"}, false, 3},
      {{}, true, 1},
      {{"--json", "-"}, true, 1},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--frames", "3", "-o", "out.pgm", "--log-file", "l.log"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const bool jsonToPipe = std::find(args.begin(), args.end(), "--json") != args.end();
    if (!jsonToPipe) args.insert(args.end(), {"--json", "s.json"});
    SCOPED_TRACE(std::to_string(row.exitCode) + (row.args.empty() ? "" : " " + row.args.front()));
    RunSetting closed;
    closed.stdoutClosedPipe = true;
    if (row.restarts) closed.env = {{"QUORVIX_EMU_RESTART_EVERY", "2"}};
    std::filesystem::remove(dir + "/s.json");
    const ToolRun run = runTool(dir, args, closed);
    EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
    EXPECT_FALSE(contains(run.err, "Broken pipe")) << run.err;
    if (!jsonToPipe) {
      EXPECT_EQ(nlohmann::json::parse(readFile(dir + "/s.json"))["exitCode"], row.exitCode);
    }
  }
}

// Standard streams that the caller closed are no file's: the first file opened would take their
// numbers. Guards against the report lines written into the trace and the log file, which a run
// under `>&- 2>&-` committed under their names.
TEST(QuorvixRun, ClosedStandardStreamsWriteIntoNoFile) {
  const ScratchDir scratch("closedfds");
  const std::string& dir = scratch.path;
  RunSetting closed;
  closed.standardStreamsClosed = true;
  const ToolRun run = runTool(dir, {"--frames", "2", "-o", "out.pgm", "--trace", "t.json",
                                    "--log-file", "l.log", "--json", "s.json"}, closed);
  // The report was lost with standard output: a failed run, as the summary says.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(nlohmann::json::parse(readFile(dir + "/s.json"))["exitCode"], 1);
  EXPECT_EQ(nlohmann::json::parse(readFile(dir + "/t.json"), nullptr, false).is_discarded(), false)
      << readFile(dir + "/t.json").substr(0, 200);
  EXPECT_EQ(readFile(dir + "/l.log").rfind("W quorvixdsp007_ALGO: ", 0), 0u)
      << readFile(dir + "/l.log").substr(0, 200);
}

// `-` is standard output for --json and --timings: the file alone goes there, the report to
// stderr. Guards against a file named "-".
TEST(QuorvixRun, JsonOrTimingsToStandardOutput) {
  const ScratchDir scratch("stdoutjson");
  const std::string& dir = scratch.path;
  const ToolRun json = runTool(dir, {"--frames", "2", "-o", "out.pgm", "--json", "-"});
  ASSERT_EQ(json.exitCode, 0) << json.out << json.err;
  const nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["exitCode"], 0);
  EXPECT_EQ(j["frames"]["done"], 2);
  EXPECT_TRUE(contains(json.err, "frames: 2 of 2 done, 0 failed calls; ")) << json.err;
  const ToolRun csv = runTool(dir, {"--frames", "2", "-o", "out.pgm", "--timings", "-"});
  ASSERT_EQ(csv.exitCode, 0) << csv.out << csv.err;
  EXPECT_EQ(csv.out.rfind("index,microseconds,result\n0,", 0), 0u) << csv.out;
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 3) << csv.out;
  EXPECT_FALSE(std::filesystem::exists(dir + "/-"));
}

// Init's records reach the log file as they are written: a run stopped by Ctrl-C keeps them.
// Guards against an empty log after SIGINT, when the records were still buffered.
TEST(QuorvixRun, LogFileKeepsItsRecordsWhenTheRunIsInterrupted) {
  const ScratchDir scratch("sigint");
  const std::string& dir = scratch.path;
  const auto [initDone, run] =
      interruptedRun(dir, {"--frames", "1000000", "--log-file", "lib.log", "-o", "out.pgm"},
                     "QnnDspAlgoInit -> 0", {SIGINT});
  ASSERT_TRUE(initDone) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 128 + SIGINT) << run.out << run.err;
  const std::string log = readFile(dir + "/lib.log");
  EXPECT_EQ(log.rfind("W quorvixdsp007_ALGO: Quorvix Vodare Qnn2.17 V1.4.x cdsp, Compiled at ", 0), 0u) << log;
  EXPECT_TRUE(contains(log, "I quorvixdsp007_ALGO: [copyGraphsInfo.")) << log;
}

// The log file is checked as an output: a failed write is an error, and a log file that is one of
// the inputs is refused before it is truncated.
TEST(QuorvixRun, LogFileThatCannotBeWrittenOrAFileWrittenThatIsAnInput) {
  const ScratchDir scratch("logfaults");
  const std::string& dir = scratch.path;
  const std::string model = readFile(QUORVIX_DEMO_CTX);
  writeFile(dir + "/model.ctx", model);
  const DemoModel m = demoModel();
  const std::string w = std::to_string(m.width), h = std::to_string(m.height);
  writeFile(dir + "/in.pgm", pgmBytes(noiseImage(m.width, m.height, 5)));
  const std::string seq = rawBytes({noiseImage(m.width, m.height, 6), noiseImage(m.width, m.height, 7)});
  writeFile(dir + "/seq.raw", seq);
  std::filesystem::create_directory(dir + "/frames");
  writeFile(dir + "/frames/f0.pgm", pgmBytes(noiseImage(m.width, m.height, 8)));
  writeFile(dir + "/frames/f1.pgm", pgmBytes(noiseImage(m.width, m.height, 9)));
  const std::string ref = readFile(dir + "/frames/f1.pgm");
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const Row rows[] = {
      // Guards against "N records in the log file" and exit 0 when every write failed.
      {{"--frames", "1", "--log-file", "/dev/full", "-o", "out.pgm"},
       "quorvix-run: writing the log file /dev/full failed: No space left on device; "},
      // Guards against the model being truncated before Init reads it.
      {{"--frames", "1", "--context", "model.ctx", "--log-file", "model.ctx"},
       "quorvix-run: the log file model.ctx is the context binary (--context); give --log-file another path\n"},
      {{"in.pgm", "--context", "./model.ctx", "--log-file", "in.pgm"},
       "quorvix-run: the log file in.pgm is the input image; give --log-file another path\n"},
      // Each frame of a sequence is read in its turn: an output over it would be read back.
      // Guards against a raw sequence truncated by its own output before frame 0 is read.
      {{"seq.raw", "--width", w, "--height", h, "-o", "seq.raw"},
       "quorvix-run: the output seq.raw is the input image; give -o another path\n"},
      {{"frames", "--frames", "4", "-o", "frames/f%d.pgm"},
       "quorvix-run: the output frames/f0.pgm is the input frame frames/f0.pgm; give -o another "
       "path\n"},
      // Guards against the golden reference being overwritten by the output it is compared with.
      {{"in.pgm", "--expect", "frames/f1.pgm", "-o", "frames/f1.pgm"},
       "quorvix-run: the output frames/f1.pgm is the reference (--expect); give -o another path\n"},
      {{"in.pgm", "--expect", "frames/f1.pgm", "--report", "frames/f1.pgm"},
       "quorvix-run: the report frames/f1.pgm is the reference (--expect); give --report another "
       "path\n"},
      {{"--frames", "1", "--context", "model.ctx", "--json", "model.ctx"},
       "quorvix-run: the summary model.ctx is the context binary (--context); give --json another "
       "path\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[3]);
    const ToolRun run = runTool(dir, row.args);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, row.message)) << run.err;
    EXPECT_FALSE(contains(run.out, "records in the log file")) << run.out;
  }
  EXPECT_EQ(readFile(dir + "/model.ctx"), model);
  EXPECT_EQ(readFile(dir + "/in.pgm"), pgmBytes(noiseImage(m.width, m.height, 5)));
  EXPECT_EQ(readFile(dir + "/seq.raw"), seq);
  EXPECT_EQ(readFile(dir + "/frames/f1.pgm"), ref);
}

// Guards against an output that replaces the running program, the library it loads or the
// emulator's libraries that the library loads (`--timings bin/quorvix-run` put a CSV there). The
// run is a copy's, so that a fault replaces only the copy.
TEST(QuorvixRun, AnOutputIsNeverTheProgramOrALibraryItLoads) {
  const ScratchDir scratch("ownfiles");
  const std::string& dir = scratch.path;
  const std::filesystem::path built = std::filesystem::path(QUORVIX_RUN_PATH).parent_path().parent_path();
  std::filesystem::create_directory(dir + "/bin");
  std::filesystem::copy(built / "bin" / "quorvix-run", dir + "/bin/quorvix-run");
  std::filesystem::copy(built / "lib", dir + "/lib", std::filesystem::copy_options::recursive);
  const std::string program = dir + "/bin/quorvix-run";
  RunSetting copy;
  copy.program = program.c_str();
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const Row rows[] = {
      {{"--timings", "bin/quorvix-run"},
       "quorvix-run: the timings bin/quorvix-run is this program itself; give --timings another "
       "path\n"},
      {{"--json", "lib/libquorvix_cdsp.so"},
       "quorvix-run: the summary lib/libquorvix_cdsp.so is the library (--library); give --json "
       "another path\n"},
      {{"--report", "lib/quorvix-emu/libcdsprpc.so"},
       "quorvix-run: the report lib/quorvix-emu/libcdsprpc.so is a library that the library loads; "
       "give --report another path\n"},
  };
  std::vector<std::string> before;
  for (const Row& row : rows) before.push_back(readFile(dir + "/" + row.args[1]));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    std::vector<std::string> args = {"--frames", "1", "--context", QUORVIX_DEMO_CTX, "-o", "out.pgm"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const ToolRun run = runTool(dir, args, copy);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, row.message)) << run.err;
  }
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(readFile(dir + "/" + rows[i].args[1]), before[i]) << rows[i].args[1];
  }
}

// Every file that cannot be written for want of space says so and what to do, through one line
// for all of them. Guards against a bare "No space left on device" for -o, --timings, --report,
// --json and a picture (only --trace and the log file said what to do).
TEST(QuorvixRun, AFullDiskSaysWhatToDoForEveryFile) {
  const ScratchDir scratch("fulldisk");
  // Named by its option, and a device is not told to free space on a disk.
  const auto whatToDo = [](const std::string& option) {
    return "quorvix-run: " + option +
           " /dev/full: No space left on device; the device takes no more: write it elsewhere\n";
  };
  struct Row {
    std::vector<std::string> args;
    std::string message;
    std::string notOnStdout;  // what the run must not claim of the file it did not write
  };
  const Row rows[] = {
      {{"-o", "/dev/full"}, whatToDo("-o"), ""},
      {{"-o", "o.pgm", "--timings", "/dev/full"}, whatToDo("--timings"), ""},
      {{"-o", "o.pgm", "--report", "/dev/full"}, whatToDo("--report"), ""},
      {{"-o", "o.pgm", "--json", "/dev/full"}, whatToDo("--json"), ""},
      {{"-o", "o.pgm", "--side-by-side", "/dev/full"}, whatToDo("--side-by-side"), ""},
      // The trace is written whole or not at all: one that cannot be written fails the run with
      // a line of its own, and the run does not name it as written.
      {{"-o", "out.pgm", "--trace", "/dev/full"},
       "quorvix-run: the trace could not be written: /dev/full: No space left on device; give "
       "--trace a path on a disk with room\n",
       "trace: "},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = row.args;
    SCOPED_TRACE(args[args.size() - 2]);
    args.insert(args.begin(), {"--frames", "2"});
    const ToolRun run = runTool(scratch.path, args);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, row.message)) << run.err;
    if (!row.notOnStdout.empty()) {
      EXPECT_FALSE(contains(run.out, row.notOnStdout)) << run.out;
    }
  }
  // A mismatch whose report cannot be written exits 1, and no line says 3 (one said "exit code
  // 3" before the report failed).
  const DemoModel m = demoModel();
  writeFile(scratch.path + "/in.raw", std::string(2 * size_t{m.width} * m.height, '\0'));
  writeFile(scratch.path + "/ref.raw", std::string(2 * size_t{m.width} * m.height, '\x7f'));
  const ToolRun run = runTool(scratch.path, {"in.raw", "--width", std::to_string(m.width), "--height",
                                             std::to_string(m.height), "--expect", "ref.raw", "-o", "o.raw",
                                             "--report", "/dev/full"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_TRUE(contains(run.err, "by more than the tolerance 0 (up to ")) << run.err;
  EXPECT_FALSE(contains(run.err, "exit code 3")) << run.err;
}

// Two outputs that are one file, or an output no folder takes, are refused before Init, and the
// earlier files stay as they were. Guards against the side-by-side picture left in -o's file, a
// log overwritten by the PNG, a summary lost to the timings, and frames run into no folder.
TEST(QuorvixRun, OutputsThatAreOneFileOrHaveNoFolderAreRefusedUpFront) {
  const ScratchDir scratch("outputs");
  const std::string& dir = scratch.path;
  const std::string here = std::filesystem::path(dir).filename().string();
  writeFile(dir + "/y.png", "earlier y");
  writeFile(dir + "/x.png", "earlier x");
  writeFile(dir + "/t.csv", "earlier t");
  std::filesystem::create_symlink("y.png", dir + "/link.png");
  std::filesystem::create_hard_link(dir + "/x.png", dir + "/hard.png");
  struct Row {
    std::vector<std::string> args;
    std::string message;  // the start of stderr's last line
  };
  std::filesystem::create_symlink("fresh.png", dir + "/dangling.png");
  const Row rows[] = {
      {{"-o", "y.png", "--side-by-side", "y.png"},
       "quorvix-run: the side-by-side picture y.png (--side-by-side) and the output y.png (-o) are "
       "one file; give one of them another path\n"},
      {{"-o", "new.png", "--side-by-side", "new.png"},
       "quorvix-run: the side-by-side picture new.png (--side-by-side) and the output new.png (-o) "
       "are one file; give one of them another path\n"},
      {{"-o", "dangling.png", "--side-by-side", "fresh.png"},
       "quorvix-run: the side-by-side picture fresh.png (--side-by-side) and the output "
       "dangling.png (-o) are one file; give one of them another path\n"},
      {{"-o", "x.png", "--log-file", "x.png"},
       "quorvix-run: the log file x.png (--log-file) and the output x.png (-o) are one file; give "
       "one of them another path\n"},
      {{"-o", "o.png", "--json", "t.csv", "--timings", "t.csv"},
       "quorvix-run: the summary t.csv (--json) and the timings t.csv (--timings) are one file; "
       "give one of them another path\n"},
      {{"-o", "o.png", "--log-file", "y.png", "--side-by-side", "link.png"},
       "quorvix-run: the side-by-side picture link.png (--side-by-side) and the log file y.png "
       "(--log-file) are one file; give one of them another path\n"},
      {{"-o", "hard.png", "--side-by-side", "x.png"},
       "quorvix-run: the side-by-side picture x.png (--side-by-side) and the output hard.png (-o) "
       "are one file; give one of them another path\n"},
      {{"-o", "../" + here + "/new.png", "--side-by-side", "new.png"},
       "quorvix-run: the side-by-side picture new.png (--side-by-side) and the output ../" + here +
           "/new.png (-o) are one file; give one of them another path\n"},
      {{"-o", "o.png", "--json", "-", "--timings", "-"},
       "quorvix-run: the summary (--json -) and the timings (--timings -) both go to standard "
       "output; give one of them a file\n"},
      // Guards against "frames: 3 of 1000000 done" with no output written.
      {{"-o", "/nonexistent-quorvix/o_%d.png"},
       "quorvix-run: the output /nonexistent-quorvix/o_%d.png: the folder /nonexistent-quorvix "
       "does not exist; create it or give -o another path\n"},
      {{"-o", "/proc/1/o.png"},
       "quorvix-run: the output /proc/1/o.png: cannot create files in the folder /proc/1: "},
      {{"-o", "y.png/o.png"},
       "quorvix-run: the output y.png/o.png: y.png is not a folder; give -o another path\n"},
      // Guards against a file named "-" where standard output was meant.
      {{"-o", "-"},
       "quorvix-run: the output (-o -): only --json and --timings take - for standard output; "
       "give -o a file's name (/dev/stdout for standard output, ./- for a file named -)\n"},
      {{"-o", "o.png", "--report", "-"},
       "quorvix-run: the report (--report -): only --json and --timings take - for standard "
       "output; give --report a file's name (/dev/stdout for standard output, ./- for a file "
       "named -)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[1] + " " + row.args[3 % row.args.size()]);
    std::vector<std::string> args = {"--frames", "1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const ToolRun run = runTool(dir, args);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, row.message)) << run.err;
    EXPECT_FALSE(contains(run.out, "QnnDspAlgoInit")) << run.out;
    EXPECT_EQ(readFile(dir + "/y.png"), "earlier y");
    EXPECT_EQ(readFile(dir + "/x.png"), "earlier x");
    EXPECT_EQ(readFile(dir + "/t.csv"), "earlier t");
    EXPECT_EQ(temporariesIn(dir), std::vector<std::string>());
  }
}

// A run that fails, before Init or at a frame, leaves the earlier output as it was and no
// temporary beside it. Guards against keep.raw emptied (18,432 bytes -> 0) by a failing Init,
// and a DSP restart reported as "the DSP refused the frame".
TEST(QuorvixRun, AFailedRunLeavesTheEarlierOutputAsItWas) {
  const ScratchDir scratch("failed");
  const std::string& dir = scratch.path;
  const DemoModel m = demoModel();
  const std::string w = std::to_string(m.width), h = std::to_string(m.height);
  writeFile(dir + "/seq.raw", rawBytes({noiseImage(m.width, m.height, 1), noiseImage(m.width, m.height, 2)}));
  writeFile(dir + "/garbage.ctx", "not a context binary");
  const std::string earlier(18432, '\x07');
  struct Row {
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
    bool traceKept;  // Init never ran: the earlier trace stays too
  };
  const Row rows[] = {
      {{"--context", "garbage.ctx"}, {},
       "quorvix-run: initialization failed; the library log names the failing step\n", false},
      {{"--frames", "4"}, {{"QUORVIX_EMU_RESTART_EVERY", "2"}},
       "quorvix-run: frame 2 failed: the connection to the DSP was lost (error 0x7e10, the DSP "
       "restarted); --recover N runs Deinit and Init again and retries the frame, up to N times in "
       "a row\n", false},
      // Guards against the earlier trace replaced by one of a library that never loaded.
      {{"--library", "/nonexistent/libquorvix_cdsp.so"}, {},
       "quorvix-run: cannot load the library /nonexistent/libquorvix_cdsp.so: ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extra.front());
    writeFile(dir + "/keep.raw", earlier);
    writeFile(dir + "/t.json", earlier);
    std::vector<std::string> args = {"seq.raw", "--width", w, "--height", h, "-o", "keep.raw",
                                     "--log-file", "l.log", "--trace", "t.json"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    RunSetting setting;
    setting.env = row.env;
    const ToolRun run = runTool(dir, args, setting);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, row.message)) << run.err;
    EXPECT_EQ(readFile(dir + "/keep.raw"), earlier);
    // A trace of the run otherwise, which names how it ended.
    EXPECT_EQ(readFile(dir + "/t.json") == earlier, row.traceKept);
    EXPECT_EQ(temporariesIn(dir), std::vector<std::string>());
  }
}

// The first SIGINT or SIGTERM ends the run as a run: the running call returns, Deinit runs, the
// summary, the timings and the log are written whole and say so, the output stays as it was,
// and the status names the signal. A second one ends the process at once and leaves no
// temporary. Guards against a torn output under its final name and the previous run's summary
// left in place saying "exitCode": 0.
TEST(QuorvixRun, AnInterruptedRunDeinitsAndSaysSo) {
  const ScratchDir scratch("interrupt");
  const std::string& dir = scratch.path;
  const std::vector<std::string> args = {"--frames", "1000000", "-o", "keep.pgm", "--json",
                                         "s.json", "--timings", "t.csv", "--log-file", "l.log"};
  const std::pair<int, std::string> signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    writeFile(dir + "/keep.pgm", "earlier output");
    writeFile(dir + "/s.json", "{\"exitCode\": 0}");
    const auto [started, run] =
        interruptedRun(dir, args, "QnnDspAlgoInit -> 0", {signal});
    ASSERT_TRUE(started) << run.out << run.err;
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.exitCode, 128 + signal) << run.err;
    EXPECT_TRUE(contains(run.out, "QnnDspAlgoDeinit -> 0\n")) << run.out;
    const nlohmann::json j = nlohmann::json::parse(readFile(dir + "/s.json"));
    EXPECT_EQ(j["exitCode"], 128 + signal);
    EXPECT_EQ(j["interrupted"], true);
    EXPECT_EQ(j["signal"], name);
    // The frames done, counted in the timings (a header, a row per call, the trailer): every
    // figure below must agree with that count, the JSON's among them.
    const std::string csv = readFile(dir + "/t.csv");
    ASSERT_GE(std::count(csv.begin(), csv.end(), '\n'), 2) << csv;
    const auto done = static_cast<uint64_t>(std::count(csv.begin(), csv.end(), '\n') - 2);
    EXPECT_EQ(j["frames"]["done"].get<uint64_t>(), done);
    EXPECT_TRUE(contains(run.err, "quorvix-run: interrupted by " + name + " after " +
                                      std::to_string(done) + " of 1000000 frames; Deinit ran; "
                                      "keep.pgm is left as it was; exit code " +
                                      std::to_string(128 + signal) + "\n"))
        << run.err;
    const std::string trailer = "# interrupted by " + name + " after " + std::to_string(done) +
                                " of 1000000 frames\n";
    EXPECT_EQ(csv.substr(csv.size() - std::min(csv.size(), trailer.size())), trailer);
    EXPECT_EQ(readFile(dir + "/l.log").rfind("W quorvixdsp007_ALGO: Quorvix Vodare", 0), 0u);
    EXPECT_EQ(readFile(dir + "/keep.pgm"), "earlier output");
    EXPECT_EQ(temporariesIn(dir), std::vector<std::string>());
  }
  // A pattern's files are written frame by frame, each whole: those of the frames done are there.
  {
    const auto [started, run] =
        interruptedRun(dir, {"--frames", "1000000", "-o", "p_%d.pgm", "--json", "s.json", "-v"},
                       "QnnDspAlgoProcess frame 3 -> 0", {SIGINT});
    ASSERT_TRUE(started) << run.out << run.err;
    EXPECT_EQ(run.exitCode, 128 + SIGINT) << run.err;
    EXPECT_TRUE(contains(run.err, "; the files of the frames done are written; exit code 130\n")) << run.err;
    const uint64_t done = nlohmann::json::parse(readFile(dir + "/s.json"))["frames"]["done"].get<uint64_t>();
    EXPECT_GE(done, 4u);
    const DemoModel m = demoModel();
    const size_t whole = pgmBytes(noiseImage(m.width, m.height, 1)).size();
    for (uint64_t i = 0; i < done; ++i) {
      EXPECT_EQ(std::filesystem::file_size(dir + "/p_" + std::to_string(i) + ".pgm"), whole) << i;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/p_" + std::to_string(done) + ".pgm"));
    EXPECT_EQ(temporariesIn(dir), std::vector<std::string>());
  }
  writeFile(dir + "/s.json", "earlier summary");
  const pid_t pid = startTool(dir, args);
  const bool started = waitForOutput(dir, pid, "QnnDspAlgoInit -> 0");
  // Both reach the program while it is stopped, so that the first cannot end the run in order
  // (some 30 ms) before the second arrives, however long this thread waits between the calls.
  kill(pid, SIGSTOP);
  int stopped = 0;
  const bool held = waitpid(pid, &stopped, WUNTRACED) == pid && WIFSTOPPED(stopped);
  kill(pid, SIGINT);
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);
  const ToolRun run = finishTool(dir, pid);
  ASSERT_TRUE(started) << run.out << run.err;
  ASSERT_TRUE(held) << "the program did not stop: status " << stopped;
  EXPECT_TRUE(run.killed) << run.exitCode << run.err;
  EXPECT_EQ(readFile(dir + "/s.json"), "earlier summary");
  EXPECT_EQ(readFile(dir + "/keep.pgm"), "earlier output");
  EXPECT_EQ(temporariesIn(dir), std::vector<std::string>());
}

// A signal the caller ignores stays ignored, as for any program: a run started in the
// background of a script (SIGINT ignored) or under nohup (SIGHUP) goes on, and the next signal
// it does take is the first. Guards against a Ctrl-C meant for the script ending its background
// run, or a second signal's exit taking the place of the first's.
TEST(QuorvixRun, ASignalTheCallerIgnoresStaysIgnored) {
  const ScratchDir scratch("ignored");
  const std::string& dir = scratch.path;
  struct Row {
    int ignored, then;
    const char* thenName;
  };
  for (const Row& row : {Row{SIGINT, SIGTERM, "SIGTERM"}, Row{SIGTERM, SIGINT, "SIGINT"},
                         Row{SIGHUP, SIGINT, "SIGINT"}}) {
    SCOPED_TRACE("ignored " + std::to_string(row.ignored) + ", then " + row.thenName);
    RunSetting setting;
    setting.ignoredSignal = row.ignored;
    const auto [started, run] =
        interruptedRun(dir, {"--frames", "1000000", "-o", "out.raw"}, "QnnDspAlgoInit -> 0",
                       {row.ignored, row.then}, setting);
    ASSERT_TRUE(started) << run.out << run.err;
    EXPECT_FALSE(run.killed) << run.exitCode << run.err;
    EXPECT_EQ(run.exitCode, 128 + row.then) << run.err;
    EXPECT_TRUE(contains(run.err, std::string("quorvix-run: interrupted by ") + row.thenName + " after "))
        << run.err;
  }
}

// --expect against a plain computation of the figures: a match, a mismatch, the tolerance at its
// edge, and the pictures, CSV and JSON that go with them.
TEST(QuorvixRun, ExpectComparesEachOutputWithTheReference) {
  const ScratchDir scratch("expect");
  const std::string& dir = scratch.path;
  const DemoModel m = demoModel();
  const Image input = noiseImage(m.width, m.height, 11);
  const Image good = applyModel(m, input, 16);
  Image off = good;
  // Two pixels off, by 3 and by 5, in this order in the image.
  const size_t firstAt = 7 * size_t{m.width} + 5, secondAt = 200 * size_t{m.width} + 100;
  off.pixels[firstAt] = static_cast<uint16_t>(good.pixels[firstAt] >= 3 ? good.pixels[firstAt] - 3 : good.pixels[firstAt] + 3);
  off.pixels[secondAt] = static_cast<uint16_t>(good.pixels[secondAt] >= 5 ? good.pixels[secondAt] - 5 : good.pixels[secondAt] + 5);
  writeFile(dir + "/in.pgm", pgmBytes(input));
  writeFile(dir + "/good.pgm", pgmBytes(good));
  writeFile(dir + "/off.pgm", pgmBytes(off));
  // One image runs twice and is compared once: its first run.
  const std::string total = std::to_string(good.pixels.size());
  const std::string offPsnr = fixed2(10.0 * std::log10(65535.0 * 65535.0 / (34.0 / double(good.pixels.size()))));
  const std::string firstLine = "first difference: frame 0, x 5, y 7: output " +
                                std::to_string(good.pixels[firstAt]) + ", reference " +
                                std::to_string(off.pixels[firstAt]) + "\n";
  struct Row {
    std::vector<std::string> extra;
    int exitCode;
    std::string compareLine;  // on stdout
    bool showsFirst;
  };
  const Row rows[] = {
      {{"--expect", "good.pgm"}, 0,
       "compare with good.pgm: 0 of " + total + " pixels differ (0 by more than 0) in the one input image (compared once, of its 2 runs); max abs diff 0; PSNR inf dB, SSIM 1.0000 at 16 bits\n",
       false},
      {{"--expect", "off.pgm"}, 3,
       "compare with off.pgm: 2 of " + total +
           " pixels differ (2 by more than 0) in the one input image (compared once, of its 2 runs); max abs diff 5; PSNR " + offPsnr + " dB, SSIM 1.0000 at 16 bits\n",
       true},
      {{"--expect", "off.pgm", "--tolerance", "5"}, 0,
       "compare with off.pgm: 2 of " + total +
           " pixels differ (0 by more than 5) in the one input image (compared once, of its 2 runs); max abs diff 5; PSNR " + offPsnr + " dB, SSIM 1.0000 at 16 bits\n",
       true},
      {{"--expect", "off.pgm", "--tolerance", "4"}, 3,
       "compare with off.pgm: 2 of " + total +
           " pixels differ (1 by more than 4) in the one input image (compared once, of its 2 runs); max abs diff 5; PSNR " + offPsnr + " dB, SSIM 1.0000 at 16 bits\n",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extra.back());
    std::vector<std::string> args = {"in.pgm", "--frames", "2", "-o", "out.pgm"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const ToolRun run = runTool(dir, args);
    EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, row.compareLine)) << run.out;
    EXPECT_EQ(contains(run.out, firstLine), row.showsFirst) << run.out;
    // The comparison comes after Deinit has run, whatever its outcome.
    EXPECT_TRUE(contains(run.out, "QnnDspAlgoDeinit -> 0\n")) << run.out;
    EXPECT_EQ(contains(run.err, "exit code 3"), row.exitCode == 3) << run.err;
  }
  // PSNR is taken at the frame's bit width (SSIM too, checked against an independent implementation
  // elsewhere).
  const ToolRun tenBits = runTool(dir, {"in.pgm", "--frames", "1", "--run-model", "0", "--bit-width", "10",
                                        "--expect", "off.pgm", "--tolerance", "65535", "-o", "out.pgm"});
  EXPECT_EQ(tenBits.exitCode, 0) << tenBits.out << tenBits.err;
  EXPECT_TRUE(contains(tenBits.out, "; PSNR " + fixed2(plainPsnr(readPgm(dir + "/out.pgm"), off, 10)) +
                                        " dB, SSIM ")) << tenBits.out;
  // Samples above the bit width are said once, with their count. Guards against a negative PSNR
  // with no word.
  auto above10Bits = [](const Image& img) {
    return std::to_string(std::count_if(img.pixels.begin(), img.pixels.end(), [](uint16_t p) { return p > 1023; }));
  };
  const std::string samples = std::to_string(input.pixels.size());
  const std::string aboveLine = "quorvix-run: " + above10Bits(input) + " of " + samples + " output samples and " +
                                above10Bits(off) + " of " + samples +
                                " reference samples are above 1023, the largest 10-bit value: the PSNR and SSIM "
                                "at 10 bits do not describe this data; give --bit-width the data's own bit width\n";
  EXPECT_TRUE(contains(tenBits.err, aboveLine)) << tenBits.err;
  EXPECT_EQ(tenBits.err.find("are above"), tenBits.err.rfind("are above")) << tenBits.err;
  EXPECT_TRUE(contains(tenBits.out, " at 10 bits\n")) << tenBits.out;

  // One reference frame per input frame, only the first of them off: the figures are those of one
  // frame in two, and the largest difference, the first one and the lowest SSIM are all frame 0's.
  std::filesystem::create_directory(dir + "/ins");
  std::filesystem::create_directory(dir + "/refs");
  writeFile(dir + "/ins/a.pgm", pgmBytes(input));
  writeFile(dir + "/ins/b.pgm", pgmBytes(input));
  writeFile(dir + "/refs/a.pgm", pgmBytes(off));
  writeFile(dir + "/refs/b.pgm", pgmBytes(good));
  const ToolRun oneOff = runTool(dir, {"ins", "-o", "o_%d.pgm", "--expect", "refs", "--json", "one.json"});
  EXPECT_EQ(oneOff.exitCode, 3) << oneOff.out << oneOff.err;
  const nlohmann::json one = nlohmann::json::parse(readFile(dir + "/one.json"));
  const std::string halfPsnr = fixed2(10.0 * std::log10(65535.0 * 65535.0 / (17.0 / double(good.pixels.size()))));
  // Frame 0's SSIM by scikit-image; frame 1 equals its reference, SSIM 1.
  const double offSsim = skimageSsim(dir, good, off, 16);
  EXPECT_TRUE(contains(oneOff.out, "compare with refs: 2 of " + std::to_string(2 * good.pixels.size()) +
                                       " pixels differ (2 by more than 0) in 2 frames; max abs diff 5; PSNR " +
                                       halfPsnr + " dB, SSIM " + printed("%.4f", (offSsim + 1) / 2) +
                                       " at 16 bits\n"))
      << oneOff.out;
  EXPECT_NEAR(one["comparison"]["ssim"]["lowest"].get<double>(), offSsim, 1e-9);
  EXPECT_TRUE(contains(oneOff.out, firstLine)) << oneOff.out;
  EXPECT_TRUE(contains(oneOff.err, "quorvix-run: 1 of 2 frames differ from refs by more than the tolerance 0 "
                                   "(up to 5); exit code 3\n"))
      << oneOff.err;
  EXPECT_EQ(one["comparison"]["ssim"]["lowestFrame"], 0);
  EXPECT_LT(offSsim, 1.0);

  // The difference picture, the timings and the JSON summary of the mismatch.
  const ToolRun run = runTool(dir, {"in.pgm", "--frames", "12", "--buffers", "3", "-o", "out.pgm", "--expect", "off.pgm",
                                    "--diff", "diff.png", "--side-by-side", "sbs.png", "--timings",
                                    "t.csv", "--json", "s.json"});
  ASSERT_EQ(run.exitCode, 3) << run.out << run.err;
  Image diff{m.width, m.height, std::vector<uint16_t>(good.pixels.size(), 0)};
  diff.pixels[firstAt] = (3 * 255 + 2) / 5;
  diff.pixels[secondAt] = 255;
  EXPECT_TRUE(sameImage(readPng(dir + "/diff.png", 8), diff));
  EXPECT_TRUE(sameImage(readPng(dir + "/sbs.png", 8), plainSideBySide({&input, &good, &off}, {"input", "output", "reference"})));
  EXPECT_TRUE(contains(run.out, "side by side (input, output, reference) of frame 0: ")) << run.out;
  std::istringstream csv(readFile(dir + "/t.csv"));
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line, "index,microseconds,result");
  std::vector<double> ms;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(std::getline(csv, line));
    const std::string index = std::to_string(i) + ",";
    EXPECT_EQ(line.substr(0, index.size()), index) << line;
    EXPECT_EQ(line.substr(line.size() - 2), ",0") << line;
    ms.push_back(std::stod(line.substr(index.size())) / 1000.0);
  }
  EXPECT_FALSE(std::getline(csv, line)) << line;
  // Nearest rank of the twelve calls: p50 is the 6th smallest, p90 the 11th, p99 the 12th.
  std::sort(ms.begin(), ms.end());
  const nlohmann::json j = nlohmann::json::parse(readFile(dir + "/s.json"));
  EXPECT_EQ(j["exitCode"], 3);
  EXPECT_EQ(j["frames"]["done"], 12);
  EXPECT_EQ(j["frames"]["buffers"], 3);  // as given
  EXPECT_EQ(j["comparison"]["match"], false);
  EXPECT_EQ(j["comparison"]["maxAbsDiff"], 5);
  // One image, compared once however often it ran.
  EXPECT_EQ(j["comparison"]["frames"], 1);
  EXPECT_EQ(j["comparison"]["differing"], 2);
  EXPECT_EQ(j["comparison"]["framesOutside"], 1);
  EXPECT_EQ(j["comparison"]["first"].dump(),
            nlohmann::json({{"frame", 0}, {"x", 5}, {"y", 7}, {"output", good.pixels[firstAt]},
                            {"reference", off.pixels[firstAt]}}).dump());
  EXPECT_EQ(fixed2(j["comparison"]["psnrDb"].get<double>()), offPsnr);
  double sum = 0;
  for (double v : ms) sum += v;
  const std::pair<const char*, double> ranks[] = {{"min", ms[0]},   {"p50", ms[5]},  {"p90", ms[10]},
                                                  {"p99", ms[11]},  {"max", ms[11]}, {"mean", sum / 12}};
  for (const auto& [name, value] : ranks) {
    // The CSV keeps a tenth of a microsecond; a percentile is kept to 1 part in 2048.
    EXPECT_NEAR(j["latencyMs"][name].get<double>(), value, value / 2048 + 0.0001) << name;
  }
  // The printed line against the same ranks of the CSV, to its three decimals.
  std::smatch printedLatency;
  ASSERT_TRUE(std::regex_search(run.out, printedLatency,
                                std::regex("latency per frame \\(ms\\): min ([0-9.]+), p50 ([0-9.]+), p90 ([0-9.]+), "
                                           "p99 ([0-9.]+), max ([0-9.]+)\n")))
      << run.out;
  for (size_t i = 0; i < 5; ++i) {
    const double value = ranks[i].second;
    EXPECT_NEAR(std::stod(printedLatency[i + 1]), value, value / 2048 + 0.0006) << ranks[i].first;
  }
  // Frames per second are the frames over the loop's time, which holds every call one after the
  // other: at most 12 over the calls' own time.
  std::smatch printedFps;
  ASSERT_TRUE(std::regex_search(run.out, printedFps,
                                std::regex("frames: 12 of 12 done, 0 failed calls; ([0-9.]+) frames per second "
                                           "\\(3 buffer pairs\\)\n")))
      << run.out;
  EXPECT_GT(std::stod(printedFps[1]), 0.0);
  EXPECT_LE(std::stod(printedFps[1]), 12 * 1000.0 / (sum - 12 * 0.00005) + 0.05);
}

// File names are bytes. Guards against a summary lost to the JSON library's "invalid UTF-8 byte"
// when the input's name is not UTF-8.
TEST(QuorvixRun, JsonSummaryOfAnInputWhoseNameIsNotUtf8) {
  const ScratchDir scratch("jsonname");
  const std::string& dir = scratch.path;
  const DemoModel m = demoModel();
  writeFile(dir + "/in\xff.pgm", pgmBytes(noiseImage(m.width, m.height, 41)));
  const ToolRun run = runTool(dir, {"in\xff.pgm", "--frames", "1", "--expect", "in\xff.pgm",
                                    "--tolerance", "65535", "-o", "out.pgm", "--json", "s.json"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const nlohmann::json j = nlohmann::json::parse(readFile(dir + "/s.json"));
  EXPECT_EQ(j["input"], "in\xef\xbf\xbd.pgm");
  EXPECT_EQ(j["comparison"]["reference"], "in\xef\xbf\xbd.pgm");
}

// A folder and a multi-frame raw file run as sequences, in order, looping when --frames asks for
// more; each output is the plain model of its input, whatever the size of the buffer pool.
TEST(QuorvixRun, SequencesRunInOrderAndLoop) {
  const ScratchDir scratch("sequence");
  const std::string& dir = scratch.path;
  const DemoModel m = demoModel();
  const std::vector<Image> frames = {noiseImage(m.width, m.height, 21), noiseImage(m.width, m.height, 22),
                                     noiseImage(m.width, m.height, 23)};
  std::filesystem::create_directory(dir + "/seq");
  // Name order, not the order of writing: b is written first.
  writeFile(dir + "/seq/b.pgm", pgmBytes(frames[1]));
  writeFile(dir + "/seq/a.pgm", pgmBytes(frames[0]));
  writeFile(dir + "/seq/c.pgm", pgmBytes(frames[2]));
  writeFile(dir + "/seq.raw", rawBytes(frames));
  const std::string w = std::to_string(m.width), h = std::to_string(m.height);

  const ToolRun folder = runTool(dir, {"seq", "--frames", "5", "-o", "out_%02d.pgm"});
  ASSERT_EQ(folder.exitCode, 0) << folder.out << folder.err;
  EXPECT_TRUE(contains(folder.out, "input: seq, 3 frames of " + w + "x" + h + "\n")) << folder.out;
  EXPECT_TRUE(contains(folder.out, "output: " + dir + "/out_%02d.pgm (5 files)\n")) << folder.out;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    char name[32];
    std::snprintf(name, sizeof name, "/out_%02d.pgm", i);
    EXPECT_TRUE(sameImage(readPgm(dir + name), applyModel(m, frames[size_t(i) % 3], 16)));
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/out_05.pgm"));
  // Without --frames a sequence runs once through.
  const ToolRun once = runTool(dir, {"seq", "-o", "once_%d.pgm"});
  ASSERT_EQ(once.exitCode, 0) << once.out << once.err;
  EXPECT_TRUE(contains(once.out, "frames: 3 of 3 done")) << once.out;
  EXPECT_TRUE(sameImage(readPgm(dir + "/once_2.pgm"), applyModel(m, frames[2], 16)));
  EXPECT_FALSE(std::filesystem::exists(dir + "/once_3.pgm"));

  std::vector<Image> expected;
  for (int i = 0; i < 4; ++i) expected.push_back(applyModel(m, frames[size_t(i) % 3], 16));
  std::string outputs[2];
  const char* pools[2] = {"1", "4"};
  const char* poolText[2] = {"(1 buffer pair)", "(4 buffer pairs)"};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(pools[k]);
    const ToolRun raw = runTool(dir, {"seq.raw", "--width", w, "--height", h, "--frames", "4", "--buffers",
                                      pools[k], "-o", "out.raw"});
    ASSERT_EQ(raw.exitCode, 0) << raw.out << raw.err;
    EXPECT_TRUE(contains(raw.out, poolText[k])) << raw.out;
    outputs[k] = readFile(dir + "/out.raw");
    EXPECT_EQ(outputs[k].size(), rawBytes(expected).size());
    EXPECT_TRUE(sameImage(rawImage(outputs[k], m.width), rawImage(rawBytes(expected), m.width)))
        << "the raw output is not the plain model of frames 0, 1, 2, 0";
  }
  // The pool changes no pixel.
  EXPECT_TRUE(sameImage(rawImage(outputs[0], m.width), rawImage(outputs[1], m.width)));

  // A reference sequence is compared frame by frame.
  std::vector<Image> refs(expected.begin(), expected.begin() + 3);
  writeFile(dir + "/ref.raw", rawBytes(refs));
  const ToolRun compared = runTool(dir, {"seq.raw", "--width", w, "--height", h, "--frames", "4",
                                         "--expect", "ref.raw", "-o", "out.raw"});
  EXPECT_EQ(compared.exitCode, 0) << compared.out << compared.err;
  EXPECT_TRUE(contains(compared.out, "pixels differ (0 by more than 0) in 4 frames; max abs diff 0;")) << compared.out;
}

// The workers that read, compare and write frames change nothing but the times: a run with one
// worker and a one-pair pool and a run with many give the same files, the same report and the
// same summary. The references differ in frames 2 and 4, 4's at an earlier pixel, so that the
// first difference is the one of the earlier frame whichever frame's comparison ends first.
TEST(QuorvixRun, WorkersChangeNoOutputAndNoFigure) {
  const ScratchDir scratch("workers");
  const std::string& dir = scratch.path;
  const DemoModel m = demoModel();
  std::vector<Image> frames, refs;
  for (uint32_t i = 0; i < 6; ++i) {
    frames.push_back(noiseImage(m.width, m.height, 60 + i));
    refs.push_back(applyModel(m, frames.back(), 16));
  }
  // Off by 7 (beyond the tolerance of 3) and by 2.
  auto shift = [](uint16_t& p, int by) { p = static_cast<uint16_t>(p >= by ? p - by : p + by); };
  shift(refs[2].pixels[4 * size_t{m.width} + 9], 7);
  shift(refs[4].pixels[1], 2);
  writeFile(dir + "/seq.raw", rawBytes(frames));
  writeFile(dir + "/ref.raw", rawBytes(refs));
  const std::string w = std::to_string(m.width), h = std::to_string(m.height);
  const std::vector<std::string> files = {"out_0.png", "out_1.png", "out_2.png", "out_3.png",
                                          "out_4.png", "out_5.png", "diff.png", "sbs.png"};
  // What a run gives besides its times: the report's lines without them, and the summary.
  auto figures = [](const ToolRun& run, const std::string& summaryText) {
    std::string lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
      const bool timed = contains(line, " ms") || contains(line, "(ms)") || contains(line, "per second");
      if (!timed) lines += line + "\n";
    }
    nlohmann::json j = nlohmann::json::parse(summaryText);
    j["init"].erase("milliseconds");
    j["frames"].erase("framesPerSecond");
    j["frames"].erase("buffers");
    j.erase("latencyMs");
    return lines + j.dump(1);
  };
  std::string report[2];
  std::vector<std::string> written[2];
  const std::vector<std::string> pools[2] = {{"--workers", "1", "--buffers", "1"},
                                             {"--workers", "8", "--buffers", "5"}};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(pools[k][1]);
    std::vector<std::string> args = {"seq.raw", "--width", w, "--height", h, "--expect", "ref.raw",
                                      "--tolerance", "3", "-o", "out_%d.png", "--diff", "diff.png",
                                      "--side-by-side", "sbs.png", "--json", "s.json"};
    args.insert(args.end(), pools[k].begin(), pools[k].end());
    const ToolRun run = runTool(dir, args);
    ASSERT_EQ(run.exitCode, 3) << run.out << run.err;
    report[k] = figures(run, readFile(dir + "/s.json"));
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(sameImage(readPng(dir + "/" + files[i]), applyModel(m, frames[i], 16))) << files[i];
    }
    for (const std::string& f : files) {
      written[k].push_back(readFile(dir + "/" + f));
      std::filesystem::remove(dir + "/" + f);
    }
  }
  EXPECT_TRUE(contains(report[0], "first difference: frame 2, x 9, y 4: output ")) << report[0];
  EXPECT_EQ(report[1], report[0]);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_FALSE(written[0][i].empty()) << files[i];
    EXPECT_TRUE(written[1][i] == written[0][i]) << files[i] << " differs";
  }
}

// --recover restarts the instance after a failed frame: with the DSP restarting after every 10th
// frame call, 50 frames give exactly the output of a run without restarts. Without --recover the
// first failed frame ends the run.
TEST(QuorvixRun, RecoverRetriesAFrameAfterADspRestart) {
  const ScratchDir scratch("recover");
  const std::string& dir = scratch.path;
  const ToolRun plain = runTool(dir, {"--frames", "50", "-o", "plain.pgm", "--side-by-side", "p.png"});
  ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
  RunSetting restarts;
  restarts.env = {{"QUORVIX_EMU_RESTART_EVERY", "10"}};
  const auto started = std::chrono::steady_clock::now();
  const ToolRun recovered = runTool(dir, {"--frames", "50", "--recover", "1", "-o", "recovered.pgm",
                                          "--side-by-side", "r.png", "--json", "r.json", "--timings", "r.csv"},
                                    restarts);
  const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(recovered.exitCode, 0) << recovered.out << recovered.err;
  EXPECT_EQ(readFile(dir + "/recovered.pgm"), readFile(dir + "/plain.pgm"));
  EXPECT_TRUE(contains(recovered.out, "frames: 50 of 50 done, 4 failed calls; ")) << recovered.out;
  const nlohmann::json j = nlohmann::json::parse(readFile(dir + "/r.json"));
  const std::string calls = readFile(dir + "/r.csv");
  std::vector<uint64_t> at;
  std::string items;
  double recoveriesMs = 0;
  for (const auto& r : j["recoveries"]) {
    const uint64_t frame = r["frame"].get<uint64_t>();
    at.push_back(frame);
    EXPECT_EQ(r["restarts"], 1);
    // A recovery's time runs from the failed call to the end of the call that succeeded: it holds
    // that call, and the Deinit and Init before it.
    const std::string row = "\n" + std::to_string(frame) + ",";
    const size_t failed = calls.find(row), retried = calls.find(row, failed + 1);
    ASSERT_NE(retried, std::string::npos) << calls;
    const double retriedUs = std::stod(calls.substr(retried + row.size()));
    EXPECT_GT(r["milliseconds"].get<double>() * 1000.0, retriedUs + 1.0) << "frame " << frame;
    // ... and lies inside the run, with the other recoveries and every good call of other frames.
    recoveriesMs += r["milliseconds"].get<double>();
    items += printed("%sframe %llu (1 restart, %.2f ms)", items.empty() ? "" : ", ",
                     static_cast<unsigned long long>(frame), r["milliseconds"].get<double>());
    EXPECT_TRUE(contains(recovered.out, "recovery 1 of frame " + std::to_string(frame) +
                                            ": QnnDspAlgoDeinit -> 0, QnnDspAlgoInit -> 0\n"))
        << recovered.out;
  }
  EXPECT_EQ(at, (std::vector<uint64_t>{10, 20, 30, 40}));
  EXPECT_LT(recoveriesMs, wallMs) << "the recoveries take longer than the whole run";
  EXPECT_TRUE(contains(recovered.out, "recovered: 4 frames after a restart: " + items + "\n")) << recovered.out;
  // Four frames of one restart each, laid out by QUORVIX_EMU_RESTART_EVERY: the most any frame
  // took is 1, of 4 in all. Guards against the JSON's mostRestarts taken from the sum.
  EXPECT_EQ(j["recovered"], nlohmann::json::parse(R"({"frames": 4, "restarts": 4, "mostRestarts": 1})"));

  // A storm of restarts is listed for ten frames and summed up for the rest. Guards against one
  // "recovered:" line of 669 KB after 20,000 restarts. With a restart after every second call,
  // frames 2, 4, 6, ... recover: 22 frames recover ten, the most listed whole, and 30 recover 14.
  RunSetting storm;
  storm.env = {{"QUORVIX_EMU_RESTART_EVERY", "2"}};
  for (const uint64_t frames : {22u, 30u}) {
    SCOPED_TRACE(frames);
    const ToolRun stormy = runTool(
        dir, {"--frames", std::to_string(frames), "--recover", "1", "-o", "storm.pgm", "--json", "storm.json"}, storm);
    ASSERT_EQ(stormy.exitCode, 0) << stormy.out << stormy.err;
    const nlohmann::json sj = nlohmann::json::parse(readFile(dir + "/storm.json"));
    const uint64_t recoveredFrames = frames / 2 - 1;
    EXPECT_EQ(sj["recovered"]["frames"], recoveredFrames);
    EXPECT_EQ(sj["recovered"]["restarts"], recoveredFrames);
    ASSERT_EQ(sj["recoveries"].size(), recoveredFrames);
    std::string list;
    double shortest = 1e300, longest = 0;
    for (size_t k = 0; k < recoveredFrames; ++k) {
      const double ms = sj["recoveries"][k]["milliseconds"].get<double>();
      EXPECT_EQ(sj["recoveries"][k]["frame"], 2 * (k + 1));
      shortest = std::min(shortest, ms);
      longest = std::max(longest, ms);
      if (k < 10) list += printed("%sframe %llu (1 restart, %.2f ms)", k == 0 ? "" : ", ", 2 * (k + 1ull), ms);
    }
    if (recoveredFrames > 10) {
      list += printed(" and %llu more; %llu restarts in all, at most 1 for one frame, %.2f to %.2f ms each",
                      recoveredFrames - 10ull, static_cast<unsigned long long>(recoveredFrames), shortest, longest);
    }
    EXPECT_TRUE(contains(stormy.out, printed("recovered: %llu frames after a restart: ",
                                             static_cast<unsigned long long>(recoveredFrames)) +
                                         list + "\n"))
        << stormy.out;
  }

  const ToolRun unrecovered =
      runTool(dir, {"--frames", "50", "-o", "lost.pgm", "--timings", "t.csv", "--json", "lost.json"}, restarts);
  EXPECT_EQ(unrecovered.exitCode, 1) << unrecovered.out << unrecovered.err;
  // The failed call's line gives its time as the timings do.
  const std::string callLine = "QnnDspAlgoProcess frame 10 -> -1 (";
  ASSERT_TRUE(contains(unrecovered.out, callLine)) << unrecovered.out;
  const double callMs = std::stod(unrecovered.out.substr(unrecovered.out.find(callLine) + callLine.size()));
  const nlohmann::json lost = nlohmann::json::parse(readFile(dir + "/lost.json"));
  const double fps = lost["frames"]["framesPerSecond"].get<double>();
  EXPECT_TRUE(contains(unrecovered.out, printed("frames: 10 of 50 done, 1 failed calls; %.1f frames per second (",
                                                fps)))
      << unrecovered.out;
  EXPECT_FALSE(contains(unrecovered.out, "recovery ")) << unrecovered.out;
  EXPECT_FALSE(std::filesystem::exists(dir + "/lost.pgm"));
  // The timings of a failed run are kept: ten good calls, the failed one, and the failure.
  const std::string csv = readFile(dir + "/t.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 13) << csv;
  const std::string failedEnd = ",-1\n# failed after 10 of 50 frames; exit code 1\n";
  EXPECT_TRUE(contains(csv, "\n10,") && csv.size() > failedEnd.size() &&
              csv.compare(csv.size() - failedEnd.size(), failedEnd.size(), failedEnd) == 0)
      << csv;
  EXPECT_NEAR(callMs, std::stod(csv.substr(csv.find("\n10,") + 4)) / 1000.0, 0.0006) << csv;
  // Frames per second are the frames done over the loop's time, which holds every call: at most
  // the frames done over the calls' own time.
  double callsUs = 0;
  std::istringstream rows(csv.substr(csv.find('\n') + 1));
  for (std::string row; std::getline(rows, row);) {
    if (row[0] != '#') callsUs += std::stod(row.substr(row.find(',') + 1));
  }
  EXPECT_LE(fps, 10 * 1e6 / (callsUs - 11 * 0.05)) << csv;
}

// A --trace file read back: every span and instant, with times in nanoseconds as written (the
// format's microseconds carry three decimals), so that a child's end and its parent's compare
// exactly.
struct TracedSpan {
  std::string name, cat;
  int64_t start = 0, end = 0;
  int tid = 0;
  int64_t frame = -1;
  int64_t result = 0;
  std::string detail;
  int64_t dur() const { return end - start; }
  bool holds(const TracedSpan& other) const {
    return other.tid == tid && other.start >= start && other.end <= end && &other != this;
  }
};
struct TracedInstant {
  std::string name, scope;
  int64_t at = 0;
  int tid = 0;
  int64_t frame = -1;
};
struct Trace {
  std::map<int, std::string> threads;
  std::vector<TracedSpan> spans;
  std::vector<TracedInstant> instants;
  std::vector<const TracedSpan*> named(const std::string& name) const {
    std::vector<const TracedSpan*> out;
    for (const TracedSpan& s : spans) {
      if (s.name == name) out.push_back(&s);
    }
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->start < b->start; });
    return out;
  }
  const TracedSpan* call(const std::string& name, int64_t frame, bool succeeded = true) const {
    for (const TracedSpan* s : named(name)) {
      if (s->frame == frame && (s->result == 0) == succeeded) return s;
    }
    ADD_FAILURE() << "no " << name << " of frame " << frame << (succeeded ? " that succeeded" : " that failed");
    return nullptr;
  }
  // The emulator's steps inside `parent`, in order of their start.
  std::vector<const TracedSpan*> stepsIn(const TracedSpan& parent) const {
    std::vector<const TracedSpan*> out;
    for (const TracedSpan& s : spans) {
      if (s.cat == "emulator" && parent.holds(s)) out.push_back(&s);
    }
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->start < b->start; });
    return out;
  }
};

int64_t traceNs(const nlohmann::json& v) { return std::llround(v.get<double>() * 1000.0); }

Trace readTrace(const std::string& path) {
  Trace t;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(readFile(path));
  } catch (const std::exception& e) {
    ADD_FAILURE() << path << " is not JSON: " << e.what();
    return t;
  }
  EXPECT_EQ(j.value("displayTimeUnit", ""), "ms");
  for (const auto& e : j.at("traceEvents")) {
    const std::string ph = e.at("ph");
    const nlohmann::json args = e.value("args", nlohmann::json::object());
    if (ph == "M") {
      if (e.at("name") == "thread_name") t.threads[e.at("tid").get<int>()] = args.at("name");
    } else if (ph == "X") {
      TracedSpan s;
      s.name = e.at("name");
      s.cat = e.at("cat");
      s.start = traceNs(e.at("ts"));
      s.end = s.start + traceNs(e.at("dur"));
      s.tid = e.at("tid");
      EXPECT_EQ(e.at("pid").type(), nlohmann::json::value_t::number_unsigned);
      s.frame = args.value("frame", int64_t{-1});
      s.result = args.value("result", int64_t{0});
      s.detail = args.value("detail", "");
      t.spans.push_back(s);
    } else if (ph == "i") {
      t.instants.push_back({e.at("name"), e.at("s"), traceNs(e.at("ts")), e.at("tid").get<int>(),
                            args.value("frame", int64_t{-1})});
    } else {
      ADD_FAILURE() << "an event of phase " << ph;
    }
  }
  for (const TracedSpan& s : t.spans) {
    EXPECT_TRUE(t.threads.count(s.tid) == 1) << s.name << " is on a thread without a name";
  }
  return t;
}

std::vector<std::string> namesOf(const std::vector<const TracedSpan*>& spans) {
  std::vector<std::string> names;
  for (const TracedSpan* s : spans) names.push_back(s->name + (s->detail.empty() ? "" : " " + s->detail));
  return names;
}

// The steps of a call that lie inside no other of its steps, checked to follow one another
// without overlap and to take no more time together than the call.
std::vector<const TracedSpan*> directSteps(const Trace& t, const TracedSpan& call) {
  std::vector<const TracedSpan*> all = t.stepsIn(call), direct;
  for (const TracedSpan* s : all) {
    bool nested = false;
    for (const TracedSpan* other : all) nested = nested || other->holds(*s);
    if (!nested) direct.push_back(s);
  }
  int64_t sum = 0;
  for (size_t i = 0; i < direct.size(); ++i) {
    sum += direct[i]->dur();
    if (i > 0) {
      EXPECT_LE(direct[i - 1]->end, direct[i]->start) << direct[i]->name << " overlaps the step before";
    }
  }
  EXPECT_LE(sum, call.dur()) << call.name << " of frame " << call.frame;
  return direct;
}

// --trace: every step of the emulator lies inside the library call that made it, on its thread,
// in the order the library makes them; the reads come before their frame's call, the commits
// after it.
TEST(QuorvixRun, TraceNestsEachStepInsideItsCallOnItsThread) {
  const ScratchDir scratch("trace");
  const std::string& dir = scratch.path;
  const DemoModel m = demoModel();
  writeFile(dir + "/in.pgm", pgmBytes(noiseImage(m.width, m.height, 5)));
  const ToolRun run = runTool(dir, {"in.pgm", "--frames", "3", "--workers", "2", "-o", "out.pgm",
                                    "--trace", "t.json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "trace: " + dir + "/t.json (with the emulator's steps inside each call")) << run.out;
  const Trace t = readTrace(dir + "/t.json");

  const TracedSpan* init = t.call("QnnDspAlgoInit", -1);
  const TracedSpan* deinit = t.call("QnnDspAlgoDeinit", -1);
  ASSERT_TRUE(init != nullptr && deinit != nullptr);
  const int libraryThread = init->tid;
  EXPECT_EQ(t.threads.at(libraryThread), "library calls");
  const std::vector<std::string> initSteps = namesOf(directSteps(t, *init));
  EXPECT_EQ(std::count(initSteps.begin(), initSteps.end(), "open"), 1) << testing::PrintToString(initSteps);
  EXPECT_EQ(std::count(initSteps.begin(), initSteps.end(), "invoke method 2"), 1) << testing::PrintToString(initSteps);
  // The System library reads the binary's graphs, between its context's creation and release.
  const auto systemCall = [&](const char* name) {
    return std::find(initSteps.begin(), initSteps.end(), name) - initSteps.begin();
  };
  EXPECT_LT(systemCall("systemContextCreate"), systemCall("systemContextGetBinaryInfo"));
  EXPECT_LT(systemCall("systemContextGetBinaryInfo"), systemCall("systemContextFree"));
  EXPECT_LT(systemCall("systemContextFree"), static_cast<long>(initSteps.size())) << testing::PrintToString(initSteps);
  EXPECT_EQ(namesOf(directSteps(t, *deinit)), (std::vector<std::string>{"invoke method 4", "close"}));
  // Between Init and the first frame the thread's time is in steps too: the pool's pairs
  // allocated, the workers started, the pairs cleared (their pages' first touch) and the first
  // frames' reads queued. Guards against 13 ms of a 97 ms run in which the trace showed nothing.
  const TracedSpan* firstCall = t.call("QnnDspAlgoProcess", 0);
  ASSERT_NE(firstCall, nullptr);
  std::vector<const TracedSpan*> beforeFrames;
  for (const TracedSpan& s : t.spans) {
    if (s.tid == libraryThread && s.start >= init->end && s.end <= firstCall->start) beforeFrames.push_back(&s);
  }
  std::sort(beforeFrames.begin(), beforeFrames.end(), [](auto* a, auto* b) { return a->start < b->start; });
  EXPECT_EQ(namesOf(beforeFrames),
            (std::vector<std::string>{"allocate a buffer pair", "allocate a buffer pair", "allocate a buffer pair",
                                      "start the workers", "clear the buffer pool", "queue the first reads",
                                      "wait for the frame"}));

  const std::string frameBytes = std::to_string(2 * size_t{m.width} * m.height) + " bytes";
  const std::vector<std::string> frameSteps = {"register " + frameBytes, "register " + frameBytes,
                                               "invoke method 3", "deregister " + frameBytes,
                                               "deregister " + frameBytes};
  int64_t previousEnd = init->end;
  for (int64_t f = 0; f < 3; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const TracedSpan* call = t.call("QnnDspAlgoProcess", f);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->tid, libraryThread);
    EXPECT_LE(previousEnd, call->start);
    previousEnd = call->end;
    const std::vector<const TracedSpan*> direct = directSteps(t, *call);
    EXPECT_EQ(namesOf(direct), frameSteps);
    const std::vector<const TracedSpan*> all = t.stepsIn(*call);
    ASSERT_EQ(all.size(), direct.size() + 2) << testing::PrintToString(namesOf(all));
    const TracedSpan *skeleton = all[3], *compute = all[4];
    EXPECT_EQ(skeleton->name + " " + skeleton->detail, "skeleton method 3");
    EXPECT_EQ(compute->name, "compute");
    EXPECT_TRUE(direct[2]->holds(*skeleton)) << "the skeleton runs inside the invoke";
    EXPECT_TRUE(skeleton->holds(*compute)) << "the model runs inside the skeleton";
    // No step of this frame lies outside its call, on any thread.
    for (const TracedSpan& s : t.spans) {
      if (s.cat == "emulator" && s.frame == f) {
        EXPECT_TRUE(call->holds(s)) << s.name;
      }
    }
    for (const TracedSpan* s : all) EXPECT_EQ(s->frame, f) << s->name;
    // The tool's own steps of the frame, each on the thread that does it.
    const TracedSpan* read = t.call("read and decode", f);
    const TracedSpan* commit = t.call("commit", f);
    ASSERT_TRUE(read != nullptr && commit != nullptr);
    EXPECT_EQ(t.threads.at(read->tid).rfind("worker ", 0), 0u) << t.threads.at(read->tid);
    EXPECT_LE(read->end, call->start);
    EXPECT_EQ(t.threads.at(commit->tid), "committer");
    EXPECT_GE(commit->start, call->end);
  }
  EXPECT_LE(previousEnd, deinit->start);
  EXPECT_TRUE(t.instants.empty());
}

// A restart and its recovery as instants: the DSP restart inside the call that brought it, for
// the whole process; the recovery of the next frame between its failed call and its Deinit, and
// "recovered" after the call that succeeded.
TEST(QuorvixRun, TraceShowsARestartAndTheRecoveryThatFollows) {
  const ScratchDir scratch("tracerestart");
  const std::string& dir = scratch.path;
  RunSetting restarts;
  restarts.env = {{"QUORVIX_EMU_RESTART_EVERY", "2"}};
  const ToolRun run = runTool(dir, {"--frames", "3", "--recover", "1", "-o", "out.pgm",
                                    "--report", "r.html", "--trace", "t.json"}, restarts);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const Trace t = readTrace(dir + "/t.json");
  std::vector<std::string> instants;
  for (const TracedInstant& i : t.instants) {
    instants.push_back(i.name + " " + i.scope + " " + std::to_string(i.frame));
  }
  EXPECT_EQ(instants, (std::vector<std::string>{"DSP restart p 1", "recovery t 2", "recovered t 2"}));
  ASSERT_EQ(t.instants.size(), 3u);
  const TracedSpan* restarted = t.call("QnnDspAlgoProcess", 1);
  const TracedSpan* failed = t.call("QnnDspAlgoProcess", 2, false);
  const TracedSpan* deinit = t.call("QnnDspAlgoDeinit", 2);
  const TracedSpan* init = t.call("QnnDspAlgoInit", 2);
  const TracedSpan* retried = t.call("QnnDspAlgoProcess", 2);
  ASSERT_TRUE(restarted && failed && deinit && init && retried);
  EXPECT_TRUE(restarted->start <= t.instants[0].at && t.instants[0].at <= restarted->end);
  EXPECT_EQ(t.instants[0].tid, restarted->tid);
  // What the restart costs the call that brought it, the dead sessions' release (their skeleton
  // unloaded), is a step of its invoke after the instant. Guards against an invoke of 15.8 ms
  // whose steps showed 0.2 ms.
  const std::vector<const TracedSpan*> restartSteps = t.stepsIn(*restarted);
  const auto release = std::find_if(restartSteps.begin(), restartSteps.end(),
                                    [](const TracedSpan* s) { return s->name == "release the dead sessions"; });
  ASSERT_NE(release, restartSteps.end()) << testing::PrintToString(namesOf(restartSteps));
  EXPECT_LE(t.instants[0].at, (*release)->start);
  const TracedSpan* restartedInvoke = t.call("invoke", 1);
  ASSERT_NE(restartedInvoke, nullptr);
  EXPECT_TRUE(restartedInvoke->holds(**release));
  EXPECT_LE(failed->end, t.instants[1].at);
  EXPECT_LE(t.instants[1].at, deinit->start);
  EXPECT_LE(deinit->end, init->start);
  EXPECT_LE(init->end, retried->start);
  EXPECT_LE(retried->end, t.instants[2].at);
  // The failed call reached the RPC layer, which refused it: the dead session's invoke.
  const std::vector<const TracedSpan*> steps = t.stepsIn(*failed);
  EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const TracedSpan* s) {
    return s->name == "invoke" && s->result == 0x7e10;
  })) << testing::PrintToString(namesOf(steps));
  // A recovery's Init opens a new session, inside it.
  const std::vector<std::string> initSteps = namesOf(directSteps(t, *init));
  EXPECT_EQ(std::count(initSteps.begin(), initSteps.end(), "open"), 1) << testing::PrintToString(initSteps);
}

// The demo model cut to one pixel, `pixel.ctx`, and one frame for it, `pixel.raw`, in `dir`: for
// runs of many frames that cost little each.
bool writePixelModel(const std::string& dir) {
  nlohmann::json model = nlohmann::json::parse(readFile(QUORVIX_DEMO_JSON));
  model["graphs"][0]["inputs"][0]["dimensions"] = {1, 1, 1, 1};
  model["graphs"][0]["outputs"][0]["dimensions"] = {1, 1, 1, 1};
  writeFile(dir + "/pixel.json", model.dump());
  writeFile(dir + "/pixel.raw", std::string("\x01\x02", 2));
  return runTool(dir, {"build", "pixel.json", "-o", "pixel.ctx"}, ctxTool()).exitCode == 0;
}

// A run of the one-pixel model (writePixelModel) with `extra` arguments, the emulated DSP
// restarting every `restartEvery` calls (0: never).
ToolRun runPixelModel(const std::string& dir, const std::vector<std::string>& extra, int restartEvery = 0) {
  RunSetting setting;
  if (restartEvery != 0) setting.env = {{"QUORVIX_EMU_RESTART_EVERY", std::to_string(restartEvery)}};
  std::vector<std::string> args = {"pixel.raw", "--width", "1", "--height", "1", "--context", "pixel.ctx"};
  args.insert(args.end(), extra.begin(), extra.end());
  return runTool(dir, args, setting);
}

// A panel narrower than its label cuts the label at its edge: the gap and the next panel stay as
// they are. Guards against labels written past a one-pixel panel into the rest of the picture.
TEST(QuorvixRun, SideBySideLabelsStopAtThePanelsEdge) {
  const ScratchDir scratch("sbslabels");
  const std::string& dir = scratch.path;
  ASSERT_TRUE(writePixelModel(dir));
  const ToolRun run = runPixelModel(dir, {"--frames", "1", "--run-model", "0", "-o", "out.raw",
                                          "--side-by-side", "sbs.png"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const Image pixel{1, 1, {0x0201}};  // pixel.raw, little-endian, passed through
  EXPECT_TRUE(sameImage(readPng(dir + "/sbs.png", 8), plainSideBySide({&pixel, &pixel}, {"input", "output"})));
}

// The pictures show the first frame that differs from its reference, not a later one that
// matches. Guards against the last frame shown whatever came before it.
TEST(QuorvixRun, PicturesShowTheFirstFrameThatDiffers) {
  const ScratchDir scratch("firstdiffers");
  const std::string& dir = scratch.path;
  ASSERT_TRUE(writePixelModel(dir));
  // Three one-pixel frames, passed through; only frame 0 differs from its reference.
  writeFile(dir + "/in.raw", std::string("\x01\x00\x02\x00\x03\x00", 6));
  writeFile(dir + "/ref.raw", std::string("\x09\x00\x02\x00\x03\x00", 6));
  const ToolRun run = runTool(dir, {"in.raw", "--width", "1", "--height", "1", "--context", "pixel.ctx",
                                    "--run-model", "0", "--expect", "ref.raw", "-o", "out.raw",
                                    "--side-by-side", "s.png"});
  ASSERT_EQ(run.exitCode, 3) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "side by side (input, output, reference) of frame 0: ")) << run.out;
}

// The report counts and marks every recovery of a run, past the first 100 that the summary lists
// one by one. Guards against a page of 149 recoveries that said "100 restarts" and marked frames 2
// to 200 only.
TEST(QuorvixRun, ReportMarksEveryRecovery) {
  const ScratchDir scratch("reportrecoveries");
  const std::string& dir = scratch.path;
  ASSERT_TRUE(writePixelModel(dir));
  // Every second frame call restarts the DSP: frames 2, 4, ..., 298 fail once and recover.
  const ToolRun run =
      runPixelModel(dir, {"--frames", "300", "--recover", "1", "-o", "out.raw", "--report", "r.html"}, 2);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_TRUE(contains(run.out, "recovered: 149 frames after a restart")) << run.out;
  const std::string page = readFile(dir + "/r.html");
  EXPECT_TRUE(contains(page, "<div class=\"v\">149</div><div class=\"k\">restarts (149 frames recovered)</div>"))
      << page.substr(0, 4000);
  size_t marks = 0;
  for (size_t at = page.find("class=\"mark recovery"); at != std::string::npos;
       at = page.find("class=\"mark recovery", at + 1)) {
    ++marks;
  }
  EXPECT_EQ(marks, 149u);
  EXPECT_TRUE(contains(page, "<title>frame 298: recovered after 1 restart, ")) << "the last recovery";
}

// On the emulator the report marks each DSP restart on the call that it came in, whose time it
// explains, beside the failed call and the recovery that follow. Guards against spikes of 1 to 15
// ms before each recovery with nothing to say why.
TEST(QuorvixRun, ReportMarksEachDspRestartOnItsCall) {
  const ScratchDir scratch("reportrestarts");
  const std::string& dir = scratch.path;
  ASSERT_TRUE(writePixelModel(dir));
  // The DSP restarts in the calls of frames 1, 3 and 5; frames 2 and 4 fail once and recover.
  const ToolRun run =
      runPixelModel(dir, {"--frames", "6", "--recover", "1", "-o", "out.raw", "--report", "r.html"}, 2);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string page = readFile(dir + "/r.html");
  const std::regex mark("class=\"mark restart\"[^>]*><title>frame ([0-9]+): the DSP restarted during this call");
  std::vector<int> frames;
  for (std::sregex_iterator i(page.begin(), page.end(), mark), end; i != end; ++i) {
    frames.push_back(std::stoi((*i)[1]));
  }
  EXPECT_EQ(frames, (std::vector<int>{1, 3, 5}));
  EXPECT_TRUE(contains(page, "the DSP restarted during the call</span>")) << "the legend names the mark";
}

// The report of a failed run says what quorvix-run said on stderr: whoever gets the page alone
// learns why the run ended and what to do. Guards against a page whose exit code 1 pointed to a
// standard error it did not hold.
TEST(QuorvixRun, ReportSaysWhatTheRunSaidOnStderr) {
  const ScratchDir scratch("reportsaid");
  const std::string& dir = scratch.path;
  ASSERT_TRUE(writePixelModel(dir));
  const ToolRun run = runPixelModel(dir, {"--frames", "10", "-o", "out.raw", "--report", "r.html"}, 3);
  ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::string said = "quorvix-run: frame 3 failed: the connection to the DSP was lost (error 0x7e10, the "
                           "DSP restarted); --recover N runs Deinit and Init again and retries the frame, up "
                           "to N times in a row\n";
  ASSERT_TRUE(contains(run.err, said)) << run.err;
  const std::string page = readFile(dir + "/r.html");
  EXPECT_TRUE(contains(page, "<tr><th>quorvix-run said</th><td><code>" +
                                 said.substr(0, said.size() - 1) + "</code></td></tr>"))
      << page.substr(page.find("<table>"), 3000);
  // Said outside the frame loop too: by the log file's writer, at the run's end.
  const ToolRun full =
      runPixelModel(dir, {"--frames", "2", "-o", "out.raw", "--log-file", "/dev/full", "--report", "r.html"});
  ASSERT_EQ(full.exitCode, 1) << full.out << full.err;
  EXPECT_TRUE(contains(readFile(dir + "/r.html"),
                       "<code>quorvix-run: writing the log file /dev/full failed: No space left on device; "))
      << full.err;
}

// An interrupted run's trace is whole and ends by saying so, and nothing of it is left beside.
TEST(QuorvixRun, TraceOfAnInterruptedRunIsWholeAndSaysSo) {
  const ScratchDir scratch("traceint");
  const std::string& dir = scratch.path;
  const auto [initDone, run] =
      interruptedRun(dir, {"--frames", "1000000", "-o", "out.pgm", "--trace", "t.json"},
                     "QnnDspAlgoInit -> 0", {SIGINT});
  ASSERT_TRUE(initDone) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 128 + SIGINT) << run.out << run.err;
  const Trace t = readTrace(dir + "/t.json");
  ASSERT_FALSE(t.instants.empty());
  EXPECT_EQ(t.instants.back().name + " " + t.instants.back().scope, "interrupted p");
  EXPECT_EQ(t.named("QnnDspAlgoDeinit").size(), 1u) << "Deinit runs after the signal";
  EXPECT_TRUE(temporariesIn(dir).empty()) << testing::PrintToString(temporariesIn(dir));
}

// A run's peak memory does not grow with its length, whichever way it grows: each row runs a
// short and a long run and bounds the difference of their peaks.
TEST(QuorvixRun, PeakMemoryDoesNotGrowWithTheRun) {
  if (!kNativeUnsanitized) GTEST_SKIP() << "the peak counts the emulator's or sanitizer's memory";
  const ScratchDir scratch("peak");
  const std::string& dir = scratch.path;
  const DemoModel m = demoModel();
  const std::string w = std::to_string(m.width), h = std::to_string(m.height);
  const Image frame = noiseImage(m.width, m.height, 31);
  const long frameKiB = long(m.width) * m.height * 2 / 1024;
  ASSERT_TRUE(writePixelModel(dir));
  struct Row {
    const char* what;
    long lengths[2];
    long boundKiB;
    std::function<ToolRun(long length)> run;
  };
  const Row rows[] = {
      // Each frame is read when a buffer pair is free, inputs and references alike, so that with
      // a given pool a run's memory does not grow with its sequence. Guards against reading the
      // whole sequence before Init: 60 more frames would add 36 MiB to the peak.
      {"frames of a sequence",
       {4, 64},
       8 * frameKiB,
       [&](long length) {
         // Frame by frame: the forked run's peak also counts what this process holds.
         std::ofstream seq(dir + "/seq.raw", std::ios::binary);
         const std::string bytes = rawBytes({frame});
         for (long i = 0; i < length; ++i) seq.write(bytes.data(), std::streamsize(bytes.size()));
         seq.close();
         return runTool(dir, {"seq.raw", "--width", w, "--height", h, "--run-model", "0",
                              "--buffers", "3", "--expect", "seq.raw", "-o", "out.raw"});
       }},
      // Memory does not grow with the frame count: the latencies go to a fixed histogram, the
      // timings straight to their file, and a comparison keeps its totals only (the per-frame
      // series is the report's). Guards against 5.4 MB at 1,000 frames growing to 44.6 MB at
      // 1,000,000; 100,000 frames of one pixel kept 3 MB more than 1,000, and 1.6 MB more with
      // --expect.
      {"frames run",
       {1000, 100000},
       1024,
       [&](long length) {
         return runPixelModel(dir, {"--frames", std::to_string(length), "-o", "out.raw",
                                    "--timings", "t.csv", "--expect", "pixel.raw"});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    long peak[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const ToolRun run = row.run(row.lengths[k]);
      ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_TRUE(contains(run.out, "frames: " + std::to_string(row.lengths[k]) + " of")) << run.out;
      peak[k] = run.maxRssKiB;
    }
    EXPECT_LT(peak[1] - peak[0], row.boundKiB)
        << "peak " << peak[0] << " KiB for " << row.lengths[0] << " " << row.what << ", " << peak[1]
        << " KiB for " << row.lengths[1];
  }
}

TEST(QuorvixRun, VersionNamesTheToolAndTheLibrary) {
  const ScratchDir scratch("version");
  const ToolRun run = runTool(scratch.path, {"--version"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out.rfind("quorvix-run " QUORVIX_VERSION "\nlibrary: ", 0), 0u) << run.out;
  EXPECT_TRUE(contains(run.out, "libquorvix_cdsp.so: Quorvix Vodare Qnn2.17 V1.4.x cdsp, Compiled at ")) << run.out;
  EXPECT_EQ(run.err, "");
}

// A model whose input is larger than a frame can be is refused with its dimensions before the
// demo frame is made. Guards against bad_alloc, "vector::_M_default_append" and a 4 GB frame.
TEST(QuorvixRun, DemoRefusesAModelLargerThanAFrame) {
  const ScratchDir scratch("hugemodel");
  const std::string& dir = scratch.path;
  const std::vector<std::array<uint32_t, 2>> sizes = {{4294967295u, 640}, {4294967295u, 4294967295u},
                                                      {32768, 65537}};
  for (const auto& [height, width] : sizes) {
    SCOPED_TRACE(std::to_string(height) + "x" + std::to_string(width));
    nlohmann::json j = nlohmann::json::parse(readFile(QUORVIX_DEMO_JSON));
    j["graphs"][0]["inputs"][0]["dimensions"] = {1, height, width, 1};
    writeFile(dir + "/big.json", j.dump());
    const ToolRun built = runTool(dir, {"build", "big.json", "-o", "big.ctx"}, ctxTool());
    ASSERT_EQ(built.exitCode, 0) << built.err;
    const ToolRun run = runTool(dir, {"--context", "big.ctx"}, capped(1024));
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "quorvix-run: cannot size the demo frame: big.ctx: graph 0's input [1, " +
                           std::to_string(height) + ", " + std::to_string(width) + ", 1] is a " +
                           std::to_string(width) + "x" + std::to_string(height) +
                           " frame, outside the supported range (1 to 2^30 - 1 pixels); give an "
                           "image of your own for this model\n");
  }
}

// Output that does not reach its reader is a failed run, for every subcommand; a reader that
// stopped reading (`quorvix-ctx explain | head`) is no error to report. Guards against
// `quorvix-ctx dump > /dev/full` ending with 0, and against exit 2 and a "cannot write" line for
// a closed pipe.
TEST(QuorvixCtx, AFullStandardOutputFailsAndAClosedPipeEndsQuietly) {
  const ScratchDir scratch("ctxout");
  struct Row {
    const char* what;
    bool full;  // else a closed pipe
    int exitCode;
    const char* errStart;  // what stderr starts with; empty: stderr is empty
  };
  const Row rows[] = {{"a full standard output", true, 2, "quorvix-ctx: cannot write "},
                      {"a closed pipe", false, 128 + SIGPIPE, ""}};
  const std::vector<std::string> commands[] = {{"dump", QUORVIX_DEMO_CTX}, {"explain"}};
  for (const Row& row : rows) {
    RunSetting setting = ctxTool();
    if (row.full) {
      setting.stdoutPath = "/dev/full";
    } else {
      setting.stdoutClosedPipe = true;
    }
    for (const auto& args : commands) {
      SCOPED_TRACE(std::string(row.what) + ", " + args[0]);
      const ToolRun run = runTool(scratch.path, args, setting);
      EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
      if (*row.errStart == '\0') {
        EXPECT_EQ(run.err, "");
      } else {
        EXPECT_EQ(run.err.rfind(row.errStart, 0), 0u) << run.err;
      }
    }
  }
}

TEST(QuorvixRun, BadInputGivesAClearMessageAndANonZeroExit) {
  const ScratchDir scratch("bad");
  const std::string& dir = scratch.path;
  const DemoModel m = demoModel();
  const std::string w = std::to_string(m.width), h = std::to_string(m.height);
  writeFile(dir + "/small.pgm", pgmBytes(noiseImage(8, 8, 3)));
  writeFile(dir + "/trailing.pgm", pgmBytes(noiseImage(8, 8, 3)) + "x");
  writeFile(dir + "/eight_bit.pgm", "P5\n2 2\n255\n\x01\x02\x03\x04");
  writeFile(dir + "/garbage.ctx", "not a context binary");
  writeFile(dir + "/in.raw", std::string(32, '\0'));
  writeFile(dir + "/empty.raw", "");
  writeFile(dir + "/partial.raw", rawBytes({noiseImage(m.width, m.height, 1), noiseImage(m.width, m.height, 2)}) +
                                      std::string(10, '\0'));
  writeFile(dir + "/huge.png", tinyPngClaiming(1000000, 1073));
  // Checked before a sample is read: a decoder would fail on the garbage first.
  writeFile(dir + "/wide.png", pngHeaderThenGarbage(m.width + 1, m.height, 1000));
  writeFile(dir + "/grey_alpha.png", pngHeaderThenGarbage(m.width, m.height, 1000, 16, 4));
  writeFile(dir + "/too_many.png", tinyPngClaiming(40000, 40000));
  writeFile(dir + "/overflowing.pgm", "P5\n99999999999 2\n65535\n");
  mkfifo((dir + "/pipe.pgm").c_str(), 0600);
  mkfifo((dir + "/pipe.ctx").c_str(), 0600);
  std::filesystem::create_directory(dir + "/nested");
  writeFile(dir + "/nested/1.pgm", pgmBytes(noiseImage(m.width, m.height, 1)));
  std::filesystem::create_directory(dir + "/nested/2");
  std::filesystem::create_directory(dir + "/piped");
  writeFile(dir + "/piped/1.pgm", pgmBytes(noiseImage(m.width, m.height, 1)));
  mkfifo((dir + "/piped/2.pgm").c_str(), 0600);
  std::filesystem::create_directory(dir + "/widened");
  writeFile(dir + "/widened/1.pgm", pgmBytes(noiseImage(m.width, m.height, 1)));
  writeFile(dir + "/widened/2.png", pngHeaderThenGarbage(m.width + 1, m.height, 1000));
  std::filesystem::create_directory(dir + "/empty_folder");
  std::filesystem::create_directory(dir + "/mixed");
  writeFile(dir + "/mixed/1.pgm", pgmBytes(noiseImage(m.width, m.height, 1)));
  writeFile(dir + "/mixed/2.pgm", pgmBytes(noiseImage(8, 8, 3)));
  struct Row {
    std::vector<std::string> args;
    std::string message;  // a part of stderr
  };
  const Row rows[] = {
      {{"--frames", "0"}, "--frames: Value 0 not in range 1 to 1000000"},
      {{"--run-model", "2"}, "--run-model: Value 2 not in range 0 to 1"},
      {{"--bit-width", "17"}, "--bit-width: Value 17 not in range 1 to 16"},
      {{"--buffers", "0"}, "--buffers: Value 0 not in range 1 to 64"},
      {{"--png-level", "10"}, "--png-level: Value 10 not in range 0 to 9"},
      {{"--noise", "51"}, "--noise: Value 51 not in range 0 to 50 (percent)\n"},
      // Guards against "Value 0 not in range 0.000000 to 1797...".
      {{"--width", "0"}, "--width: Value 0 not in range 1 to 1073741823\n"},
      // A gate of NaN never fires; and no 309-digit bound.
      {{"--baseline", "a.ctx", "--max-slowdown", "nan"},
       "--max-slowdown: Value nan is no bound: give a decimal number of 0 or more, such as 5 or 0.5 (percent)\n"},
      {{"--baseline", "a.ctx", "--max-quality-loss", "-1"},
       "--max-quality-loss: Value -1 is no bound: give a decimal number of 0 or more, such as 5 or 0.5 (dB)\n"},
      // Guards against strtod's hexadecimal: 0x10 read as 16 %.
      {{"--baseline", "a.ctx", "--max-slowdown", "0x10"},
       "--max-slowdown: Value 0x10 is no bound: give a decimal number of 0 or more, such as 5 or 0.5 (percent)\n"},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"missing.pgm"}, "quorvix-run: input image not found: missing.pgm"},
      {{"--context", "missing.ctx"}, "quorvix-run: context binary not found: missing.ctx"},
      // Guards against "basic_filebuf::underflow error reading the file: Is a directory".
      {{"--context", "empty_folder"}, "quorvix-run: empty_folder: is a folder; give the context binary's file\n"},
      {{"--library", "/nonexistent/libquorvix_cdsp.so"},
       "quorvix-run: cannot load the library /nonexistent/libquorvix_cdsp.so: "},
      {{"in.raw"}, "quorvix-run: in.raw: a raw image needs --width and --height"},
      {{"in.raw", "--width", "4", "--height", "5"},
       "quorvix-run: in.raw: 32 bytes are 0 whole 4x5 frames of 40 bytes and 32 bytes more; a raw "
       "file holds whole frames (check --width and --height)\n"},
      {{"partial.raw", "--width", w, "--height", h},
       "quorvix-run: partial.raw: " + std::to_string(2 * 2 * m.width * m.height + 10) + " bytes are 2 whole " +
           w + "x" + h + " frames of " + std::to_string(2 * m.width * m.height) + " bytes and 10 bytes more"},
      // Guards against 2 GB allocated for a file of no bytes.
      {{"empty.raw", "--width", "32768", "--height", "32767"},
       "quorvix-run: empty.raw: the file is empty; a raw 32768x32767 frame has 2147418112 bytes\n"},
      // Guards against 2 GB allocated for the pixels a 70-byte file claims.
      {{"huge.png"},
       "quorvix-run: huge.png: the header claims 1000000x1073 pixels, more than the file's " +
           std::to_string(tinyPngClaiming(1000000, 1073).size()) +
           " bytes can hold; the file is truncated or damaged\n"},
      {{"eight_bit.pgm"}, "a 16-bit PGM is needed"},
      // Guards against "not a binary PGM file (P5 header expected)" for a P5 file.
      {{"overflowing.pgm"},
       "quorvix-run: overflowing.pgm: its P5 header does not give the width, the height and the "
       "maximum value as whole numbers up to 4294967295, each followed by a blank\n"},
      // Treated as a raw file is: bytes after the samples are an error.
      {{"trailing.pgm"},
       "quorvix-run: trailing.pgm: a 8x8 16-bit PGM has 128 bytes of samples after its header; the file has 129 bytes\n"},
      {{"empty_folder"},
       "quorvix-run: empty_folder: the folder holds no images; put the frames in it as .png, .pgm, .tif or raw files\n"},
      {{"mixed"},
       "quorvix-run: mixed/2.pgm is 8x8, but mixed/1.pgm is " + w + "x" + h + ": every frame of a sequence has one size\n"},
      {{"partial.raw", "--width", w, "--height", h, "--frames", "1"}, "bytes more"},
      {{"mixed/1.pgm", "-o", "out_%s.png"},
       "quorvix-run: out_%s.png: a '%' in an output path starts the frame number's field, %d or %04d (write %% for a '%')\n"},
      {{"mixed/1.pgm", "-o", "out_%d_%d.png"}, "quorvix-run: out_%d_%d.png: an output pattern holds one %d field, not 2\n"},
      // Guards against "(5 files)" written as one file named "e_" and 39 spaces.
      {{"mixed/1.pgm", "-o", "e_%99d.png"},
       "quorvix-run: e_%99d.png: the frame number's field %99d is wider than 9 characters; give a width of at most 9 (%04d)\n"},
      {{"mixed/1.pgm", "-o", "f_%d/out.png"},
       "quorvix-run: f_%d/out.png: the frame number's field goes in the file's name, not in a folder's; give one folder for every frame (out/frame_%04d.png)\n"},
      // Guards against a run that blocks forever in open() or inside Init, and one that reads
      // /dev/zero until memory runs out.
      {{"pipe.pgm"},
       "quorvix-run: pipe.pgm: is a FIFO, not a regular file; give an image file, a folder of them or a raw file of frames\n"},
      {{"--context", "pipe.ctx"}, "quorvix-run: pipe.ctx: is a FIFO, not a regular file; give the context binary's file\n"},
      {{"--context", "/dev/zero"},
       "quorvix-run: /dev/zero: is a character device, not a regular file; give the context binary's file\n"},
      {{"piped"},
       "quorvix-run: piped/2.pgm: is a FIFO, not a regular file; a sequence's folder holds its frames' image files only\n"},
      // Guards against "a raw image needs --width and --height" for a folder.
      {{"nested"},
       "quorvix-run: nested/2 is a folder inside the input folder; a sequence's folder holds its frames' image files only (folders inside it are not read): move it out\n"},
      // Guards against "has 16-bit samples and colour".
      {{"grey_alpha.png"},
       "quorvix-run: grey_alpha.png: a 16-bit grayscale PNG is needed (this one is grayscale with alpha, 16 bits per sample)\n"},
      // Guards against decoding a 20000x20000 PNG (3.1 GB, 7 s) before its size is compared.
      {{"wide.png"},
       "quorvix-run: wide.png is " + std::to_string(m.width + 1) + "x" + h + ", but the model in " +
           std::string(QUORVIX_DEMO_CTX) + " takes " + w + "x" + h + " frames; give frames of the model's size\n"},
      {{"widened"},
       "quorvix-run: widened/2.png is " + std::to_string(m.width + 1) + "x" + h + ", but widened/1.pgm is " + w + "x" + h +
           ": every frame of a sequence has one size\n"},
      {{"too_many.png"},
       "quorvix-run: too_many.png: image size 40000x40000 is outside the supported range (1 to 2^30 - 1 pixels)\n"},
      {{"--diff", "d.png"}, "quorvix-run: --diff pictures the difference from a reference; give --expect as well\n"},
      {{"small.pgm"}, "quorvix-run: small.pgm is 8x8, but the model in "},
      {{"mixed/1.pgm", "--expect", "eight_bit.pgm"}, "a 16-bit PGM is needed"},
      {{"mixed/1.pgm", "--expect", "small.pgm"}, "quorvix-run: the reference small.pgm is 8x8, but the input is " + w + "x" + h + "\n"},
      {{"small.pgm", "--context", "garbage.ctx"},
       "quorvix-run: initialization failed; the library log names the failing step"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front() + (row.args.size() > 1 ? " " + row.args[1] : ""));
    const ToolRun run = runTool(dir, row.args, capped(1024));
    EXPECT_NE(run.exitCode, 0);
    EXPECT_LT(run.exitCode, 128) << "the program did not exit by itself";
    EXPECT_TRUE(contains(run.err, row.message)) << run.err;
  }
  // A sequence needs a pattern or a raw file to write to.
  std::filesystem::create_directory(dir + "/two");
  writeFile(dir + "/two/1.pgm", pgmBytes(noiseImage(m.width, m.height, 1)));
  writeFile(dir + "/two/2.pgm", pgmBytes(noiseImage(m.width, m.height, 2)));
  const ToolRun noField = runTool(dir, {"two", "-o", "out.png"});
  EXPECT_EQ(noField.exitCode, 1);
  EXPECT_EQ(noField.err, "quorvix-run: out.png: the input is a sequence of 2 frames; give -o a pattern with one %d "
                         "field (out_%04d.png), a TIFF or a raw file\n");
  // An Init that fails on the binary: the System library's line and Init's own.
  const ToolRun badBinary = runTool(dir, {"mixed/1.pgm", "--context", "garbage.ctx"});
  EXPECT_TRUE(contains(badBinary.out, "library log: 2 failure lines at error priority, not counting "))
      << badBinary.out;
  // An image the model does not take is refused with both sizes before Init, as a folder's is.
  const ToolRun run = runTool(dir, {"small.pgm"});
  EXPECT_EQ(run.err, "quorvix-run: small.pgm is 8x8, but the model in " +
                         std::string(QUORVIX_DEMO_CTX) + " takes " + w + "x" + h +
                         " frames; give frames of the model's size\n");
  EXPECT_FALSE(contains(run.out, "QnnDspAlgoInit")) << run.out;
}

}  // namespace
