#include "output_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "beside.h"
#include "write_failure.h"

namespace quorvix_run {
// The temporaries beside each name, as quorvix-ctx writes its files too.
using namespace quorvix_files;

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return path;
  const std::string dir(cwd);
  std::free(cwd);
  return dir + (dir.back() == '/' ? "" : "/") + path;
}

bool FileNamePattern::parse(const std::string& path, std::string& error) {
  text_ = path;
  prefix_.clear();
  suffix_.clear();
  hasField_ = false;
  int fields = 0;
  size_t fieldEnd = 0;
  std::string* part = &prefix_;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      part->push_back(path[i]);
      continue;
    }
    if (i + 1 < path.size() && path[i + 1] == '%') {
      part->push_back('%');
      ++i;
      continue;
    }
    size_t j = i + 1;
    char fill = ' ';
    while (j < path.size() && path[j] == '0') {
      fill = '0';
      ++j;
    }
    uint64_t width = 0;
    while (j < path.size() && std::isdigit(static_cast<unsigned char>(path[j]))) {
      if (width <= kMaxWidth) width = width * 10 + static_cast<uint64_t>(path[j] - '0');
      ++j;
    }
    if (j >= path.size() || path[j] != 'd') {
      error = path + ": a '%' in an output path starts the frame number's field, %d or %04d "
                     "(write %% for a '%')";
      return false;
    }
    if (width > kMaxWidth) {
      error = path + ": the frame number's field " + path.substr(i, j + 1 - i) + " is wider than " +
              std::to_string(kMaxWidth) + " characters; give a width of at most " +
              std::to_string(kMaxWidth) + " (%04d)";
      return false;
    }
    ++fields;
    width_ = static_cast<uint32_t>(width);
    fill_ = fill;
    fieldEnd = j + 1;
    part = &suffix_;
    i = j;
  }
  if (fields > 1) {
    error = path + ": an output pattern holds one %d field, not " + std::to_string(fields);
    return false;
  }
  if (fields == 1 && path.find('/', fieldEnd) != std::string::npos) {
    error = path + ": the frame number's field goes in the file's name, not in a folder's; "
                   "give one folder for every frame (out/frame_%04d.png)";
    return false;
  }
  hasField_ = fields == 1;
  return true;
}

std::string FileNamePattern::expand(uint64_t index) const {
  if (!hasField_) return prefix_;
  std::string number = std::to_string(index);
  if (number.size() < width_) number.insert(0, width_ - number.size(), fill_);
  return prefix_ + number + suffix_;
}

StagedFile::StagedFile(StagedFile&& other) noexcept { *this = std::move(other); }

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    abandon();
    file_ = std::exchange(other.file_, nullptr);
    name_ = std::move(other.name_);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    sync_ = other.sync_;
    toStdout_ = other.toStdout_;
    written_ = std::exchange(other.written_, false);
    entry_ = std::exchange(other.entry_, nullptr);
    calls_ = other.calls_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

bool StagedFile::finishWriting(std::string& error) {
  if (written_) return true;
  if (file_ == nullptr) {
    error = name_ + ": not open";
    return false;
  }
  errno = 0;
  bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0;
  // A file that must outlive a crash of the machine too reaches the disk before its name does.
  if (ok && sync_ && calls_.fsync(fileno(file_)) != 0 && errno != EINVAL) ok = false;
  int why = errno != 0 ? errno : EIO;
  if (toStdout_) {
    file_ = nullptr;
  } else {
    if (calls_.fclose(file_) != 0 && ok) {
      ok = false;
      why = errno;
    }
    file_ = nullptr;
    buffer_.reset();
  }
  if (!ok) {
    error = writeFailure(toStdout_ ? std::string("standard output") : name_, why);
    abandon();
    return false;
  }
  written_ = true;
  return true;
}

bool StagedFile::commit(std::string& error) {
  if (!finishWriting(error)) return false;
  written_ = false;
  if (!temp_.empty() && calls_.rename(temp_.c_str(), target_.c_str()) != 0) {
    const int why = errno;
    unlink(temp_.c_str());
    temp_.clear();
    releaseEntry(entry_);
    error = writeFailure(name_, why);
    return false;
  }
  temp_.clear();
  releaseEntry(entry_);
  return true;
}

void StagedFile::abandon() {
  if (file_ != nullptr && !toStdout_) std::fclose(file_);
  file_ = nullptr;
  buffer_.reset();
  written_ = false;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  releaseEntry(entry_);
}

