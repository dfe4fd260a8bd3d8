// How quorvix-run times a recovery: from the start of the frame's first failed call to the end
// of the retry that succeeded, checked against the run's own trace of those calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using namespace fault_test;

// Guards against a recovery timed from the end of the failed call, which leaves that call out
// of what the recovery cost.
TEST(RecoveryTiming, ARecoveryIsTimedFromItsFirstFailedCall) {
  std::string base = ::testing::TempDir();
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string dir = base + "/quorvix_recovery_timing_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  Faults faults;
  // A restart after every third call: frames 3 and 6 fail once and are retried.
  faults.env.emplace_back("QUORVIX_EMU_RESTART_EVERY", "3");
  const Ended e = runTool(dir, dir, {"--frames", "8", "--recover", "1", "-o", "out.png", "--trace",
                                     "trace.json", "--json", "summary.json", "--report", "r.html"},
                          faults);
  ASSERT_EQ(e.status, 0) << e.err;
  const auto summary = nlohmann::json::parse(readFile(dir + "/summary.json"));
  const auto trace = nlohmann::json::parse(readFile(dir + "/trace.json"));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(summary["recoveries"].size(), 2u) << summary.dump(2);
  for (const auto& recovery : summary["recoveries"]) {
    const int64_t frame = recovery["frame"];
    SCOPED_TRACE("frame " + std::to_string(frame));
    // The frame's calls in the trace: the first failed one and the last, good one.
    double failedStart = -1, failedUs = 0, retryEnd = -1;
    for (const auto& event : trace["traceEvents"]) {
      if (event.value("name", "") != "QnnDspAlgoProcess" || event["args"].value("frame", -1) != frame) continue;
      const double ts = event["ts"], dur = event["dur"];
      if (event["args"]["result"] != 0 && failedStart < 0) {
        failedStart = ts;
        failedUs = dur;
      }
      if (event["args"]["result"] == 0) retryEnd = ts + dur;
    }
    ASSERT_GE(failedStart, 0);
    ASSERT_GT(retryEnd, failedStart);
    // The trace's span of a call holds the tool's own clock readings of it, by a few
    // microseconds at most: half the failed call tells the two ways of timing apart.
    const double us = static_cast<double>(recovery["milliseconds"]) * 1000.0;
    EXPECT_NEAR(us, retryEnd - failedStart, failedUs / 2)
        << "the failed call took " << failedUs << " us";
  }
}

}  // namespace
