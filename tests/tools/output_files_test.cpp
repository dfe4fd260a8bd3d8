// What a second SIGINT or SIGTERM leaves behind: quorvix-run's files are written beside their
// names by several threads at once, and a process ended at once must take every temporary with
// it, whichever thread the signal lands on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "output_files.h"

namespace quorvix_run {
namespace {

// In a child: threads that stage, write and commit or drop one file in `dir` as fast as they
// can, and the two signals sent to the process as a whole, as kill(1) sends them.
[[noreturn]] void stageUntilKilled(const std::string& dir) {
  catchInterrupts();
  OutputFiles files;
  const OutputFiles::Id id = files.add(dir + "/out.raw", "the output", "-o");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&files, id, t] {
      for (unsigned i = 0;; ++i) {
        StagedFile file;
        std::string error;
        if (!files.stage(id, file, error)) continue;
        std::fputs("whole", file.file());
        if ((i + t) % 2 == 0) file.commit(error);
      }
    });
  }
  usleep(20000);
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);
  sleep(10);
  std::_Exit(3);  // the second signal did not end the process
}

TEST(OutputFiles, ASecondSignalLeavesNoTemporaryWhileThreadsCreateThem) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    char pattern[] = "/tmp/quorvix-output-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) stageUntilKilled(dir);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // By whichever of the two came second: threads take them in either order.
    EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT))
        << "status " << status;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      left.push_back(entry.path().filename().string());
    }
    std::filesystem::remove_all(dir);
    // The committed file, whole, or nothing at all.
    if (!left.empty()) {
      EXPECT_EQ(left, std::vector<std::string>{"out.raw"});
    }
  }
}

}  // namespace
}  // namespace quorvix_run
