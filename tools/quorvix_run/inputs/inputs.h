// What a run reads, checked before anything is written or started.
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

#include "frame_source.h"
#include "image_io.h"
#include "options.h"

namespace quorvix_run {

// What a run reads: the demo's charts or the user's frames, and the references.
struct Inputs {
  bool demo = false;
  FrameSource frames;
  FrameSource references;
  Image clean;  // the demo's chart before the noise
  // The user's sequence of frames. The demo's frames, one noise draw each, are one chart: its
  // -o names one image, the last frame's, as it did when every frame was the same draw.
  bool sequence() const { return !demo && frames.size() > 1; }
  // One image of the user's: every frame runs the same input, so its output is compared once.
  bool oneImage() const { return !demo && frames.size() == 1; }
};

// Checks the context and every frame and reference before anything is written or started.
bool checkInputs(Options& o, Inputs& in);

}  // namespace quorvix_run
