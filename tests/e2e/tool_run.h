// Starting quorvix-run for the end-to-end tests of faults: in a folder of its own, with its
// standard streams in another, under limits and environment variables, with signals sent to it
// at given moments; natively or through the cross build's emulator.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fault_test {

constexpr bool kNative = std::string_view(QUORVIX_RUN_LAUNCHER).empty();
// Sanitizers and qemu reserve far more address space than they use: no address-space cap there.
constexpr bool kCapAddressSpace = kNative && !QUORVIX_TEST_SANITIZED;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline uint64_t envNumber(const char* name, uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : otherwise;
}

// One run of the program: where, with what, and under which faults.
struct Faults {
  std::vector<std::pair<std::string, std::string>> env;
  size_t addressSpaceMiB = 0;  // 0: no cap
  uint64_t fileSizeBytes = 0;  // 0: no limit
  // Each signal with its delay after the previous one (the first: after the start).
  std::vector<std::pair<int, std::chrono::microseconds>> signals;
  // When set, the signals' delays count from when the run's standard output holds this text.
  std::string signalsAfterOutput;
};

struct Ended {
  int status = -1;      // the exit code, or 128 + the signal that ended the process
  bool killed = false;  // ended by a signal
  std::string out, err;
  double seconds = 0;
};

// Runs quorvix-run in `dir` (its standard streams go to `io`), sending the faults' signals.
inline Ended runTool(const std::string& dir, const std::string& io, const std::vector<std::string>& args,
              const Faults& faults) {
  // Everything the child needs is made here, before the fork: the tests fork from several
  // threads at once, and a child that allocated or took a lock (setenv's, stdio's) could wait
  // forever on one that another thread held at the fork. The child makes system calls only.
  std::vector<std::string> words;
  std::stringstream launcher(QUORVIX_RUN_LAUNCHER);
  for (std::string w; std::getline(launcher, w, '|');) {
    if (!w.empty()) words.push_back(w);
  }
  words.push_back(QUORVIX_RUN_PATH);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::pair<std::string, std::string>> settings = faults.env;
  if (faults.addressSpaceMiB != 0) {
    // One malloc arena: glibc reserves 64 MiB of address space for each thread's otherwise.
    settings.emplace_back("MALLOC_ARENA_MAX", "1");
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : settings) {
      replaced = replaced || (entry.size() > name.size() && entry[name.size()] == '=' &&
                              entry.substr(0, name.size()) == name);
    }
    if (!replaced) environment.emplace_back(entry);
  }
  for (const auto& [name, value] : settings) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outPath = io + "/stdout", errPath = io + "/stderr";
  const rlimit addressCap{faults.addressSpaceMiB << 20, faults.addressSpaceMiB << 20};
  const rlimit fileCap{faults.fileSizeBytes, faults.fileSizeBytes};

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // Ends a run that hangs, so that a hang fails the test rather than stopping it.
    alarm(120);
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
      _exit(127);
    }
    if (faults.addressSpaceMiB != 0) setrlimit(RLIMIT_AS, &addressCap);
    if (faults.fileSizeBytes != 0) setrlimit(RLIMIT_FSIZE, &fileCap);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (!faults.signalsAfterOutput.empty()) {
    // Polled, for at most the child's own alarm: a run that never prints it is killed by then.
    for (int i = 0; i < 12000; ++i) {
      if (readFile(io + "/stdout").find(faults.signalsAfterOutput) != std::string::npos) break;
      siginfo_t ended{};
      if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == pid) {
        break;  // ended without it: left for waitpid below
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (const auto& [signal, delay] : faults.signals) {
    std::this_thread::sleep_for(delay);
    kill(pid, signal);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Ended e;
  e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  e.killed = WIFSIGNALED(status);
  e.status = e.killed ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  e.out = readFile(io + "/stdout");
  e.err = readFile(io + "/stderr");
  return e;
}

}  // namespace fault_test
