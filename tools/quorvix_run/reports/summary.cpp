/*
 * Gathers a finished run into one JSON object and an HTML page, and writes each into a staged
 * file. summaryJson comes first, because its object is both what stageSummary writes out and part
 * of what stageRunReport puts on the page. The exit code must also be settled before the page is
 * made, since the page states it and explains it. Both writers build their whole text in memory
 * and hand stageOutput a callback that writes it. Neither commits the staged file, so that step
 * stays with the caller.
 */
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

#include "summary.h"
#include "interrupt.h"
#include "problems.h"
#include "report.h"
#include "timeline.h"
#include "write_failure.h"

namespace quorvix_run {
namespace {

// The named codes are tested before the range above 128, and any other code that is not zero falls
// through to the general failure. `comparing` changes only the wording of success.
std::string exitMeaning(int code, bool comparing) {
  if (code == 0) return comparing ? "done, every output within the tolerance of its reference" : "done";
  if (code == kExitMismatch) return "an output differs from its reference by more than the tolerance";
  if (code == kExitBaselineGate) {
    return "against the baseline a gate (--max-slowdown, --max-quality-loss) was exceeded";
  }
  if (code == kExitClosedPipe) return "standard output's reader closed the pipe";
  // Follows the shell convention of 128 plus the signal number: 130 gives signal 2, the interrupt
  // from the keyboard.
  if (code > 128) return "interrupted by " + signalName(code - 128);
  // "Below" and "further down" refer to places on the report page, so this wording depends on the
  // order of its sections.
  return "a failure, which quorvix-run said on standard error (below); failed calls are marked "
         "and the library's failure lines listed further down";
}

}  // namespace

nlohmann::ordered_json summaryJson(const Options& o, const Inputs& in, const Session& s,
                                   const FramesDone& done) {
  const LoopResult& r = done.loop;
  const Latency& latency = done.latency;
  // Keys are written in the order they are first assigned here, so moving a block moves it in the
  // output too.
  nlohmann::ordered_json summary;
  summary["tool"] = {{"name", "quorvix-run"}, {"version", QUORVIX_RUN_VERSION}};
  summary["input"] = in.demo ? "demo" : o.input;
  summary["context"] = o.context;
  summary["init"] = {{"result", s.initResult}, {"milliseconds", s.initMs}};
  // Assigned whole before the baseline's share is added to it: the other way round, this
  // assignment would replace the object and lose that key.
  summary["frames"] = {{"requested", o.frames},
                       {"done", r.framesDone},
                       {"failedCalls", r.failedCalls + r.baselineFailedCalls},
                       {"buffers", o.buffers},
                       {"framesPerSecond", done.fps}};
  // Against a baseline: the failed calls are both instances', A's share beside them.
  if (!o.baseline.empty()) summary["frames"]["baselineFailedCalls"] = r.baselineFailedCalls;
  // Written even when no latency was counted, so the key is there for a script in every run.
  summary["latencyMs"] = {{"min", latency.min}, {"p50", latency.p50}, {"p90", latency.p90},
                          {"p99", latency.p99}, {"max", latency.max}, {"mean", latency.mean}};
  // Made an array explicitly, because a default JSON value is null: a run without recoveries then
  // gives [] and not null.
  nlohmann::ordered_json recoveries = nlohmann::ordered_json::array();
  for (const Recovery& rec : r.recoveries.listed) {
    // Becomes an object because every element is a pair that starts with a string. An element of
    // another shape would turn the whole entry into an array.
    recoveries.push_back({{"frame", rec.frame}, {"restarts", rec.restarts},
                          {"milliseconds", rec.milliseconds}});
  }
  // The first ones in full, and every one counted.
  summary["recoveries"] = recoveries;
  // The frame count can be larger than the length of the array above, which holds only the
  // recoveries listed in full.
  summary["recovered"] = {{"frames", r.recoveries.frames}, {"restarts", r.recoveries.restarts},
                          {"mostRestarts", r.recoveries.mostRestarts}};
  // A's recoveries beside B's, which "recoveries" and "recovered" count.
  if (!o.baseline.empty()) {
    // Only the totals are given for the baseline, with no entry for each frame.
    summary["baselineRecovered"] = {{"frames", r.baselineRecoveries.frames},
                                    {"restarts", r.baselineRecoveries.restarts},
                                    {"mostRestarts", r.baselineRecoveries.mostRestarts}};
  }
  summary["deinit"] = {{"result", s.deinitResult}};
  // Against a baseline, A's beside B's: either one failing fails the run.
  if (s.baseline.has_value()) summary["deinit"]["baselineResult"] = s.baseline->deinitResult;
  return summary;
}

// The HTML report: the run, its figures and its pictures, with the status the process exits
// with, written whole into `file` beside its name. False, with a line, when it cannot be.
bool stageRunReport(const Options& o, const Inputs& in, const Outputs& out, const Session& s,
                    const FramesDone& done, const nlohmann::ordered_json& summary, int exitCode,
                    StagedFile& file, const std::vector<std::string>& toSay) {
  // Several fields are pointers into `done`, not copies, so `done` has to stay alive and unchanged
  // until renderReport returns.
  RunReport r;
  r.toolVersion = QUORVIX_RUN_VERSION;
  // The banner that Init logs first.
  r.libraryVersion = !s.logKept.records.empty() ? s.logKept.records.front().text
                                                : "(its banner is the first line of its log)";
  r.model = o.context;
  r.input = in.demo ? "the demo's noisy test chart" : o.input;
  r.commandLine = o.commandLine;
  r.settings = "frames " + std::to_string(o.frames) + ", buffer pairs " + std::to_string(o.buffers) +
               ", workers " + std::to_string(o.workers) +
               ", --recover " + std::to_string(o.recover) + ", --tolerance " + std::to_string(o.tolerance) +
               ", --run-model " + std::to_string(o.runModel) + ", stride " +
               std::to_string(s.initParam.stride) + ", slice height " + std::to_string(s.initParam.sliceHeight) +
               ", --perf-mode " + std::to_string(o.perfMode) + ", --test-power " + std::to_string(o.testPower) +
               ", --int-k " + std::to_string(o.intK) + ", --int-b " + std::to_string(o.intB) +
               ", --png-level " + std::to_string(o.pngLevel) + ", backend " + o.backend;
  r.date = s.date;
  r.width = in.frames.width();
  r.height = in.frames.height();
  r.bitWidth = o.bitWidth;
  r.exitCode = exitCode;
  r.exitMeaning = exitMeaning(exitCode, !o.expect.empty());
  // Takes the problems said up to this point, then adds those the caller will say later. A problem
  // raised after this that is not in `toSay` does not reach the page.
  r.said = problemsSaid();
  r.said.insert(r.said.end(), toSay.begin(), toSay.end());
  r.summary = summary;
  r.calls = &done.calls;
  r.recoveries = &done.recoveries;
  r.p50 = done.latency.p50;
  r.p90 = done.latency.p90;
  r.p99 = done.latency.p99;
  const bool comparing = !o.expect.empty();
  // A reference wins over the demo's clean chart when both apply. With neither, these fields keep
  // the defaults of RunReport.
  if (comparing || in.demo) {
    r.quality = comparing ? &done.comparison : &done.demoQuality;
    r.qualityAgainst = comparing ? "reference " + o.expect : "clean test chart (the demo's golden output)";
    r.referenceLabel = comparing ? "reference" : "clean chart";
    // The three image pointers below are never null once set, so this flag, not the pointers,
    // tells whether there is a worst frame to show.
    r.hasWorst = done.worst.hasReference;
    r.worstFrame = done.worst.frame;
    r.worstInput = &done.worst.input;
    r.worstOutput = &done.worst.output;
    r.worstReference = &done.worst.reference;
  }
  // Points into the optional held by `done`, or is null when the run had no baseline.
  r.baseline = done.baseline.has_value() ? &*done.baseline : nullptr;
  r.log = s.logKept.records;
  r.laterFailures = s.logKept.laterFailures;
  r.logDropped = s.logKept.dropped;
  r.logKept = LibraryLog::canKeep();
  if (!r.logKept) r.logWhere = "The library's log went to the Android log: adb logcat -s quorvixdsp007_ALGO";
  // Without a recorder the timeline fields stay at their defaults.
  if (s.trace != nullptr) {
    r.timeline = firstFrames(*s.trace);
    const std::vector<std::string> threads = s.trace->threads();
    // firstFrames drops the later spans that belong to no frame, but no such cut is made here:
    // each instant the recorder returns is passed on. at() throws on a bad thread index where []
    // would read past the end.
    for (const TraceInstant& i : s.trace->keptInstants()) {
      r.timelineInstants.push_back({threads.at(i.thread), i.name, i.atUs, i.frame});
    }
    r.restartFrames = s.trace->restartFrames();
  }
  const std::string html = renderReport(r);
  // The report must have been asked for, since out.report is dereferenced unchecked. With an item
  // size of 1, fwrite returns bytes, so any count short of the full size is a failure, and errno
  // is read at once, before another call can change it.
  return stageOutput(out, *out.report, [&html](FILE* f, const std::string& name, std::string& e) {
    if (std::fwrite(html.data(), 1, html.size(), f) == html.size()) return true;
    e = quorvix_files::writeFailure(name, errno);
    return false;
  }, file);
}

// The --json summary, written whole into `file` beside its name (standard output: written).
bool stageSummary(const Outputs& out, const nlohmann::ordered_json& summary, StagedFile& file) {
  // A path that is not UTF-8 cannot be a JSON string: its stray bytes become U+FFFD, which a
  // script still tells apart, rather than the whole summary being lost.
  const std::string text =
      summary.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  // Needs out.json to be set, as it is dereferenced unchecked. The callback holds `text` by
  // reference, which works because the string outlives this call.
  return stageOutput(out, *out.json, [&text](FILE* f, const std::string& name, std::string& e) {
    if (std::fwrite(text.data(), 1, text.size(), f) == text.size()) return true;
    e = quorvix_files::writeFailure(name, errno);
    return false;
  }, file);
}

}  // namespace quorvix_run
