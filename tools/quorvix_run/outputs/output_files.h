// Every file a run writes, in one place. Each output is written beside its final name under a
// hidden temporary name in the same folder and renamed over the final name once it is whole, so
// a run that fails, is interrupted or is killed leaves the earlier file as it was; the
// temporaries of a run that gives up are removed. Before anything runs, the outputs are checked
// against each other and against the files the run reads, and their folders must exist and
// take new files.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quorvix_files {
struct TemporaryEntry;
}

namespace quorvix_run {

using quorvix_files::TemporaryEntry;

// `path` made absolute against the current folder, as a person reads it in the report.
std::string absolutePath(const std::string& path);

// An output path with at most one field for the frame number ("%d", "%04d", "%6d"): the text
// around the field, the field's width and its fill. "%%" stands for one '%' everywhere, in a
// path without a field too, so that a path means the same with and without a sequence.
class FileNamePattern {
 public:
  // False, with the reason, for a '%' that is neither "%%" nor a field, for more than one field,
  // for a field wider than kMaxWidth and for a field in a folder's name.
  bool parse(const std::string& path, std::string& error);
  bool hasField() const { return hasField_; }
  // The path of frame `index`; without a field, the path with each "%%" made one '%'.
  std::string expand(uint64_t index) const;
  const std::string& text() const { return text_; }  // as the user wrote it

  // Wide enough for any frame number of a run.
  static constexpr uint32_t kMaxWidth = 9;

 private:
  std::string text_, prefix_, suffix_;
  bool hasField_ = false;
  uint32_t width_ = 0;
  char fill_ = ' ';
};

// The calls of a commit that can fail where a test cannot make the disk fail (an fsync, a close
// or a rename refused): a run uses the system's, a test passes its own.
struct CommitCalls {
  int (*fsync)(int fd) = ::fsync;
  int (*rename)(const char* from, const char* to) = std::rename;
  int (*fclose)(FILE* file) = std::fclose;
};

// A file being written beside its final name. commit() renames it over that name; dropping it
// uncommitted removes it. Standard output and a device given as the final name (/dev/null) are
// written in place: there is no name to rename over.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile() { abandon(); }

  FILE* file() const { return file_; }
  bool isOpen() const { return file_ != nullptr; }
  // Written whole (finishWriting() succeeded) and waiting for commit().
  bool isWritten() const { return written_; }
  // The final name as the user gave it, for messages.
  const std::string& name() const { return name_; }
  // Flushes and closes the file and puts it under its final name. False, with the reason (and
  // the temporary removed), when any of it fails.
  bool commit(std::string& error);
  // The first half of commit(): flushes, syncs and closes the file, so that every error of
  // the writing is known while the final name still keeps what it had. False, with the reason
  // (and the temporary removed). Standard output and a device are written by then.
  bool finishWriting(std::string& error);
  // Closes and removes the temporary; the final name keeps what it had.
  void abandon();

 private:
  friend class OutputFiles;
  FILE* file_ = nullptr;
  std::string name_;    // as given
  std::string target_;  // what the rename replaces: the name with its symbolic links followed
  std::string temp_;    // empty when written in place
  bool sync_ = false;   // fsync before the rename
  bool toStdout_ = false;
  bool written_ = false;  // finishWriting() succeeded; the rename is still to come
  TemporaryEntry* entry_ = nullptr;  // in the registry that a second signal's handler empties
  CommitCalls calls_;
  // The stream's buffer, for a file written beside its name: larger than stdio's own, since a
  // PNG's chunks come as 8 KiB of data between a few bytes of header and checksum, which
  // stdio's 4 KiB sends as two system calls a chunk (1700 a 4K frame). Freed at the close.
  std::unique_ptr<char[]> buffer_;
};

class OutputFiles {
 public:
  using Id = size_t;
  explicit OutputFiles(CommitCalls calls = {}) : calls_(calls) {}
  // `what` names the output in messages ("the log file"), `option` the option that gives it.
  // "-" is standard output where `stdoutAllowed`.
  Id add(const std::string& path, const std::string& what, const std::string& option,
         bool stdoutAllowed = false);
  // The files of a pattern, frames 0 to count - 1; `pattern` was parsed.
  Id addPattern(const FileNamePattern& pattern, uint64_t count, const std::string& what,
                const std::string& option);
  // A file the run reads: no output may be it. `what` names it in the message.
  void addRead(const std::string& path, const std::string& what);

  // Refuses, with the reason, two outputs that are one file (by name, symbolic link, hard link
  // or another spelling of the path), an output that is a file the run reads, an output that is
  // a folder, and an output whose folder does not exist or does not take new files.
  bool check(std::string& error) const;

  // Starts writing output `id` (frame `index` of a pattern). False, with the reason.
  bool stage(Id id, StagedFile& file, std::string& error) const { return stage(id, 0, file, error); }
  bool stage(Id id, uint64_t index, StagedFile& file, std::string& error) const;
  // The final name of output `id` (frame `index` of a pattern), as given.
  std::string path(Id id, uint64_t index = 0) const;
  // Whether output `id` goes to the process's standard output: "-" where allowed, or a name
  // given to nameStandardOutput().
  bool toStdout(Id id) const;
  // `path` reaches the standard output the run started with (/dev/stdout, the file it is
  // redirected to): an output of that name is written there, as "-" is.
  void nameStandardOutput(const std::string& path) { stdoutNames_.insert(path); }
  // The option that names the output, as the user gave it: "-o", "--json", ...
  const std::string& option(Id id) const { return outputs_[id].option; }
  // Where "-" goes: standard output unless the run moved its report off it.
  void setStandardOutput(FILE* f) { stdout_ = f; }
  FILE* standardOutput() const { return stdout_; }

  // A pipe given as an output waits for its reader until `*stop` is set (the run's interrupt).
  void stopWaitingWhen(const std::atomic<int>* stop) { stop_ = stop; }

  // Removes every temporary that is still being written, using only calls that a signal
  // handler may make: for a run that is ended at once.
  static void removeTemporariesFromSignalHandler();

 private:
  struct Output {
    std::string literal;  // the path, or the pattern as written
    FileNamePattern pattern;
    bool isPattern = false;
    uint64_t count = 1;
    std::string what, option;
    bool stdoutAllowed = false;
  };
  struct Read {
    dev_t dev;
    ino_t ino;
    std::string what;
  };
  std::vector<Output> outputs_;
  std::vector<Read> reads_;
  bool openPipe(StagedFile& file, std::string& error) const;

  FILE* stdout_ = stdout;
  std::set<std::string> stdoutNames_;  // paths that reach the standard output
  CommitCalls calls_;
  const std::atomic<int>* stop_ = nullptr;
};

}  // namespace quorvix_run
