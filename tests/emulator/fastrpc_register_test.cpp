// Buffer registration: what is accepted, what is refused and reported, and removal.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fastrpc_test_util.h"

namespace fastrpc_test {
namespace {

using RegisterTest = EmuTest;

// The order of the members matters: they are initialised as declared, and view is built from b's
// descriptor, so b has to stand before it.
struct Fixture {
  Block a{256};
  Block b{256};
  SharedView view{b.fd(), 256};  // b's memory, mapped by the host itself
  std::vector<uint8_t> heap = std::vector<uint8_t>(256);
  // Far above what the test opens, so that no descriptor opened meanwhile (gtest's capture of
  // stderr opens one) can take its number.
  static constexpr int closedFd = 4000;
};

// The arguments of one remote_register_buf call. With an fd of -1 the call is a removal, which has
// to repeat the address and size of a registration.
struct Call {
  void* addr;
  int size;
  int fd;
};

struct RegisterCase {
  const char* name;
  // A function instead of a finished Call, because the addresses and descriptors exist only once
  // the loop has built the Fixture for the row.
  std::function<Call(Fixture&)> call;
  bool accepted;
};

TEST_F(RegisterTest, RegistrationMustNameTheMemorysOwnDescriptor) {
  // The "closed descriptor" row proves something only while this number is really unused; fcntl
  // returns -1 for a descriptor that is not open.
  ASSERT_EQ(fcntl(Fixture::closedFd, F_GETFD), -1);
  // The end of a 256-byte block is tested from offset 200: 57 bytes would end at 257, one too far,
  // and 100 at 300. The accepted part ends at 64 + 64 = 128, well inside.
  const RegisterCase cases[] = {
      {"rpcmem block under its descriptor", [](Fixture& f) { return Call{f.a.data(), 256, f.a.fd()}; }, true},
      {"part of a block under its descriptor",
       [](Fixture& f) { return Call{f.a.data() + 64, 64, f.a.fd()}; }, true},
      {"a shared mapping of a block under the block's descriptor",
       [](Fixture& f) { return Call{f.view.data(), 256, f.b.fd()}; }, true},
      {"heap memory under a block's descriptor",
       [](Fixture& f) { return Call{f.heap.data(), 256, f.b.fd()}; }, false},
      {"a shared mapping under another block's descriptor",
       [](Fixture& f) { return Call{f.view.data(), 256, f.a.fd()}; }, false},
      {"rpcmem block under another block's descriptor",
       [](Fixture& f) { return Call{f.a.data(), 256, f.b.fd()}; }, false},
      {"past the end of a block", [](Fixture& f) { return Call{f.a.data() + 200, 100, f.a.fd()}; }, false},
      {"one byte past the end of a block",
       [](Fixture& f) { return Call{f.a.data() + 200, 57, f.a.fd()}; }, false},
      {"closed descriptor", [](Fixture& f) { return Call{f.heap.data(), 256, f.closedFd}; }, false},
      {"descriptor -2", [](Fixture& f) { return Call{f.heap.data(), 256, -2}; }, false},
      {"size 0", [](Fixture& f) { return Call{f.heap.data(), 0, f.b.fd()}; }, false},
      {"null address", [](Fixture& f) { return Call{nullptr, 256, f.b.fd()}; }, false},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The misuse count below is an exact 0 or 1 for each row, so it has to start from zero every
    // time.
    emu::reset();
    Fixture f;
    const Call call = c.call(f);
    // Capturing starts after the fixture and the arguments are ready, so err holds only what the
    // registration itself prints.
    testing::internal::CaptureStderr();
    remote_register_buf(call.addr, call.size, call.fd);
    const std::string err = testing::internal::GetCapturedStderr();
    // Silence and acceptance go together: an accepted row prints nothing and counts no misuse, a
    // refused one prints something and counts exactly one.
    EXPECT_EQ(err.empty(), c.accepted) << err;
    EXPECT_EQ(emu::counters().misuses, c.accepted ? 0u : 1u);
    const std::vector<emu::Registration> regs = emu::registrations();
    if (c.accepted) {
      ASSERT_EQ(regs.size(), 1u);
      EXPECT_EQ(regs[0].addr, call.addr);
      EXPECT_EQ(regs[0].size, call.size);
      EXPECT_EQ(regs[0].fd, call.fd);
      // The same address and size with descriptor -1 take the registration back before the fixture
      // releases its memory.
      remote_register_buf(call.addr, call.size, -1);
      EXPECT_TRUE(emu::registrations().empty());
    } else {
      EXPECT_TRUE(regs.empty());
    }
  }
}

TEST_F(RegisterTest, RemovalMustMatchARegistration) {
  Fixture f;
  remote_register_buf(f.view.data(), 256, f.b.fd());
  // The first attempt has the right size but starts one byte late, the second has the right
  // address but half the size. Neither may remove the registration or shorten it.
  for (Call c : {Call{f.view.data() + 1, 256, -1}, Call{f.view.data(), 128, -1}}) {
    testing::internal::CaptureStderr();
    remote_register_buf(c.addr, c.size, c.fd);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(emu::registrations().size(), 1u);
  remote_register_buf(f.view.data(), 256, -1);
  EXPECT_TRUE(emu::registrations().empty());
  testing::internal::CaptureStderr();
  remote_register_buf(f.view.data(), 256, -1);  // once more: nothing left to remove
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  // Two mismatched removals and the repeated one make three; the valid removal in between adds
  // nothing.
  EXPECT_EQ(emu::counters().misuses, 3u);
}

TEST_F(RegisterTest, EachRegistrationIsRemovedByItsOwnRemoval) {
  // A host that keeps its buffers registered while the library registers them once more per
  // frame must keep its own registration after the frame's removal.
  Fixture f;
  // Two identical registrations are kept as two entries. If they were merged into one, the first
  // removal would leave none and the size check of 1 below would fail.
  remote_register_buf(f.view.data(), 256, f.b.fd());
  remote_register_buf(f.view.data(), 256, f.b.fd());
  remote_register_buf(f.view.data(), 256, -1);
  EXPECT_EQ(emu::registrations().size(), 1u);
  remote_register_buf(f.view.data(), 256, -1);
  EXPECT_TRUE(emu::registrations().empty());
  EXPECT_EQ(emu::counters().misuses, 0u);
}

// Guards against a refused removal remembered as a refused registration for good: in strict mode
// every later frame on that block, correctly registered, failed with kErrBadRegistration.
TEST_F(RegisterTest, ARefusedRemovalFailsNoLaterRegisteredCall) {
  setenv(emu::kStrictEnv, "1", 1);
  Session s;
  ASSERT_EQ(s.openResult(), 0);
  Block image(4096);
  uint8_t block[44] = {};
  RemoteArg args[2];
  args[0].buf = {block, sizeof block};
  args[1].buf = {image.data(), 4096};
  const uint32_t sc = fastrpc::makeScalars(3, 1, 1);
  testing::internal::CaptureStderr();
  remote_register_buf(image.data(), 4096, -1);  // nothing is registered there
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  for (int frame = 0; frame < 2; ++frame) {
    remote_register_buf(image.data(), 4096, image.fd());
    EXPECT_EQ(remote_handle64_invoke(s.handle(), sc, args), 0) << "frame " << frame;
    remote_register_buf(image.data(), 4096, -1);
  }
  EXPECT_EQ(emu::counters().misuses, 1u);
  unsetenv(emu::kStrictEnv);
}

}  // namespace
}  // namespace fastrpc_test
