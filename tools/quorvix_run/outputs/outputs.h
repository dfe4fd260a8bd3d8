// What a run writes: every file, held by one owner, checked before Init.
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

#include "inputs.h"
#include "options.h"
#include "output_files.h"
#include "output_sink.h"
#include "problems.h"

namespace quorvix_run {

// What a run writes: every file, held by one owner, and which entry is which.
struct Outputs {
  OutputFiles files;
  FileNamePattern outputName;
  OutputSink::Mode outputMode = OutputSink::Mode::Last;
  OutputFiles::Id output = 0;
  // A's outputs against a baseline (--baseline-output), as -o's are B's.
  FileNamePattern baselineOutputName;
  OutputSink::Mode baselineOutputMode = OutputSink::Mode::Last;
  std::optional<OutputFiles::Id> baselineOutput;
  std::optional<OutputFiles::Id> logFile, diff, sideBySide, timings, json, saveInput, saveClean,
      report, trace;
};

// Names every file the run writes and checks them against each other and against what it reads.
bool checkOutputs(const Options& o, const Inputs& in, Outputs& out);

// Puts the option before a file's error ("-o /dev/full: ..."), which alone does not say which
// output it is; false, for a caller's `return write(...) || namedByOption(...)`.
inline bool namedByOption(const std::string& option, std::string& error) {
  error = option + " " + error;
  return false;
}

// Writes one whole file of `out` with `write`, which gets the open file and its name, beside
// its final name: `file` then waits for its commit. False, with a line.
template <typename Write>
bool stageOutput(const Outputs& out, OutputFiles::Id id, Write write, StagedFile& file) {
  std::string error;
  if (!out.files.stage(id, file, error) || !write(file.file(), file.name(), error) ||
      !file.finishWriting(error)) {
    file.abandon();
    // Named by its option too: "/dev/full: ..." alone does not say which of the outputs it is.
    sayProblem("%s %s", out.files.option(id).c_str(), error.c_str());
    return false;
  }
  return true;
}

}  // namespace quorvix_run
