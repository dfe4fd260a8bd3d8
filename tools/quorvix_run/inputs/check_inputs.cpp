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

#include "inputs.h"
#include "latency_shift.h"
#include "demo.h"
#include "memory_estimate.h"
#include "problems.h"
#include "settle.h"
#include "workers.h"

namespace quorvix_run {
namespace {

bool fileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

bool layoutGiven(const Options& o) { return o.rawFormat != RawFormat::U16le || o.rowBytes != 0; }

const char* formatArticle(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "a PNG";
    case ImageFormat::Pgm: return "a PGM";
    case ImageFormat::Tiff: return "a TIFF";
    case ImageFormat::Raw: break;
  }
  return "a raw";
}

// The frames a run reads: the demo's noisy charts (and its clean chart), or what the input holds.
// False, with a line on stderr, when there are none.
bool loadInputs(const Options& o, bool demo, FrameSource& inputs, Image& clean) {
  std::string error;
  if (demo && layoutGiven(o)) {
    sayProblem("--raw-format and --row-bytes are for a raw input, and the demo reads none; give "
               "the raw file as the input, or leave them out");
    return false;
  }
  if (demo) {
    uint32_t width = 0, height = 0;
    if (!modelInputSize(o.context, width, height, error)) {
      sayProblem("cannot size the demo frame: %s", error.c_str());
      return false;
    }
    const auto bits = static_cast<uint32_t>(o.bitWidth);
    clean = testChart(width, height, bits);
    const double sigma = o.noise / 100.0 * static_cast<double>((uint32_t{1} << bits) - 1);
    // A camera's frames: the same chart under a noise draw of each frame's own, made on the
    // threads that read the frames.
    const Image* chart = &clean;
    const uint64_t seed = o.seed;
    inputs.generate(width, height, std::max<uint64_t>(o.frames, 1),
                    [chart, sigma, seed, bits](size_t index, uint32_t firstRow, uint32_t count,
                                               uint16_t* pixels) {
                      addNoiseRows(*chart, sigma, frameNoiseSeed(seed, index), bits, firstRow,
                                   count, pixels);
                    });
    std::printf("demo: %ux%u test chart with Gaussian noise (sigma %.1f, %.1f%% of the range, "
                "seed %llu), model %s\n",
                width, height, sigma, o.noise, static_cast<unsigned long long>(o.seed),
                o.context.c_str());
    std::printf("demo: a noise draw of its own in each frame, from the seed and the frame's "
                "index\n");
  } else {
    if (!fileExists(o.input)) {
      sayProblem("input image not found: %s", o.input.c_str());
      return false;
    }
    // On the emulator's format the model says its frame size: an image of another size is
    // refused before a pixel of it is decoded, and before Init.
    SizeRule model;
    bool readFormat = false;
    if (modelInputSize(o.context, model.width, model.height, error, &readFormat)) {
      model.why = "the model in " + o.context + " takes " + std::to_string(model.width) + "x" +
                  std::to_string(model.height) + " frames; give frames of the model's size";
    } else if (readFormat) {
      // Its every frame would fail after Init.
      sayProblem("%s; the frames are single-channel images: give a context whose graph 0 takes "
                 "[1, height, width, 1] (--context)",
                 error.c_str());
      return false;
    }
    struct stat st {};
    const bool folder = stat(o.input.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const ImageFormat format = formatOfPath(o.input);
    // An image file says its own layout and size; a raw layout given for it would be applied
    // to nothing but --bit-width (clipping its samples), so it is refused rather than ignored.
    if (!folder && format != ImageFormat::Raw && layoutGiven(o)) {
      sayProblem("%s is %s file, which says its own sample layout: --raw-format and --row-bytes "
                 "are for a raw input only; leave them out",
                 o.input.c_str(), formatArticle(format));
      return false;
    }
    inputs.setRawLayout({o.rawFormat, o.rowBytes});
    if (!inputs.open(o.input, o.width, o.height, error, &model)) {
      sayProblem("%s", error.c_str());
      return false;
    }
    // --width and --height size a raw file; an image of another size than they say is not the
    // input that was meant, whatever its format.
    const std::vector<std::string> files = inputs.files();
    const bool rawFrames = folder ? !files.empty() && formatOfPath(files.front()) == ImageFormat::Raw
                                  : format == ImageFormat::Raw;
    if (!rawFrames && ((o.width != 0 && o.width != inputs.width()) ||
                       (o.height != 0 && o.height != inputs.height()))) {
      std::string said;
      if (o.width != 0) said = "--width " + std::to_string(o.width);
      if (o.height != 0) said += (said.empty() ? "" : " ") + ("--height " + std::to_string(o.height));
      sayProblem("%s is %ux%u, which %s contradicts: an image file says its own size (--width "
                 "and --height size a raw file); leave them out or give its size",
                 o.input.c_str(), inputs.width(), inputs.height(), said.c_str());
      return false;
    }
    if (inputs.size() == 1) {
      std::printf("input: %s, %ux%u\n", o.input.c_str(), inputs.width(), inputs.height());
    } else {
      std::printf("input: %s, %zu frames of %ux%u\n", o.input.c_str(), inputs.size(),
                  inputs.width(), inputs.height());
    }
  }
  return true;
}

// The reference frames of --expect: one, or one for each input frame.
bool loadReferences(const Options& o, const FrameSource& inputs, FrameSource& references) {
  if (o.expect.empty()) return true;
  std::string error;
  if (!fileExists(o.expect)) {
    sayProblem("reference not found: %s", o.expect.c_str());
    return false;
  }
  SizeRule sameAsInput;
  sameAsInput.width = inputs.width();
  sameAsInput.height = inputs.height();
  sameAsInput.subject = "the reference ";
  sameAsInput.why = "the input is " + std::to_string(inputs.width()) + "x" +
                    std::to_string(inputs.height());
  if (!references.open(o.expect, o.width, o.height, error, &sameAsInput)) {
    sayProblem("%s", error.c_str());
    return false;
  }
  if (references.width() != inputs.width() || references.height() != inputs.height()) {
    sayProblem("the reference %s is %ux%u, but the input is %ux%u", o.expect.c_str(),
               references.width(), references.height(), inputs.width(), inputs.height());
    return false;
  }
  if (references.size() != 1 && references.size() != inputs.size()) {
    sayProblem("the reference %s holds %zu frames and the input %zu; give one reference frame, "
               "or one for each input frame",
               o.expect.c_str(), references.size(), inputs.size());
    return false;
  }
  return true;
}

// The run's memory estimated against what the machine gives it, before a frame is made or read
// (`frames` is null for the demo, whose chart is not made yet). False, with a line.
bool checkMemory(const Options& o, bool demo, const FrameSource* frames, uint32_t width,
                 uint32_t height) {
  RunShape shape;
  shape.width = width;
  shape.height = height;
  shape.frames = o.frames;
  shape.buffers = o.buffers;
  shape.workers = o.workers;
  shape.demo = demo;
  shape.heldInput = frames != nullptr && frames->size() == 1;
  const bool readsRows = frames == nullptr || frames->readsRows();
  shape.decodedFiles = !readsRows;
  shape.comparing = !o.expect.empty();
  shape.pictures = !o.diff.empty() || !o.sideBySide.empty() || demo;
  shape.report = !o.report.empty();
  shape.keptInputs = (shape.pictures || shape.report) && readsRows;
  shape.lastOutput = true;
  shape.bandThreads = usableCpus() - 1;
  shape.arenasBounded = boundAllocatorUnderLimit();
  shape.baseline = !o.baseline.empty();
  shape.readerBytes = frames != nullptr ? frames->readerBytes() : 0;
  std::string error;
  if (!memoryFits(estimateMemory(shape), memoryRoom(), error)) {
    sayProblem("%s", error.c_str());
    return false;
  }
  return true;
}

// A baseline's context as the subject's is checked, and its library. Both instances are fed the
// same frames: a baseline model of another input size would fail its every frame after both
// Inits, so it is refused here. A baseline that is the subject runs: its figures are the false
// alarms a machine gives two identical models.
bool checkBaselineFiles(const Options& o, std::string& error) {
  if (!fileExists(o.baseline)) {
    error = "baseline context binary not found: " + o.baseline + " (--baseline)";
    return false;
  }
  if (!contextFileReadable(o.baseline, error)) {
    // The same check words the subject's faults: the option says which context is meant.
    error += " (--baseline)";
    return false;
  }
  return (access(o.baselineLibrary.c_str(), F_OK) != 0 ||
          regularFile(o.baselineLibrary, "give the library's file (--baseline-library)", error));
}

bool checkBaselineModel(const Options& o, const FrameSource& frames) {
  uint32_t width = 0, height = 0;
  std::string error;
  // A format the tool cannot read (a device's binary) is left to Init, as the subject's is.
  bool readFormat = false;
  const bool sized = modelInputSize(o.baseline, width, height, error, &readFormat);
  if (!sized && readFormat) {
    sayProblem("%s; both instances run the subject's single-channel frames: give a baseline "
               "whose graph 0 takes [1, height, width, 1] (--baseline)",
               error.c_str());
    return false;
  }
  if (sized && (width != frames.width() || height != frames.height())) {
    sayProblem("the baseline model in %s takes %ux%u frames, but the subject's frames are %ux%u "
               "(%s); both instances run the same frames: give a baseline of the subject's "
               "input size",
               o.baseline.c_str(), width, height, frames.width(), frames.height(),
               o.context.c_str());
    return false;
  }
  // The same context as both is said once the libraries are loaded (startSession): only then
  // is it known whether a baseline library named without a slash is the subject's.
  return true;
}

}  // namespace

// Checks the context and every frame and reference before anything is written or started.
bool checkInputs(Options& o, Inputs& in) {
  if (!fileExists(o.context)) {
    sayProblem("context binary not found: %s", o.context.c_str());
    return false;
  }
  std::string error;
  // A library that is not there is for dlopen to say; one that is no file would block it.
  if (!contextFileReadable(o.context, error) ||
      (access(o.library.c_str(), F_OK) == 0 &&
       !regularFile(o.library, "give the library's file (--library)", error))) {
    sayProblem("%s", error.c_str());
    return false;
  }
  if (!o.baseline.empty() && !checkBaselineFiles(o, error)) {
    sayProblem("%s", error.c_str());
    return false;
  }
  if (!o.diff.empty() && o.expect.empty()) {
    sayProblem("--diff pictures the difference from a reference; give --expect as well");
    return false;
  }
  in.demo = o.input.empty();
  // The demo's chart is the model's size: its memory is checked before the chart is made.
  uint32_t demoWidth = 0, demoHeight = 0;
  if (in.demo && modelInputSize(o.context, demoWidth, demoHeight, error) &&
      frameSizeFits(demoWidth, demoHeight)) {
    settleBuffers(o);
    if (!checkMemory(o, true, nullptr, demoWidth, demoHeight)) return false;
  }
  if (!loadInputs(o, in.demo, in.frames, in.clean) ||
      !loadReferences(o, in.frames, in.references) ||
      (!o.baseline.empty() && !checkBaselineModel(o, in.frames))) {
    return false;
  }
  // A sequence runs once through by default; --frames shortens it or loops over it. One image
  // compared with --expect runs once: the comparison needs no repetition, and every repetition
  // would compare the same frame again. Without --expect it runs 30 times, for the latency.
  if (in.sequence() && !o.framesGiven) {
    o.frames = static_cast<uint32_t>(std::min<size_t>(in.frames.size(), 1000000));
  }
  // Against a baseline the run is also a latency comparison, which one call a side cannot make
  // (and whose first call is A's, cold): one image keeps the 30 frames it runs without --expect.
  if (in.oneImage() && !o.expect.empty() && !o.framesGiven && o.baseline.empty()) o.frames = 1;
  // A gate that cannot be judged must not pass unseen in continuous integration.
  if (o.maxSlowdownPercent && o.frames < kMinLatencyCalls) {
    sayProblem("--max-slowdown needs at least %zu frames a side for its 95 %% interval, and the "
               "run has %u; give --frames %zu or more",
               kMinLatencyCalls, o.frames, kMinLatencyCalls);
    return false;
  }
  settleBuffers(o);
  return in.demo || checkMemory(o, false, &in.frames, in.frames.width(), in.frames.height());
}

}  // namespace quorvix_run
