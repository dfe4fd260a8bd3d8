// The per-frame path of the RPC layer is meant to stay allocation-free once warm (the frame
// benchmark compares it with a direct call). This binary counts every operator new of the
// process, the emulator's included, to hold it to that.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "fastrpc_test_util.h"

namespace {
std::atomic<uint64_t> newCalls{0};
// > 0: the n-th operator new from now fails with std::bad_alloc.
std::atomic<int> failNewAt{0};
}  // namespace

// Out of line: inlined into a caller, gcc's -Os sees free() given the result of operator new
// and reports a mismatched pair (-Wmismatched-new-delete), though these two are the pair.
__attribute__((noinline)) void* operator new(size_t n) {
  ++newCalls;
  if (failNewAt.load() > 0 && failNewAt.fetch_sub(1) == 1) throw std::bad_alloc();
  if (void* p = malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { free(p); }

namespace fastrpc_test {
namespace {

using AllocTest = EmuTest;

TEST_F(AllocTest, FrameCallsAllocateNothingWithTheCallLogOff) {
  Session s;
  ASSERT_EQ(s.openResult(), 0);
  // A frame as the library sends it: a primary-input block copied, registered images mapped.
  Block image(4096);
  Block result(4096);
  uint8_t block[44] = {};
  RemoteArg args[3];
  args[0].buf = {block, sizeof block};
  args[1].buf = {image.data(), 4096};
  args[2].buf = {result.data(), 4096};
  const uint32_t sc = fastrpc::makeScalars(3, 2, 1);
  auto frame = [&] {
    remote_register_buf(image.data(), 4096, image.fd());
    remote_register_buf(result.data(), 4096, result.fd());
    const int r = remote_handle64_invoke(s.handle(), sc, args);
    remote_register_buf(image.data(), 4096, -1);
    remote_register_buf(result.data(), 4096, -1);
    return r;
  };
  emu::setCallLogEnabled(false);
  ASSERT_EQ(frame(), 0);  // warm: the thread's DSP-side scratch has grown
  const uint64_t before = newCalls.load();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(frame(), 0);
  EXPECT_EQ(newCalls.load() - before, 0u);
}

// Guards against an allocation of the call log failing after the call counted as running: the
// exception left the session busy (every later call failed with kErrBusySession) and the
// frame's record linked into the running calls, where a later rpcmem_free read it.
TEST_F(AllocTest, AnInvokeOutOfMemoryFailsThatCallOnly) {
  setenv(emu::kStrictEnv, "1", 1);  // a busy session fails the call only in strict mode
  Session s;
  ASSERT_EQ(s.openResult(), 0);
  Block image(4096);
  uint8_t block[44] = {};
  RemoteArg args[2];
  args[0].buf = {block, sizeof block};
  args[1].buf = {image.data(), 4096};
  const uint32_t sc = fastrpc::makeScalars(3, 1, 1);
  remote_register_buf(image.data(), 4096, image.fd());
  int failed = 0;
  for (int n = 1; n <= 12; ++n) {
    SCOPED_TRACE("operator new " + std::to_string(n) + " of the invoke fails");
    failNewAt = n;
    const int r = remote_handle64_invoke(s.handle(), sc, args);
    const bool reached = failNewAt.load() == 0;
    failNewAt = 0;
    if (reached) {
      EXPECT_EQ(r, emu::kErrNoMemory);
      ++failed;
    }
    EXPECT_EQ(remote_handle64_invoke(s.handle(), sc, args), 0);
  }
  EXPECT_GT(failed, 1);  // the call log's allocations were among those failed
  remote_register_buf(image.data(), 4096, -1);
  unsetenv(emu::kStrictEnv);
}

// Guards against the note of another emulated library throwing std::bad_alloc out of its C
// entry: the System library's destructor notes its unload, and the exception left dlclose.
TEST_F(AllocTest, ANoteOutOfMemoryIsDroppedWithALine) {
  const auto note = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, emu::kNoteSymbol));
  ASSERT_NE(note, nullptr);
  testing::internal::CaptureStderr();
  failNewAt = 1;
  bool threw = false;
  try {
    note("libQnnSystem.so unloaded");
  } catch (...) {
    threw = true;
  }
  const bool reached = failNewAt.load() == 0;
  failNewAt = 0;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reached);
  EXPECT_FALSE(threw);
  EXPECT_NE(err.find("libQnnSystem.so unloaded"), std::string::npos) << err;
}

}  // namespace
}  // namespace fastrpc_test
