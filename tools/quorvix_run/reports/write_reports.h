// The reports, last, with the status the process exits with.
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

#include "frames.h"
#include "inputs.h"
#include "options.h"
#include "output_sink.h"
#include "outputs.h"
#include "session.h"
#include "timeline.h"
#include "timings_csv.h"

namespace quorvix_run {

// Puts the outputs under their names and writes the pictures, the timings, the trace, the
// report and the JSON summary. Returns the status the process exits with.
// Against a baseline, `baselineSink` holds A's outputs (null: none written).
int writeReports(const Options& o, Inputs& in, Outputs& out, const Session& s, OutputSink& sink,
                 TimingsCsv* timings, FramesDone& done, Timeline& timeline,
                 OutputSink* baselineSink = nullptr);

}  // namespace quorvix_run