OutputFiles::Id OutputFiles::add(const std::string& path, const std::string& what,
                                 const std::string& option, bool stdoutAllowed) {
  Output o;
  o.literal = path;
  o.what = what;
  o.option = option;
  o.stdoutAllowed = stdoutAllowed;
  outputs_.push_back(std::move(o));
  return outputs_.size() - 1;
}

OutputFiles::Id OutputFiles::addPattern(const FileNamePattern& pattern, uint64_t count,
                                        const std::string& what, const std::string& option) {
  Output o;
  o.pattern = pattern;
  o.isPattern = true;
  o.literal = pattern.text();
  o.count = count;
  o.what = what;
  o.option = option;
  outputs_.push_back(std::move(o));
  return outputs_.size() - 1;
}

void OutputFiles::addRead(const std::string& path, const std::string& what) {
  struct stat st {};
  if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    reads_.push_back({st.st_dev, st.st_ino, what});
  }
}

std::string OutputFiles::path(Id id, uint64_t index) const {
  const Output& o = outputs_[id];
  return o.isPattern ? o.pattern.expand(index) : o.literal;
}

bool OutputFiles::toStdout(Id id) const {
  const Output& o = outputs_[id];
  return !o.isPattern && ((o.stdoutAllowed && o.literal == "-") || stdoutNames_.count(o.literal) != 0);
}

