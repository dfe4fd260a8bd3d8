// Writing a file beside its name: the file a write to a name replaces, a hidden temporary in the
// same folder for it, and the list of the temporaries being written, which a signal handler
// empties. quorvix-run and quorvix-ctx both write their files this way and rename each over its
// name once it is whole.
#pragma once

#include <limits.h>
#include <signal.h>

#include <cstddef>
#include <string>

namespace quorvix_files {

// A temporary being written, where a signal handler can find it (beside.cpp).
struct TemporaryEntry;

// Puts `path` on the list of temporaries; the entry is released once the temporary is renamed or
// removed.
TemporaryEntry* claimEntry(const std::string& path);
void releaseEntry(TemporaryEntry*& entry);

// Held while a temporary is created, and until a probe is removed: the signals that end a run
// wait, and the handler that removes the temporaries waits for it.
class CreatingTemporary {
 public:
  CreatingTemporary();
  ~CreatingTemporary();
  CreatingTemporary(const CreatingTemporary&) = delete;
  CreatingTemporary& operator=(const CreatingTemporary&) = delete;
  // After this, no temporary may be created: the handler has swept or is about to.
  static bool processEnding();

 private:
  sigset_t before_;
};

// The folder and the name of `path`.
std::string folderOf(const std::string& path);
std::string baseOf(const std::string& path);
// An existing file that is neither a regular file nor a folder: there is nothing to rename over.
bool inPlace(const std::string& path);
// The file a write to `path` replaces: a symbolic link is followed to the file it names (which
// may not exist yet), so that the rename replaces that file and not the link.
std::string followLinks(const std::string& path);
// `folder` with its links and "." and ".." resolved; empty when it cannot be.
std::string realFolder(const std::string& folder);
// A hidden name beside `target` for the process, different for each `attempt`.
std::string temporaryName(const std::string& target, unsigned attempt);
// The longest tail temporaryName can give: the longest process number and counter ("." 10
// digits "-" 10 digits ".tmp").
constexpr size_t kLongestTail = 1 + 10 + 1 + 10 + 4;
// The longest path whose every temporary fits PATH_MAX whatever its folder and name: the hidden
// name adds a dot and the tail. A longer path can fit only where its name is cut to fit NAME_MAX,
// so this is the figure that the advice to shorten a path gives: following it always works.
constexpr size_t kLongestPathWithRoom = PATH_MAX - 1 - 1 - kLongestTail;
// The longest path temporaryName can give for `target`.
size_t longestTemporaryPath(const std::string& target);

enum class Beside {
  Created,     // `fd` is open on `temp`, which is on the list
  Ending,      // a signal is ending the process: nothing created
  Failed,      // the folder refused the file: `why` is the errno
  NoFreeName,  // every name tried was taken
};
// Creates a temporary beside `target`, open for writing, with the permissions of a new file.
Beside createBeside(const std::string& target, std::string& temp, TemporaryEntry*& entry,
                    int& fd, int& why);

// Removes every temporary still being written, with only calls that a signal handler may make,
// and stops new ones from being created: for a process that is ended at once.
void removeTemporaries();

}  // namespace quorvix_files
