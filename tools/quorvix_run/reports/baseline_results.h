// A run against a baseline as the report lines print it, the JSON summary gives it and the gates
// judge it: B's latency against A's, B's pictures against A's (and both against a reference),
// the verdict.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "frames.h"
#include "options.h"

namespace quorvix_run {

// The latency statistics of both instances' successful calls, into done.baseline.
void settleBaselineLatency(FramesDone& done);

// What the gates (--max-slowdown, --max-quality-loss) found: each one's line when exceeded.
struct BaselineGates {
  std::string slowdown;     // empty: not given, or kept
  std::string qualityLoss;  // likewise
  bool exceeded() const { return !slowdown.empty() || !qualityLoss.empty(); }
};
BaselineGates judgeBaseline(const Options& o, const BaselineData& b);

// Prints the latency, the pictures and the verdict lines, keeps the verdict in `b`, and gives
// the summary's "baseline" object.
nlohmann::ordered_json reportBaseline(const Options& o, BaselineData& b, const BaselineGates& gates);

// The summary's "baseline" object of a run that compares nothing (cut short, or Init failed):
// A's context and library, every figure null.
nlohmann::ordered_json baselineNamesOnly(const Options& o);

// Beside the "library" as given, the file the loader found for it when that is another name
// ("libraryLoaded"); nothing when `loaded` is empty.
void nameLoadedLibrary(nlohmann::ordered_json& baseline, const std::string& loaded);

}  // namespace quorvix_run
