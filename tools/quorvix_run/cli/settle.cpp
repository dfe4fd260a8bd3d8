#include <sys/stat.h>
#include <unistd.h>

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

#include "settle.h"
#include "problems.h"
#include "workers.h"

namespace quorvix_run {
namespace {

std::string executableDir() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), static_cast<size_t>(n));
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The path without "." and ".." parts when it exists, as it is otherwise.
std::string canonical(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Where a file goes when no option names it: the current directory if it can be written, the
// temporary directory otherwise.
std::string defaultPath(const char* name) {
  if (access(".", W_OK) == 0) return absolutePath(name);
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name;
}

}  // namespace

// Settles the defaults that depend on where the program is and where it runs, and reads -o's
// name. False, with a line, for an -o that is no name or pattern.
bool settleOptions(Options& o, Outputs& out) {
  const std::string exeDir = executableDir();
  if (o.library.empty()) o.library = canonical(exeDir + "/../lib/libquorvix_cdsp.so");
  if (o.context.empty()) o.context = canonical(exeDir + "/../share/quorvix/models/demo.ctx");
  if (o.output.empty()) o.output = defaultPath("quorvix-run-out.png");
  if (o.baseline.empty()) {
    const char* given = !o.baselineLibrary.empty()  ? "--baseline-library"
                        : !o.baselineOutput.empty() ? "--baseline-output"
                        : o.maxSlowdownPercent      ? "--max-slowdown"
                        : o.maxQualityLossDb        ? "--max-quality-loss"
                                                    : nullptr;
    if (given != nullptr) {
      sayProblem("%s is about a run against a baseline; give --baseline A.ctx as well", given);
      return false;
    }
  } else if (o.baselineLibrary.empty()) {
    o.baselineLibrary = o.library;
  }
  if (o.maxQualityLossDb && o.expect.empty()) {
    sayProblem("--max-quality-loss compares both instances' PSNR against a reference; give "
               "--expect as well");
    return false;
  }
  if (o.workers == 0) o.workers = usableCpus();
  // Packed samples carry their bit count: another --bit-width would clip them or scale their
  // figures (PSNR, SSIM) to a range they do not have.
  if (const int bits = rawFormatBits(o.rawFormat); bits != 0) {
    if (!o.bitWidthGiven) {
      o.bitWidth = bits;
    } else if (o.bitWidth != bits) {
      sayProblem("--bit-width %d contradicts --raw-format %s, whose samples have %d bits; give "
                 "--bit-width %d or leave it out",
                 o.bitWidth, rawFormatName(o.rawFormat), bits, bits);
      return false;
    }
  }
  if (o.input.empty() && o.sideBySide.empty()) {
    // Beside the output, where a person looks for it.
    const size_t slash = o.output.find_last_of('/');
    o.sideBySide = (slash == std::string::npos ? std::string() : o.output.substr(0, slash + 1)) +
                   "quorvix-run-side-by-side.png";
  }
  if (o.input.empty() && o.report.empty()) {
    const size_t slash = o.output.find_last_of('/');
    o.report = (slash == std::string::npos ? std::string() : o.output.substr(0, slash + 1)) +
               "quorvix-run-report.html";
  }
  std::string error;
  if (!out.outputName.parse(o.output, error)) {
    sayProblem("%s", error.c_str());
    return false;
  }
  if (!o.baselineOutput.empty() && !out.baselineOutputName.parse(o.baselineOutput, error)) {
    sayProblem("--baseline-output %s", error.c_str());
    return false;
  }
  // An output named by a path that reaches standard output (/dev/stdout, /proc/self/fd/1, the
  // file a shell redirected it to) is the standard output as "-" is: its bytes would be mixed
  // with the run's text there. Found now, before the text is moved off it and such a name would
  // reach stderr instead.
  struct stat console {};
  // A device that is no terminal (/dev/null) mixes nothing: outputs may share it as before.
  const bool stdoutKnown = fstat(STDOUT_FILENO, &console) == 0 &&
                           (!S_ISCHR(console.st_mode) || isatty(STDOUT_FILENO) != 0);
  bool outputToStdout = false;
  for (const std::string* name : {&o.output, &o.baselineOutput, &o.json, &o.timings, &o.report,
                                  &o.trace, &o.diff, &o.sideBySide, &o.saveInput, &o.saveClean,
                                  &o.logFile}) {
    struct stat st {};
    if (stdoutKnown && !name->empty() && *name != "-" && stat(name->c_str(), &st) == 0 &&
        st.st_dev == console.st_dev && st.st_ino == console.st_ino) {
      out.files.nameStandardOutput(*name);
      outputToStdout = true;
    }
  }
  // "-" gives standard output to the summary or the timings alone, for a script to read: the
  // report moves to stderr.
  if (o.json == "-" || o.timings == "-" || outputToStdout) {
    const int data = dup(STDOUT_FILENO);
    FILE* dataStream = data >= 0 ? fdopen(data, "w") : nullptr;
    if (dataStream == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      sayProblem("cannot keep standard output for the output written to it: %s",
                 std::strerror(errno));
      return false;
    }
    out.files.setStandardOutput(dataStream);
  }
  return true;
}

// The pool's size: every worker can hold a frame while one runs and the next waits; with fewer
// pairs the workers idle while an encoder slower than a frame call sets the pace. A short run
// needs no more pairs than it has frames.
void settleBuffers(Options& o) {
  if (o.buffers == 0) {
    o.buffers = std::min({kMaxBuffers, o.workers + kMoreBuffersThanWorkers, o.frames});
  }
}

}  // namespace quorvix_run
