// The pictures of a run and its saved inputs, written whole beside their names.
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

#include "frames.h"
#include "inputs.h"
#include "options.h"
#include "outputs.h"

namespace quorvix_run {

// A file written whole beside its name, put under it once the run's status is settled, and the
// line that then says where it is.
struct PendingOutput {
  StagedFile file;
  std::string line;
};
using PendingOutputs = std::vector<PendingOutput>;

// The --diff and --side-by-side pictures of the frame that `shown` kept, staged.
bool stagePictures(const Options& o, const Inputs& in, const Outputs& out, const Shown& shown,
                   PendingOutputs& pending);
// The saved first input frame and the demo's clean chart, staged.
bool stageSavedInputs(Inputs& in, const Outputs& out, PendingOutputs& pending);

}  // namespace quorvix_run
