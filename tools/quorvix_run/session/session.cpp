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
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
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
  if (out.report.has_value()) s.log.keep(&s.logKept);
  if (!s.log.start(out.files, out.logFile)) return false;

  QnnDspInitParam& p = s.initParam;
  p.backendLibPath = o.backend.c_str();
  p.cachedBinaryPath = o.context.c_str();
  p.stride = o.stride.value_or(static_cast<int32_t>(in.frames.width()));
  p.sliceHeight = o.sliceHeight.value_or(static_cast<int32_t>(in.frames.height()));
  p.perfMode = o.perfMode;
  p.testPower = static_cast<uint8_t>(o.testPower);

  s.date = utcNow();
  {
    LibraryCall call(s.trace, "QnnDspAlgoInit");
    const auto initStart = std::chrono::steady_clock::now();
    s.initResult = s.lib.init(&s.handle, &p, sizeof p);
    s.initMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                         initStart).count();
    call.result(s.initResult);
  }
  std::printf("QnnDspAlgoInit -> %d (%.2f ms)\n", s.initResult, s.initMs);
  if (s.initResult != 0) {
    sayProblem("initialization failed; the library log names the failing step");
    s.log.finish();
    return false;
  }
  return true;
}

void endSession(Session& s) {
  if (s.handle != nullptr) {
    LibraryCall call(s.trace, "QnnDspAlgoDeinit");
    s.deinitResult = s.lib.deinit(&s.handle);
    s.deinitRan = true;
    call.result(s.deinitResult);
    std::printf("QnnDspAlgoDeinit -> %d\n", s.deinitResult);
  }
  s.logOk = s.log.finish();
}

}  // namespace quorvix_run
