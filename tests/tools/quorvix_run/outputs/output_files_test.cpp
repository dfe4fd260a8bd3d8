// What a signal that ends quorvix-run at once leaves behind (a second SIGINT or SIGTERM, a SIGHUP,
// a SIGQUIT): its files are written beside their names by several threads at once, and a process
// ended at once must take every temporary with it, whichever thread the signal lands on. And
// what a file kept read-only or a name near the longest gets.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "as_another_user.h"
#include "interrupt.h"
#include "output_files.h"

namespace quorvix_run {
namespace {

// In a child: threads that stage, write and commit or drop one file in `dir` as fast as they
// can, the main thread among them, and `signals` sent to the process as a whole, as kill(1) sends
// them, by a thread of its own: the kernel gives such a signal to the main thread first, so the
// handler also runs on a thread that was creating a temporary. `hangupIgnored` ignores SIGHUP
// before the run starts, as nohup does.
[[noreturn]] void stageUntilKilled(const std::string& dir, const std::vector<int>& signals,
                                   bool hangupIgnored) {
  if (hangupIgnored) std::signal(SIGHUP, SIG_IGN);
  catchInterrupts();
  OutputFiles files;
  const OutputFiles::Id id = files.add(dir + "/out.raw", "the output", "-o");
  // The signals go once every thread has written a file: all four are then staging, committing
  // and dropping, whatever the load on the machine.
  constexpr int kStagers = 4;
  std::atomic<int> writing{0};
  const auto stageForever = [&files, &writing, id](int t) {
    for (unsigned i = 0;; ++i) {
      StagedFile file;
      std::string error;
      if (!files.stage(id, file, error)) continue;
      std::fputs("whole", file.file());
      if ((i + static_cast<unsigned>(t)) % 2 == 0) file.commit(error);
      if (i == 0) writing.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < kStagers; ++t) threads.emplace_back(stageForever, t);
  threads.emplace_back([&signals, &writing] {
    while (writing.load() < kStagers) std::this_thread::yield();
    for (const int signal : signals) kill(getpid(), signal);
  });
  stageForever(0);
  std::_Exit(3);  // not reached
}

// A second SIGINT or SIGTERM, a SIGHUP (a closed terminal) or a SIGQUIT ends the process at once
// and takes every temporary with it; a SIGHUP that nohup ignores leaves the run going. Guards
// against hidden temporaries left by a run that a dropped session ended.
TEST(OutputFiles, ASignalThatEndsTheRunAtOnceLeavesNoTemporary) {
  struct Row {
    std::vector<int> signals;
    std::vector<int> endedBy;  // threads take two signals in either order
    bool hangupIgnored;
    int rounds;
  };
  const Row rows[] = {
      {{SIGINT, SIGTERM}, {SIGINT, SIGTERM}, false, 30},
      {{SIGHUP}, {SIGHUP}, false, 10},
      {{SIGQUIT}, {SIGQUIT}, false, 10},
      {{SIGHUP, SIGINT, SIGTERM}, {SIGINT, SIGTERM}, true, 10},
  };
  for (const Row& row : rows) {
    for (int round = 0; round < row.rounds; ++round) {
      SCOPED_TRACE("signal " + std::to_string(row.signals.front()) + ", round " + std::to_string(round));
      char pattern[] = "/tmp/quorvix-output-files-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      const std::string dir = pattern;
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // SIGQUIT's core is not what this looks at.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        stageUntilKilled(dir, row.signals, row.hangupIgnored);
      }
      // A handler that waited for itself would hang the child: it is ended after a deadline.
      int status = 0;
      pid_t waited = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (waited == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        std::filesystem::remove_all(dir);
        FAIL() << "the child did not end within 60 s of its signals";
      }
      ASSERT_EQ(waited, pid);
      EXPECT_TRUE(WIFSIGNALED(status) && std::count(row.endedBy.begin(), row.endedBy.end(),
                                                    WTERMSIG(status)) == 1)
          << "status " << status;
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        left.push_back(entry.path().filename().string());
      }
      std::string kept;
      if (std::ifstream in{dir + "/out.raw"}) std::getline(in, kept);
      std::filesystem::remove_all(dir);
      // The file committed before the signals, whole, and no temporary.
      EXPECT_EQ(left, std::vector<std::string>{"out.raw"});
      EXPECT_EQ(kept, "whole");
    }
  }
}

// A file's name may be as long as the folder takes (255 bytes on Linux): the temporary beside it
// must fit too, and a longer name is refused before the run. Guards against a valid 251-byte
// -o that failed after every frame had run ("cannot create a file beside it: File name too
// long"), and against a 260-byte one found out only then.
TEST(OutputFiles, ANameNearTheLongestIsWrittenAndALongerOneRefused) {
  char pattern[] = "/tmp/quorvix-output-files-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string longest = dir + "/" + std::string(NAME_MAX - 4, 'a') + ".raw";
  OutputFiles files;
  const OutputFiles::Id id = files.add(longest, "the output", "-o");
  std::string error;
  EXPECT_TRUE(files.check(error)) << error;
  StagedFile file;
  ASSERT_TRUE(files.stage(id, file, error)) << error;
  std::fputs("whole", file.file());
  EXPECT_TRUE(file.commit(error)) << error;
  EXPECT_TRUE(std::filesystem::exists(longest));
  OutputFiles tooLong;
  const std::string name = dir + "/" + std::string(NAME_MAX + 1, 'b');
  tooLong.add(name, "the output", "-o");
  EXPECT_FALSE(tooLong.check(error));
  EXPECT_EQ(error, "the output " + name + ": the file's name is 256 bytes, over the system's "
                   "limit of 255; give -o a name 1 bytes shorter");
  std::filesystem::remove_all(dir);
}

// What OutputFiles::check says of each of `outputs` (one run each) to a user who owns none of
// the files: "ok" for one it takes.
std::optional<std::string> checkAsAnotherUser(const std::vector<std::string>& outputs) {
  return quorvix_test::asAnotherUser([&outputs] {
    std::string said;
    for (const std::string& path : outputs) {
      OutputFiles files;
      files.add(path, "the output", "-o");
      std::string error;
      said += (files.check(error) ? std::string("ok") : error) + "\n";
    }
    return said;
  });
}

// A file is replaced by a rename, which asks only the folder's permission: a reference kept
// read-only would be replaced where writing into it is refused. Guards against a golden file
// made read-only (chmod a-w) being overwritten by -o.
TEST(OutputFiles, AReadOnlyFileIsNoOutput) {
  char pattern[] = "/tmp/quorvix-output-files-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  std::ofstream(dir + "/golden.png") << "golden";
  std::ofstream(dir + "/free.png") << "free";
  ASSERT_EQ(chmod((dir + "/golden.png").c_str(), 0444), 0);
  ASSERT_EQ(chmod((dir + "/free.png").c_str(), 0666), 0);
  std::filesystem::create_symlink("golden.png", dir + "/link.png");
  const std::optional<std::string> said =
      checkAsAnotherUser({dir + "/golden.png", dir + "/link.png", dir + "/free.png", dir + "/new.png"});
  std::filesystem::remove_all(dir);
  if (!said.has_value()) GTEST_SKIP() << "this process cannot run as another user (no setuid right)";
  const std::string refused = " is not writable (Permission denied); make it writable or give -o another path\n";
  EXPECT_EQ(*said, "the output " + dir + "/golden.png" + refused + "the output " + dir + "/link.png" +
                       refused + "ok\nok\n");
}

// Root may write any file, and access(W_OK) says so: a golden file kept read-only (chmod a-w)
// is refused by its mode all the same, for whoever runs.
TEST(OutputFiles, AFileWithNoWritePermissionIsReadOnlyForRootToo) {
  if (geteuid() != 0) GTEST_SKIP() << "the mode is what refuses only where access() would not: as root";
  char pattern[] = "/tmp/quorvix-output-files-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/golden.png") << "golden";
  std::ofstream(dir + "/owner.png") << "owner";
  ASSERT_EQ(chmod((dir + "/golden.png").c_str(), 0444), 0);
  ASSERT_EQ(chmod((dir + "/owner.png").c_str(), 0644), 0);
  std::string said;
  for (const char* name : {"/golden.png", "/owner.png"}) {
    OutputFiles files;
    files.add(dir + name, "the output", "-o");
    std::string error;
    said += (files.check(error) ? std::string("ok") : error) + "\n";
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(said, "the output " + dir + "/golden.png is read-only (mode 0444, no write permission "
                  "for anyone); make it writable or give -o another path\nok\n");
}

}  // namespace
}  // namespace quorvix_run
