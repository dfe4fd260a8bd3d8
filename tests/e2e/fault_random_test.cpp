// quorvix-run under faults drawn at random: one or two signals at a random moment of the run
// (the checks, Init, the frames, a recovery, Deinit, the writing of the outputs and the reports),
// 1 to 64 workers and buffer pairs, DSP restarts with and without enough --recover, a cap on the
// address space, a file-size limit and a summary, report, timings or trace sent to /dev/full.
// Whatever happened, a run must tell the truth and leave the user's files whole:
//   - the exit status is one that docs/building.md's table gives (a signal's only if one was sent);
//   - every picture and frame output is absent or byte for byte a clean run's file, and absent
//     after a run that failed or was interrupted (but for a pattern's frames done);
//   - no hidden temporary is left;
//   - the summary's exitCode, the report's exit code, the timings' last line ("# interrupted
//     by ...", "# failed ...; exit code 1" or a frame's row) and the trace's "interrupted" event
//     say the status the process ended with;
//   - a run that exits 1 said why in a "quorvix-run: " line, and one that exits ran Deinit.
// Each seed draws one run. QUORVIX_FAULT_SEED=N runs seed N alone; QUORVIX_FAULT_SEEDS=N runs N
// seeds (a soak); a failure names its seed and the command to run it again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

using namespace fault_test;

// What a run reads and writes, apart from its faults.
struct Shape {
  int kind = 0;  // 0: the demo, 1: one image, 2: a sequence into a pattern
  uint32_t frames = 1;
  bool expect = false;  // --expect the input itself, with --diff (not for the demo)
  bool operator<(const Shape& o) const {
    return std::tie(kind, frames, expect) < std::tie(o.kind, o.frames, o.expect);
  }
  std::string output() const { return kind == 2 ? "out_%02d.png" : "out.png"; }
};

// The files whose bytes do not depend on timing: each must be a clean run's or absent.
bool isPicture(const std::string& name) {
  return name.rfind("out", 0) == 0 || name == "sbs.png" || name == "saved.png" ||
         name == "diff.png";
}

// `toFull` names the option whose file is /dev/full, or nothing.
std::vector<std::string> argsOf(const Shape& shape, const std::string& inputs,
                                const std::string& toFull = std::string()) {
  const auto file = [&toFull](const char* option, const char* name) {
    return toFull == option ? std::string("/dev/full") : std::string(name);
  };
  std::vector<std::string> a;
  if (shape.kind == 1) a.push_back(inputs + "/f_0.pgm");
  if (shape.kind == 2) a.push_back(inputs);
  a.insert(a.end(), {"--frames", std::to_string(shape.frames), "-o", shape.output(),
                     "--side-by-side", "sbs.png", "--save-input", "saved.png", "--json", file("--json", "s.json"),
                     "--report", file("--report", "r.html"), "--timings", file("--timings", "t.csv"),
                     "--trace", file("--trace", "t.json"),
                     "--log-file", "l.txt"});
  if (shape.expect) {
    a.insert(a.end(), {"--expect", shape.kind == 2 ? inputs : inputs + "/f_0.pgm", "--diff",
                       "diff.png"});
  }
  return a;
}

const char* signalWord(int s) {
  switch (s) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
  }
  return "?";
}

// One seed's run, drawn.
struct Draw {
  uint64_t seed = 0;
  Shape shape;
  uint32_t workers = 1, buffers = 0;  // 0: the default
  uint32_t restartEvery = 0, recover = 0;
  std::string toFull;  // the option whose file is /dev/full
  Faults faults;
  std::vector<std::pair<int, double>> signalsAt;  // signal, fraction of a clean run's time

  std::string describe() const {
    std::ostringstream s;
    s << "seed " << seed << ": kind " << shape.kind << ", " << shape.frames << " frames"
      << (shape.expect ? ", --expect" : "") << ", --workers " << workers;
    if (buffers != 0) s << " --buffers " << buffers;
    if (restartEvery != 0) s << ", a DSP restart every " << restartEvery << " calls";
    s << ", --recover " << recover;
    if (faults.addressSpaceMiB != 0) s << ", ulimit -v " << (faults.addressSpaceMiB << 10);
    if (faults.fileSizeBytes != 0) s << ", a file-size limit of " << faults.fileSizeBytes << " bytes";
    if (!toFull.empty()) s << ", " << toFull << " /dev/full";
    for (const auto& [sig, at] : signalsAt) s << ", " << signalWord(sig) << " at " << at;
    return s.str();
  }
};

