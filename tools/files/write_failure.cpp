/*
 * Turns the errno of a failed write into one line that names the file, gives the system's reason
 * and adds a remedy chosen by that errno.
 */
#include "write_failure.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quorvix_files {

std::string writeFailure(const std::string& name, int why) {
  const char* what = nullptr;
  struct stat st {};
  // A device (/dev/full) has no disk to free space on.
  const bool device = stat(name.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
  switch (why) {
    case ENOSPC:
    case EDQUOT:
      what = device ? "the device takes no more: write it elsewhere"
                    : "free space on its disk or write it elsewhere";
      break;
    case EFBIG:
      what = "the file-size limit (ulimit -f) is reached: raise it or write it elsewhere";
      break;
    case EROFS:
      what = "the disk is read-only: write it elsewhere";
      break;
    case EIO:
      what = "check the disk, or write it elsewhere";
      break;
    // Each branch of the switch sets `what`, so the null it starts with never reaches the
    // concatenation below, even for an errno without a case.
    default:
      what = "write it elsewhere";
      break;
  }
  return name + ": " + std::strerror(why) + "; " + what;
}

}  // namespace quorvix_files
