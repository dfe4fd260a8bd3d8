#include "extract/binary_reader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fastrpc/emu_control.h"
#include "log_capture.h"
#include "source_records.h"
#include "test_env.h"

namespace {
// The reader's seek back to the start follows a seek to the end that succeeded, so no file
// makes it fail; this program's fseek stands in front of the C library's and fails the n-th
// call from arming with EIO.
int gFailSeekAt = 0;
int gSeekCalls = 0;
}  // namespace

extern "C" int fseek(FILE* stream, long offset, int whence) {
  using SeekFn = int (*)(FILE*, long, int);
  static const auto real = reinterpret_cast<SeekFn>(dlsym(RTLD_NEXT, "fseek"));
  if (gFailSeekAt > 0 && ++gSeekCalls == gFailSeekAt) {
    errno = EIO;
    return -1;
  }
  return real(stream, offset, whence);
}

namespace {

using quorvix::BinaryFile;
using quorvix::ReadBinaryFromFile;
using quorvix::test::errorLine;
using quorvix::test::infoLine;
using quorvix::test::libraryLog;
using quorvix::test::LogCapture;
using quorvix::test::LogRecord;
using quorvix::test::ScratchDir;
using Log = std::vector<LogRecord>;

std::vector<uint8_t> contents(const BinaryFile& f) {
  if (!f.buffer) return {};
  return std::vector<uint8_t>(f.buffer.get(), f.buffer.get() + f.lengthC);
}

// "ERROR <n>: <text> [<text>]" as the reader's failure lines end.
std::string errorSuffix(int err) {
  return "ERROR " + std::to_string(err) + ": " + std::strerror(err) + " [" + std::strerror(err) +
         "]";
}

// How many of this process's descriptors are open on `path`: the reader must leave none behind.
int descriptorsOn(const std::string& path) {
  char wanted[PATH_MAX];
  if (realpath(path.c_str(), wanted) == nullptr) return 0;
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent* e = readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strcmp(target, wanted) == 0) ++count;
  }
  closedir(fds);
  return count;
}

class BinaryReader : public ::testing::Test {
 protected:
  void SetUp() override { emu::reset(); }
  void TearDown() override { EXPECT_EQ(emu::counters().liveBlocks, 0u); }
  ScratchDir dir;
};

TEST_F(BinaryReader, ReadsTheWholeFileIntoOneBlockOfItsLength) {
  std::vector<uint8_t> bytes(4099);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {{"one byte", {0x5a}}, {"4099 bytes", bytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu::reset();
    const std::string path = dir.file("model.bin", c.bytes);
    LogCapture capture;
    const BinaryFile f = ReadBinaryFromFile(path.c_str());
    EXPECT_EQ(f.lengthC, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(contents(f), c.bytes);
    EXPECT_EQ(libraryLog(capture),
              Log{infoLine("[ReadBinaryFromFile.L] lengthC = " + std::to_string(c.bytes.size()))});
    const std::vector<emu::BlockInfo> live = emu::liveBlocks();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].addr, f.buffer.get());
    EXPECT_EQ(live[0].size, static_cast<int>(c.bytes.size()));
    EXPECT_EQ(emu::counters().allocs, 1u);
    EXPECT_EQ(descriptorsOn(path), 0) << "the file is still open";
  }
}

