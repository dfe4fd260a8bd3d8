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

// The library, its log and the instance.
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
};

// Prints the tool's and the library's version; the status the process exits with.
int printVersion(const Options& o);
// Loads the library, routes its log and runs Init. False, with a line, when any of it fails.
bool startSession(const Options& o, const Inputs& in, const Outputs& out, Session& s);
// Ends the instance and puts the log file under its name.
void endSession(Session& s);

}  // namespace quorvix_run
