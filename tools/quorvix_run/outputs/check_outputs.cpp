#include <dirent.h>
#include <limits.h>
#include <sys/resource.h>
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

#include "outputs.h"
#include "compare.h"
#include "image_io.h"
#include "tiff_io.h"

namespace quorvix_run {
namespace {

// The files mapped into this process: the program's own libraries.
std::vector<std::string> loadedFiles() {
  std::vector<std::string> paths;
  std::unique_ptr<FILE, int (*)(FILE*)> maps(std::fopen("/proc/self/maps", "re"), std::fclose);
  if (!maps) return paths;
  char line[PATH_MAX + 256];
  while (std::fgets(line, sizeof line, maps.get()) != nullptr) {
    const char* path = std::strchr(line, '/');
    if (path == nullptr) continue;
    std::string p(path);
    if (!p.empty() && p.back() == '\n') p.pop_back();
    if (paths.empty() || paths.back() != p) paths.push_back(p);
  }
  return paths;
}

// The shared libraries in the library's folder, the emulator's folder beside it and the
// emulator's DSP library path (QUORVIX_EMU_DSP_PATH), where its skeletons are looked up.
std::vector<std::string> librariesBeside(const std::string& library) {
  std::vector<std::string> paths;
  const size_t slash = library.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : library.substr(0, slash);
  std::vector<std::string> folders = {folder, folder + "/quorvix-emu"};
  if (const char* dspPath = std::getenv("QUORVIX_EMU_DSP_PATH")) {
    std::string rest = dspPath;
    for (size_t colon; (colon = rest.find(':')) != std::string::npos; rest.erase(0, colon + 1)) {
      folders.push_back(rest.substr(0, colon));
    }
    folders.push_back(rest);
  }
  for (const std::string& dir : folders) {
    if (dir.empty()) continue;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) continue;
    while (const dirent* e = readdir(d.get())) {
      const std::string name = e->d_name;
      if (name.find(".so") != std::string::npos) paths.push_back(dir + "/" + name);
    }
  }
  return paths;
}

// Every picture's format and size, before Init: a PNG too large for libpng, or a name that is
// no format, would otherwise fail only after every frame ran.
bool checkImageOutputs(const Options& o, const Inputs& in, const Outputs& out) {
  const uint32_t w = in.frames.width(), h = in.frames.height();
  // The side-by-side picture's panels, as writePictures lays them out.
  const size_t panels = in.demo || !o.expect.empty() ? 3 : 2;
  struct Picture {
    std::string path;
    const char* option;
    uint64_t width, height;
    std::optional<OutputFiles::Id> id;
  };
  const Picture pictures[] = {
      {out.outputName.expand(0), "-o", w, h, out.output},
      {out.baselineOutput ? out.baselineOutputName.expand(0) : std::string(), "--baseline-output",
       w, h, out.baselineOutput},
      {o.diff, "--diff", w, h, out.diff},
      {o.sideBySide, "--side-by-side", sideBySideWidth(w, panels), sideBySideHeight(h),
       out.sideBySide},
      {o.saveInput, "--save-input", w, h, out.saveInput},
      {in.demo ? o.saveClean : std::string(), "--save-clean", w, h, out.saveClean}};
  std::string error;
  for (const Picture& p : pictures) {
    const bool toStdout = p.id.has_value() && out.files.toStdout(*p.id);
    if (!p.path.empty() &&
        !imageOutputAllowed(p.path, p.option, p.width, p.height, error, toStdout)) {
      sayProblem("%s", error.c_str());
      return false;
    }
  }
  return true;
}

// A file-size limit (ulimit -f) holds for the shared-memory frames too, each a file of the
// frame's size: a limit below it fails their allocation after Init, as a raw or PGM output over
// it fails after every frame. Both sizes are known now.
bool checkFileSizeLimit(const Options& o, const Inputs& in, const Outputs& out) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const uint64_t cap = limit.rlim_cur;
  const uint64_t frameBytes = uint64_t{in.frames.width()} * in.frames.height() * sizeof(uint16_t);
  const std::string said = "the file-size limit (ulimit -f) of " + std::to_string(cap) + " bytes";
  if (frameBytes > cap) {
    sayProblem("%s is below the %llu bytes of each shared-memory frame the run allocates (a "
               "file each); raise the limit (ulimit -f unlimited)",
               said.c_str(), static_cast<unsigned long long>(frameBytes));
    return false;
  }
  // Every output whose size is known now: a raw, PGM or TIFF one (written uncompressed), its
  // headers counted (a raw sequence holds every frame, a TIFF of pages every page). A device or
  // a pipe has no size to be over.
  const uint32_t w = in.frames.width(), h = in.frames.height();
  const size_t panels = in.demo || !o.expect.empty() ? 3 : 2;
  struct Sized {
    std::string path;
    const char* option;
    uint64_t width, height;
    unsigned sampleBytes;
    uint64_t frames;
  };
  const Sized outputs[] = {
      {out.files.toStdout(out.output) ? std::string() : out.outputName.expand(0), "-o", w, h, 2,
       out.outputMode == OutputSink::Mode::RawAll || out.outputMode == OutputSink::Mode::TiffAll
           ? o.frames
           : 1},
      {out.baselineOutput && !out.files.toStdout(*out.baselineOutput)
           ? out.baselineOutputName.expand(0)
           : std::string(),
       "--baseline-output", w, h, 2,
       out.baselineOutputMode == OutputSink::Mode::RawAll ||
               out.baselineOutputMode == OutputSink::Mode::TiffAll
           ? o.frames
           : 1},
      {o.diff, "--diff", w, h, 1, 1},
      {o.sideBySide, "--side-by-side", sideBySideWidth(w, panels), sideBySideHeight(h), 1, 1},
      {o.saveInput, "--save-input", w, h, 2, 1},
      {in.demo ? o.saveClean : std::string(), "--save-clean", w, h, 2, 1}};
  for (const Sized& s : outputs) {
    if (s.path.empty()) continue;
    const bool tiff = formatOfPath(s.path) == ImageFormat::Tiff;
    const std::optional<uint64_t> one =
        uncompressedFileBytes(s.path, s.width, s.height, s.sampleBytes);
    if (!one.has_value() && !tiff) continue;
    struct stat st {};
    if (stat(s.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
    // A raw sequence is one file of every frame, a TIFF of pages a page each; a PGM holds one.
    const uint64_t frames = formatOfPath(s.path) == ImageFormat::Raw || tiff ? s.frames : 1;
    const uint64_t bytes =
        tiff ? writtenTiffBytes(s.width, static_cast<uint32_t>(s.height), s.sampleBytes, frames)
             : frames * *one;
    if (bytes > cap) {
      sayProblem("the output %s (%s) will be %llu bytes, over %s; raise the limit (ulimit -f "
                 "unlimited)%s",
                 s.path.c_str(), s.option, static_cast<unsigned long long>(bytes), said.c_str(),
                 frames > 1 ? " or give fewer --frames" : "");
      return false;
    }
  }
  return true;
}

// The program's own file, as /proc/self/exe names it; empty where it cannot be read.
std::string programPath() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Names every file the run writes and checks them against each other and against what it reads.
bool checkOutputs(const Options& o, const Inputs& in, Outputs& out) {
  std::string error;
  if (!OutputSink::chooseMode(out.outputName, in.sequence(), in.frames.size(), "-o",
                              out.outputMode, error)) {
    sayProblem("%s", error.c_str());
    return false;
  }
  OutputFiles& files = out.files;
  if (out.outputMode == OutputSink::Mode::Pattern) {
    out.output = files.addPattern(out.outputName, o.frames, "the output", "-o");
  } else {
    out.output = files.add(out.outputName.expand(0), "the output", "-o");
  }
  if (!o.baselineOutput.empty()) {
    if (!OutputSink::chooseMode(out.baselineOutputName, in.sequence(), in.frames.size(),
                                "--baseline-output", out.baselineOutputMode, error)) {
      sayProblem("--baseline-output %s", error.c_str());
      return false;
    }
    out.baselineOutput =
        out.baselineOutputMode == OutputSink::Mode::Pattern
            ? files.addPattern(out.baselineOutputName, o.frames, "the baseline's output",
                               "--baseline-output")
            : files.add(out.baselineOutputName.expand(0), "the baseline's output",
                        "--baseline-output");
  }
  auto optional = [&files](const std::string& path, const char* what, const char* option,
                           bool stdoutAllowed = false) -> std::optional<OutputFiles::Id> {
    if (path.empty()) return std::nullopt;
    return files.add(path, what, option, stdoutAllowed);
  };
  out.logFile = optional(o.logFile, "the log file", "--log-file");
  out.diff = optional(o.diff, "the difference picture", "--diff");
  out.sideBySide = optional(o.sideBySide, "the side-by-side picture", "--side-by-side");
  out.timings = optional(o.timings, "the timings", "--timings", true);
  out.json = optional(o.json, "the summary", "--json", true);
  out.report = optional(o.report, "the report", "--report");
  out.trace = optional(o.trace, "the trace", "--trace");
  out.saveInput = optional(o.saveInput, "the saved input", "--save-input");
  if (in.demo) out.saveClean = optional(o.saveClean, "the saved clean chart", "--save-clean");

  // A file the run writes that is also one it reads would be replaced before, or while, it is
  // read: the model before Init reads it, a frame of a sequence before its turn, a reference
  // before it is compared.
  files.addRead(o.context, "the context binary (--context)");
  files.addRead(o.library, "the library (--library)");
  if (!o.baseline.empty()) {
    files.addRead(o.baseline, "the baseline's context binary (--baseline)");
    files.addRead(o.baselineLibrary, "the baseline's library (--baseline-library)");
  }
  // Replacing the program, or a library it has loaded or will load, breaks this run's later
  // loads and every run after it: the program itself, what is mapped now, and the libraries
  // installed beside the library (on a host, the emulator's, which it loads at Init).
  // By the path the link names, not by /proc/self/exe itself: an emulator that runs the program
  // (qemu-user, the arm64 suite's) answers the link's readlink for the program but a stat of it
  // for itself.
  if (const std::string program = programPath(); !program.empty()) {
    files.addRead(program, "this program itself");
  }
  for (const std::string& loaded : loadedFiles()) {
    files.addRead(loaded, "a library this program has loaded");
  }
  for (const std::string& beside : librariesBeside(o.library)) {
    files.addRead(beside, "a library that the library loads");
  }
  if (!o.baseline.empty() && o.baselineLibrary != o.library) {
    for (const std::string& beside : librariesBeside(o.baselineLibrary)) {
      files.addRead(beside, "a library that the baseline's library loads");
    }
  }
  const std::vector<std::string> inputFiles = in.frames.files();
  const std::vector<std::string> referenceFiles = in.references.files();
  for (const std::string& f : inputFiles) {
    files.addRead(f, inputFiles.size() == 1 && f == o.input ? "the input image"
                                                           : "the input frame " + f);
  }
  for (const std::string& f : referenceFiles) {
    files.addRead(f, referenceFiles.size() == 1 && f == o.expect ? "the reference (--expect)"
                                                                 : "the reference frame " + f);
  }
  if (!files.check(error)) {
    sayProblem("%s", error.c_str());
    return false;
  }
  return checkImageOutputs(o, in, out) && checkFileSizeLimit(o, in, out);
}

}  // namespace quorvix_run
