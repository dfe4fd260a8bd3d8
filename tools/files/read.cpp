#include "read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvix_files {

int openRegularFile(const std::string& path, ReadFailure& failure) {
  // Without O_NONBLOCK, opening a FIFO for reading waits for a writer; what was opened is then
  // looked at, so nothing can change between the look and the read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    failure.openErrno = errno;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    failure.statErrno = errno;
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    failure.mode = st.st_mode;
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool readWholeFile(const std::string& path, uint64_t maxBytes, std::string& bytes,
                   ReadFailure& failure) {
  const int fd = openRegularFile(path, failure);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    failure.statErrno = errno;
    close(fd);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    failure.size = static_cast<uint64_t>(st.st_size);
    close(fd);
    return false;
  }
  // Exactly the size seen, then one byte more, which tells a file that grows while it is read (a
  // file still being written) from a whole one. A file that shrank reads short, and its parse
  // says where it ends.
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  bool ok = true;
  for (;;) {
    char extra;
    const bool whole = got == content.size();
    const ssize_t n = whole ? read(fd, &extra, 1) : read(fd, &content[got], content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure.readErrno = errno;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (whole) {
      failure.grew = true;
      ok = false;
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (!ok) return false;
  content.resize(got);
  bytes = std::move(content);
  return true;
}

}  // namespace quorvix_files
