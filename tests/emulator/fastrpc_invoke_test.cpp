// Calls: which buffers the skeleton sees in place and which as copies, what a fresh output
// buffer holds, when outputs are copied back, and what is counted.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fastrpc_test_util.h"

namespace fastrpc_test {
namespace {

class InvokeTest : public EmuTest {
 protected:
  void SetUp() override {
    EmuTest::SetUp();
    session_ = std::make_unique<Session>();
    ASSERT_EQ(session_->openResult(), 0);
  }
  void TearDown() override {
    session_.reset();
    EmuTest::TearDown();
  }
  uint64_t handle() const { return session_->handle(); }

  SkelProbe probe_;
  std::unique_ptr<Session> session_;
};

std::vector<uint8_t> bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

std::vector<uint8_t> ramp(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Memory that a buffer of a call can lie in: a 100-byte rpcmem block (its page holds 4096, so a
// buffer may run past the block's end and still be readable), a plain heap buffer, and a second
// mapping of another block's memory, of which the first 128 bytes are registered under that
// block's descriptor.
struct Memory {
  Block block{100};
  Block backing{256};
  SharedView registered{backing.fd(), 256};  // the first 128 registered
  std::vector<uint8_t> heap = std::vector<uint8_t>(128);
  Memory() { remote_register_buf(registered.data(), 128, backing.fd()); }
  ~Memory() { remote_register_buf(registered.data(), 128, -1); }
};

enum class Placement { Mapped, Copied, Refused };

struct PlacementCase {
  const char* name;
  std::function<RemoteBuf(Memory&)> buffer;
  Placement placement;
};

// A buffer that starts in a block or region and runs past its end is refused: copying it would
// read or write whatever lies beyond.
const PlacementCase kPlacements[] = {
    {"whole rpcmem block", [](Memory& m) { return RemoteBuf{m.block.data(), 100}; },
     Placement::Mapped},
    {"inside an rpcmem block", [](Memory& m) { return RemoteBuf{m.block.data() + 16, 64}; },
     Placement::Mapped},
    {"running past an rpcmem block", [](Memory& m) { return RemoteBuf{m.block.data() + 64, 64}; },
     Placement::Refused},
    {"whole registered region", [](Memory& m) { return RemoteBuf{m.registered.data(), 128}; },
     Placement::Mapped},
    {"inside a registered region",
     [](Memory& m) { return RemoteBuf{m.registered.data() + 8, 32}; }, Placement::Mapped},
    {"running past a registered region",
     [](Memory& m) { return RemoteBuf{m.registered.data() + 120, 16}; }, Placement::Refused},
    {"region registered and removed",
     [](Memory& m) {
       remote_register_buf(m.registered.data() + 128, 128, m.backing.fd());
       remote_register_buf(m.registered.data() + 128, 128, -1);
       return RemoteBuf{m.registered.data() + 128, 128};
     },
     Placement::Copied},
    {"plain heap", [](Memory& m) { return RemoteBuf{m.heap.data(), 128}; }, Placement::Copied},
};

TEST_F(InvokeTest, InputsInSharedMemoryAreMappedAndOthersCopied) {
  for (const PlacementCase& c : kPlacements) {
    SCOPED_TRACE(c.name);
    Memory m;
    RemoteArg arg;
    arg.buf = c.buffer(m);
    const std::vector<uint8_t> contents = ramp(arg.buf.nLen, 0x10);
    memcpy(arg.buf.pv, contents.data(), contents.size());
    const int callsBefore = probe_.report().calls;
    testing::internal::CaptureStderr();
    const int result = remote_handle64_invoke(handle(), fastrpc::makeScalars(2, 1, 0), &arg);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.placement == Placement::Refused) {
      EXPECT_EQ(result, emu::kErrBufferOverrun);
      EXPECT_NE(err.find("past the end"), std::string::npos) << err;
      EXPECT_EQ(probe_.report().calls, callsBefore);
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "");
    const bool mapped = c.placement == Placement::Mapped;
    const TestSkelReport r = probe_.report();
    ASSERT_EQ(r.bufs.size(), 1u);
    EXPECT_EQ(r.bufs[0].pv == arg.buf.pv, mapped);
    EXPECT_EQ(r.bufs[0].bytes, contents);
    const emu::InvokeStats stats = emu::counters().lastInvoke;
    EXPECT_EQ(stats.bytesMapped, mapped ? arg.buf.nLen : 0);
    EXPECT_EQ(stats.bytesCopied, mapped ? 0 : arg.buf.nLen);
  }
}

TEST_F(InvokeTest, OutputsInSharedMemoryAreMappedAndOthersFreshAndCopiedBack) {
  for (const PlacementCase& c : kPlacements) {
    SCOPED_TRACE(c.name);
    Memory m;
    RemoteArg args[2];
    args[1].buf = c.buffer(m);
    const size_t len = args[1].buf.nLen;
    const std::vector<uint8_t> before = ramp(len, 0x40);
    memcpy(args[1].buf.pv, before.data(), len);
    std::vector<uint8_t> in = ramp(len, 0x80);
    args[0].buf = {in.data(), len};
    testing::internal::CaptureStderr();
    const int result = remote_handle64_invoke(handle(), fastrpc::makeScalars(2, 1, 1), args);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.placement == Placement::Refused) {
      EXPECT_EQ(result, emu::kErrBufferOverrun);
      EXPECT_NE(err.find("past the end"), std::string::npos) << err;
      EXPECT_EQ(bytes(args[1].buf.pv, len), before);  // nothing written
      continue;
    }
    EXPECT_EQ(result, 0);
    const bool mapped = c.placement == Placement::Mapped;
    const TestSkelReport r = probe_.report();
    ASSERT_EQ(r.bufs.size(), 2u);
    EXPECT_EQ(r.bufs[1].pv == args[1].buf.pv, mapped);
    // Only a mapped output shows the skeleton what the caller left there; a fresh one holds the
    // emulator's fill pattern, never the caller's bytes.
    EXPECT_EQ(r.bufs[1].bytes, mapped ? before : std::vector<uint8_t>(len, 0xA5));
    EXPECT_EQ(bytes(args[1].buf.pv, len), in);
    const emu::InvokeStats stats = emu::counters().lastInvoke;
    EXPECT_EQ(stats.bytesMapped, mapped ? len : 0);
    EXPECT_EQ(stats.bytesCopied, mapped ? len : 2 * len);  // the heap input, and the way back
  }
}

// Guards against rpcmem_free unmapping a block that a running call's skeleton is reading: the
// host freeing a frame buffer from another thread crashed the process inside the skeleton, where
// a device keeps the buffer mapped for the DSP until the call completes. The block is released
// at once, named as the running call's argument, and unmapped when the call returns; a block
// that no running call maps is freed without a word.
TEST_F(InvokeTest, BlockReleasedDuringACallThatMapsItStaysMappedUntilTheCallReturns) {
  Block block(4096);
  Block unrelated(64);
  ASSERT_NE(block.data(), nullptr);
  const std::vector<uint8_t> frame = ramp(4096, 0x11);
  memcpy(block.data(), frame.data(), frame.size());
  const int fd = block.fd();
  void* const addr = block.data();
  std::vector<uint8_t> out(4096);
  RemoteArg args[2];
  args[0].buf = {addr, 4096};
  args[1].buf = {out.data(), out.size()};
  Session other;
  ASSERT_EQ(other.openResult(), 0);
  std::string err;
  emu::duringCall(emu::CallKind::Invoke, 1, 2, [&] {
    testing::internal::CaptureStderr();
    unrelated.release();
    block.release();  // on the host's side, while the skeleton is about to read the block
    EXPECT_TRUE(emu::liveBlocks().empty()) << "released at once";
    // Still mapped, but released: a new call that uses it is refused, not copied.
    RemoteArg stale;
    stale.buf = {addr, 4096};
    EXPECT_EQ(remote_handle64_invoke(other.handle(), fastrpc::makeScalars(2, 1, 0), &stale),
              emu::kErrReleasedBuffer);
    // Its memory is still a shared mapping of its descriptor, yet it is no memory to register.
    remote_register_buf(addr, 4096, fd);
    EXPECT_TRUE(emu::registrations().empty());
    remote_register_buf(addr, 4096, -1);
    err = testing::internal::GetCapturedStderr();
  });
  EXPECT_EQ(remote_handle64_invoke(handle(), fastrpc::makeScalars(2, 1, 1), args), 0);
  EXPECT_EQ(out, frame) << "the skeleton read the block's bytes, not a hole";
  char freed[512];
  snprintf(freed, sizeof freed,
           "libcdsprpc (emulator): rpcmem_free(%p): the block of 4096 bytes is argument 0 of a "
           "call still running (method 2 on handle 0x%llx): released now, and kept mapped until "
           "that call returns; free a block only after the last call that uses it\n",
           addr, static_cast<unsigned long long>(handle()));
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), freed);
  EXPECT_NE(err.find("that rpcmem_free released: refused before the skeleton runs"),
            std::string::npos)
      << err;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the block's descriptor is closed once the call is done";
  unsigned char resident = 0;
  EXPECT_EQ(mincore(addr, 4096, &resident), -1) << "the block is unmapped once the call is done";
  EXPECT_EQ(errno, ENOMEM);
  char refused[256];
  snprintf(refused, sizeof refused,
           "remote_register_buf(%p, 4096, %d): the address lies in the rpcmem block at %p (4096 "
           "bytes) that rpcmem_free released: not registered",
           addr, fd, addr);
  EXPECT_NE(err.find(refused), std::string::npos) << err;
  EXPECT_EQ(emu::counters().misuses, 3u) << "the free under the call, the stale call and its "
                                            "registration only";
}