bool OutputFiles::check(std::string& error) const {
  struct Seen {
    const Output* output;
    std::string path;
  };
  std::map<std::string, Seen> byName;  // the folder resolved, and the file's own name
  std::map<std::pair<dev_t, ino_t>, Seen> byFile;
  std::map<std::string, std::string> realFolders;  // as written -> resolved, probed
  auto oneFile = [&error](const Seen& earlier, const Output& o, const std::string& path) {
    error = o.what + " " + path + " (" + o.option + ") and " + earlier.output->what + " " +
            earlier.path + " (" + earlier.output->option + ") are one file; give one of them " +
            "another path";
    return false;
  };
  // The folder that the file at `target` goes into: resolved, and probed once.
  auto checkFolder = [&](const Output& o, const std::string& path, const std::string& target) {
    const std::string folder = folderOf(target);
    auto known = realFolders.find(folder);
    if (known == realFolders.end()) {
      struct stat st {};
      const std::string shown = o.isPattern ? o.pattern.text() : path;
      if (stat(folder.c_str(), &st) != 0) {
        const int why = errno;
        error = o.what + " " + shown + ": the folder " + folder +
                (why == ENOENT ? std::string(" does not exist; create it")
                               : ": " + std::string(std::strerror(why))) +
                " or give " + o.option + " another path";
        return realFolders.end();
      }
      if (!S_ISDIR(st.st_mode)) {
        error = o.what + " " + shown + ": " + folder + " is not a folder; give " + o.option +
                " another path";
        return realFolders.end();
      }
      const std::string real = realFolder(folder);
      // The one sure test that a folder takes new files, also for root and on a read-only disk.
      // Made through the folder as written, as the temporaries will be: its resolved path can be
      // longer than the system takes where the one written is not.
      const std::string probe = temporaryName((folder == "/" ? "" : folder) + "/quorvix-run-probe", 0);
      int why = 0;
      {
        // Held off like a temporary: a signal between the probe's creation and its removal
        // would end the run and leave the probe in the user's folder.
        const CreatingTemporary creating;
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
          why = errno;
        } else {
          close(fd);
          unlink(probe.c_str());
        }
      }
      if (why != 0) {
        error = o.what + " " + shown + ": cannot create files in the folder " + folder + ": " +
                std::strerror(why) + "; give " + o.option + " a path in a folder you can write";
        return realFolders.end();
      }
      known = realFolders.emplace(folder, real).first;
    }
    return known;
  };
  // The file is written first under a longer, hidden name beside it: a path that the system
  // takes can have a temporary that it does not, which would fail only once the frames ran.
  auto temporaryFits = [&error](const Output& o, const std::string& path, const std::string& target) {
    const std::string advice = "; give " + o.option + " a path of at most " +
                               std::to_string(kLongestPathWithRoom) + " bytes, " +
                               std::to_string(target.size() - kLongestPathWithRoom) +
                               " fewer (a relative one, or from a shorter folder)";
    if (target.size() >= PATH_MAX) {
      error = o.what + " " + path + ": a path of " + std::to_string(target.size()) +
              " bytes, over the system's limit of " + std::to_string(PATH_MAX - 1) + advice;
      return false;
    }
    const size_t longest = longestTemporaryPath(target);
    if (longest < PATH_MAX) return true;
    error = o.what + " " + path + ": the hidden temporary it is written to first would have a " +
            "path of up to " + std::to_string(longest) + " bytes, over the system's limit of " +
            std::to_string(PATH_MAX - 1) + advice;
    return false;
  };
  // One file of an output; `remember` adds it to what later outputs are compared with.
  auto checkFile = [&](const Output& o, const std::string& path, bool remember) {
    // One lstat for the common case, a file that is not there yet or is no link: a pattern
    // checks a million names.
    struct stat st {};
    bool exists = lstat(path.c_str(), &st) == 0;
    // A name no folder takes (longer than a file's name may be) fails the same way at the end.
    if (!exists && errno == ENAMETOOLONG) {
      error = o.what + " " + path + ": " + std::strerror(errno) + "; give " + o.option +
              " a shorter name";
      // Which part is too long, and by how much: the folder's name or the file's.
      size_t start = 0, longest = 0;
      std::string part;
      while (start <= path.size()) {
        const size_t slash = std::min(path.find('/', start), path.size());
        if (slash - start > longest) {
          longest = slash - start;
          part = path.substr(start, longest);
        }
        start = slash + 1;
      }
      if (longest > NAME_MAX) {
        const bool file = path.size() >= part.size() &&
                          path.compare(path.size() - part.size(), part.size(), part) == 0;
        error = o.what + " " + path + ": " + (file ? "the file's" : "a folder's") + " name is " +
                std::to_string(longest) + " bytes, over the system's limit of " +
                std::to_string(NAME_MAX) + "; give " + o.option + " a name " +
                std::to_string(longest - NAME_MAX) + " bytes shorter";
      }
      return false;
    }
    std::string target = path;
    if (exists && S_ISLNK(st.st_mode)) {
      if (inPlace(path)) return true;
      target = followLinks(path);
      exists = stat(target.c_str(), &st) == 0;
    }
    // A device or a pipe is nobody's data, and is written in place, with no folder to write in.
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return true;
    if (!temporaryFits(o, path, target)) return false;
    const auto known = checkFolder(o, path, target);
    if (known == realFolders.end()) return false;
    if (exists) {
      if (S_ISDIR(st.st_mode)) {
        error = o.what + " " + path + " is a folder; give " + o.option + " a file's name";
        return false;
      }
      for (const Read& r : reads_) {
        if (r.dev == st.st_dev && r.ino == st.st_ino) {
          error = o.what + " " + path + " is " + r.what + "; give " + o.option + " another path";
          return false;
        }
      }
      const auto same = byFile.find({st.st_dev, st.st_ino});
      if (same != byFile.end()) return oneFile(same->second, o, path);
      // The rename needs no write permission of the file itself: one kept read-only (a golden
      // reference) is refused, as writing into it would be.
      if (access(target.c_str(), W_OK) != 0) {
        error = o.what + " " + path + " is not writable (" + std::strerror(errno) +
                "); make it writable or give " + o.option + " another path";
        return false;
      }
      // access() says yes to root whatever the mode: a file that nobody may write (chmod a-w)
      // is read-only for every user, root too.
      if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = o.what + " " + path + " is read-only (mode " + mode + ", no write permission for " +
                "anyone); make it writable or give " + o.option + " another path";
        return false;
      }
      if (remember) byFile.emplace(std::make_pair(st.st_dev, st.st_ino), Seen{&o, path});
    }
    const std::string name = known->second + "/" + baseOf(target);
    const auto same = byName.find(name);
    if (same != byName.end()) return oneFile(same->second, o, path);
    if (remember) byName.emplace(name, Seen{&o, path});
    return true;
  };
  // Folders first, in the order of the options: a missing folder is named for the option that
  // gives it (a pattern's files share one folder).
  const auto toStdout = [this](const Output& o) {
    return !o.isPattern &&
           ((o.stdoutAllowed && o.literal == "-") || stdoutNames_.count(o.literal) != 0);
  };
  for (const Output& o : outputs_) {
    if (toStdout(o)) continue;
    // "-" is standard output wherever it is taken; elsewhere it would be a file of that name.
    if (!o.isPattern && o.literal == "-") {
      error = o.what + " (" + o.option + " -): only --json and --timings take - for standard " +
              "output; give " + o.option + " a file's name (/dev/stdout for standard output, " +
              "./- for a file named -)";
      return false;
    }
    const std::string first = o.isPattern ? o.pattern.expand(0) : o.literal;
    if (inPlace(first)) continue;
    const std::string target = followLinks(first);
    if (!temporaryFits(o, first, target) || checkFolder(o, first, target) == realFolders.end()) {
      return false;
    }
  }
  // Single files next, so that a pattern's many files are compared with them without each
  // being kept.
  for (const Output& o : outputs_) {
    if (o.isPattern) continue;
    if (toStdout(o)) {
      // Keyed "-" by whatever name reaches it: two outputs there would be mixed into one stream.
      const auto same = byName.find("-");
      if (same != byName.end()) {
        error = o.what + " (" + o.option + " " + o.literal + ") and " +
                same->second.output->what + " (" + same->second.output->option + " " +
                same->second.path + ") both go to standard output; give one of them a file";
        return false;
      }
      byName.emplace("-", Seen{&o, o.literal});
      continue;
    }
    if (!checkFile(o, o.literal, true)) return false;
  }
  // Patterns last, each compared with the single files and the patterns before it (a/%d.png and
  // a/%1d.png are one set of files); only the last one's files, which nothing follows, go unkept.
  const Output* lastPattern = nullptr;
  for (const Output& o : outputs_) {
    if (o.isPattern) lastPattern = &o;
  }
  for (const Output& o : outputs_) {
    if (!o.isPattern) continue;
    for (uint64_t i = 0; i < o.count; ++i) {
      if (!checkFile(o, o.pattern.expand(i), &o != lastPattern)) return false;
    }
  }
  return true;
}

