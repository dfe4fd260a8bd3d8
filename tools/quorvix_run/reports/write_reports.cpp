#include <poll.h>
#include <unistd.h>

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

#include "write_reports.h"
#include "baseline_results.h"
#include "interrupt.h"
#include "pictures.h"
#include "problems.h"
#include "results.h"
#include "summary.h"

namespace quorvix_run {
namespace {

bool readerGone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

}  // namespace

// The reports, last: the outputs put under their names, the comparison and the pictures, the
// timings and the trace, then the report and the JSON summary with the status the process exits
// with. Everything is written whole beside its name first, with the status as it stands, and
// renamed only once the status is settled: a signal that comes while the outputs or the reports
// are written still counts (the outputs then stay as they were, the reports are written again),
// and one that comes later waits for the exit, so that every file that states the status states
// the one the process ends with. Returns that status.
int writeReports(const Options& o, Inputs& in, Outputs& out, const Session& s, OutputSink& sink,
                 TimingsCsv* timings, FramesDone& done, Timeline& timeline,
                 OutputSink* baselineSink) {
  bool ok = !done.failed() && s.deinitOk() && s.logOk;
  // A failed Deinit fails the run: each instance's is named, as its result alone would not say
  // whose it was.
  const bool against = s.baseline.has_value();
  if (s.deinitRan && s.deinitResult != 0) {
    sayProblem("%sQnnDspAlgoDeinit failed with %d%s; the library log names the failing step",
               against ? "the subject's " : "", s.deinitResult,
               against ? (" (" + o.context + ")").c_str() : "");
  }
  if (against && s.baseline->deinitRan && s.baseline->deinitResult != 0) {
    sayProblem("the baseline's QnnDspAlgoDeinit failed with %d (%s); the library log names the "
               "failing step",
               s.baseline->deinitResult, o.baseline.c_str());
  }
  std::string error;
  // An interrupted run's outputs would be cut short: the earlier files stay as they were.
  if (ok && interruptSignal() == 0) {
    bool staged;
    {
      TraceScope step(s.trace, "write the output");
      staged = sink.stage(error);
    }
    if (!staged) {
      sayProblem("-o %s", error.c_str());
      ok = false;
    }
  }
  if (ok && interruptSignal() == 0 && baselineSink != nullptr) {
    TraceScope step(s.trace, "write the baseline's output");
    if (!baselineSink->stage(error)) {
      sayProblem("--baseline-output %s", error.c_str());
      ok = false;
    }
  }
  PendingOutputs pictures;
  bool picturesOk = true;
  if (ok && interruptSignal() == 0) {
    TraceScope step(s.trace, "write the pictures");
    picturesOk = stagePictures(o, in, out, done.shown, pictures) &&
                 stageSavedInputs(in, out, pictures);
  }
  const bool comparing = !o.expect.empty();
  // The report on standard output is the run's result for its reader: one lost to a full disk
  // is a failed run. A reader that closed the pipe wanted no more: that says a run which would
  // have ended with 0, and hides no failure, mismatch or interrupt.
  bool closedPipe = false, stdoutLost = false;
  // --timings - or --json - to a reader that has gone: as for the report lines, no error.
  const auto dataReaderGone = [&out] { return readerGone(fileno(out.files.standardOutput())); };
  // Against a baseline the gates are judged on a run whose frames all ran.
  if (done.baseline.has_value()) settleBaselineLatency(done);
  const BaselineGates gates = done.baseline.has_value() && ok && interruptSignal() == 0
                                  ? judgeBaseline(o, *done.baseline)
                                  : BaselineGates{};
  const auto statusOf = [&](int interrupt, bool fine) {
    const bool mismatch = fine && interrupt == 0 && comparing && !done.comparison.matches();
    const bool gate = fine && interrupt == 0 && gates.exceeded();
    int code = interrupt != 0 ? 128 + interrupt
               : !fine        ? kExitFailure
               : mismatch     ? kExitMismatch
               : gate         ? kExitBaselineGate
                              : 0;
    if (stdoutLost && code == 0) code = kExitFailure;
    if (closedPipe && code == 0) code = kExitClosedPipe;
    return code;
  };
  const auto sayInterrupted = [&](int interrupt, int code) {
    std::string outputs = sink.mode() == OutputSink::Mode::Pattern
                              ? "the files of the frames done are written"
                              : o.output + " is left as it was";
    // A's outputs are cut short as B's are: the line says what became of each.
    if (baselineSink != nullptr) {
      outputs += baselineSink->mode() == OutputSink::Mode::Pattern
                     ? "; of the baseline's, the files of the frames done are written"
                     : "; " + o.baselineOutput + " (--baseline-output) is left as it was";
    }
    sayProblem("interrupted by %s after %llu of %u frames; Deinit ran; %s; exit code %d",
               signalName(interrupt).c_str(),
               static_cast<unsigned long long>(done.loop.framesDone), o.frames, outputs.c_str(),
               code);
  };

  // The status as it stands, assuming that what is left to write can be written.
  const int interruptBefore = interruptSignal();
  const bool completeBefore = ok && interruptBefore == 0;
  nlohmann::ordered_json comparison, demo, baseline;
  if (completeBefore && comparing) comparison = reportComparison(o, done.comparison, in.oneImage());
  if (completeBefore && in.demo) demo = reportDemo(o, done.shown.input, in.clean, done.shown.output);
  // A run cut short is compared on no figures: its object names A only.
  const nlohmann::ordered_json baselineCutShort = baselineNamesOnly(o);
  if (completeBefore && done.baseline.has_value()) {
    baseline = reportBaseline(o, *done.baseline, gates);
  }
  const bool mismatch = completeBefore && picturesOk && comparing && !done.comparison.matches();
  // Said last, with the status the process exits with: a report that cannot be written after
  // a mismatch makes it 1, not 3.
  // They are the report's too, which is written before them.
  const auto lastLines = [&](int code) {
    std::vector<std::string> lines;
    const std::string exit = "; exit code " + std::to_string(code);
    if (mismatch) {
      const Comparison& c = done.comparison;
      char line[400];
      std::snprintf(line, sizeof line,
                    "%llu of %llu frames differ from %s by more than the tolerance %u (up to %u)",
                    static_cast<unsigned long long>(c.framesOutside),
                    static_cast<unsigned long long>(c.frames), o.expect.c_str(), c.tolerance,
                    c.maxAbsDiff);
      lines.push_back(line + exit);
    }
    if (completeBefore && picturesOk) {
      for (const std::string* line : {&gates.slowdown, &gates.qualityLoss}) {
        if (!line->empty()) lines.push_back(*line + exit);
      }
    }
    return lines;
  };
  int exitCode = statusOf(interruptBefore, ok && picturesOk);
  if (interruptBefore != 0) sayInterrupted(interruptBefore, exitCode);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    if (readerGone(STDOUT_FILENO)) {
      closedPipe = true;
    } else {
      sayProblem("the report could not be written to standard output; give --json a file to "
                 "keep the figures");
      stdoutLost = true;
    }
  }
  // The summary was to go to a reader that has gone.
  const bool summaryToGoneReader = out.json.has_value() && o.json == "-" && dataReaderGone();
  if (summaryToGoneReader) closedPipe = true;
  exitCode = statusOf(interruptBefore, ok && picturesOk);

