// Shared pieces of the RPC emulator's tests: the test skeleton's URI and report, and a fixture
// that points the emulator at the test skeleton and checks that every test gives back its
// sessions, blocks and registrations.
#pragma once

#include <dlfcn.h>
#include <sys/mman.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "fastrpc/emu_control.h"
#include "fastrpc_test_skel.h"
#include "platform/fastrpc.h"

namespace fastrpc_test {

inline std::string skelPath() { return std::string(FASTRPC_TEST_DSP_DIR) + "/" + kTestSkelFile; }

inline std::string skelUri(const std::string& modver = "1.0") {
  return std::string("file:///") + kTestSkelFile + "?" + kTestSkelEntry + "&_modver=" + modver +
         "&_dom=cdsp";
}

inline bool skelLoaded() {
  void* h = dlopen(skelPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// Holds the test skeleton loaded, so that its report outlives the sessions a test closes.
class SkelProbe {
 public:
  SkelProbe() : lib_(dlopen(skelPath().c_str(), RTLD_NOW)) {
    if (lib_ != nullptr) fn_ = reinterpret_cast<TestSkelReportFn>(dlsym(lib_, "fastrpc_test_skel_report"));
  }
  ~SkelProbe() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  SkelProbe(const SkelProbe&) = delete;
  SkelProbe& operator=(const SkelProbe&) = delete;

  TestSkelReport report() const {
    TestSkelReport r;
    if (fn_ != nullptr) fn_(&r);
    return r;
  }
  bool ok() const { return fn_ != nullptr; }

 private:
  void* lib_;
  TestSkelReportFn fn_ = nullptr;
};

class Session {
 public:
  explicit Session(const std::string& uri = skelUri()) : result_(remote_handle64_open(uri.c_str(), &h_)) {}
  ~Session() {
    if (result_ == 0 && !closed_) remote_handle64_close(h_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int openResult() const { return result_; }
  uint64_t handle() const { return h_; }
  int close() {
    closed_ = true;
    return remote_handle64_close(h_);
  }

 private:
  uint64_t h_ = 0;
  int result_;
  bool closed_ = false;
};

// One rpcmem block, freed at the end of its scope.
class Block {
 public:
  explicit Block(int size) : size_(size), p_(rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, size)) {}
  ~Block() {
    if (p_ != nullptr) rpcmem_free(p_);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  uint8_t* data() const { return static_cast<uint8_t*>(p_); }
  int size() const { return size_; }
  int fd() const { return rpcmem_to_fd(p_); }
  void release() {
    rpcmem_free(p_);
    p_ = nullptr;
  }

 private:
  int size_;
  void* p_;
};

// A second mapping of an rpcmem block's memory, made by the host itself from the block's
// descriptor: shared memory outside every rpcmem block, which only a registration makes known.
class SharedView {
 public:
  SharedView(int fd, size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    p_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~SharedView() {
    if (p_ != nullptr) munmap(p_, size_);
  }
  SharedView(const SharedView&) = delete;
  SharedView& operator=(const SharedView&) = delete;

  uint8_t* data() const { return p_; }

 private:
  size_t size_;
  uint8_t* p_;
};

class EmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(emu::kDspPathEnv, FASTRPC_TEST_DSP_DIR, 1);
    emu::reset();
    emu::setCallLogEnabled(true);
  }
  // Whatever a test took it must have given back: a leak here is a fault of the emulator's
  // bookkeeping or of the test.
  void TearDown() override {
    EXPECT_TRUE(emu::openSessions().empty());
    EXPECT_TRUE(emu::liveBlocks().empty());
    EXPECT_TRUE(emu::registrations().empty());
    // The mistakes a test makes on purpose are its own: in strict mode they must not fail the
    // process at exit.
    emu::reset();
  }
};

}  // namespace fastrpc_test
