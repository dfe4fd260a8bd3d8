/*
 * Formats each problem once, writes it to stderr and keeps it in a process-wide list.
 */
#include "problems.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace quorvix_run {
namespace {

std::vector<std::string>& lines() {
  static std::vector<std::string> said;
  return said;
}

}  // namespace

void sayProblem(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // Measuring the length uses up args, so the second vsnprintf needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A failed vsnprintf returns a negative length, taken as 0.
  std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  std::fprintf(stderr, "quorvix-run: %s\n", text.c_str());
  lines().push_back(std::move(text));
}

const std::vector<std::string>& problemsSaid() { return lines(); }

}  // namespace quorvix_run
