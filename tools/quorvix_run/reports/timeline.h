// The run's timeline: the trace file and the frames the report draws.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "output_files.h"
#include "outputs.h"
#include "report.h"
#include "trace.h"

namespace quorvix_run {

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

// Starts the timeline when --trace or --report asks for one. False, with a line, when the trace
// file cannot be started.
bool startTimeline(const Outputs& out, Timeline& t);
// Ends the trace file and puts it under its name, whatever became of the run. False, with a
// line, when it cannot be written whole.
bool finishTimeline(const Options& o, Timeline& t, int interrupt);
// finishTimeline() in two halves: the trace ended and written whole beside its name, then put
// under it, so that every file of a run is whole before any is renamed.
bool stageTimeline(Timeline& t, int interrupt);
bool commitTimeline(const Options& o, Timeline& t);
// What the report draws of the timeline.
std::vector<TimelineSpan> firstFrames(const TraceRecorder& trace);

}  // namespace quorvix_run
