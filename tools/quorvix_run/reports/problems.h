// What quorvix-run says is wrong, wherever in the program it is found: a "quorvix-run: ..." line
// on stderr, also kept for the report, so that whoever gets the page alone learns from it why
// the run ended and what to do.
#pragma once

#include <string>
#include <vector>

namespace quorvix_run {

__attribute__((format(printf, 1, 2))) void sayProblem(const char* format, ...);
// Every line said so far, without the prefix, in order.
const std::vector<std::string>& problemsSaid();

}  // namespace quorvix_run
