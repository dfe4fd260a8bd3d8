// quorvix-run under the faults that the random draws of fault_random_test.cpp rarely or never
// hit: a full disk under one picture, names too long, a pipe output that nobody reads, limits
// that the shared-memory pool or a report passes, reports that cannot be written. Each run is the
// demo model's, in a folder of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using namespace fault_test;

struct Folder {
  Folder() {
    std::string base = ::testing::TempDir();
    if (!base.empty() && base.back() == '/') base.pop_back();
    path = base + "/quorvix_fault_direct_XXXXXX";
    if (mkdtemp(path.data()) == nullptr) path.clear();
    fs::create_directories(path + "/run");
    fs::create_directories(path + "/io");
  }
  ~Folder() {
    if (!mounted.empty()) umount(mounted.c_str());
    fs::remove_all(path);
  }
  Ended run(const std::vector<std::string>& args, const Faults& faults = {}) const {
    return runTool(path + "/run", path + "/io", args, faults);
  }
  std::string path, mounted;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Guards against "cannot write PNG (Write Error)" for a full disk, and "give -o a shorter name"
// that does not say how much shorter: each line says what is wrong and what to do.
TEST(FaultDirect, MessagesSayWhatIsWrongAndWhatToDo) {
  Folder f;
  ASSERT_FALSE(f.path.empty());
  const std::string name(300, 'n');
  const Ended longName = f.run({"--frames", "1", "-o", name + ".png"});
  EXPECT_EQ(longName.status, 1);
  EXPECT_TRUE(contains(longName.err, "the file's name is 304 bytes, over the system's limit of "
                                     "255; give -o a name 49 bytes shorter"))
      << longName.err;

  // A full disk under the side-by-side picture: a tmpfs of 64 KiB takes the log, not the picture.
  const std::string small = f.path + "/small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "no tmpfs to fill (" << std::strerror(errno) << "): the full disk is not tried";
  }
  f.mounted = small;
  const Ended full = f.run({"--frames", "1", "-o", "out.pgm", "--side-by-side", small + "/s.png"});
  EXPECT_EQ(full.status, 1);
  EXPECT_TRUE(contains(full.err, "s.png: No space left on device; free space on its disk or write "
                                 "it elsewhere\n"))
      << full.err;
}

// Guards against a run that a SIGTERM does not end while it waits for a pipe output's reader
// (the open restarted under the handler): the first signal ends it as an interrupted run.
TEST(FaultDirect, ASignalEndsTheWaitForAPipesReader) {
  Folder f;
  ASSERT_FALSE(f.path.empty());
  ASSERT_EQ(mkfifo((f.path + "/run/pipe.raw").c_str(), 0600), 0) << std::strerror(errno);
  Faults faults;
  // After the frames' summary line: the run is then writing its outputs, and waits in the open.
  faults.signalsAfterOutput = "latency per frame";
  faults.signals.emplace_back(SIGTERM, std::chrono::milliseconds(500));
  const Ended e = f.run({"--frames", "1", "-o", "pipe.raw", "--json", "s.json"}, faults);
  EXPECT_EQ(e.status, 128 + SIGTERM) << e.err;
  EXPECT_TRUE(contains(e.err, "pipe.raw: not written: the run was interrupted while it waited for "
                              "the pipe's reader"))
      << e.err;
  const auto summary = nlohmann::json::parse(readFile(f.path + "/run/s.json"), nullptr, false);
  ASSERT_FALSE(summary.is_discarded());
  EXPECT_EQ(summary.value("exitCode", -1), 128 + SIGTERM);
  EXPECT_EQ(summary.value("interrupted", false), true);
}

