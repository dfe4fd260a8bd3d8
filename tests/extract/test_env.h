// Helpers for the tests that run against the emulator's libraries: where they are, environment
// settings scoped to a test, and scratch files.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "emu_system_control.h"

namespace quorvix::test {

inline const std::string kEmuDir = QUORVIX_TEST_EMU_DIR;
inline const std::string kSystemLib = kEmuDir + "/libQnnSystem.so";
inline const std::string kSystemLibWithoutProviders = kEmuDir + "/libQnnSystemNoProviders.so";

// Sets (or, with nullopt, removes) one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A private directory for scratch files, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/quorvix_extract_XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~ScratchDir() {
    if (!path_.empty()) (void)std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string p = path_ + "/" + name;
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f != nullptr) {
      if (!bytes.empty()) (void)std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return p;
  }
  // A sparse file of `size` bytes: no data blocks are written.
  std::string sparse(const std::string& name, int64_t size) const {
    const std::string p = path_ + "/" + name;
    const int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd >= 0) {
      if (ftruncate(fd, size) != 0) perror("ftruncate");
      close(fd);
    }
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The emulated System library's call counters, read through a handle of the test's own.
class SystemCounters {
 public:
  SystemCounters() : handle_(dlopen(kSystemLib.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ != nullptr) {
      counts_ =
          reinterpret_cast<QuorvixEmuSysCallCountsFn>(dlsym(handle_, emusys::kCallCountsSymbol));
      reset_ =
          reinterpret_cast<QuorvixEmuSysResetCountsFn>(dlsym(handle_, emusys::kResetCountsSymbol));
    }
    if (reset_ != nullptr) reset_();
  }
  ~SystemCounters() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  SystemCounters(const SystemCounters&) = delete;
  SystemCounters& operator=(const SystemCounters&) = delete;
  bool ready() const { return counts_ != nullptr && reset_ != nullptr; }
  QuorvixEmuSysCounts counts() const { return counts_(); }

 private:
  void* handle_;
  QuorvixEmuSysCallCountsFn counts_ = nullptr;
  QuorvixEmuSysResetCountsFn reset_ = nullptr;
};

}  // namespace quorvix::test
