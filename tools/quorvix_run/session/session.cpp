/*
 * Takes one library, or two against a baseline, from loading through Init to Deinit. startSession
 * fills the Session in a fixed order: libraries, log routing, the baseline's Init, then the
 * subject's, so a failure before the first Init leaves no instance to end. A null handle means
 * that an instance is not up, and the teardown goes by that. endSession ends what a successful
 * start left running. printVersion stands apart, with a Library of its own and no Session.
 */
#include <sys/stat.h>

#include <ctime>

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

#include "session.h"
#include "problems.h"

namespace quorvix_run {
namespace {

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // The text takes 23 characters and its terminator for a four-digit year, so 32 bytes hold it.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Init of one instance, timed and traced.
int32_t initInstance(Library& lib, QnnDspHandle*& handle, const QnnDspInitParam& p,
                     TraceRecorder* trace, const char* name, double& ms) {
  LibraryCall call(trace, name);
  const auto initStart = std::chrono::steady_clock::now();
  const int32_t r = lib.init(&handle, &p, sizeof p);
  // The clock is read before the result goes to the trace, so that recording is not part of `ms`.
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - initStart)
           .count();
  call.result(r);
  return r;
}

// Deinit of each instance still up: the subject's, then the baseline's. Written once, for the
// end of a run and for an Init of the subject that failed after the baseline's succeeded.
void endInstances(Session& s) {
  // After a failed Init of the subject this handle is null: the block is skipped, deinitRan stays
  // false and deinitResult stays 0, so deinitOk() then depends on the baseline alone.
  if (s.handle != nullptr) {
    LibraryCall call(s.trace, "QnnDspAlgoDeinit");
    s.deinitResult = s.lib.deinit(&s.handle);
    s.deinitRan = true;
    call.result(s.deinitResult);
    std::printf("QnnDspAlgoDeinit -> %d\n", s.deinitResult);
  }
  if (s.baseline.has_value() && s.baseline->handle != nullptr) {
    BaselineInstance& a = *s.baseline;
    LibraryCall call(s.trace, "QnnDspAlgoDeinit (baseline)");
    a.deinitResult = a.lib->deinit(&a.handle);
    a.deinitRan = true;
    call.result(a.deinitResult);
    std::printf("baseline QnnDspAlgoDeinit -> %d\n", a.deinitResult);
  }
}

}  // namespace

int printVersion(const Options& o) {
  Library lib;
  if (!lib.load(o.library)) return kExitFailure;
  std::printf("quorvix-run %s\nlibrary: %s: %s\n", QUORVIX_RUN_VERSION, o.library.c_str(),
              LibraryLog::libraryVersion(lib).c_str());
  return 0;
}

