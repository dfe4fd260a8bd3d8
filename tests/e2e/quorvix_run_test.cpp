// quorvix-run end to end: the program loads the shipped library, which drives the emulated DSP.
// The expected pixels are computed here from models/demo.json with a plain loop, so that neither
// the skeleton's model nor the program's image code is trusted to check itself.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> pixels;
  bool operator==(const Image& o) const {
    return width == o.width && height == o.height && pixels == o.pixels;
  }
};

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs quorvix-run in `dir` with `args`; stdout and stderr are kept apart.
ToolRun runTool(const std::string& dir, const std::vector<std::string>& args) {
  const std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || !std::freopen(outPath.c_str(), "w", stdout) ||
        !std::freopen(errPath.c_str(), "w", stderr)) {
      _exit(127);
    }
    // The launcher (empty on a native build) comes first, as "word|word|...".
    std::vector<std::string> words;
    std::stringstream launcher(QUORVIX_RUN_LAUNCHER);
    for (std::string w; std::getline(launcher, w, '|');) {
      if (!w.empty()) words.push_back(w);
    }
    words.push_back(QUORVIX_RUN_PATH);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ToolRun r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

// A directory of its own for one test, removed with everything in it at the end.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const std::string& name);
  ~ScratchDir() { std::filesystem::remove_all(path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

std::string freshDir(const std::string& name) {
  std::string base = ::testing::TempDir();
  if (!base.empty() && base.back() == '/') base.pop_back();
  const std::string dir = base + "/quorvix_run_" + name + "_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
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

// libpng reports errors by longjmp, so the file is opened and closed outside this frame.
bool decodePng(FILE* f, Image& img) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> row;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  EXPECT_EQ(png_get_bit_depth(png, info), 16);
  EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_GRAY);
  img.width = png_get_image_width(png, info);
  img.height = png_get_image_height(png, info);
  row.resize(png_get_rowbytes(png, info));
  for (uint32_t y = 0; y < img.height; ++y) {
    png_read_row(png, row.data(), nullptr);
    for (uint32_t x = 0; x < img.width; ++x) {
      img.pixels.push_back(static_cast<uint16_t>((row[2 * x] << 8) | row[2 * x + 1]));
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Image readPng(const std::string& path) {
  Image img;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return img;
  }
  if (!decodePng(f, img)) ADD_FAILURE() << path << " is not a readable PNG";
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

TEST(QuorvixRun, DemoOutputEqualsThePlainModelAndTheNoArgumentRunWritesTheSame) {
  const ScratchDir scratch("demo");
  const std::string& dir = scratch.path;
  const ToolRun run = runTool(dir, {"--frames", "3", "--save-input", "in.pgm", "-o", "out.pgm"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "QnnDspAlgoInit -> 0 (")) << run.out;
  EXPECT_TRUE(contains(run.out, "QnnDspAlgoProcess -> 0 for all 3 frames; per frame ")) << run.out;
  EXPECT_TRUE(contains(run.out, "QnnDspAlgoDeinit -> 0\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "output: " + dir + "/out.pgm\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "library log: shown on stderr, tag quorvixdsp007_ALGO\n"));
  EXPECT_TRUE(contains(run.err, "Quorvix Vodare Qnn2.17 V1.4.x cdsp, Compiled at ")) << run.err;

  const DemoModel model = demoModel();
  const Image input = readPgm(dir + "/in.pgm");
  ASSERT_EQ(input.width, model.width);
  ASSERT_EQ(input.height, model.height);
  const Image expected = applyModel(model, input, 16);
  EXPECT_TRUE(readPgm(dir + "/out.pgm") == expected);

  // Without any argument: the same demo, written as PNG into the current directory.
  const ToolRun bare = runTool(dir, {});
  ASSERT_EQ(bare.exitCode, 0) << bare.out << bare.err;
  EXPECT_TRUE(contains(bare.out, "output: " + dir + "/quorvix-run-out.png\n")) << bare.out;
  EXPECT_TRUE(contains(bare.out, "QnnDspAlgoProcess -> 0 for all 30 frames")) << bare.out;
  EXPECT_TRUE(readPng(dir + "/quorvix-run-out.png") == expected);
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    const ToolRun run = runTool(dir, row.args);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    if (row.output == "out.raw") {
      EXPECT_EQ(readFile(dir + "/out.raw"), raw);
    } else if (row.output == "out.png") {
      EXPECT_TRUE(readPng(dir + "/out.png") == input);
    } else {
      EXPECT_TRUE(readPgm(dir + "/" + row.output) == input);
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
}

TEST(QuorvixRun, BadInputGivesAClearMessageAndANonZeroExit) {
  const ScratchDir scratch("bad");
  const std::string& dir = scratch.path;
  writeFile(dir + "/small.pgm", pgmBytes(noiseImage(8, 8, 3)));
  writeFile(dir + "/eight_bit.pgm", "P5\n2 2\n255\n\x01\x02\x03\x04");
  writeFile(dir + "/garbage.ctx", "not a context binary");
  writeFile(dir + "/in.raw", std::string(32, '\0'));
  struct Row {
    std::vector<std::string> args;
    std::string message;  // a part of stderr
  };
  const Row rows[] = {
      {{"--frames", "0"}, "--frames: Value 0 not in range 1 to 1000000"},
      {{"--run-model", "2"}, "--run-model: Value 2 not in range 0 to 1"},
      {{"--bit-width", "17"}, "--bit-width: Value 17 not in range 1 to 16"},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"missing.pgm"}, "quorvix-run: input image not found: missing.pgm"},
      {{"--context", "missing.ctx"}, "quorvix-run: context binary not found: missing.ctx"},
      {{"--library", "/nonexistent/libquorvix_cdsp.so"},
       "quorvix-run: cannot load the library /nonexistent/libquorvix_cdsp.so: "},
      {{"in.raw"}, "quorvix-run: in.raw: a raw image needs --width and --height"},
      {{"in.raw", "--width", "4", "--height", "5"},
       "quorvix-run: in.raw: a raw 4x5 image has 40 bytes; the file has 32"},
      {{"eight_bit.pgm"}, "a 16-bit PGM is needed"},
      {{"small.pgm"}, "quorvix-run: the image is 8x8, but the model in "},
      {{"small.pgm", "--context", "garbage.ctx"},
       "quorvix-run: initialization failed; the library log names the failing step"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    const ToolRun run = runTool(dir, row.args);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_LT(run.exitCode, 128) << "the program did not exit by itself";
    EXPECT_TRUE(contains(run.err, row.message)) << run.err;
  }
  // A frame the model does not take is reported with the library's result and the sizes.
  const ToolRun run = runTool(dir, {"small.pgm"});
  EXPECT_TRUE(contains(run.out, "QnnDspAlgoProcess frame 0 -> -1 (")) << run.out;
  EXPECT_TRUE(contains(run.err, "takes " + std::to_string(demoModel().width) + "x" +
                                    std::to_string(demoModel().height) + " frames"))
      << run.err;
  EXPECT_TRUE(contains(run.out, "QnnDspAlgoDeinit -> 0\n")) << run.out;
}

}  // namespace