TEST_F(BinaryReader, FailuresGiveTheEmptyResultAndTheirLine) {
  const std::string missing = dir.path() + "/absent.bin";
  const std::string empty = dir.file("empty.bin", {});
  const std::string small = dir.file("small.bin", {1, 2, 3});
  // A FIFO with a writer held open here: opening it does not block, and seeking it fails.
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // A directory opens and seeks like a file on ext4, its end at the largest offset there is; on a
  // file system that refuses to seek a directory, the seek's own line covers it.
  const std::string folder = dir.path();
  Log folderLog;
  {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    errno = 0;
    const off_t end = lseek(fd, 0, SEEK_END);
    const int seekError = errno;
    close(fd);
    if (end < 0) {
      folderLog = {errorLine("[ReadBinaryFromFile.L] fseek failed!, " + errorSuffix(seekError))};
    } else {
      ASSERT_GT(end, off_t{INT32_MAX}) << "a directory this file system measures as a file";
      folderLog = {errorLine("[ReadBinaryFromFile.L] file = " + folder +
                             " is a directory, not a regular file: give the path of the context "
                             "binary itself")};
    }
  }
  struct Case {
    const char* what;
    const char* path;
    bool failRpcmem;
    int errnoBefore;  // the thread's error number when the reader starts
    Log log;
    uint64_t allocs;
    int failSeekAt = 0;  // the fseek call that fails with EIO (1: to the end, 2: back to start)
  };
  const std::vector<Case> cases = {
      {"null path", nullptr, false, 0, {errorLine("[ReadBinaryFromFile.L] filePath is empty")}, 0},
      {"empty path", "", false, 0, {errorLine("[ReadBinaryFromFile.L] filePath is empty")}, 0},
      {"missing file",
       missing.c_str(),
       false,
       0,
       {errorLine("[ReadBinaryFromFile.L] open file = " + missing + " failed!, " +
                  errorSuffix(ENOENT))},
       0},
      {"unseekable file",
       fifo.c_str(),
       false,
       0,
       {errorLine("[ReadBinaryFromFile.L] fseek failed!, " + errorSuffix(ESPIPE))},
       0},
      // No call has failed: the line shows the error number the thread already had.
      {"empty file",
       empty.c_str(),
       false,
       EDOM,
       {errorLine("[ReadBinaryFromFile.L] ftell failed!, " + errorSuffix(EDOM))},
       0},
      {"no shared memory",
       small.c_str(),
       true,
       0,
       {errorLine("[ReadBinaryFromFile.L] malloc failed!")},
       0},
      {"seek to the end fails",
       small.c_str(),
       false,
       0,
       {errorLine("[ReadBinaryFromFile.L] fseek failed!, " + errorSuffix(EIO))},
       0,
       1},
      {"seek back to the start fails",
       small.c_str(),
       false,
       0,
       {errorLine("[ReadBinaryFromFile.L] fseek failed!, " + errorSuffix(EIO))},
       0,
       2},
      // Not "too large": the length a directory reports says nothing about a file.
      {"a directory", folder.c_str(), false, 0, folderLog, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu::reset();
    if (c.failRpcmem) emu::failRpcmemAllocAt(1);
    const int openBefore = c.path != nullptr ? descriptorsOn(c.path) : 0;
    LogCapture capture;
    gSeekCalls = 0;
    gFailSeekAt = c.failSeekAt;
    errno = c.errnoBefore;
    const BinaryFile f = ReadBinaryFromFile(c.path);
    gFailSeekAt = 0;
    EXPECT_FALSE(f.buffer);
    EXPECT_EQ(f.lengthC, 0);
    EXPECT_EQ(libraryLog(capture), c.log);
    EXPECT_EQ(emu::counters().allocs, c.allocs);
    if (c.path != nullptr) {
      EXPECT_EQ(descriptorsOn(c.path), openBefore) << "the file is still open";
    }
    emu::failRpcmemAllocAt(0);
  }
  close(writer);
}

// The block size is a signed 32-bit value. A longer file must be refused before anything is
// allocated: its low 32 bits would make a block that is too small (2^32 + 1 gives 1 byte).
TEST_F(BinaryReader, RefusesFilesOfTwoGigabytesOrMore) {
  for (const int64_t size : {int64_t{1} << 31, (int64_t{1} << 32) + 1}) {
    SCOPED_TRACE(size);
    emu::reset();
    const std::string path = dir.sparse("huge.bin", size);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, size) << "the scratch file system cannot hold a sparse file this long";
    LogCapture capture;
    const BinaryFile f = ReadBinaryFromFile(path.c_str());
    EXPECT_FALSE(f.buffer);
    EXPECT_EQ(f.lengthC, 0);
    EXPECT_EQ(libraryLog(capture), Log{errorLine("[ReadBinaryFromFile.L] file = " + path +
                                                 " too large: lengthC = " + std::to_string(size) +
                                                 ", at most 2147483647 bytes fit")});
    EXPECT_EQ(emu::counters().allocs, 0u);
    EXPECT_EQ(descriptorsOn(path), 0) << "the file is still open";
  }
}

// A kernel attribute file reports a length of a page but yields only its few bytes of text, the
// same as a file that shrank between measuring and reading.
TEST_F(BinaryReader, ShortReadReleasesTheBlock) {
  const char* path = "/sys/devices/system/cpu/online";
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << path << " is not readable here";
  const std::vector<char> text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  in.close();
  const int fd = open(path, O_RDONLY);
  const off_t measured = lseek(fd, 0, SEEK_END);
  close(fd);
  if (measured <= static_cast<off_t>(text.size())) GTEST_SKIP() << path << " is not short here";

  LogCapture capture;
  errno = 0;
  const BinaryFile f = ReadBinaryFromFile(path);
  EXPECT_FALSE(f.buffer);
  EXPECT_EQ(f.lengthC, 0);
  EXPECT_EQ(
      libraryLog(capture),
      Log{errorLine("[ReadBinaryFromFile.L] fread failed!, size = " + std::to_string(text.size()) +
                    ", lengthC = " + std::to_string(measured) + ", " + errorSuffix(0))});
  const emu::Counters c = emu::counters();
  EXPECT_EQ(c.allocs, 1u);
  EXPECT_EQ(c.frees, 1u);
  EXPECT_EQ(c.peakLiveBytes, static_cast<uint64_t>(measured));
  EXPECT_EQ(descriptorsOn(path), 0) << "the file is still open";
}

}  // namespace
