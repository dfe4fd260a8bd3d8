#include "log/log.h"

#include <cstdarg>

namespace quorvix {

void logPrint(int priority, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The result is of no use: a record the platform drops is not ours to report.
  (void)__android_log_vprint(priority, tag, format, args);
  va_end(args);
}

}  // namespace quorvix
