// run(): a run of quorvix-run as the list of its stages, each a function in its stage's folder:
// settle the options and paths (cli/), check every input (inputs/) and output (outputs/), start
// the timeline (reports/), Init (session/), the frames (session/), Deinit (session/), the reports
// with the exit status (reports/).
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

#include "run.h"
#include "baseline_results.h"
#include "frames.h"
#include "inputs.h"
#include "interrupt.h"
#include "outputs.h"
#include "problems.h"
#include "session.h"
#include "settle.h"
#include "summary.h"
#include "timeline.h"
#include "timings_csv.h"
#include "write_reports.h"

namespace quorvix_run {

int run(Options& o) {
  Outputs out;
  if (!settleOptions(o, out)) return kExitFailure;
  if (o.version) return printVersion(o);
  Inputs in;
  try {
    if (!checkInputs(o, in) || !checkOutputs(o, in, out)) return kExitFailure;
  } catch (const std::bad_alloc&) {
    // A decoder's own allocation (libtiff's) that failed while a frame was checked: no frame
    // was damaged, and no instance exists yet.
    std::fprintf(stderr, "quorvix-run: out of memory while the inputs were checked, before Init; "
                         "give smaller frames, or more memory (ulimit -v)\n");
    return kExitFailure;
  }
  // Until here nothing is written and no instance exists: a signal ends the checks at once, as
  // a long folder's would otherwise keep Ctrl-C waiting. From here on it ends the run as a run.
  catchInterrupts();
  out.files.stopWaitingWhen(&interruptFlag());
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
      FramesDone none;
      // Against a baseline the page and the summary still name A, and say why nothing compares.
      if (session.baseline.has_value()) {
        BaselineData& b = none.baseline.emplace();
        b.context = o.baseline;
        b.library = o.baselineLibrary;
        b.initFailed = true;
      }
      nlohmann::ordered_json summary = summaryJson(o, in, session, none);
      if (session.baseline.has_value()) {
        summary["baseline"] = baselineNamesOnly(o);
        nameLoadedLibrary(summary["baseline"], session.baseline->loadedFile);
      }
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
    OutputSink sink(out.files, out.output, out.outputMode, o.pngLevel, o.frames);
    std::optional<OutputSink> baselineSink;
    if (out.baselineOutput.has_value()) {
      baselineSink.emplace(out.files, *out.baselineOutput, out.baselineOutputMode, o.pngLevel,
                           o.frames);
    }
    std::optional<TimingsCsv> timings;
    if (out.timings.has_value()) {
      timings.emplace(out.files, *out.timings, session.baseline.has_value());
    }
    FramesDone done;
    runAllFrames(o, in, session, sink, timings ? &*timings : nullptr, done,
                 baselineSink ? &*baselineSink : nullptr);
    endSession(session);
    return writeReports(o, in, out, session, sink, timings ? &*timings : nullptr, done, timeline,
                        baselineSink ? &*baselineSink : nullptr);
  } catch (const std::bad_alloc&) {
    // The files being written went with their owners above, each temporary removed; the instance
    // is ended as on every other way out. Nothing reports a status: the one line says it.
    // Whether the instance was ended is what a user of the DSP asks next: said in the line.
    const bool baselineUp = session.baseline.has_value() && session.baseline->handle != nullptr;
    if ((!session.deinitRan && session.handle != nullptr) || baselineUp) endSession(session);
    const bool anyDeinit =
        session.deinitRan || (session.baseline.has_value() && session.baseline->deinitRan);
    std::fprintf(stderr,
                 "quorvix-run: out of memory: the run stopped%s; give fewer --workers and "
                 "--buffers, a smaller model, or more memory (ulimit -v)\n",
                 !anyDeinit             ? "; no instance was left for Deinit"
                 : session.deinitOk() ? "; Deinit ran"
                                      : "; Deinit ran and failed");
    return kExitFailure;
  }
}

}  // namespace quorvix_run
