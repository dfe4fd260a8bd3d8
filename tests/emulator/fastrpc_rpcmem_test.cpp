// rpcmem: real shared memory with a descriptor, the checks on heap, flags and size, injected
// allocation failures and the live-memory counters.
#include <sys/mman.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fastrpc_test_util.h"

namespace fastrpc_test {
namespace {

using RpcmemTest = EmuTest;

// A refusal names the value and the one the emulator serves: a host ported from another heap or
// flag set learns from the line what to pass.
TEST_F(RpcmemTest, OnlyTheSystemHeapWithDefaultFlagsAndAPositiveSizeIsServed) {
  struct Case {
    int heap;
    uint32_t flags;
    int size;
    const char* says;  // after "rpcmem_alloc(heapid H, flags F, size S): "; null when served
  };
  // These two texts lack their subject, which depends on the row; the loop puts the refused value
  // in front before it compares.
  const char* heap = "is not served: the emulator serves the system heap, heap id 25, only";
  const char* flags = "are not served: the emulator serves the default flags, 1 (cached), only";
  const Case cases[] = {
      {25, 1, 1, nullptr},
      {25, 1, 4096, nullptr},
      {25, 1, 5000, nullptr},
      {25, 1, 0, "size 0 is below 1: ask for the bytes the buffer holds"},
      {25, 1, -1, "size -1 is below 1: ask for the bytes the buffer holds"},
      {22, 1, 64, heap},
      {0, 1, 64, heap},
      {25, 0, 64, flags},
      {25, 3, 64, flags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.heap << "/" << c.flags << "/" << c.size);
    testing::internal::CaptureStderr();
    void* p = rpcmem_alloc(c.heap, c.flags, c.size);
    const std::string err = testing::internal::GetCapturedStderr();
    // A row without a refusal text expects a block, and a row with one expects null.
    EXPECT_EQ(p != nullptr, c.says == nullptr);
    // Freed at once, after the capture has ended, so that no row leaves a block behind.
    if (p != nullptr) rpcmem_free(p);
    if (c.says == nullptr) {
      EXPECT_EQ(err, "");
      continue;
    }
    const std::string call = "rpcmem_alloc(heapid " + std::to_string(c.heap) + ", flags " +
                             std::to_string(c.flags) + ", size " + std::to_string(c.size) + "): ";
    std::string says = c.says;
    // says is a std::string, so this compares text, not pointers. The row {22, 1, 64} becomes
    // "heap id 22 is not served: ...", which no longer equals flags, so the next line leaves it
    // alone.
    if (says == heap) says = "heap id " + std::to_string(c.heap) + " " + says;
    if (says == flags) says = "flags " + std::to_string(c.flags) + " " + says;
    EXPECT_EQ(err, "libcdsprpc (emulator): " + call + says + "; null is returned\n");
  }
}

TEST_F(RpcmemTest, BlockIsSharedMemoryBehindItsDescriptor) {
  // 5000 is no multiple of a 4096-byte page, so the size checks below would notice a size rounded
  // up to whole pages.
  Block b(5000);
  ASSERT_NE(b.data(), nullptr);
  const int fd = b.fd();
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 5000);
  // A second mapping of the descriptor sees the block's bytes, both ways.
  void* view = mmap(nullptr, 5000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(view, MAP_FAILED);
  // The fill has to come before the write through view, or it would overwrite the 7 in the last
  // byte, 4999. Byte 0 then shows the way from block to view, byte 4999 the way back.
  memset(b.data(), 0x5a, 5000);
  static_cast<uint8_t*>(view)[4999] = 7;
  EXPECT_EQ(static_cast<uint8_t*>(view)[0], 0x5a);
  EXPECT_EQ(b.data()[4999], 7);
  // Only the extra mapping goes; the block has to be still listed as live in the checks that
  // follow.
  munmap(view, 5000);

  const std::vector<emu::BlockInfo> live = emu::liveBlocks();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].addr, b.data());
  EXPECT_EQ(live[0].size, 5000);
  EXPECT_EQ(live[0].fd, fd);
}