bool OutputFiles::stage(Id id, uint64_t index, StagedFile& file, std::string& error) const {
  file.abandon();
  const Output& o = outputs_[id];
  file.name_ = path(id, index);
  file.calls_ = calls_;
  file.toStdout_ = toStdout(id);
  if (file.toStdout_) {
    file.file_ = stdout_;
    return true;
  }
  file.target_ = followLinks(file.name_);
  struct stat st {};
  const bool exists = stat(file.target_.c_str(), &st) == 0;
  if (exists && S_ISFIFO(st.st_mode)) return openPipe(file, error);
  if (exists && !S_ISREG(st.st_mode)) {
    file.file_ = std::fopen(file.target_.c_str(), "wb");
    if (file.file_ == nullptr) {
      error = file.name_ + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // The files of a sequence are many; waiting for the disk after each would slow every frame.
  file.sync_ = !o.isPattern;
  int fd = -1, why = 0;
  switch (createBeside(file.target_, file.temp_, file.entry_, fd, why)) {
    case Beside::Created:
      break;
    case Beside::Ending:
      error = file.name_ + ": not written: a second signal is ending the run";
      return false;
    case Beside::Failed:
      error = file.name_ + ": cannot create a file beside it: " + std::strerror(why);
      return false;
    case Beside::NoFreeName:
      error = file.name_ + ": cannot find a free temporary name beside it";
      return false;
  }
  // The new file keeps the permissions of the one it replaces.
  if (exists) (void)fchmod(fd, st.st_mode & 07777);
  file.file_ = fdopen(fd, "wb");
  if (file.file_ == nullptr) {
    error = file.name_ + ": " + std::strerror(errno);
    close(fd);
    file.abandon();
    return false;
  }
  constexpr size_t kBufferBytes = size_t{64} << 10;
  file.buffer_.reset(new (std::nothrow) char[kBufferBytes]);
  // Without the memory, stdio's own buffer does: the file is the same, in more calls.
  if (file.buffer_ != nullptr) (void)setvbuf(file.file_, file.buffer_.get(), _IOFBF, kBufferBytes);
  return true;
}

bool OutputFiles::openPipe(StagedFile& file, std::string& error) const {
  // Opening a pipe for writing waits for its reader, in a call that the signal handlers restart:
  // a blocking open would keep an interrupted run waiting. So the open does not block, and is
  // tried again until a reader comes or the run is interrupted.
  int fd = -1;
  for (;;) {
    fd = open(file.target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) break;
    if (stop_ != nullptr && stop_->load() != 0) {
      error = file.name_ + ": not written: the run was interrupted while it waited for the " +
              "pipe's reader";
      return false;
    }
    const timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (fd < 0) {
    error = file.name_ + ": " + std::strerror(errno);
    return false;
  }
  // Written as a blocking file from here on: a slow reader slows the writing, not fails it.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file.file_ = fdopen(fd, "wb");
  if (file.file_ == nullptr) {
    error = file.name_ + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  return true;
}

void OutputFiles::removeTemporariesFromSignalHandler() { removeTemporaries(); }

}  // namespace quorvix_run