  // The report and the summary are each written whole before either takes its name, so that
  // one that cannot be written (a full disk, /dev/full) makes the other say exit code 1. An
  // interrupted run keeps its signal's status: its timings and trace say so already.
  int interrupt = interruptBefore;
  bool complete = completeBefore;
  StagedFile reportFile, summaryFile;
  nlohmann::ordered_json summary;
  const auto buildSummary = [&] {
    summary = summaryJson(o, in, s, done);
    if (complete && comparing) summary["comparison"] = comparison;
    if (complete && in.demo) summary["demo"] = demo;
    if (done.baseline.has_value()) {
      summary["baseline"] = complete ? baseline : baselineCutShort;
      nameLoadedLibrary(summary["baseline"], s.baseline->loadedFile);
    }
    summary["interrupted"] = interrupt != 0;
    if (interrupt != 0) summary["signal"] = signalName(interrupt);
    summary["exitCode"] = exitCode;
  };
  const auto stageJson = [&] {
    summary["exitCode"] = exitCode;
    return stageSummary(out, summary, summaryFile);
  };
  const auto failed = [&] {
    if (interrupt != 0 || exitCode == kExitFailure) return false;
    exitCode = kExitFailure;
    return true;
  };
  bool reportStaged = false, reportFailed = false;
  // The summary for the status as it is now, and the report of it written beside its name.
  const auto restageReport = [&] {
    reportFile.abandon();
    buildSummary();
    if (!out.report.has_value() || reportFailed) return;
    reportStaged =
        stageRunReport(o, in, out, s, done, summary, exitCode, reportFile, lastLines(exitCode));
    if (!reportStaged) {
      reportFailed = true;
      failed();
    }
  };
  restageReport();

