// Reading the user's files without being held up by them: only a regular file is read, the open
// never waits for a FIFO's writer, and a whole-file read is bounded before a byte is read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quorvix_files {

// Why a file could not be opened or read; each tool says it in its own words.
struct ReadFailure {
  int openErrno = 0;  // the open failed
  int statErrno = 0;  // the open descriptor could not be looked at
  mode_t mode = 0;    // what the file is, when it is no regular file
  int readErrno = 0;  // a read failed
  uint64_t size = 0;  // a file larger than the bound
  bool grew = false;  // the file grew while it was read (still being written)
};

// Opens `path` for reading when it is a regular file, looked at on the open descriptor itself so
// that nothing can change between the look and the read; a FIFO is refused without waiting for a
// writer. The descriptor blocks as usual once open. -1, with `failure`, otherwise.
int openRegularFile(const std::string& path, ReadFailure& failure);

// Reads the whole regular file `path` of at most `maxBytes`; false, with `failure`, otherwise.
bool readWholeFile(const std::string& path, uint64_t maxBytes, std::string& bytes,
                   ReadFailure& failure);

}  // namespace quorvix_files
