// One case in a process of its own, checked the way an integrator's CI would check a host: the
// child runs under the emulator's strict mode, and at its normal exit the emulator's exit report
// turns anything the library left behind (a session, a block, a registration) or any line of the
// RPC layer into exit status 86. A crash or an abort shows up as the signal that ended the child.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fastrpc/emu_control.h"

namespace quorvix::test {

struct ChildOutcome {
  int exitStatus = -1;  // when the child exited; -1 otherwise
  int signal = 0;       // the signal that ended it, 0 if none
  std::string stderrText;

  bool clean() const { return exitStatus == 0 && signal == 0; }
  std::string describe() const {
    std::string how = signal != 0 ? "killed by signal " + std::to_string(signal)
                                  : "exit status " + std::to_string(exitStatus);
    return how + (stderrText.empty() ? ", nothing on stderr" : ", stderr:\n" + stderrText);
  }
};

// Runs `body` in a forked child with strict mode on and the emulator's counters reset; the child
// exits through exit() with the body's result (0: its own checks passed), so that the exit
// report runs. Its stderr comes back whole.
template <typename Body>
ChildOutcome runInChild(Body&& body) {
  ChildOutcome outcome;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    outcome.stderrText = "pipe failed";
    return outcome;
  }
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[1]);
    setenv("QUORVIX_EMU_STRICT", "1", 1);
    emu::reset();
    const int code = body();
    fflush(stderr);
    exit(code);
  }
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    outcome.stderrText = "fork failed";
    return outcome;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    outcome.stderrText.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

// A check inside the child: says what is wrong on stderr and fails the child.
#define CHILD_CHECK(condition, what)                           \
  do {                                                         \
    if (!(condition)) {                                        \
      fprintf(stderr, "child check failed: %s (%s)\n", what, #condition); \
      return 1;                                                \
    }                                                          \
  } while (0)

}  // namespace quorvix::test
