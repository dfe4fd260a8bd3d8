#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "beside.h"
#include "read.h"

namespace quorvix_ctx {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) (void)::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that the caller sees the error a delayed write reports at close.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string notAFile(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return path + ": is a folder; give a file";
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "a special file";
  return path + ": is " + kind + ", not a regular file; give a file";
}

std::string tooLarge(const std::string& path, const std::string& size) {
  return path + ": " + size + " bytes; quorvix-ctx reads at most " + std::to_string(kMaxFileBytes) +
         ", the size of the largest context binary the library loads";
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Holds back the signals that end a process by default while a file is being put in place: one
// that arrives meanwhile takes effect once the file has its final name (or is gone), so neither a
// torn file nor a temporary is left behind.
class TerminationDeferred {
 public:
  TerminationDeferred() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  TerminationDeferred(const TerminationDeferred&) = delete;
  TerminationDeferred& operator=(const TerminationDeferred&) = delete;
  ~TerminationDeferred() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

}  // namespace

bool readWholeFile(const std::string& path, std::string& bytes, std::string& error,
                   uint64_t maxBytes, uint64_t* oversize) {
  quorvix_files::ReadFailure failure;
  if (quorvix_files::readWholeFile(path, maxBytes, bytes, failure)) return true;
  if (oversize != nullptr) *oversize = failure.size;
  if (failure.openErrno != 0) {
    error = path + ": cannot open: " + std::strerror(failure.openErrno);
  } else if (failure.statErrno != 0) {
    error = path + ": cannot read: " + std::strerror(failure.statErrno);
  } else if (failure.mode != 0) {
    error = notAFile(path, failure.mode);
  } else if (failure.size != 0) {
    error = tooLarge(path, std::to_string(failure.size));
  } else if (failure.grew) {
    error = path + ": grew while it was read; give it once it is written";
  } else {
    error = path + ": read failed: " + std::strerror(failure.readErrno);
  }
  return false;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool writeWholeFile(const std::string& path, const void* data, size_t size, std::string& error,
                    int (*fsyncCall)(int fd)) {
  struct stat st {};
  std::string target = path;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    error = path + ": is a folder; give a file name";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      error = path + ": cannot open: " + std::strerror(errno);
      return false;
    }
    if (!writeAll(fd.get(), data, size) || !fd.close()) {
      error = path + ": write failed: " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // A symbolic link is written through, to a file not there yet as well: the link stays.
  target = quorvix_files::followLinks(path);
  if (exists) {
    // The rename needs no write permission of the file itself: one kept read-only is refused,
    // as writing into it would be.
    if (access(target.c_str(), W_OK) != 0) {
      error = path + ": cannot write: " + std::strerror(errno) +
              "; make the file writable or give another name";
      return false;
    }
  }

  const TerminationDeferred deferred;
  std::string temp;
  quorvix_files::TemporaryEntry* entry = nullptr;
  int created = -1, why = 0;
  switch (quorvix_files::createBeside(target, temp, entry, created, why)) {
    case quorvix_files::Beside::Created:
      break;
    case quorvix_files::Beside::Failed:
      error = path + ": cannot create: " + std::strerror(why);
      return false;
    case quorvix_files::Beside::NoFreeName:
      error = path + ": cannot create: " + std::strerror(EEXIST);
      return false;
    case quorvix_files::Beside::Ending:
      error = path + ": cannot create: " + std::strerror(EINTR);
      return false;
  }
  Fd fd(created);
  // The temporary has the permissions any new file gets; the result has those the file had.
  const mode_t mask = umask(0);
  umask(mask);
  const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~mask);
  bool ok = fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), data, size) && fsyncCall(fd.get()) == 0;
  int failure = errno;
  if (!fd.close() && ok) ok = false, failure = errno;
  if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = false, failure = errno;
  if (!ok) {
    (void)unlink(temp.c_str());
    error = path + ": write failed: " + std::strerror(failure);
  }
  quorvix_files::releaseEntry(entry);
  return ok;
}

}  // namespace quorvix_ctx
