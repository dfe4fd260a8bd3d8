// How quorvix-ctx reads and writes the user's files: every read is bounded before it starts, and
// every file it writes appears under its final name whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <unistd.h>

namespace quorvix_ctx {

// The largest file the tool reads or writes: the largest context binary the library loads, which
// reads the whole file into one block whose size is a signed 32-bit count. A description or a
// payload file beyond it is refused too, rather than read into memory whole.
constexpr uint64_t kMaxFileBytes = 0x7fffffff;

// Reads a whole regular file of at most `maxBytes`. Anything else is refused by name before a
// byte is read: a FIFO would block the tool forever and /dev/zero would never end, and a larger
// file is refused by its size, with that size in `oversize` when given, so that a caller with a
// smaller bound can say it in its own words. On failure returns false with "<path>: <what>" in
// `error`; every failure is a file that cannot be read, or one too large.
bool readWholeFile(const std::string& path, std::string& bytes, std::string& error,
                   uint64_t maxBytes = kMaxFileBytes, uint64_t* oversize = nullptr);

// Whether `a` and `b` are one existing file, by any name, link or spelling of the path: a run
// whose output is a file it reads would replace that file.
bool sameFile(const std::string& a, const std::string& b);

// Writes `size` bytes to `path`. A regular file (or a new one) is written beside its final name and
// renamed over it once whole, so an existing file stays as it was until then and a failed write
// leaves nothing behind; a symbolic link is written through. A device or a FIFO (/dev/stdout) is
// written to directly, as there is no file to replace. Termination signals wait until the rename,
// so an interrupt never leaves a temporary behind. `fsyncCall` is the system's fsync, or a test's
// that refuses it, where a test cannot make the disk fail.
bool writeWholeFile(const std::string& path, const void* data, size_t size, std::string& error,
                    int (*fsyncCall)(int fd) = ::fsync);

}  // namespace quorvix_ctx