TEST_F(InvokeTest, FailedCallCopiesNoOutputBack) {
  std::vector<uint8_t> in = ramp(16, 1);
  std::vector<uint8_t> out(16, 0x33);
  Block mappedOut(16);
  memset(mappedOut.data(), 0x33, 16);
  RemoteArg args[4];
  args[0].buf = {in.data(), 16};
  args[1].buf = {out.data(), 16};
  args[2].buf = {mappedOut.data(), 16};
  args[3].h = 12;  // the echo's result
  EXPECT_EQ(remote_handle64_invoke(handle(), fastrpc::makeScalars(2, 1, 2, 1), args), 12);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0x33));
  // A mapped output is the caller's memory: what the skeleton wrote stays, as on a device.
  EXPECT_EQ(bytes(mappedOut.data(), 16), in);
  const emu::InvokeStats stats = emu::counters().lastInvoke;
  EXPECT_EQ(stats.bytesCopied, 16u);
  EXPECT_EQ(stats.bytesMapped, 16u);
}

TEST_F(InvokeTest, HandlesPassInAndOut) {
  RemoteArg args[3];
  args[0].h = 0;  // input handle: the echo returns it
  args[1].h64 = 1;
  args[2].h64 = 2;
  EXPECT_EQ(remote_handle64_invoke(handle(), fastrpc::makeScalars(2, 0, 0, 1, 2), args), 0);
  EXPECT_EQ(args[1].h64, kTestSkelOutHandle);
  EXPECT_EQ(args[2].h64, kTestSkelOutHandle + 1);
}

