// How many temporaries a signal that ends quorvix-run at once can take with it, and what a
// signal does once the run's status is settled.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "interrupt.h"
#include "output_files.h"

namespace quorvix_run {
namespace {

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

std::string freshDir() {
  char pattern[] = "/tmp/quorvix-temporaries-XXXXXX";
  if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

// In a child: `live` temporaries of a pattern open at once, as 64 workers and 64 buffer pairs
// with a trace, timings and a log file hold 67, then `signal` to the process. Exits 0 when the
// signal did not end it.
[[noreturn]] void holdTemporaries(const std::string& dir, int live, int signal, bool settled) {
  const rlimit noCore{0, 0};  // SIGQUIT's core is not what this looks at
  setrlimit(RLIMIT_CORE, &noCore);
  catchInterrupts();
  alarm(10);
  OutputFiles files;
  FileNamePattern pattern;
  std::string error;
  if (!pattern.parse(dir + "/frame_%04d.png", error)) std::_Exit(4);
  const OutputFiles::Id id = files.addPattern(pattern, static_cast<uint64_t>(live), "the output", "-o");
  std::vector<StagedFile> staged(static_cast<size_t>(live));
  for (int i = 0; i < live; ++i) {
    if (!files.stage(id, static_cast<uint64_t>(i), staged[static_cast<size_t>(i)], error)) std::_Exit(5);
    std::fputs("part of a frame", staged[static_cast<size_t>(i)].file());
  }
  if (settled) holdInterrupts();
  raise(signal);
  std::_Exit(0);
}

// Every temporary goes with a process that a SIGHUP, a SIGQUIT or a second SIGINT ends, however
// many are open. Guards against a fixed table of 64 that left the rest, several MB each.
TEST(Temporaries, ASignalThatEndsTheRunTakesEveryOneWithIt) {
  struct Row {
    int live;
    std::vector<int> signals;  // the last one ends the process
  };
  const Row rows[] = {{1, {SIGHUP}}, {67, {SIGHUP}}, {300, {SIGQUIT}}, {130, {SIGINT, SIGTERM}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.live) + " temporaries, signal " + std::to_string(row.signals.back()));
    const std::string dir = freshDir();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The first signals of a row only ask the run to stop.
      for (size_t i = 0; i + 1 < row.signals.size(); ++i) {
        catchInterrupts();
        raise(row.signals[i]);
      }
      holdTemporaries(dir, row.live, row.signals.back(), false);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signals.back()) << "status " << status;
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{});
    std::filesystem::remove_all(dir);
  }
}

// Once the status is settled, a signal ends nothing: the reports then written say the status
// the process exits with. Guards against a SIGHUP after the summary ending the run with 129 while
// the summary said 130.
TEST(Temporaries, ASignalAfterTheStatusIsSettledWaitsForTheExit) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    const std::string dir = freshDir();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) holdTemporaries(dir, 3, signal, true);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace quorvix_run