bool startSession(const Options& o, const Inputs& in, const Outputs& out, Session& s) {
  bool loaded;
  {
    TraceScope step(s.trace, "load the library");
    loaded = s.lib.load(o.library);
  }
  if (!loaded) return false;
  std::printf("library: %s\n", o.library.c_str());
  // The baseline's library before either Init: one that does not load, or lacks an entry
  // point, ends the run with no instance made.
  if (!o.baseline.empty()) {
    BaselineInstance& a = s.baseline.emplace();
    a.lib = &s.lib;
    struct stat mine {}, theirs {};
    // Device and inode decide, so a symbolic link to the subject's library counts as the same
    // file. When either stat fails, the load below settles it by comparing handles.
    const bool sameFile = stat(o.library.c_str(), &mine) == 0 &&
                          stat(o.baselineLibrary.c_str(), &theirs) == 0 &&
                          mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
    bool sameLibrary = sameFile;
    if (!sameFile) {
      a.ownLib = std::make_unique<Library>();
      TraceScope step(s.trace, "load the baseline's library");
      if (!a.ownLib->load(o.baselineLibrary)) {
        sayProblem("no Init ran: give --baseline-library a build of the library that loads and "
                   "exports the three entry points");
        return false;
      }
      // A name without a slash is found by dlopen's search, and first among the libraries
      // already loaded: it may be the subject's own, which dlopen then gives again.
      sameLibrary = a.ownLib->handle == s.lib.handle;
      if (sameLibrary) {
        // `a.lib` still points to the subject's Library from above, so the second wrapper can go.
        a.ownLib.reset();
      } else {
        a.lib = a.ownLib.get();
      }
    }
    const std::string file = a.lib->loadedFile();
    const std::string loadedAs =
        file.empty() || file == o.baselineLibrary ? std::string() : "loaded " + file;
    if (!loadedAs.empty()) a.loadedFile = file;
    // A bare name lib.so found as /x/lib.so gives "loaded /x/lib.so", with ", the subject's" added
    // when both handles are equal. A name loaded as given from another library gives no note.
    const std::string notes = loadedAs.empty() ? (sameLibrary ? "the subject's" : "")
                              : sameLibrary    ? loadedAs + ", the subject's"
                                               : loadedAs;
    std::printf("baseline library: %s%s\n", o.baselineLibrary.c_str(),
                notes.empty() ? "" : (" (" + notes + ")").c_str());
    struct stat subjectContext {}, baselineContext {};
    const bool sameContext = stat(o.context.c_str(), &subjectContext) == 0 &&
                             stat(o.baseline.c_str(), &baselineContext) == 0 &&
                             subjectContext.st_dev == baselineContext.st_dev &&
                             subjectContext.st_ino == baselineContext.st_ino;
    if (sameContext) {
      if (sameLibrary) {
        std::printf("baseline: %s is the subject's context on the same library: the run goes "
                    "on, and every difference it finds is a false alarm of this machine\n",
                    o.baseline.c_str());
      } else {
        std::printf("baseline: %s is the subject's context too: the run compares the "
                    "libraries %s (A) and %s (B)\n",
                    o.baseline.c_str(), o.baselineLibrary.c_str(), o.library.c_str());
      }
    }
  }
  // The keeper must be set before start(): on Android without a log file, start() installs the
  // tool's logger only if there is a keeper.
  if (out.report.has_value()) s.log.keep(&s.logKept);
  if (!s.log.start(out.files, out.logFile)) return false;

  QnnDspInitParam& p = s.initParam;
  // These paths point into the strings of `o`, which must outlive their use through the
  // parameters.
  p.backendLibPath = o.backend.c_str();
  p.cachedBinaryPath = o.context.c_str();
  // Without the options the frames count as unpadded: 1920 by 1080 gives stride 1920 and slice
  // height 1080.
  p.stride = o.stride.value_or(static_cast<int32_t>(in.frames.width()));
  p.sliceHeight = o.sliceHeight.value_or(static_cast<int32_t>(in.frames.height()));
  p.perfMode = o.perfMode;
  p.testPower = static_cast<uint8_t>(o.testPower);

  s.date = utcNow();
  if (s.baseline.has_value()) {
    BaselineInstance& a = *s.baseline;
    // Copied once every field is set, so both instances run with the same settings and differ in
    // the context path; a field set after this line would reach the subject alone.
    a.initParam = p;
    a.initParam.cachedBinaryPath = o.baseline.c_str();
    a.initResult = initInstance(*a.lib, a.handle, a.initParam, s.trace,
                                "QnnDspAlgoInit (baseline)", a.initMs);
    std::printf("baseline QnnDspAlgoInit -> %d (%.2f ms)\n", a.initResult, a.initMs);
    if (a.initResult != 0) {
      // The subject's Init has not run yet, so no instance is up and endInstances is not needed
      // here.
      a.handle = nullptr;
      sayProblem("the baseline's initialization (%s) failed; the library log names the failing "
                 "step",
                 o.baseline.c_str());
      s.initResult = a.initResult;  // the run's Init failed: the report says so
      s.log.finish();
      return false;
    }
  }
  s.initResult = initInstance(s.lib, s.handle, p, s.trace, "QnnDspAlgoInit", s.initMs);
  std::printf("QnnDspAlgoInit -> %d (%.2f ms)\n", s.initResult, s.initMs);
  if (s.initResult != 0) {
    if (s.baseline.has_value()) {
      sayProblem("the subject's initialization (%s) failed; the library log names the failing "
                 "step",
                 o.context.c_str());
    } else {
      sayProblem("initialization failed; the library log names the failing step");
    }
    // Cleared before endInstances, which would otherwise call Deinit on whatever the failed Init
    // left in the handle.
    s.handle = nullptr;
    endInstances(s);  // the baseline's, when it is up
    s.log.finish();
    return false;
  }
  return true;
}

void endSession(Session& s) {
  endInstances(s);
  // Finished after the Deinits, so that the records they log still reach the log file before it is
  // put under its name.
  s.logOk = s.log.finish();
}

}  // namespace quorvix_run
