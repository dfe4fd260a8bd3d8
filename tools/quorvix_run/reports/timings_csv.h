// The per-call CSV of a run.
#pragma once

#include <string>

#include "figures.h"
#include "output_files.h"

namespace quorvix_run {

// One row per QnnDspAlgoProcess call, index,microseconds,result (a retried frame has a row for
// each call), written as the calls return so that a long run keeps none of them in memory.
class TimingsCsv {
 public:
  TimingsCsv(const OutputFiles& files, OutputFiles::Id id) : files_(files), id_(id) {}
  // The first failure is kept for finish(); rows after it are dropped.
  void add(const FrameCall& call);
  // Ends the file with `trailer` (whole lines, or nothing) and puts it under its name.
  bool finish(const std::string& trailer, std::string& error);

 private:
  bool start();
  const OutputFiles& files_;
  OutputFiles::Id id_;
  StagedFile file_;
  std::string error_;
};

}  // namespace quorvix_run