TEST_F(InvokeTest, TotalsAddUpOverCalls) {
  Block shared(40);
  std::vector<uint8_t> plain(24);
  RemoteArg args[2];
  args[0].buf = {shared.data(), 40};
  args[1].buf = {plain.data(), 24};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(remote_handle64_invoke(handle(), fastrpc::makeScalars(2, 2, 0), args), 0);
  }
  const emu::Counters c = emu::counters();
  EXPECT_EQ(c.invokes, 3u);
  EXPECT_EQ(c.total.bytesMapped, 120u);
  EXPECT_EQ(c.total.bytesCopied, 72u);
}

TEST_F(InvokeTest, ManyArgumentsAndEmptyBuffers) {
  // More arguments than the emulator keeps on its stack, with empty buffers among them.
  constexpr uint32_t kIn = 20, kOut = 20;
  std::vector<std::vector<uint8_t>> ins, outs;
  std::vector<RemoteArg> args(kIn + kOut);
  for (uint32_t i = 0; i < kIn; ++i) {
    ins.push_back(ramp(i, static_cast<uint8_t>(i)));
    outs.emplace_back(i, 0);
    args[i].buf = {i == 0 ? nullptr : ins[i].data(), i};
    args[kIn + i].buf = {i == 0 ? nullptr : outs[i].data(), i};
  }
  EXPECT_EQ(remote_handle64_invoke(handle(), fastrpc::makeScalars(2, kIn, kOut), args.data()), 0);
  EXPECT_EQ(outs, ins);
}

TEST_F(InvokeTest, BuffersNoMemoryCouldHoldAreRefusedBeforeAnyRead) {
  uint8_t byte = 0;
  struct Case {
    const char* name;
    RemoteBuf buf;
    int result;
  };
  const Case cases[] = {
      {"null with a length", {nullptr, 4}, emu::kErrBadArgs},
      {"2^63 bytes", {&byte, uint64_t{1} << 63}, emu::kErrNoMemory},
      {"all but 8 of the address space", {&byte, ~uint64_t{0} - 8}, emu::kErrNoMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteArg args[2];
    args[0].buf = {&byte, 1};
    args[1].buf = c.buf;
    testing::internal::CaptureStderr();
    EXPECT_EQ(remote_handle64_invoke(handle(), fastrpc::makeScalars(2, 2, 0), args), c.result);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(probe_.report().calls, 0);
}

using InvokeDeathTest = InvokeTest;

// A fault ends the process on a signal. Under a sanitizer its handler reports the fault instead
// and exits with a status of its own (1, or 66 under ThreadSanitizer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FASTRPC_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FASTRPC_TEST_SANITIZED 1
#endif
#endif

#ifdef FASTRPC_TEST_SANITIZED
constexpr const char* kFaultReport = "SEGV|BUS";
bool faulted(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3 &&
         WEXITSTATUS(status) != 4;
}
#else
constexpr const char* kFaultReport = "";
bool faulted(int status) {
  return WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS);
}
#endif

// Keeps a block in the skeleton, checks that the kept pointer reads it, releases the block and
// reads through the pointer again. Returns only when that last read did not fault.
void readReleasedBlock(uint64_t h) {
  Block b(64);
  b.data()[0] = 42;
  RemoteArg arg;
  arg.buf = {b.data(), 64};
  remote_handle64_invoke(h, fastrpc::makeScalars(3, 1, 0), &arg);
  if (remote_handle64_invoke(h, fastrpc::makeScalars(4, 0, 0), nullptr) != 42) _exit(3);
  b.release();
  remote_handle64_invoke(h, fastrpc::makeScalars(4, 0, 0), nullptr);
  _exit(4);
}

// Guards against rpcmem_free leaving the block mapped: a skeleton that kept a pointer into it
// would read stale bytes instead of faulting as on the device.
TEST_F(InvokeDeathTest, SkeletonReadingAReleasedBlockFaults) {
  EXPECT_EXIT(readReleasedBlock(handle()), faulted, kFaultReport);
}

}  // namespace
}  // namespace fastrpc_test
