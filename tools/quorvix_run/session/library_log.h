// Where the library's log goes: to a file of the user's (--log-file), or else to the platform's
// log on a device and to stderr on a host. Every record also passes the tool's eye, which keeps
// the error code of the last failed frame for the message that explains it and counts the failure
// lines for the summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine.h"
#include "output_files.h"
#include "report.h"

namespace quorvix_run {

class LibraryLog {
 public:
  LibraryLog() = default;
  LibraryLog(const LibraryLog&) = delete;
  LibraryLog& operator=(const LibraryLog&) = delete;
  ~LibraryLog();

  // Routes the library's log and prints where it goes: into output `logFile` of `files` when it
  // is given. False, with a line on stderr, when the log file cannot be used.
  bool start(const OutputFiles& files, std::optional<OutputFiles::Id> logFile);
  // Whether the tool sees the library's records at all (not on Android below API level 30).
  static bool canKeep();
  // Also hands every record to `keeper` (for the report), from before start() on.
  void keep(LogKeeper* keeper) { keeper_ = keeper; }
  // Prints how many failure lines the library logged (when the tool saw its records), and puts
  // the log file under its name, whole. False, with a line, when any record was lost.
  bool finish();

  // The code in the last "nErr = N" record of a failed frame, when the tool saw the records.
  std::optional<int32_t> lastFrameError() const { return lastFrameError_; }

  // The library's version: the banner its Init logs first. An Init without a handle slot logs
  // it, refuses the call and takes nothing.
  static std::string libraryVersion(Library& lib);

 private:
  friend struct LogHooks;
  StagedFile file_;
  uint64_t records_ = 0;
  uint64_t lost_ = 0;
  uint64_t failureLines_ = 0;
  uint64_t traceLines_ = 0;
  int errno_ = 0;
  std::optional<int32_t> lastFrameError_;
  LogKeeper* keeper_ = nullptr;
};

}  // namespace quorvix_run
