// Runs a piece of a test as a user who owns none of the test's files, for what only permissions
// stop: root writes through any of them, so a test run by root drops to nobody in a child.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quorvix_test {

// What `body` returns, run in a child process (as nobody when the test runs as root). Empty when
// the child could not drop its rights (no setuid right) or did not end normally.
template <typename Body>
std::optional<std::string> asAnotherUser(Body body) {
  int ends[2];
  if (pipe(ends) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(ends[0]);
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      std::_Exit(77);
    }
    const std::string said = body();
    const bool sent = write(ends[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    std::_Exit(sent ? 0 : 1);
  }
  close(ends[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(ends[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return said;
}

}  // namespace quorvix_test
