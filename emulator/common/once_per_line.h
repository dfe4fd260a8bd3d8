// Header-only, so that each emulated library that includes it keeps its own last line: the
// libraries are separate shared objects and none of them links another.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace emu {

// Formats a line from `format` and `ap` into at most N bytes and hands it to `write`, unless it
// equals the line this call site wrote last: a frame loop that repeats one mistake draws one line,
// not one per frame. `write` runs under the lock, so that two threads cannot interleave their lines.
// Each call site (each `write` type) keeps its own last line.
template <std::size_t N, typename Write>
void writeUnlessRepeated(const char* format, va_list ap, Write write) {
  static std::mutex mutex;
  static char last[N];
  char line[N];
  std::vsnprintf(line, sizeof line, format, ap);
  std::lock_guard<std::mutex> lock(mutex);
  if (std::strcmp(line, last) == 0) return;
  std::memcpy(last, line, sizeof line);
  write(line);
}

}  // namespace emu
