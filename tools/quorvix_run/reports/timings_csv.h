// The per-call CSV of a run.
#pragma once

#include <string>

#include "figures.h"
#include "output_files.h"

namespace quorvix_run {

// One row per QnnDspAlgoProcess call, index,microseconds,result (a retried frame has a row for
// each call), written as the calls return so that a long run keeps none of them in memory. In a
// run against a baseline each row also says whose call it was (index,microseconds,result,
// instance), and its microseconds are the call's ticks that the statistics take.
class TimingsCsv {
 public:
  enum class Instance { Baseline, Subject };
  TimingsCsv(const OutputFiles& files, OutputFiles::Id id, bool withInstance = false)
      : files_(files), id_(id), withInstance_(withInstance) {}
  // The first failure is kept for finish(); rows after it are dropped.
  void add(const FrameCall& call);
  void add(const FrameCall& call, Instance instance);
  // Ends the file with `trailer` (whole lines, or nothing) and writes it whole beside its name.
  // False, with the reason: the name then keeps what it had.
  bool stage(const std::string& trailer, std::string& error);
  // Puts the staged file under its name.
  bool commit(std::string& error);
  // Drops the staged file: the name keeps what it had.
  void abandon() { file_.abandon(); }

 private:
  bool start();
  const OutputFiles& files_;
  OutputFiles::Id id_;
  StagedFile file_;
  std::string error_;
  bool withInstance_;
};

}  // namespace quorvix_run
