// The command line of quorvix-run: its options, their help and the exit codes it documents.
#pragma once

#include <optional>

#include "options.h"

namespace quorvix_run {

// Reads the command line into `o`. The status to exit with when the parse ends the program
// (--help, an unknown option, a value out of range), nothing when the run goes on.
std::optional<int> parseCommandLine(int argc, char** argv, Options& o);

}  // namespace quorvix_run
