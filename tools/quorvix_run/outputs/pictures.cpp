/*
 * Turns the kept frame and the run's inputs into picture files that are staged, not yet under
 * their final names. Each picture goes through stageOutput, and on success its file joins the
 * caller's pending list, to be committed later. A false return stops at the first failure, already
 * reported, and leaves in the list whatever was staged before it.
 */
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

#include "pictures.h"
#include "compare.h"
#include "image_io.h"

namespace quorvix_run {
namespace {


// An absent id means the file was not asked for and counts as success, so callers pass their
// optional unchecked. The entry's line stays empty.
bool stageImageOutput(const Outputs& out, const std::optional<OutputFiles::Id>& id,
                      const Image& image, PendingOutputs& pending) {
  if (!id.has_value()) return true;
  PendingOutput p;
  // Capturing by reference works because stageOutput runs the lambda before it returns.
  if (!stageOutput(out, *id, [&image](FILE* f, const std::string& name, std::string& error) {
        return writeImage(f, name, image, error);
      }, p.file)) {
    return false;
  }
  pending.push_back(std::move(p));
  return true;
}

bool stageGray8Output(const Outputs& out, OutputFiles::Id id, const Gray8& image,
                      std::string line, PendingOutputs& pending) {
  PendingOutput p;
  p.line = std::move(line);
  if (!stageOutput(out, id, [&image](FILE* f, const std::string& name, std::string& error) {
        return writeGray8(f, name, image, error);
      }, p.file)) {
    return false;
  }
  // Moved only after staging succeeded, so the list never holds a half-written file.
  pending.push_back(std::move(p));
  return true;
}

}  // namespace

// The --diff and --side-by-side pictures of the frame that `shown` kept, staged.
bool stagePictures(const Options& o, const Inputs& in, const Outputs& out, const Shown& shown,
                   PendingOutputs& pending) {
  if (out.diff.has_value()) {
    if (!stageGray8Output(out, *out.diff, diffPicture(shown.output, shown.reference),
                          "difference of frame " + std::to_string(shown.frame) + ": " +
                              absolutePath(o.diff),
                          pending)) {
      return false;
    }
  }
  if (!out.sideBySide.has_value()) return true;
  std::vector<const Image*> panels;
  std::vector<std::string> labels;
  // The demo case comes first, so its clean chart is shown even when the frame has a reference.
  if (in.demo) {
    panels = {&in.clean, &shown.input, &shown.output};
    labels = {"clean", "noisy", "output"};
  } else if (shown.hasReference) {
    panels = {&shown.input, &shown.output, &shown.reference};
    labels = {"input", "output", "reference"};
  } else {
    panels = {&shown.input, &shown.output};
    labels = {"input", "output"};
  }
  // Joins the labels in panel order for the announced line: the demo gives "clean, noisy, output".
  std::string order;
  for (const std::string& label : labels) order += (order.empty() ? "" : ", ") + label;
  return stageGray8Output(out, *out.sideBySide, sideBySide(panels, labels, o.bitWidth),
                          std::string("side by side (") + order + ") of frame " +
                              std::to_string(shown.frame) + ": " + absolutePath(o.sideBySide),
                          pending);
}

// The saved first input frame and the demo's clean chart, staged.
bool stageSavedInputs(Inputs& in, const Outputs& out, PendingOutputs& pending) {
  if (out.saveInput.has_value()) {
    Image first;
    std::string error;
    // Read again: a sequence keeps no frame once it has run.
    if (!in.frames.read(0, first, error)) {
      // This failure comes before stageOutput, which would otherwise report it, so it is reported
      // here.
      sayProblem("%s", error.c_str());
      return false;
    }
    if (!stageImageOutput(out, out.saveInput, first, pending)) return false;
  }
  return stageImageOutput(out, out.saveClean, in.clean, pending);
}

}  // namespace quorvix_run
