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

#include "timeline.h"
#include "interrupt.h"
#include "problems.h"

namespace quorvix_run {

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
  return stageTimeline(t, interrupt) && commitTimeline(o, t);
}

bool stageTimeline(Timeline& t, int interrupt) {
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
  } else if (!t.file.finishWriting(error)) {
    error += "; give --trace a path on a disk with room";
  } else {
    return true;
  }
  // The reason says what to do: a disk, a limit or memory.
  sayProblem("the trace could not be written: %s", error.c_str());
  return false;
}

bool commitTimeline(const Options& o, Timeline& t) {
  if (!t.file.isWritten()) return true;
  std::string error;
  if (!t.file.commit(error)) {
    sayProblem("the trace could not be written: %s", error.c_str());
    return false;
  }
  std::printf("trace: %s (%s; open it in Perfetto's viewer or chrome://tracing)\n",
              absolutePath(o.trace).c_str(),
              t.emulatorSteps ? "with the emulator's steps inside each call"
                              : "the library's calls and the tool's steps");
  return true;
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

}  // namespace quorvix_run
