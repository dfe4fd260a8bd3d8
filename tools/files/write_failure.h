// The line for a file that could not be written: what failed and what to do about it, the same
// for every output, picture and report.
#pragma once

#include <string>

namespace quorvix_files {

// "<name>: <strerror(why)>; <what to do>", e.g. "out.png: No space left on device; free space on
// its disk or write it elsewhere".
std::string writeFailure(const std::string& name, int why);

}  // namespace quorvix_files
