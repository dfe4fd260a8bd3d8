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

#include "frames.h"
#include "interrupt.h"
#include "problems.h"
#include "results.h"

namespace quorvix_run {
namespace {

// Why a frame failed for good, from the code the library logged for it.
void explainFrameFailure(const Options& o, uint64_t frame, std::optional<int32_t> code) {
  // The emulated RPC layer's code for a session that the DSP restarted under.
  constexpr int32_t kConnectionLost = 0x7e10;
  // Its code for a call whose buffers it had no memory to copy.
  constexpr int32_t kNoMemory = 0x7e07;
  if (code == kConnectionLost) {
    if (o.recover == 0) {
      sayProblem("frame %llu failed: the connection to the DSP was lost (error 0x%x, the DSP "
                 "restarted); --recover N runs Deinit and Init again and retries the frame, up "
                 "to N times in a row",
                 static_cast<unsigned long long>(frame), static_cast<unsigned>(*code));
    } else {
      sayProblem("frame %llu failed: the connection to the DSP was lost (error 0x%x, the DSP "
                 "restarted) after %u restart%s in a row (--recover %u)",
                 static_cast<unsigned long long>(frame), static_cast<unsigned>(*code), o.recover,
                 o.recover == 1 ? "" : "s", o.recover);
    }
  } else if (code == kNoMemory) {
    // Not a refusal of the frame: the process ran out of memory for the call's copies.
    sayProblem("frame %llu failed: out of memory for the copies of its call (error 0x%x); give "
               "fewer --workers and --buffers, a smaller model, or more memory (ulimit -v)",
               static_cast<unsigned long long>(frame), static_cast<unsigned>(*code));
  } else if (code.has_value()) {
    sayProblem("the DSP refused frame %llu with error %d (0x%x); the library log has the "
               "failing call",
               static_cast<unsigned long long>(frame), *code, static_cast<unsigned>(*code));
  } else {
    sayProblem("the DSP refused frame %llu; its error code is in the library log",
               static_cast<unsigned long long>(frame));
  }
}

}  // namespace

void runAllFrames(const Options& o, Inputs& in, Session& s, OutputSink& sink, TimingsCsv* timings,
                  FramesDone& done, OutputSink* baselineSink) {
  const uint32_t width = in.frames.width(), height = in.frames.height();
  FrameLoop loop;
  loop.lib = &s.lib;
  loop.initParam = &s.initParam;
  loop.frameParam.inWidth = static_cast<int32_t>(width);
  loop.frameParam.inHeight = static_cast<int32_t>(height);
  loop.frameParam.stride = s.initParam.stride;
  loop.frameParam.sliceHeight = s.initParam.sliceHeight;
  loop.frameParam.imgBitWidth = o.bitWidth;
  loop.frameParam.intK = o.intK;
  loop.frameParam.intB = o.intB;
  loop.frameParam.runModel = static_cast<uint8_t>(o.runModel);
  loop.inputs = &in.frames;
  loop.frames = o.frames;
  loop.buffers = o.buffers;
  loop.workers = o.workers;
  loop.recover = o.recover;
  loop.verbose = o.verbose;
  const bool keepShown = !o.diff.empty() || !o.sideBySide.empty() || in.demo;
  const bool reporting = !o.report.empty();
  loop.keepInputs = keepShown || reporting;
  loop.stop = &interruptFlag();
  loop.trace = s.trace;
  // Only the report's plots need every call in memory; the CSV takes them as they come.
  std::vector<FrameCall>* kept = reporting ? &done.calls : nullptr;
  const bool againstBaseline = s.baseline.has_value();
  if (againstBaseline) {
    BaselineData& b = done.baseline.emplace();
    b.context = o.baseline;
    b.library = o.baselineLibrary;
    b.hasReference = !o.expect.empty();
    for (Comparison* c : {&b.subjectAgainstBaseline, &b.baselineAgainstReference,
                          &b.subjectAgainstReference}) {
      c->tolerance = 0;
      c->bitWidth = o.bitWidth;
      c->keepSeries = reporting;
    }
    b.baselineAgainstReference.tolerance = o.tolerance;
    loop.baselineLib = s.baseline->lib;
    loop.baselineInitParam = &s.baseline->initParam;
    loop.baselineHandle = &s.baseline->handle;
    // Each instance's successful calls, for the statistics, which need every one of them.
    std::vector<FrameCall>* keptA = reporting ? &b.baselineCalls : nullptr;
    std::vector<FrameCall>* keptB = reporting ? &b.subjectCalls : nullptr;
    loop.onCall = [timings, kept, keptB, &done](const FrameCall& call) {
      if (timings != nullptr) timings->add(call, TimingsCsv::Instance::Subject);
      if (kept != nullptr) kept->push_back(call);
      if (keptB != nullptr) keptB->push_back(call);
      if (call.result == 0) done.subjectTicks.push_back(call.ticks);
    };
    loop.onBaselineCall = [timings, keptA, &done](const FrameCall& call) {
      if (timings != nullptr) timings->add(call, TimingsCsv::Instance::Baseline);
      if (keptA != nullptr) keptA->push_back(call);
      if (call.result == 0) done.baselineTicks.push_back(call.ticks);
    };
  } else if (timings != nullptr || kept != nullptr) {
    loop.onCall = [timings, kept](const FrameCall& call) {
      if (timings != nullptr) timings->add(call);
      if (kept != nullptr) kept->push_back(call);
    };
  }
  if (reporting) {
    loop.onRecovery = [&done](const Recovery& recovery) { done.recoveries.push_back(recovery); };
  }

  Comparison& comparison = done.comparison;
  comparison.tolerance = o.tolerance;
  comparison.bitWidth = o.bitWidth;
  comparison.keepSeries = reporting;
  done.demoQuality.tolerance = 65535;
  done.demoQuality.bitWidth = o.bitWidth;
  Shown& shown = done.shown;
  const bool comparing = !o.expect.empty();
  // One image's output is compared once, in its first run: the other runs give the latency.
  const bool onceOnly = comparing && in.oneImage();
  const auto compared = [&](uint64_t frame) { return comparing && (!onceOnly || frame == 0); };
  const FrameSource& references = in.references;
  // What a frame's output gives before it is committed, kept per buffer pair: the frames of a
  // pair follow one another.
  struct FrameWork {
    Image reference;
    Comparison comparison;
    Comparison demoQuality;  // the report's, against the demo's clean chart
    StagedFile file;
    // Against a baseline: B against A, A against the reference, A's pattern file.
    Comparison subjectAgainstBaseline, baselineAgainstReference;
    StagedFile baselineFile;
  };
  std::vector<FrameWork> work(loop.buffers);
  FrameConsumer consume;
  // On the workers: the reference is read and compared, a pattern's file written beside its name.
  const bool baselinePattern =
      baselineSink != nullptr && baselineSink->mode() == OutputSink::Mode::Pattern;
  const bool preparing = comparing || (reporting && in.demo) ||
                         sink.mode() == OutputSink::Mode::Pattern || againstBaseline;
  const auto fresh = [](const Comparison& totals) {
    Comparison c;
    c.tolerance = totals.tolerance;
    c.bitWidth = totals.bitWidth;
    return c;
  };
  if (preparing) consume.prepare = [&](const FrameView& frame, std::string& why) {
    FrameWork& w = work[frame.slot];
    const Pixels output{frame.width, frame.height, frame.output};
    const auto index = static_cast<int64_t>(frame.index);
    if (compared(frame.index)) {
      {
        TraceScope step(s.trace, "read the reference", index);
        if (!references.read(static_cast<size_t>(frame.index % references.size()), w.reference,
                             why)) {
          return false;
        }
      }
      TraceScope step(s.trace, "compare", index);
      w.comparison = Comparison{};
      w.comparison.tolerance = comparison.tolerance;
      w.comparison.bitWidth = comparison.bitWidth;
      w.comparison.add(frame.index, output, w.reference);
    } else if (reporting && in.demo) {
      TraceScope step(s.trace, "compare", index);
      w.demoQuality = Comparison{};
      w.demoQuality.tolerance = done.demoQuality.tolerance;
      w.demoQuality.bitWidth = done.demoQuality.bitWidth;
      w.demoQuality.add(frame.index, output, in.clean);
    }
    if (againstBaseline) {
      // Every frame: the instances' outputs differ or not in any frame, however often one image
      // runs.
      TraceScope step(s.trace, "compare with the baseline", index);
      const Pixels a{frame.width, frame.height, frame.baselineOutput};
      w.subjectAgainstBaseline = fresh(done.baseline->subjectAgainstBaseline);
      w.subjectAgainstBaseline.add(frame.index, output, a);
      if (compared(frame.index)) {
        w.baselineAgainstReference = fresh(done.baseline->baselineAgainstReference);
        w.baselineAgainstReference.add(frame.index, a, w.reference);
      }
      if (baselinePattern) {
        TraceScope write(s.trace, "encode and write the baseline's", index);
        if (!baselineSink->write(frame.index, a, w.baselineFile, why)) {
          return namedByOption("--baseline-output", why);
        }
      }
    }
    if (sink.mode() != OutputSink::Mode::Pattern) return true;
    TraceScope step(s.trace, "encode and write", index);
    return sink.write(frame.index, output, w.file, why) || namedByOption("-o", why);
  };
  // In frame order: the totals, the frame the pictures show, the output under its name.
  consume.commit = [&](const FrameView& frame, std::string& why) {
    TraceScope step(s.trace, "commit", static_cast<int64_t>(frame.index));
    FrameWork& w = work[frame.slot];
    const Pixels output{frame.width, frame.height, frame.output};
    const bool differs = compared(frame.index) && w.comparison.differing != 0;
    if (compared(frame.index)) comparison.merge(w.comparison);
    // The pictures and mode Last are written only once every frame ran, so of the frames that do
    // not differ only the last is kept; of one image compared once, the frame compared.
    const bool last = frame.index + 1 == o.frames;
    const bool lastShown = onceOnly ? frame.index == 0 : last;
    if (keepShown && !shown.pinned && (differs || lastShown)) {
      shown.frame = frame.index;
      shown.input = *frame.input;
      shown.output = Image{frame.width, frame.height, {frame.output, frame.output + output.count()}};
      if (comparing) shown.reference = w.reference;
      shown.hasReference = comparing;
      shown.pinned = differs;
    }
    if (reporting && (comparing || in.demo)) {
      Comparison& q = comparing ? comparison : done.demoQuality;
      if (!comparing) q.merge(w.demoQuality);
      if (q.worstFrame == frame.index) {  // the frame just merged is the furthest so far
        done.worst.frame = frame.index;
        done.worst.input = *frame.input;
        done.worst.output = Image{frame.width, frame.height, {frame.output, frame.output + output.count()}};
        done.worst.reference = comparing ? w.reference : in.clean;
        done.worst.hasReference = true;
      }
    }
    if (againstBaseline) {
      BaselineData& b = *done.baseline;
      b.subjectAgainstBaseline.merge(w.subjectAgainstBaseline);
      if (w.subjectAgainstBaseline.differing != 0 &&
          b.firstDifferingFrames.size() < BaselineData::kListed) {
        b.firstDifferingFrames.push_back(frame.index);
      }
      if (compared(frame.index)) {
        b.baselineAgainstReference.merge(w.baselineAgainstReference);
        b.subjectAgainstReference.merge(w.comparison);
      }
      // The frame just merged is where A and B differ most so far: the summary's line names it
      // in every run, and the report keeps its two outputs.
      if (b.subjectAgainstBaseline.worstFrame == frame.index) {
        b.hasMostDiffering = true;
        b.mostDifferingFrame = frame.index;
        if (reporting) {
          b.subjectOutput = Image{frame.width, frame.height,
                                  {frame.output, frame.output + output.count()}};
          b.baselineOutput = Image{frame.width, frame.height,
                                   {frame.baselineOutput, frame.baselineOutput + output.count()}};
        }
      }
      if (baselineSink != nullptr &&
          (baselineSink->mode() != OutputSink::Mode::Last || last) &&
          !baselineSink->add(Pixels{frame.width, frame.height, frame.baselineOutput},
                             w.baselineFile, why)) {
        return namedByOption("--baseline-output", why);
      }
    }
    if (sink.mode() == OutputSink::Mode::Last && !last) return true;
    return sink.add(output, w.file, why) || namedByOption("-o", why);
  };

  LoopResult& r = done.loop;
  done.pooled = runFrames(loop, s.handle, consume, r);
  if (!done.pooled) sayProblem("%s", r.error.c_str());
  if (r.frameFailed) {
    if (!r.error.empty()) {
      sayProblem("%s", r.error.c_str());
    } else {
      explainFrameFailure(o, r.framesDone, s.log.lastFrameError());
    }
    if (againstBaseline) {
      // Which instance's call failed is the first thing to know of it.
      sayProblem("the failing call was the %s's (%s)", r.baselineFailed ? "baseline" : "subject",
                 r.baselineFailed ? o.baseline.c_str() : o.context.c_str());
    }
  }
  if (r.consumerFailed || r.readFailed || r.outOfMemory) sayProblem("%s", r.error.c_str());

  if (againstBaseline) {
    done.baselineLatency = r.baselineLatency.summary();
    if (r.baselineFailedCalls != 0) {
      // "Restarts" are the instance's Deinit and Init: without --recover there are none, however
      // often the DSP restarted.
      char recovered[120] = "none retried without --recover";
      if (o.recover != 0) {
        std::snprintf(recovered, sizeof recovered, "%llu frames recovered after %llu restarts of "
                      "the instance",
                      static_cast<unsigned long long>(r.baselineRecoveries.frames),
                      static_cast<unsigned long long>(r.baselineRecoveries.restarts));
      }
      std::printf("baseline: %llu failed call%s, %s\n",
                  static_cast<unsigned long long>(r.baselineFailedCalls),
                  r.baselineFailedCalls == 1 ? "" : "s", recovered);
    }
  }
  done.latency = r.latency.summary();
  done.fps = r.loopMs > 0 ? r.framesDone * 1000.0 / r.loopMs : 0;
  if (done.pooled) printLoop(o, r, done.latency, done.fps);
}

}  // namespace quorvix_run
