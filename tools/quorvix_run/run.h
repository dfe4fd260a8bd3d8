// A run of quorvix-run as the list of its stages.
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

namespace quorvix_run {

// Settles the options, checks every input and output, runs Init, the frames and Deinit, and
// writes the reports. Returns the status the process exits with.
int run(Options& o);

}  // namespace quorvix_run