TEST_F(RpcmemTest, FreeingAnUnknownOrReleasedBlockIsReported) {
  int local = 0;
  // Allocated by hand because the test needs an address whose block has already been freed, to
  // free it a second time.
  void* released = rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, 32);
  ASSERT_NE(released, nullptr);
  rpcmem_free(released);
  // A released address is told apart from one that was never a block, and its old size is named.
  // Null is reported as well, unlike with the C library's free.
  const std::pair<void*, std::string> cases[] = {
      {&local, "not an rpcmem block"},
      {released, "the block of 32 bytes was released already; free each block once"},
      {nullptr, "not an rpcmem block"},
  };
  for (const auto& [p, says] : cases) {
    testing::internal::CaptureStderr();
    rpcmem_free(p);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rpcmem_free"), std::string::npos) << err;
    EXPECT_NE(err.find(says), std::string::npos) << err;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(rpcmem_to_fd(&local), -1);
  const std::string toFd = testing::internal::GetCapturedStderr();
  EXPECT_NE(toFd.find("): not an rpcmem block, so it has no descriptor (-1 is returned); pass an "
                      "address that rpcmem_alloc returned"),
            std::string::npos)
      << toFd;
  const emu::Counters c = emu::counters();
  // Only the first, valid free counts as a free. The misuses are the three refused frees and the
  // one rpcmem_to_fd on a local variable.
  EXPECT_EQ(c.frees, 1u);
  EXPECT_EQ(c.misuses, 4u);
}

TEST_F(RpcmemTest, InjectedFailureHitsTheKthAllocationOnly) {
  // The count starts at this call: the third allocation from here returns null, and the fourth and
  // fifth are served again.
  emu::failRpcmemAllocAt(3);
  std::vector<bool> served;
  for (int i = 0; i < 5; ++i) {
    void* p = rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, 8);
    served.push_back(p != nullptr);
    if (p != nullptr) rpcmem_free(p);
  }
  EXPECT_EQ(served, (std::vector<bool>{true, true, false, true, true}));
  // Five were asked for and one was refused by the injection, so four are counted: allocs holds
  // served allocations only.
  EXPECT_EQ(emu::counters().allocs, 4u);

  emu::failRpcmemAllocAt(1);
  // Without the cancelling zero, the pending failure would hit the very next allocation, which is
  // the Block below.
  emu::failRpcmemAllocAt(0);  // cancels
  Block b(8);
  EXPECT_NE(b.data(), nullptr);
}

TEST_F(RpcmemTest, CountersFollowLiveMemoryAndItsPeak) {
  // The order is live blocks, live bytes, peak bytes, allocations, frees; each expected list below
  // is read in that order.
  auto live = [] {
    const emu::Counters c = emu::counters();
    return std::vector<uint64_t>{c.liveBlocks, c.liveBytes, c.peakLiveBytes, c.allocs, c.frees};
  };
  // Allocated before the reset on purpose: it shows that the reset clears allocs and frees but
  // keeps the 100 live bytes.
  Block keep(100);
  emu::reset();  // live memory stays counted; the peak starts again from it
  EXPECT_EQ(live(), (std::vector<uint64_t>{1, 100, 100, 0, 0}));
  {
    Block a(200);
    Block b(300);
    // 100 + 200 + 300 = 600 bytes in three blocks, but only two allocations since the reset.
    EXPECT_EQ(live(), (std::vector<uint64_t>{3, 600, 600, 2, 0}));
  }
  // Leaving the scope freed a and b, so 100 bytes are live again while the peak stays at 600.
  EXPECT_EQ(live(), (std::vector<uint64_t>{1, 100, 600, 2, 2}));
  // Only the peak falls back, from 600 to the 100 bytes now live; the counts of allocations and
  // frees go on.
  emu::resetPeak();
  EXPECT_EQ(live(), (std::vector<uint64_t>{1, 100, 100, 2, 2}));
}

}  // namespace
}  // namespace fastrpc_test
