// The output-file object on its own: what a replaced file keeps of the one it replaces, what a
// commit that fails where it fails (a write, the fsync, the rename) leaves, a temporary's name
// that another file holds, and the frames of a pattern that are another output.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "output_files.h"

namespace quorvix_run {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A folder of its own, removed at the end.
struct Folder {
  std::string path;
  Folder() {
    char pattern[] = "/tmp/quorvix-commit-XXXXXX";
    path = mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~Folder() { std::filesystem::remove_all(path); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Stages output `id` of `files`, writes `text` and commits it; the commit's error, empty if it
// went through.
std::string writeWhole(const OutputFiles& files, OutputFiles::Id id, const std::string& text,
                       uint64_t index = 0) {
  StagedFile file;
  std::string error;
  if (!files.stage(id, index, file, error)) return "stage: " + error;
  std::fputs(text.c_str(), file.file());
  return file.commit(error) ? std::string() : error;
}

// A replaced file keeps its permissions and is replaced through a symbolic link, the link kept;
// a new file gets what the umask leaves of 0666. Guards against an output that came back
// world-readable or executable, or a link replaced by a file.
TEST(StagedFile, AReplacedFileKeepsItsModeAndItsLink) {
  const Folder dir;
  ASSERT_FALSE(dir.path.empty());
  const mode_t before = umask(022);
  writeAll(dir.path + "/private.raw", "earlier");
  ASSERT_EQ(chmod((dir.path + "/private.raw").c_str(), 0640), 0);
  writeAll(dir.path + "/target.raw", "earlier");
  ASSERT_EQ(chmod((dir.path + "/target.raw").c_str(), 0604), 0);
  std::filesystem::create_symlink("target.raw", dir.path + "/link.raw");
  OutputFiles files;
  const OutputFiles::Id replaced = files.add(dir.path + "/private.raw", "the output", "-o");
  const OutputFiles::Id linked = files.add(dir.path + "/link.raw", "the trace", "--trace");
  const OutputFiles::Id fresh = files.add(dir.path + "/new.raw", "the log file", "--log-file");
  std::string error;
  ASSERT_TRUE(files.check(error)) << error;
  EXPECT_EQ(writeWhole(files, replaced, "one"), "");
  EXPECT_EQ(writeWhole(files, linked, "two"), "");
  EXPECT_EQ(writeWhole(files, fresh, "three"), "");
  umask(before);
  EXPECT_EQ(readAll(dir.path + "/private.raw"), "one");
  EXPECT_EQ(modeOf(dir.path + "/private.raw"), 0640u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path + "/link.raw"));
  EXPECT_EQ(readAll(dir.path + "/target.raw"), "two");
  EXPECT_EQ(modeOf(dir.path + "/target.raw"), 0604u);
  EXPECT_EQ(readAll(dir.path + "/new.raw"), "three");
  EXPECT_EQ(modeOf(dir.path + "/new.raw"), 0644u);
  EXPECT_EQ(namesIn(dir.path), (std::vector<std::string>{"link.raw", "new.raw", "private.raw", "target.raw"}));
}

// Calls that fail as a disk does, with the error number the test gives.
int fsyncFailsIO(int) { return errno = EIO, -1; }
int fsyncFailsInvalid(int) { return errno = EINVAL, -1; }  // a file system that has no fsync
int renameFailsCrossDevice(const char*, const char*) { return errno = EXDEV, -1; }
int fsyncCalls = 0;
int fsyncCounted(int) { return ++fsyncCalls, 0; }

// A commit that fails at its write, its fsync or its rename leaves the earlier file as it was and
// no temporary, and says which file and why; an fsync that the file system does not offer is no
// failure, and a pattern's frames are not synced one by one. Guards against a failed rename
// that left its temporary, an fsync failure that renamed a file the disk may not hold, and a
// message without the file's name.
TEST(StagedFile, AFailedCommitLeavesTheEarlierFileAndNoTemporary) {
  struct Row {
    const char* what;
    CommitCalls calls;
    bool fullDisk;  // the file's writes go to /dev/full
    const char* error;  // empty: the commit goes through
  };
  const Row rows[] = {
      {"a full disk", {}, true, "No space left on device; free space on its disk or write it elsewhere"},
      {"fsync fails", {fsyncFailsIO, std::rename}, false, "Input/output error; check the disk, or write it elsewhere"},
      {"rename fails", {::fsync, renameFailsCrossDevice}, false, "Invalid cross-device link; write it elsewhere"},
      {"no fsync offered", {fsyncFailsInvalid, std::rename}, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string out = dir.path + "/out.raw";
    writeAll(out, "earlier");
    OutputFiles files(row.calls);
    const OutputFiles::Id id = files.add(out, "the output", "-o");
    StagedFile file;
    std::string error;
    ASSERT_TRUE(files.stage(id, file, error)) << error;
    if (row.fullDisk) {
      const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(full, 0);
      ASSERT_GE(dup2(full, fileno(file.file())), 0);
      close(full);
    }
    std::fputs("new", file.file());
    const bool committed = file.commit(error);
    if (*row.error == '\0') {
      EXPECT_TRUE(committed) << error;
      EXPECT_EQ(readAll(out), "new");
    } else {
      EXPECT_FALSE(committed);
      EXPECT_EQ(error, out + ": " + row.error);
      EXPECT_EQ(readAll(out), "earlier");
    }
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"out.raw"}) << "a temporary is left";
  }
  // A single output is synced before its rename, a pattern's frames are not.
  const Folder dir;
  ASSERT_FALSE(dir.path.empty());
  OutputFiles files({fsyncCounted, std::rename});
  FileNamePattern frames;
  std::string error;
  ASSERT_TRUE(frames.parse(dir.path + "/f_%d.raw", error)) << error;
  const OutputFiles::Id pattern = files.addPattern(frames, 3, "the output", "-o");
  const OutputFiles::Id single = files.add(dir.path + "/s.raw", "the trace", "--trace");
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(writeWhole(files, pattern, "frame", i), "");
  EXPECT_EQ(fsyncCalls, 0) << "a pattern's frames were synced";
  EXPECT_EQ(writeWhole(files, single, "trace"), "");
  EXPECT_EQ(fsyncCalls, 1) << "a single output was not synced";
}

// The number in the name of the temporary that `files` stages next for `id`, found by staging one.
unsigned nextTemporaryNumber(const OutputFiles& files, OutputFiles::Id id, const std::string& dir) {
  StagedFile probe;
  std::string error;
  EXPECT_TRUE(files.stage(id, probe, error)) << error;
  const std::vector<std::string> names = namesIn(dir);
  EXPECT_EQ(names.size(), 1u);
  const std::string& name = names.empty() ? std::string() : names[0];
  const size_t dash = name.rfind('-');
  return static_cast<unsigned>(std::strtoul(name.c_str() + dash + 1, nullptr, 10)) + 1;
}

// A temporary's name that another file holds is skipped, the file left as it is; when every
// name tried is held, the output is refused with its name. Guards against a temporary opened
// over a file of another's (the O_EXCL dropped) and a loop that gave up at the first clash.
TEST(StagedFile, ATemporaryNameThatIsTakenIsPassedOver) {
  for (const unsigned taken : {1u, 300u}) {
    SCOPED_TRACE(std::to_string(taken) + " names taken");
    const Folder dir;
    ASSERT_FALSE(dir.path.empty());
    OutputFiles files;
    const OutputFiles::Id id = files.add(dir.path + "/out.raw", "the output", "-o");
    const unsigned next = nextTemporaryNumber(files, id, dir.path);
    for (unsigned n = next; n < next + taken; ++n) {
      writeAll(dir.path + "/.out.raw." + std::to_string(getpid()) + "-" + std::to_string(n) + ".tmp", "another's");
    }
    const std::string error = writeWhole(files, id, "whole");
    if (taken == 1) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(readAll(dir.path + "/out.raw"), "whole");
    } else {
      EXPECT_EQ(error, "stage: " + dir.path + "/out.raw: cannot find a free temporary name beside it");
      EXPECT_FALSE(std::filesystem::exists(dir.path + "/out.raw"));
    }
    size_t others = 0;
    for (const std::string& name : namesIn(dir.path)) {
      if (name == "out.raw") continue;
      ++others;
      EXPECT_EQ(readAll(dir.path + "/" + name), "another's") << name;
    }
    EXPECT_EQ(others, taken) << "a temporary of the run is left, or another's file is gone";
  }
}

// Any frame of a pattern, the last included, that is another output (by name or through a
// link) is refused before the run; a frame past the count is no clash. Guards against a check
// of the first frame only.
TEST(OutputFiles, APatternsLaterFrameThatIsAnotherOutputIsRefused) {
  const Folder dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string& d = dir.path;
  writeAll(d + "/kept.json", "{}");
  std::filesystem::create_symlink("kept.json", d + "/f_0004.raw");
  struct Row {
    std::string single;
    std::string frame;  // the pattern's frame that is the same file; empty: no clash
  };
  const Row rows[] = {
      {d + "/f_0003.raw", d + "/f_0003.raw"},
      {d + "/kept.json", d + "/f_0004.raw"},  // the last frame, through its link
      {d + "/./f_0001.raw", d + "/f_0001.raw"},
      {d + "/f_0005.raw", ""},  // past the count
      {d + "/f_3.raw", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.single);
    OutputFiles files;
    FileNamePattern frames;
    std::string error;
    ASSERT_TRUE(frames.parse(d + "/f_%04d.raw", error)) << error;
    files.addPattern(frames, 5, "the output", "-o");
    files.add(row.single, "the trace", "--trace");
    const bool taken = files.check(error);
    EXPECT_EQ(taken, row.frame.empty()) << error;
    if (!taken) {
      EXPECT_EQ(error, "the output " + row.frame + " (-o) and the trace " + row.single +
                           " (--trace) are one file; give one of them another path");
    }
  }
}

int closeFailsIO(FILE* file) {
  std::fclose(file);
  return errno = EIO, EOF;
}

// A commit whose close fails (an NFS server's late write error) or whose rename fails, the
// output given plainly or through a symbolic link, fails with the name as given, leaves the
// earlier file and no temporary. Guards against a close failure ignored, and a message that
// names the link's target instead of what the user typed.
TEST(StagedFile, AFailedCloseOrRenameNamesTheOutputAsGiven) {
  struct Row {
    const char* what;
    CommitCalls calls;
    bool throughLink;
    const char* error;
  };
  const Row rows[] = {
      {"close fails", {::fsync, std::rename, closeFailsIO}, false,
       "Input/output error; check the disk, or write it elsewhere"},
      {"close fails through a link", {::fsync, std::rename, closeFailsIO}, true,
       "Input/output error; check the disk, or write it elsewhere"},
      {"rename fails through a link", {::fsync, renameFailsCrossDevice, std::fclose}, true,
       "Invalid cross-device link; write it elsewhere"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string target = dir.path + "/target.raw";
    writeAll(target, "earlier");
    std::string given = target;
    if (row.throughLink) {
      given = dir.path + "/given.raw";
      std::filesystem::create_symlink("target.raw", given);
    }
    OutputFiles files(row.calls);
    const OutputFiles::Id id = files.add(given, "the output", "-o");
    EXPECT_EQ(writeWhole(files, id, "new"), given + ": " + row.error);
    EXPECT_EQ(readAll(target), "earlier");
    std::vector<std::string> expected{"target.raw"};
    if (row.throughLink) expected.insert(expected.begin(), "given.raw");
    EXPECT_EQ(namesIn(dir.path), expected) << "a temporary is left";
  }
}

// An output whose longest hidden temporary would have a path of exactly PATH_MAX bytes (one
// more than the system takes) is refused before the run; one byte shorter is taken and written.
// Guards against the bound taken as inclusive, which fails only once the frames ran.
TEST(OutputFiles, ATemporaryPathOfPathMaxIsRefused) {
  const Folder dir;
  ASSERT_FALSE(dir.path.empty());
  std::string folder = dir.path;
  while (folder.size() < PATH_MAX - 250) folder += "/" + std::string(200, 'd');
  std::filesystem::create_directories(folder);
  // The longest temporary of folder/name: folder/.name.<10 digits>-<10 digits>.tmp
  constexpr size_t kLongestTail = 1 + 10 + 1 + 10 + 4;
  for (const size_t longest : {size_t{PATH_MAX}, size_t{PATH_MAX} - 1}) {
    SCOPED_TRACE(std::to_string(longest) + " bytes");
    const size_t base = longest - folder.size() - 2 - kLongestTail;
    ASSERT_LE(base, size_t{NAME_MAX} - 1 - kLongestTail) << "a name the temporary would cut";
    const std::string path = folder + "/" + std::string(base, 'f');
    OutputFiles files;
    const OutputFiles::Id id = files.add(path, "the output", "-o");
    std::string error;
    if (longest >= PATH_MAX) {
      EXPECT_FALSE(files.check(error));
      EXPECT_EQ(error, "the output " + path + ": the hidden temporary it is written to first would have a path "
                       "of up to 4096 bytes, over the system's limit of 4095; give -o a path of at most 4068 "
                       "bytes, 1 fewer (a relative one, or from a shorter folder)");
    } else {
      EXPECT_TRUE(files.check(error)) << error;
      EXPECT_EQ(writeWhole(files, id, "whole"), "");
      EXPECT_EQ(readAll(path), "whole");
    }
  }
}

// Two patterns whose frames are the same files, by another spelling of the field or through a
// frame's link, are refused; two that share no file are taken. Guards against patterns checked
// only against the single outputs.
TEST(OutputFiles, TwoPatternsThatAreOneSetOfFilesAreRefused) {
  const Folder dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string& d = dir.path;
  std::filesystem::create_symlink("2.raw", d + "/p_2.raw");
  struct Row {
    std::string second;
    std::string clash;    // the second pattern's first frame that is a file of the first; empty: none
    std::string earlier;  // that file, as the first pattern names it
  };
  const Row rows[] = {
      {d + "/%1d.raw", d + "/0.raw", d + "/0.raw"},
      {d + "/p_%d.raw", d + "/p_2.raw", d + "/2.raw"},  // through its link
      {d + "/%02d.raw", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.second);
    OutputFiles files;
    FileNamePattern first, second;
    std::string error;
    ASSERT_TRUE(first.parse(d + "/%d.raw", error)) << error;
    ASSERT_TRUE(second.parse(row.second, error)) << error;
    files.addPattern(first, 3, "the output", "-o");
    files.addPattern(second, 3, "the pictures", "--pictures");
    const bool taken = files.check(error);
    EXPECT_EQ(taken, row.clash.empty()) << error;
    if (!taken) {
      EXPECT_EQ(error, "the pictures " + row.clash + " (--pictures) and the output " + row.earlier +
                           " (-o) are one file; give one of them another path");
    }
  }
}

}  // namespace
}  // namespace quorvix_run
