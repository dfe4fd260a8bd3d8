// The --json summary and the HTML report of a run, each written whole beside its name.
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
#include "frames.h"
#include "inputs.h"
#include "options.h"
#include "output_files.h"
#include "outputs.h"
#include "session.h"

namespace quorvix_run {

nlohmann::ordered_json summaryJson(const Options& o, const Inputs& in, const Session& s,
                                   const FramesDone& done);
// The --json summary, written whole into `file` beside its name (standard output: written).
bool stageSummary(const Outputs& out, const nlohmann::ordered_json& summary, StagedFile& file);
// The HTML report: the run, its figures and its pictures, with the status the process exits
// with, written whole into `file` beside its name. False, with a line, when it cannot be.
// `toSay`: the lines said after the report is written (the mismatch's and the gates', which
// give the exit code), for the page to hold them too.
bool stageRunReport(const Options& o, const Inputs& in, const Outputs& out, const Session& s,
                    const FramesDone& done, const nlohmann::ordered_json& summary, int exitCode,
                    StagedFile& file, const std::vector<std::string>& toSay = {});

}  // namespace quorvix_run
