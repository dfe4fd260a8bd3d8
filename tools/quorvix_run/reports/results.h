// The run's results as the report lines print them and the JSON summary gives them.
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

#include <nlohmann/json.hpp>
#include "compare.h"
#include "engine.h"
#include "figures.h"
#include "image_io.h"
#include "options.h"

namespace quorvix_run {

// The frames, the latency distribution and the recoveries of a run.
void printLoop(const Options& o, const LoopResult& r, const Latency& latency, double fps);
// Prints the comparison with --expect and gives it for the JSON summary.
// `once`: one image, compared once however often it ran.
nlohmann::ordered_json reportComparison(const Options& o, const Comparison& comparison, bool once);
// The demo's figures: how far the noisy frame and the output are from the clean chart.
nlohmann::ordered_json reportDemo(const Options& o, const Image& noisy, const Image& clean,
                                  const Image& output);

}  // namespace quorvix_run