Draw draw(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto pick = [&rng](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  const auto chance = [&rng](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  Draw d;
  d.seed = seed;
  d.shape.kind = static_cast<int>(pick(3));
  // A sequence of 80 frames into a pattern with 64 workers and pairs holds more than 64 files
  // being written at once.
  constexpr uint32_t kFrames[] = {2, 5, 11, 80};
  d.shape.frames = kFrames[pick(d.shape.kind == 2 ? 4 : 3)];
  d.shape.expect = d.shape.kind != 0 && chance(0.3);
  // Few and many: the pool's edges are where the temporaries pile up.
  d.workers = chance(0.3) ? 64 : static_cast<uint32_t>(1 + pick(16));
  d.buffers = chance(0.3) ? 64 : chance(0.5) ? static_cast<uint32_t>(1 + pick(8)) : 0;
  if (d.shape.frames == 80) d.workers = d.buffers = 64;
  if (chance(0.3)) {
    d.restartEvery = static_cast<uint32_t>(1 + pick(4));
    d.recover = static_cast<uint32_t>(pick(3));
    d.faults.env.emplace_back("QUORVIX_EMU_RESTART_EVERY", std::to_string(d.restartEvery));
  }
  if (kCapAddressSpace && chance(0.25)) d.faults.addressSpaceMiB = 120 + pick(500);
  if (chance(0.2)) d.faults.fileSizeBytes = uint64_t{1} << (10 + pick(13));  // 1 KiB to 4 MiB
  // A file that states the status, or the trace, that cannot be written.
  constexpr const char* kFull[] = {"--json", "--report", "--timings", "--trace"};
  if (chance(0.2)) d.toFull = kFull[pick(4)];
  const int signals = chance(0.3) ? 0 : chance(0.65) ? 1 : 2;
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int i = 0; i < signals; ++i) {
    d.signalsAt.emplace_back(kSignals[pick(6)],
                             std::uniform_real_distribution<double>(0, i == 0 ? 1.1 : 0.4)(rng));
  }
  return d;
}

// A clean run's files of one shape, and how long it took.
struct Clean {
  std::map<std::string, std::string> pictures;
  double seconds = 0;
  int status = 0;
  std::string err;
};

class FaultRandom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string base = ::testing::TempDir();
    if (!base.empty() && base.back() == '/') base.pop_back();
    root_ = base + "/quorvix_fault_random_XXXXXX";
    ASSERT_NE(mkdtemp(root_.data()), nullptr) << std::strerror(errno);
    inputs_ = root_ + "/inputs";
    fs::create_directories(inputs_);
    fs::create_directories(root_ + "/io");
    // Three different frames of the model's size: the demo's noisy chart at three seeds.
    for (int i = 0; i < 3; ++i) {
      const Ended e = runTool(inputs_, root_ + "/io",
                              {"--frames", "1", "--seed", std::to_string(i + 1), "-o",
                               root_ + "/io/o.png", "--save-input", "f_" + std::to_string(i) + ".pgm",
                               "--side-by-side", root_ + "/io/s.png", "--report",
                               root_ + "/io/r.html"},
                              {});
      ASSERT_EQ(e.status, 0) << e.err;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static std::string root_, inputs_;
};
std::string FaultRandom::root_;
std::string FaultRandom::inputs_;

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Everything wrong with one run, as lines; empty when it told the truth.
std::vector<std::string> check(const Draw& d, const Clean& clean, const std::string& dir,
                               const Ended& e) {
  std::vector<std::string> wrong;
  std::set<int> sent;
  for (const auto& [sig, at] : d.signalsAt) sent.insert(sig);
  const bool interrupted = e.status == 128 + SIGINT || e.status == 128 + SIGTERM;
  // The statuses of docs/building.md's table.
  const bool known = e.killed ? sent.count(e.status - 128) != 0
                              : (e.status == 0 || e.status == 1 || e.status == 3 ||
                                 (interrupted && sent.count(e.status - 128) != 0));
  if (!known) wrong.push_back("exit status " + std::to_string(e.status) + (e.killed ? " (killed)" : ""));
  if (!e.killed && e.status == 1 && e.err.find("quorvix-run: ") == std::string::npos) {
    wrong.push_back("exit code 1 without a 'quorvix-run: ' line");
  }
  // The emulator's report at exit names a session that no Deinit closed.
  if (!e.killed && e.err.find("is still open") != std::string::npos) {
    wrong.push_back("the process exited with the instance open: Deinit did not run");
  }
  // docs/building.md: a run that fails or is interrupted leaves -o's single file, the pictures
  // and the saved input as they were (absent here); a pattern keeps the files of frames done.
  // A process that a signal killed did so before the status was settled, before any rename.
  const bool kept = !e.killed && (e.status == 0 || e.status == 3);
  if (e.killed) {
    for (const char* name : {"s.json", "r.html", "t.csv", "t.json"}) {
      if (exists(dir + "/" + name)) wrong.push_back(std::string(name) + " is written by a killed process");
    }
  }
  for (const std::string& name : filesIn(dir)) {
    const std::string path = dir + "/" + name;
    if (!kept && isPicture(name) && (name == "out.png" || name.rfind("out", 0) != 0)) {
      wrong.push_back(name + " is written by a run that ended with " + std::to_string(e.status));
    }
    if (name[0] == '.') {
      wrong.push_back("a temporary is left: " + name);
    } else if (isPicture(name)) {
      const auto want = clean.pictures.find(name);
      if (want == clean.pictures.end()) {
        wrong.push_back(name + " is written, but a clean run writes no such file");
      } else if (readFile(path) != want->second) {
        wrong.push_back(name + " differs from the clean run's");
      }
    }
  }
  const std::string status = std::to_string(e.status);
  if (exists(dir + "/s.json")) {
    const auto summary = nlohmann::json::parse(readFile(dir + "/s.json"), nullptr, false);
    if (summary.is_discarded()) {
      wrong.push_back("the summary is not whole JSON");
    } else {
      if (summary.value("exitCode", -1) != e.status) {
        wrong.push_back("the summary says exit code " + std::to_string(summary.value("exitCode", -1)) +
                        ", the process ended with " + status);
      }
      if (summary.value("interrupted", false) != interrupted) {
        wrong.push_back(std::string("the summary says \"interrupted\": ") +
                        (interrupted ? "false" : "true") + " for exit status " + status);
      }
    }
  }
  if (exists(dir + "/r.html")) {
    const std::string html = readFile(dir + "/r.html");
    std::smatch m;
    if (html.size() < 8 || html.compare(html.size() - 8, 8, "</html>\n") != 0) {
      wrong.push_back("the report is not whole");
    } else if (!std::regex_search(html, m, std::regex(", exit code (\\d+)</title>")) ||
               m[1].str() != status) {
      wrong.push_back("the report says exit code " + (m.empty() ? std::string("nothing") : m[1].str()) +
                      ", the process ended with " + status);
    }
  }
  if (exists(dir + "/t.csv")) {
    std::istringstream csv(readFile(dir + "/t.csv"));
    std::string line, last;
    std::getline(csv, line);
    if (line != "index,microseconds,result") wrong.push_back("the timings start with " + line);
    while (std::getline(csv, line)) {
      if (!last.empty() && last[0] == '#') wrong.push_back("the timings go on after " + last);
      if (line[0] != '#' && !std::regex_match(line, std::regex("\\d+,\\d+\\.\\d,-?\\d+"))) {
        wrong.push_back("the timings hold a torn row: " + line);
      }
      last = line;
    }
    // An interrupted run's last line says the signal, a failed one's the failure; a run that
    // ends with 0 or 3 ends with a frame's row (or none).
    std::string said;
    if (interrupted) said = std::string("# interrupted by ") + signalWord(e.status - 128) + " after ";
    if (e.status == 1) said = "# failed after ";
    if (!said.empty() ? last.rfind(said, 0) != 0 : (!last.empty() && last[0] == '#')) {
      wrong.push_back("the timings end with '" + last + "' for exit status " + status);
    }
  }
  if (exists(dir + "/t.json")) {
    const auto trace = nlohmann::json::parse(readFile(dir + "/t.json"), nullptr, false);
    if (trace.is_discarded()) {
      wrong.push_back("the trace is not whole JSON");
    } else if (e.status != 1) {
      bool saysInterrupted = false;
      for (const auto& event : trace["traceEvents"]) {
        if (event.value("name", "") == "interrupted") saysInterrupted = true;
      }
      if (saysInterrupted != interrupted) {
        wrong.push_back(std::string("the trace ") + (saysInterrupted ? "says" : "does not say") +
                        " interrupted for exit status " + status);
      }
    }
  }
  return wrong;
}

TEST_F(FaultRandom, EveryRunTellsTheTruthAndLeavesWholeFiles) {
  // A few seconds in the suite; fewer seeds under the sanitizers and qemu, where a run takes a
  // second or two.
  const uint64_t seeds =
      envNumber("QUORVIX_FAULT_SEEDS", !kNative || QUORVIX_TEST_SANITIZED ? 4 : 24);
  const uint64_t first = envNumber("QUORVIX_FAULT_FIRST_SEED", 1);
  std::vector<Draw> draws;
  if (const uint64_t one = envNumber("QUORVIX_FAULT_SEED", 0); one != 0) {
    draws.push_back(draw(one));
  } else {
    for (uint64_t s = first; s < first + seeds; ++s) draws.push_back(draw(s));
  }
  // The clean runs, once per shape: their pictures and their time, which places the signals.
  std::map<Shape, Clean> clean;
  for (const Draw& d : draws) clean[d.shape];
  // Four runs at a time, the clean ones too: under the load the signals land at other moments,
  // which is the point.
  constexpr size_t kAtOnce = 4;
  std::vector<std::pair<const Shape, Clean>*> shapes;
  for (auto& entry : clean) shapes.push_back(&entry);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kAtOnce; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < shapes.size(); i += kAtOnce) {
        const Shape& shape = shapes[i]->first;
        Clean& c = shapes[i]->second;
        const std::string dir = root_ + "/clean" + std::to_string(i);
        const std::string io = root_ + "/cleanio" + std::to_string(i);
        fs::create_directories(dir);
        fs::create_directories(io);
        const Ended e = runTool(dir, io, argsOf(shape, inputs_), {});
        c.status = e.status;
        c.seconds = e.seconds;
        for (const std::string& name : filesIn(dir)) {
          if (isPicture(name)) c.pictures[name] = readFile(dir + "/" + name);
        }
        if (e.status != (shape.expect ? 3 : 0)) c.pictures.clear();
        c.err = e.err;
        fs::remove_all(dir);
        fs::remove_all(io);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  threads.clear();
  for (const auto& [shape, c] : clean) {
    ASSERT_EQ(c.status, shape.expect ? 3 : 0) << "a clean run of kind " << shape.kind << ", "
                                              << shape.frames << " frames: " << c.err;
  }
  std::mutex failures;
  for (size_t t = 0; t < kAtOnce; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < draws.size(); i += kAtOnce) {
        Draw d = draws[i];
        const Clean& c = clean.at(d.shape);
        double before = 0;
        for (const auto& [sig, at] : d.signalsAt) {
          const double delay = (at - before) * c.seconds;
          before = std::max(before, at);
          d.faults.signals.emplace_back(
              sig, std::chrono::microseconds(static_cast<int64_t>(std::max(0.0, delay) * 1e6)));
        }
        const std::string dir = root_ + "/run" + std::to_string(d.seed);
        const std::string io = root_ + "/io" + std::to_string(d.seed);
        fs::create_directories(dir);
        fs::create_directories(io);
        const std::vector<std::string> args =
            argsOf(d.shape, inputs_, d.toFull);
        const Ended e = runTool(dir, io, args, d.faults);
        const std::vector<std::string> wrong = check(d, c, dir, e);
        if (!wrong.empty()) {
          std::ostringstream report;
          report << d.describe() << ": exit status " << e.status << "\n";
          for (const std::string& w : wrong) report << "  " << w << "\n";
          report << "stderr (last lines):\n" << e.err.substr(e.err.size() > 1500 ? e.err.size() - 1500 : 0)
                 << "\nrun this seed again: QUORVIX_FAULT_SEED=" << d.seed << " "
                 << program_invocation_name
                 << " --gtest_filter=FaultRandom.*";
          std::lock_guard<std::mutex> lock(failures);
          ADD_FAILURE() << report.str();
        }
        fs::remove_all(dir);
        fs::remove_all(io);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
