// The options settled: the defaults that depend on where the program is and where it runs.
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

#include "options.h"
#include "outputs.h"

namespace quorvix_run {

// Settles the defaults that depend on where the program is and where it runs, and reads -o's
// name. False, with a line, for an -o that is no name or pattern.
bool settleOptions(Options& o, Outputs& out);
// The pool's size, once the frames are known.
void settleBuffers(Options& o);

}  // namespace quorvix_run
