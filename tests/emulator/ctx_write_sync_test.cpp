// quorvix-ctx's writing of a whole file with its fsync refused or counted: the file reaches the
// disk before its name does, and a refused fsync leaves the earlier file and no temporary.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files.h"

namespace {

int fsyncCalls = 0;
int fsyncCounted(int) { return ++fsyncCalls, 0; }
int fsyncFailsIO(int) { return errno = EIO, -1; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Guards against a file renamed over the earlier one before it is known to be on the disk.
TEST(CtxWriteSync, AFileIsSyncedBeforeItsRename) {
  struct Row {
    const char* what;
    int (*fsyncCall)(int);
    bool written;
  };
  const Row rows[] = {{"fsync counted", fsyncCounted, true}, {"fsync fails", fsyncFailsIO, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string folder = ::testing::TempDir() + "ctx_write_sync_XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string path = folder + "/out.ctx";
    std::ofstream(path) << "earlier";
    fsyncCalls = 0;
    std::string error;
    const bool written = quorvix_ctx::writeWholeFile(path, "new", 3, error, row.fsyncCall);
    EXPECT_EQ(written, row.written) << error;
    if (row.written) {
      EXPECT_EQ(fsyncCalls, 1);
      EXPECT_EQ(readFile(path), "new");
    } else {
      EXPECT_EQ(error, path + ": write failed: Input/output error");
      EXPECT_EQ(readFile(path), "earlier");
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"out.ctx"}) << "a temporary is left";
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
