// What the benchmarks, the counter tests and the callgrind driver share: context-binary files,
// frames in the emulator's shared memory, a ready instance, and the least work a frame or an
// initialization has to do, written out directly so that the library's own share can be seen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvix_cdsp.h"

namespace qbench {

// A file in the temporary directory, removed again on destruction.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// The bytes of a context binary whose graph 0 takes and gives a width x height image, with a
// payload that makes the file at least `minBytes` bytes long (exactly that long past a few dozen). Empty on failure, with
// the reason in `error`.
std::vector<uint8_t> makeContextBinary(uint32_t width, uint32_t height, size_t minBytes,
                                       std::string& error);

// Reads a whole file; empty when it cannot be read.
std::vector<uint8_t> readFile(const std::string& path);

// One block of the emulator's shared memory, with the file descriptor the caller registers.
class RpcBlock {
 public:
  explicit RpcBlock(int size);
  ~RpcBlock();
  RpcBlock(const RpcBlock&) = delete;
  RpcBlock& operator=(const RpcBlock&) = delete;

  uint8_t* data() const { return data_; }
  int size() const { return size_; }
  int fd() const { return fd_; }

 private:
  uint8_t* data_;
  int size_;
  int fd_;
};

// A frame's input and output image in shared memory and the record that describes them.
class Frame {
 public:
  Frame(int32_t width, int32_t height, uint8_t runModel);

  RpcBlock input;
  RpcBlock output;
  QnnDspProcessParam param;
};

// An instance made by QnnDspAlgoInit from a context-binary file and ended by QnnDspAlgoDeinit.
class Instance {
 public:
  explicit Instance(const std::string& binaryPath);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool ok() const { return handle_ != nullptr; }
  QnnDspHandle* get() const { return handle_; }
  // The instance's remote session, for calls made past the library.
  uint64_t session() const;

 private:
  QnnDspHandle* handle_ = nullptr;
};

// The init record for a context binary; the backend path is a fixed text.
QnnDspInitParam initParamFor(const char* binaryPath);

// One frame without the library: the two registrations, the remote call with its 44-byte
// block, the two deregistrations. The remote call's result.
int directFrame(uint64_t session, const QnnDspProcessParam& param);

// The least work of an initialization on a file: one read into a fresh shared-memory block, one
// copy into a second fresh block, both freed. False when a step fails.
bool readAndCopyOnce(const std::string& path);

}  // namespace qbench
