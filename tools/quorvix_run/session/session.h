// The library, its log and the instance: loaded, Init, Deinit.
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

#include "engine.h"
#include "inputs.h"
#include "library_log.h"
#include "options.h"
#include "outputs.h"
#include "quorvix_cdsp.h"
#include "report.h"
#include "trace.h"

namespace quorvix_run {

// A second instance beside the subject's, against a baseline (--baseline): A's model, on its own
// library or on the subject's.
struct BaselineInstance {
  // Loaded only when A's library is another file than B's: the same file dlopens to the same
  // handle, whose three entry points then serve both instances.
  std::unique_ptr<Library> ownLib;
  Library* lib = nullptr;  // ownLib, or the subject's
  // The file the loader found for --baseline-library, when it is not the name as given (a bare
  // name found by the loader's search); empty otherwise.
  std::string loadedFile;
  QnnDspInitParam initParam{};
  QnnDspHandle* handle = nullptr;
  int32_t initResult = 0;
  double initMs = 0;
  int32_t deinitResult = 0;
  bool deinitRan = false;
};

// The library, its log and the instance (and against a baseline, A's instance beside it).
struct Session {
  Library lib;
  LibraryLog log;
  QnnDspInitParam initParam{};
  QnnDspHandle* handle = nullptr;
  int32_t initResult = 0;
  double initMs = 0;
  int32_t deinitResult = 0;
  bool deinitRan = false;  // QnnDspAlgoDeinit was called, with deinitResult
  bool logOk = true;
  LogKeeper logKept;  // for the report
  std::string date;   // when Init ran, for the report
  TraceRecorder* trace = nullptr;  // the timeline's, or null
  std::optional<BaselineInstance> baseline;
  // Whether every instance's Deinit that ran returned 0.
  bool deinitOk() const {
    return deinitResult == 0 && (!baseline.has_value() || baseline->deinitResult == 0);
  }
};

// Prints the tool's and the library's version; the status the process exits with.
int printVersion(const Options& o);
// Loads the library, routes its log and runs Init. False, with a line, when any of it fails.
bool startSession(const Options& o, const Inputs& in, const Outputs& out, Session& s);
// Ends the instances (the subject's, then the baseline's) and puts the log file under its name.
// Every way out of a run that Init started ends here.
void endSession(Session& s);

}  // namespace quorvix_run
