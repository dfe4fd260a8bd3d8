// What the command line gives a run: every option, with the defaults that need no settling.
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

#include "image_io.h"
#include "raw_formats.h"

namespace quorvix_run {

constexpr const char* kDefaultBackend = "libQnnBackend.so";

// The pool's default size: the workers' frames, the running one and the next.
constexpr uint32_t kMoreBuffersThanWorkers = 2;
constexpr uint32_t kMaxBuffers = 64;

// Exit codes besides 0 and the command-line parser's own.
constexpr int kExitFailure = 1;
constexpr int kExitMismatch = 3;
// Against a baseline: a gate (--max-slowdown, --max-quality-loss) was exceeded.
constexpr int kExitBaselineGate = 4;
// Standard output's reader has gone (SIGPIPE ignored): the status a shell shows for a writer that
// SIGPIPE stops.
constexpr int kExitClosedPipe = 141;

struct Options {
  std::string input;
  std::string output;
  std::string context;
  std::string backend = kDefaultBackend;
  std::string library;
  std::string logFile;
  std::string saveInput;
  std::string saveClean;
  std::string expect;
  std::string diff;
  std::string sideBySide;
  std::string timings;
  std::string json;
  std::string report;
  std::string trace;
  std::string commandLine;  // as typed, for the report
  // Against a baseline: A's context, its library (empty: the subject's) and its outputs' name.
  std::string baseline;
  std::string baselineLibrary;
  std::string baselineOutput;
  std::optional<double> maxSlowdownPercent;
  std::optional<double> maxQualityLossDb;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames = 30;
  uint32_t buffers = 0;  // 0: settled by the workers and the frames
  uint32_t workers = 0;  // 0: one per usable CPU
  uint32_t recover = 0;
  uint32_t tolerance = 0;
  uint32_t pngLevel = kDefaultPngLevel;
  uint64_t seed = 1;
  double noise = 8.0;
  int runModel = 1;
  int bitWidth = 16;
  RawFormat rawFormat = RawFormat::U16le;  // how a raw input file is laid out
  uint64_t rowBytes = 0;                   // a raw input's row stride; 0: rows back to back
  std::optional<int32_t> stride;
  std::optional<int32_t> sliceHeight;
  int32_t perfMode = 0;
  int testPower = 0;
  int32_t intK = 0;
  int32_t intB = 0;
  bool verbose = false;
  bool version = false;
  bool framesGiven = false;  // --frames was on the command line
  bool bitWidthGiven = false;  // --bit-width was on the command line
};

}  // namespace quorvix_run
