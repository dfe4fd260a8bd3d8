// The frames of a run through the pool, and what they gave.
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

#include "compare.h"
#include "engine.h"
#include "figures.h"
#include "image_io.h"
#include "inputs.h"
#include "options.h"
#include "output_sink.h"
#include "report.h"
#include "session.h"
#include "timings_csv.h"

namespace quorvix_run {

// What the consumer keeps of the frame the pictures show: the first frame whose output differs
// from its reference, or else the last frame.
struct Shown {
  bool pinned = false;  // a differing frame was found; later frames do not replace it
  uint64_t frame = 0;
  Image input, output, reference;
  bool hasReference = false;
};

// What the frames gave.
struct FramesDone {
  LoopResult loop;
  std::vector<FrameCall> calls;  // every call, for --report only
  std::vector<Recovery> recoveries;  // every recovery (the summary lists the first 100), as calls
  bool pooled = false;  // the buffer pool was allocated and the frames ran
  Comparison comparison;
  Shown shown;
  // The report's: in the demo the outputs against the clean chart, and the frame furthest from
  // its reference.
  Comparison demoQuality;
  Shown worst;
  Latency latency;
  double fps = 0;
  // Against a baseline: what the report draws and the summary states, and the successful calls'
  // times of each instance in ticks of 0.1 microsecond, for the statistics.
  std::optional<BaselineData> baseline;
  std::vector<int64_t> baselineTicks, subjectTicks;
  Latency baselineLatency;
  bool failed() const {
    return !pooled || loop.frameFailed || loop.consumerFailed || loop.readFailed ||
           loop.outOfMemory;
  }
};

// Runs the frames through the pool; the workers compare each output and write a pattern's
// files, and in frame order the totals are kept, the frame the pictures show and each output
// put under its name.
// Against a baseline, `baselineSink` takes A's outputs (null: none written).
void runAllFrames(const Options& o, Inputs& in, Session& s, OutputSink& sink, TimingsCsv* timings,
                  FramesDone& done, OutputSink* baselineSink = nullptr);

}  // namespace quorvix_run
