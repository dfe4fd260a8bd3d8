#include "write_failure.h"

#include <cerrno>
#include <cstring>

namespace quorvix_files {

std::string writeFailure(const std::string& name, int why) {
  const char* what = nullptr;
  switch (why) {
    case ENOSPC:
    case EDQUOT:
      what = "free space on its disk or write it elsewhere";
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
    default:
      what = "write it elsewhere";
      break;
  }
  return name + ": " + std::strerror(why) + "; " + what;
}

}  // namespace quorvix_files
