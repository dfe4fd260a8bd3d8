// Sessions, blocks and registrations of different threads do not disturb one another, and no
// lock of the emulator is held while a skeleton runs.
#include <pthread.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "fastrpc_test_util.h"

namespace fastrpc_test {
namespace {

using ThreadsTest = EmuTest;

// One thread's life: its own session, block and registered buffer, many calls, all given back.
// Returns the number of calls whose result or output was wrong.
int worker(uint8_t seed) {
  int faults = 0;
  Session s;
  if (s.openResult() != 0) return 1;
  for (int i = 0; i < 200; ++i) {
    Block in(64);
    Block backing(64);
    SharedView out(backing.fd(), 64);
    std::vector<uint8_t> copiedOut(64, 0);
    if (in.data() == nullptr || backing.data() == nullptr || out.data() == nullptr) return faults + 1;
    memset(in.data(), seed + i, 64);
    memset(out.data(), 0, 64);
    remote_register_buf(out.data(), 64, backing.fd());
    RemoteArg args[4];
    args[0].buf = {in.data(), 64};
    args[1].buf = {in.data(), 64};
    args[2].buf = {out.data(), 64};
    args[3].buf = {copiedOut.data(), 64};
    if (remote_handle64_invoke(s.handle(), fastrpc::makeScalars(2, 2, 2), args) != 0) ++faults;
    const std::vector<uint8_t> want(64, static_cast<uint8_t>(seed + i));
    if (std::vector<uint8_t>(out.data(), out.data() + 64) != want || copiedOut != want) ++faults;
    remote_register_buf(out.data(), 64, -1);
  }
  return faults + (s.close() != 0 ? 1 : 0);
}

TEST_F(ThreadsTest, IndependentSessionsRunSideBySide) {
  std::array<int, 4> faults{};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < faults.size(); ++t) {
    threads.emplace_back([&faults, t] { faults[t] = worker(static_cast<uint8_t>(t * 50)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults, (std::array<int, 4>{}));
  const emu::Counters c = emu::counters();
  EXPECT_EQ(c.invokes, 800u);
  EXPECT_EQ(c.allocs, 1600u);
  EXPECT_EQ(c.frees, 1600u);
  EXPECT_EQ(c.misuses, 0u);
}

TEST_F(ThreadsTest, NoLockIsHeldWhileTheSkeletonRuns) {
  // Method 5 returns only once a second caller has entered the skeleton: had the first call kept
  // the emulator locked, the second could not arrive and the first would give up with 1.
  Session a, b;
  ASSERT_EQ(a.openResult(), 0);
  ASSERT_EQ(b.openResult(), 0);
  int ra = -1, rb = -1;
  std::thread ta([&] { ra = remote_handle64_invoke(a.handle(), fastrpc::makeScalars(5, 0, 0), nullptr); });
  std::thread tb([&] { rb = remote_handle64_invoke(b.handle(), fastrpc::makeScalars(5, 0, 0), nullptr); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra, 0);
  EXPECT_EQ(rb, 0);
}

#if defined(__GLIBC__)
// A host may cancel a thread that waits in a call (here in the call itself; in a skeleton it is
// the same unwind). glibc cancels by unwinding the thread; the RPC layer's catch-all used to
// swallow that unwind, which ends the process in std::terminate. It must pass, and the call it
// cut short must be over: the session takes the next call without a word, and the block the
// call mapped can be freed without being named as still in use.
TEST_F(ThreadsTest, ThreadCancelledInACallUnwindsAndEndsTheCall) {
  Session s;
  ASSERT_EQ(s.openResult(), 0);
  Block block(64);
  struct Call {
    uint64_t handle;
    RemoteArg arg;
    int result = -99;  // stays unless the call returns
  } call{s.handle(), {}};
  call.arg.buf = {block.data(), 64};
  emu::duringCall(emu::CallKind::Invoke, 1, 2, [] {
    pthread_cancel(pthread_self());
    pthread_testcancel();
  });
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->result = remote_handle64_invoke(c->handle, fastrpc::makeScalars(2, 1, 0),
                                                     &c->arg);
                  return nullptr;
                },
                &call),
            0);
  void* exit = nullptr;
  ASSERT_EQ(pthread_join(thread, &exit), 0);
  EXPECT_EQ(exit, PTHREAD_CANCELED);
  EXPECT_EQ(call.result, -99);
  testing::internal::CaptureStderr();
  EXPECT_EQ(remote_handle64_invoke(s.handle(), fastrpc::makeScalars(2, 1, 0), &call.arg), 0);
  block.release();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(emu::counters().misuses, 0u);
}
#endif

}  // namespace
}  // namespace fastrpc_test
