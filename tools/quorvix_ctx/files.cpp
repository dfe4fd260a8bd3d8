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

bool readWholeFile(const std::string& path, std::string& bytes, std::string& error) {
  // Without O_NONBLOCK, opening a FIFO for reading waits for a writer; what was opened is then
  // looked at, so nothing can change between the look and the read.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = notAFile(path, st.st_mode);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    error = tooLarge(path, std::to_string(st.st_size));
    return false;
  }
  // Exactly the size seen, then one byte more, which tells a file that grows while it is read (a
  // file still being written) from a whole one. A file that shrank reads short, and its parse
  // says where it ends.
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  for (;;) {
    char extra;
    const bool whole = got == content.size();
    const ssize_t n = whole ? read(fd.get(), &extra, 1) : read(fd.get(), &content[got], content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": read failed: " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    if (whole) {
      error = path + ": grew while it was read; give it once it is written";
      return false;
    }
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  bytes = std::move(content);
  return true;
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
  if (!exists) {
    // A symbolic link to a file not there yet is written through as well: the link stays.
    for (int hops = 0; hops < 40; ++hops) {
      char to[PATH_MAX];
      const ssize_t n = readlink(target.c_str(), to, sizeof to - 1);
      if (n <= 0) break;
      to[n] = '\0';
      const size_t slash = target.rfind('/');
      target = to[0] == '/' || slash == std::string::npos ? std::string(to)
                                                          : target.substr(0, slash + 1) + to;
    }
  }
  if (exists) {
    char* real = realpath(path.c_str(), nullptr);
    if (real != nullptr) target = real;
    std::free(real);
    // The rename needs no write permission of the file itself: one kept read-only is refused,
    // as writing into it would be.
    if (access(target.c_str(), W_OK) != 0) {
      error = path + ": cannot write: " + std::strerror(errno) +
              "; make the file writable or give another name";
      return false;
    }
  }
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // A name near the longest a folder takes still gets a temporary beside it: the start of the
  // name is enough to tell whose it is.
  std::string base = target.substr(folder.size());
  base.resize(std::min(base.size(), size_t{NAME_MAX} - 8));
  std::string temp = folder + "." + base + ".XXXXXX";

  const TerminationDeferred deferred;
  Fd fd(mkstemp(temp.data()));
  if (fd.get() < 0) {
    error = path + ": cannot create: " + std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; the result has the permissions the file had, or those any new
  // file gets.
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
  return ok;
}

}  // namespace quorvix_ctx