// Guards against a file-size limit found only after Init, by the shared-memory pool ("try fewer
// --buffers") or by a raw output after every frame: both sizes are known before Init.
TEST(FaultDirect, AFileSizeLimitIsCheckedBeforeInit) {
  Folder f;
  ASSERT_FALSE(f.path.empty());
  // The demo's frames are 640 x 480 16-bit samples: 614400 bytes each. Two of its inputs make a
  // sequence.
  const std::string seq = f.path + "/seq";
  fs::create_directories(seq);
  for (const char* seed : {"1", "2"}) {
    const Ended made = f.run({"--frames", "1", "--seed", seed, "-o", "o.png", "--save-input",
                              seq + "/f_" + seed + ".pgm"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  struct Case {
    uint64_t limit;
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {4096, {"--frames", "1", "-o", "out.png", "--log-file", "l.txt"},
       "the file-size limit (ulimit -f) of 4096 bytes is below the 614400 bytes of each "
       "shared-memory frame the run allocates (a file each); raise the limit (ulimit -f "
       "unlimited)"},
      // Room for the frames and a PGM output (not for the demo's default report).
      {614400 + 4096, {seq + "/f_1.pgm", "--frames", "1", "-o", "out.pgm", "--log-file", "l.txt"},
       ""},
      // A PGM file is its 17-byte header ("P5\n640 480\n65535\n") and the samples: at the
      // exact edge, and one byte under it.
      {614400 + 17, {seq + "/f_1.pgm", "--frames", "1", "-o", "out.pgm", "--log-file", "l.txt"},
       ""},
      {614400 + 16, {seq + "/f_1.pgm", "--frames", "1", "-o", "out.pgm", "--log-file", "l.txt"},
       "the output out.pgm (-o) will be 614417 bytes, over the file-size limit (ulimit -f) of "
       "614416 bytes; raise the limit (ulimit -f unlimited)"},
      {614400 + 16,
       {seq + "/f_1.pgm", "--frames", "1", "-o", "out.raw", "--save-input", "in.pgm",
        "--log-file", "l.txt"},
       "the output in.pgm (--save-input) will be 614417 bytes, over"},
      // A raw sequence holds every frame: 4 of them are 2457600 bytes.
      {2 * 614400, {seq, "--frames", "4", "-o", "out.raw", "--log-file", "l.txt"},
       "the output out.raw (-o) will be 2457600 bytes, over the file-size limit (ulimit -f) "
       "of 1228800 bytes; raise the limit (ulimit -f unlimited) or give fewer --frames"},
  };
  for (const Case& c : cases) {
    Faults faults;
    faults.fileSizeBytes = c.limit;
    fs::remove(f.path + "/run/l.txt");
    const Ended e = f.run(c.args, faults);
    if (c.said.empty()) {
      EXPECT_EQ(e.status, 0) << c.limit << ": " << e.err;
      continue;
    }
    EXPECT_EQ(e.status, 1) << c.limit;
    EXPECT_TRUE(contains(e.err, "quorvix-run: " + c.said)) << e.err;
    // Refused before Init: not even the log file is written.
    EXPECT_FALSE(contains(e.err, "QnnDspAlgoInit")) << e.err;
    EXPECT_FALSE(exists(f.path + "/run/l.txt"));
  }
}

// Guards against -o's file and the pictures put under their names by a run that exits 1
// because a report, the timings or the trace could not be written: every file is written whole
// before any is renamed, and the outputs are renamed only for a status that keeps them.
TEST(FaultDirect, AnUnwritableReportKeepsTheOutputsAsTheyWere) {
  Folder f;
  ASSERT_FALSE(f.path.empty());
  for (const char* option : {"--report", "--timings", "--trace"}) {
    const Ended e = f.run({"--frames", "2", "-o", "out.png", "--save-input", "saved.png",
                           "--side-by-side", "sbs.png", "--json", "s.json", option, "/dev/full"});
    EXPECT_EQ(e.status, 1) << option << ": " << e.err;
    for (const char* name : {"out.png", "saved.png", "sbs.png"}) {
      EXPECT_FALSE(exists(f.path + "/run/" + name)) << option << ": " << name;
    }
    const auto summary = nlohmann::json::parse(readFile(f.path + "/run/s.json"), nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << option;
    EXPECT_EQ(summary.value("exitCode", -1), 1) << option;
    fs::remove(f.path + "/run/s.json");
  }
  // The timings' last line says the failure too (it would be frame 1's row).
  const Ended e = f.run({"--frames", "2", "-o", "out.png", "--timings", "t.csv", "--report",
                         "/dev/full"});
  EXPECT_EQ(e.status, 1) << e.err;
  const std::string csv = readFile(f.path + "/run/t.csv");
  EXPECT_TRUE(csv.size() > 43 &&
              csv.compare(csv.size() - 43, 43, "\n# failed after 2 of 2 frames; exit code 1\n") == 0)
      << csv;
}

}  // namespace

namespace {

// Guards against a pattern's files and its counts that disagree with the docs: a full disk at a
// frame's file leaves the files of the frames before it, whole, while "frames done" counts the
// calls that returned, which may run ahead.
TEST(FaultDirect, AFullDiskLeavesThePatternsFilesBeforeTheFrameItNames) {
  Folder f;
  ASSERT_FALSE(f.path.empty());
  const std::string small = f.path + "/small";
  fs::create_directories(small);
  // 2 MiB hold three 614417-byte PGM files of the demo's frames, less those in flight.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "no tmpfs to fill (" << std::strerror(errno) << "): the full disk is not tried";
  }
  f.mounted = small;
  const Ended e =
      f.run({"--frames", "8", "--buffers", "1", "-o", small + "/o_%d.pgm", "--json", "s.json",
             "--report", "r.html"});
  EXPECT_EQ(e.status, 1) << e.err;
  // The frame whose file did not fit: which one depends on the temporaries in flight.
  const std::string said = "quorvix-run: -o " + small + "/o_";
  const size_t at = e.err.find(said);
  ASSERT_NE(at, std::string::npos) << e.err;
  const int failed = std::atoi(e.err.c_str() + at + said.size());
  EXPECT_TRUE(contains(e.err, said + std::to_string(failed) + ".pgm: No space left on device"))
      << e.err;
  std::vector<std::string> left, before;
  for (const auto& entry : fs::directory_iterator(small)) left.push_back(entry.path().filename());
  for (int i = 0; i < failed; ++i) before.push_back("o_" + std::to_string(i) + ".pgm");
  std::sort(left.begin(), left.end());
  EXPECT_GE(failed, 1);
  EXPECT_EQ(left, before);
  for (const std::string& name : left) EXPECT_EQ(fs::file_size(small + "/" + name), 614417u);
  const auto summary = nlohmann::json::parse(readFile(f.path + "/run/s.json"), nullptr, false);
  ASSERT_FALSE(summary.is_discarded());
  EXPECT_GE(summary["frames"].value("done", 0), failed);
}

}  // namespace
