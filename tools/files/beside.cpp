#include "beside.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quorvix_files {

// The temporaries being written, where a signal handler can find them: a list that only grows,
// of entries that are reused, with atomic links and states, as a handler may neither allocate
// nor lock. A run holds as many temporaries at once as its workers, buffer pairs and reports
// ask for (64 workers and 64 pairs with a trace, timings and a log file hold 67), so the list
// has no fixed size: an entry is added when none is free, outside the handler. 0: free, 1: being
// filled, 2: a temporary.
struct TemporaryEntry {
  std::atomic<int> state{1};
  size_t capacity = 0;
  char* path = nullptr;  // capacity bytes, never freed: the handler may be reading it
  TemporaryEntry* next = nullptr;  // set before the entry is published, never changed after
};

namespace {

std::atomic<TemporaryEntry*> gTemporaries{nullptr};

// The handler that removes the temporaries runs on one thread while the others go on, and the
// process ends only after its sweep: a temporary created in between would stay. So the handler
// first says the process is ending, which stops new creations, and waits for those under way.
// A thread holds off the signals whose handler sweeps while it creates one, so that the handler
// never waits for a creation on its own thread.
std::atomic<int> gCreating{0};
std::atomic<bool> gEnding{false};

}  // namespace

CreatingTemporary::CreatingTemporary() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&interrupts, signal);
  pthread_sigmask(SIG_BLOCK, &interrupts, &before_);
  gCreating.fetch_add(1);
}

CreatingTemporary::~CreatingTemporary() {
  gCreating.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

bool CreatingTemporary::processEnding() { return gEnding.load(); }



TemporaryEntry* claimEntry(const std::string& path) {
  const size_t bytes = path.size() + 1;
  for (TemporaryEntry* e = gTemporaries.load(); e != nullptr; e = e->next) {
    int expected = 0;
    if (e->capacity >= bytes && e->state.compare_exchange_strong(expected, 1)) {
      std::memcpy(e->path, path.c_str(), bytes);
      e->state.store(2);
      return e;
    }
  }
  // Sized for most names, so that an entry serves the names that follow it.
  auto* e = new TemporaryEntry;
  e->capacity = std::max<size_t>(bytes, 256);
  e->path = new char[e->capacity];
  std::memcpy(e->path, path.c_str(), bytes);
  e->next = gTemporaries.load();
  while (!gTemporaries.compare_exchange_weak(e->next, e)) {
  }
  e->state.store(2);
  return e;
}

void releaseEntry(TemporaryEntry*& entry) {
  if (entry != nullptr) entry->state.store(0);
  entry = nullptr;
}



std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An existing file that is neither a regular file nor a folder: there is nothing to rename over.
bool inPlace(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// The file a write to `path` replaces: a symbolic link is followed to the file it names (which
// may not exist yet), so that the rename replaces that file and not the link.
std::string followLinks(const std::string& path) {
  // A device or a pipe (/dev/null, /dev/stdout on a pipe) is written in place, under its own name.
  if (inPlace(path)) return path;
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = readlink(p.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) return p;
    const std::string to(buf.data(), static_cast<size_t>(n));
    p = to[0] == '/' ? to : folderOf(p) + "/" + to;
  }
  return p;
}

std::string realFolder(const std::string& folder) {
  char* resolved = realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Hidden, so that a folder of frames that is read as a sequence skips it, and named by the
// process, so that two runs never write one temporary.
std::string temporaryName(const std::string& target, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string tail = "." + std::to_string(getpid()) + "-" +
                           std::to_string(counter.fetch_add(1) + attempt) + ".tmp";
  // A name near the longest a folder takes still gets a temporary beside it: the start of the
  // name is enough to tell whose it is.
  std::string base = baseOf(target);
  base.resize(std::min(base.size(), size_t{NAME_MAX} - 1 - tail.size()));
  return folder + "." + base + tail;
}

// The longest path temporaryName can give for `target`.
size_t longestTemporaryPath(const std::string& target) {
  const size_t slash = target.find_last_of('/');
  const size_t folder = slash == std::string::npos ? 0 : slash + 1;
  const size_t base = std::min(target.size() - folder, size_t{NAME_MAX} - 1 - kLongestTail);
  return folder + 1 + base + kLongestTail;
}


Beside createBeside(const std::string& target, std::string& temp, TemporaryEntry*& entry,
                    int& fd, int& why) {
  fd = -1;
  why = 0;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    temp = temporaryName(target, attempt);
    {
      const CreatingTemporary creating;
      if (CreatingTemporary::processEnding()) {
        temp.clear();
        return Beside::Ending;
      }
      entry = claimEntry(temp);
      // Readable too: a TIFF of several pages reads back each page's directory to link the next.
      fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      why = errno;
    }
    if (fd >= 0) return Beside::Created;
    releaseEntry(entry);
    temp.clear();
    if (why != EEXIST) return Beside::Failed;
  }
  return Beside::NoFreeName;
}

void removeTemporaries() {
  gEnding.store(true);
  while (gCreating.load() != 0) sched_yield();
  for (TemporaryEntry* e = gTemporaries.load(); e != nullptr; e = e->next) {
    if (e->state.load() == 2) unlink(e->path);
  }
}

}  // namespace quorvix_files