  // From here on a signal changes nothing: it waits for the exit.
  interrupt = holdInterrupts();
  complete = ok && interrupt == 0;
  if (!picturesOk || reportFailed) ok = false;
  // Every file is written whole beside its name before any is renamed: one that cannot be
  // written (a report, the timings or the trace on a full disk or /dev/full) makes the status 1
  // while the outputs, the pictures and the saved inputs still have what they had.
  if (!stageTimeline(timeline, interrupt)) ok = false;
  const int settled = statusOf(interrupt, ok);
  if (interrupt != interruptBefore) sayInterrupted(interrupt, settled);
  if (settled != exitCode || interrupt != interruptBefore) {
    // A signal while the reports were written, or a file that could not be written.
    exitCode = settled;
    restageReport();
  }
  if (reportFailed) ok = false;

  bool summaryStaged = false;
  if (out.json.has_value() && !summaryToGoneReader) {
    summaryStaged = stageJson();
    if (!summaryStaged) {
      ok = false;
      if (failed()) restageReport();
    }
  }
  // The status has changed since the report and the summary were written: both again.
  const auto restageBoth = [&] {
    restageReport();
    if (summaryStaged && !out.files.toStdout(*out.json)) summaryStaged = stageJson();
  };
  // The timings last of the files that are staged, as their last line says the status: the
  // interrupt, a failure, or a frame's row for a run that ends with 0 or 3. Written whenever
  // Init ran, also when the pool or its threads could not start: the CSV then says so.
  bool timingsStaged = false;
  if (timings != nullptr) {
    const std::string ran = " after " + std::to_string(done.loop.framesDone) + " of " +
                            std::to_string(o.frames) + " frames";
    const std::string trailer =
        interrupt != 0 ? "# interrupted by " + signalName(interrupt) + ran + "\n"
        : exitCode == kExitFailure ? "# failed" + ran + "; exit code 1\n"
                                   : std::string();
    timingsStaged = timings->stage(trailer, error);
    if (!timingsStaged) {
      if (out.files.toStdout(*out.timings) && dataReaderGone()) {
        closedPipe = true;
        if (statusOf(interrupt, ok) != exitCode) {
          exitCode = statusOf(interrupt, ok);
          restageBoth();
        }
      } else {
        sayProblem("%s %s", out.files.option(*out.timings).c_str(), error.c_str());
        ok = false;
        if (failed()) restageBoth();
      }
    }
  }

  // The renames: the outputs only for a status that keeps them, then what says the status.
  // A rename in a folder that took a new file fails only when the folder changed under the run;
  // the files that follow then say so (the summary on standard output is out already), and the
  // timings, whose last line would say otherwise, are dropped.
  const auto renameFailed = [&] {
    sayProblem("%s", error.c_str());
    ok = false;
    if (!failed()) return;
    if (timingsStaged) timings->abandon();
    timingsStaged = false;
    restageBoth();
  };
  if (ok && interrupt == 0 && exitCode != kExitFailure) {
    if (!sink.finish(error)) {
      renameFailed();
    } else if (sink.mode() == OutputSink::Mode::Pattern) {
      std::printf("output: %s (%llu files)\n", absolutePath(o.output).c_str(),
                  static_cast<unsigned long long>(sink.written()));
    } else {
      std::printf("output: %s\n", absolutePath(out.files.path(out.output)).c_str());
    }
  }
  if (ok && interrupt == 0 && exitCode != kExitFailure && baselineSink != nullptr) {
    if (!baselineSink->finish(error)) {
      renameFailed();
    } else if (baselineSink->mode() == OutputSink::Mode::Pattern) {
      std::printf("baseline output: %s (%llu files)\n", absolutePath(o.baselineOutput).c_str(),
                  static_cast<unsigned long long>(baselineSink->written()));
    } else {
      std::printf("baseline output: %s\n",
                  absolutePath(out.files.path(*out.baselineOutput)).c_str());
    }
  }
  if (ok && interrupt == 0 && exitCode != kExitFailure) {
    for (PendingOutput& p : pictures) {
      if (!p.file.commit(error)) {
        renameFailed();
        break;
      }
      if (!p.line.empty()) std::printf("%s\n", p.line.c_str());
    }
  }
  if (timingsStaged && !timings->commit(error)) renameFailed();
  if (!commitTimeline(o, timeline) && failed()) restageBoth();
  if (reportStaged) {
    if (!reportFile.commit(error)) {
      sayProblem("%s", error.c_str());
      if (failed() && summaryStaged && !out.files.toStdout(*out.json)) summaryStaged = stageJson();
    } else {
      std::printf("report: %s\n", absolutePath(o.report).c_str());
    }
  }
  if (summaryStaged && !summaryFile.commit(error)) {
    sayProblem("%s", error.c_str());
    if (failed() && out.report.has_value()) {
      restageReport();
      if (reportStaged && reportFile.commit(error)) {
        std::printf("report: %s\n", absolutePath(o.report).c_str());
      }
    }
  }
  for (const std::string& line : lastLines(exitCode)) sayProblem("%s", line.c_str());
  return exitCode;
}

}  // namespace quorvix_run
