// Initialization in counts rather than time: the shared memory it holds at its peak, and how
// often it reads the context binary.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "fastrpc/emu_control.h"

namespace {

struct ModelFile {
  explicit ModelFile(size_t minBytes) {
    std::string error;
    const std::vector<uint8_t> bytes = qbench::makeContextBinary(1, 1, minBytes, error);
    EXPECT_FALSE(bytes.empty()) << error;
    size = bytes.size();
    file = std::make_unique<qbench::TempFile>(bytes);
    EXPECT_TRUE(file->ok());
  }
  size_t size = 0;
  std::unique_ptr<qbench::TempFile> file;
};

// Bytes and read calls this process has made so far, as the kernel counts them: every read of
// any file, whatever library made it.
struct ReadCount {
  uint64_t bytes = 0;
  uint64_t calls = 0;
};

// The counters are taken before this read is itself counted; `ownBytes` receives its length,
// which the next reading of the counters will include.
ReadCount readsSoFar(uint64_t& ownBytes) {
  ReadCount c;
  ownBytes = 0;
  const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return c;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);  // one call: the file is far shorter
  close(fd);
  if (n <= 0) return c;
  ownBytes = static_cast<uint64_t>(n);
  text[n] = '\0';
  unsigned long long value;
  if (const char* at = std::strstr(text, "rchar:"); at && std::sscanf(at, "rchar: %llu", &value) == 1) {
    c.bytes = value;
  }
  if (const char* at = std::strstr(text, "syscr:"); at && std::sscanf(at, "syscr: %llu", &value) == 1) {
    c.calls = value;
  }
  return c;
}

// Init of `file`, Deinit of the instance, and what the reads between cost.
ReadCount readsOfInit(const ModelFile& model) {
  const QnnDspInitParam p = qbench::initParamFor(model.file->path().c_str());
  QnnDspHandle* handle = nullptr;
  uint64_t probeBytes = 0;
  uint64_t unused = 0;
  const ReadCount before = readsSoFar(probeBytes);
  const int32_t result = QnnDspAlgoInit(&handle, &p, sizeof p);
  const ReadCount after = readsSoFar(unused);
  EXPECT_EQ(result, 0);
  if (handle != nullptr) {
    EXPECT_EQ(QnnDspAlgoDeinit(&handle), 0);
  }
  // Less the first reading of the counters, which the second one includes.
  return {after.bytes - before.bytes - probeBytes, after.calls - before.calls - 1};
}

class PerfInit : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::setCallLogEnabled(false);
    emu::reset();
  }
  void TearDown() override { emu::setCallLogEnabled(true); }
};

// At its peak Init holds the binary twice (the block the System library parses and the copy for
// the DSP) and the 136-byte flat record, and not a byte more; it returns all of it.
TEST_F(PerfInit, PeakSharedMemoryIsTwiceTheBinaryPlusTheFlatRecord) {
  // A minimal binary, one just past a page boundary and one of a few MiB.
  for (size_t minBytes : {size_t{0}, size_t{4097}, size_t{3} << 20}) {
    ModelFile model(minBytes);
    SCOPED_TRACE("binary of " + std::to_string(model.size) + " bytes");
    ASSERT_EQ(emu::counters().liveBytes, 0u);
    emu::resetPeak();
    const QnnDspInitParam p = qbench::initParamFor(model.file->path().c_str());
    QnnDspHandle* handle = nullptr;
    ASSERT_EQ(QnnDspAlgoInit(&handle, &p, sizeof p), 0);
    const emu::Counters c = emu::counters();
    EXPECT_EQ((std::pair{c.peakLiveBytes, c.liveBytes}),
              (std::pair<uint64_t, uint64_t>{2 * model.size + 136, 0}));
    EXPECT_EQ(QnnDspAlgoDeinit(&handle), 0);
  }
}

// The binary is read once: a binary larger by D bytes costs D more bytes read, in the same number
// of read calls. Everything else Init reads (the libraries it loads) is the same for both sizes
// and cancels out. The one slack is stdio's: its seek to the end reads the file's last partial
// block, which the whole-file read then reads again, so up to one block of that tail counts
// twice. A second read of the binary would add D, a whole megabyte or two here.
//
// The read calls have a slack of their own: the emulator's RPC layer checks two of Init's buffers
// against the process's map, reading /proc/self/maps a kilobyte a call only as far as the line of
// the address; where that line falls moves with the address space's layout, by a call either way
// per walk. A binary read in chunks of a typical buffer's size, 64 KiB or less, adds 31 calls or
// more.
TEST_F(PerfInit, BinaryIsReadOnce) {
  constexpr int64_t kStdioBlock = 4096;
  constexpr int64_t kMapWalkSlack = 2;
  ModelFile small(64 << 10);
  ModelFile large(2 << 20);
  readsOfInit(small);  // the first Init of the program pays for one-time loading
  const ReadCount s = readsOfInit(small);
  const ReadCount l = readsOfInit(large);
  const int64_t extraRead = static_cast<int64_t>(l.bytes - s.bytes);
  const int64_t extraSize = static_cast<int64_t>(large.size - small.size);
  EXPECT_LT(std::llabs(extraRead - extraSize), kStdioBlock)
      << "read " << extraRead << " more bytes for a binary " << extraSize << " bytes larger";
  EXPECT_LE(std::llabs(static_cast<int64_t>(l.calls - s.calls)), kMapWalkSlack)
      << l.calls << " read calls for the larger binary, " << s.calls << " for the smaller";
  EXPECT_LT(s.bytes - small.size, small.size) << "bytes besides the binary: " << s.bytes;
}

}  // namespace
