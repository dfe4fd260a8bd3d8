// What the stub puts on the wire, as the emulated RPC layer received it.
#include "remote/quorvix_stub.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fastrpc/emu_control.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Opens a real session against the emulator before each test and closes it afterwards, so a test
// body only has to make its call and compare what arrived.
class StubWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quorvix::quorvix_open(quorvix::kSessionUri, &h_), 0);
    // Drops the open from the call log. The session itself has to outlive the reset, since
    // TearDown expects closing the same handle to return 0.
    emu::reset();
  }
  void TearDown() override { EXPECT_EQ(quorvix::quorvix_close(h_), 0); }

  // The one invoke since SetUp.
  emu::CallRecord onlyInvoke() const {
    std::vector<emu::CallRecord> invokes;
    for (const emu::CallRecord& r : emu::callLog()) {
      if (r.kind == emu::CallKind::Invoke) invokes.push_back(r);
    }
    // ASSERT_EQ cannot be used in a function that returns a value, so a wrong count is recorded as
    // a failure and the caller goes on with the first invoke, or with an empty record if there was
    // none.
    EXPECT_EQ(invokes.size(), 1u);
    return invokes.empty() ? emu::CallRecord{} : invokes.front();
  }

  uint64_t h_ = 0;
};

struct BackendInitCase {
  const char* name;
  const char* backendLibPath;
  const char* cachedBinaryPath;
  uint32_t binaryLen;
  uint32_t recordLen;
  int32_t stride, sliceHeight, perfMode;
  uint8_t testPower;
  // The expected primary input, little-endian: four lengths, three int32 values, then testPower.
  // String lengths count the terminator, so "/b/lib.so" gives 10. That makes 16 + 12 + 1 = 29
  // bytes, sent as 32 with zero padding.
  Bytes block;
  // Byte lengths of all arguments in order, the block itself first.
  std::vector<uint64_t> argLengths;
};

TEST_F(StubWire, BackendInitBlockAndArguments) {
  const std::vector<BackendInitCase> cases = {
      {"typical", "/b/lib.so", "ctx.bin", 3, 5, 0x11223344, -1, 7, 0xA5,
       {10, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0,
        0x44, 0x33, 0x22, 0x11, 0xff, 0xff, 0xff, 0xff, 7, 0, 0, 0, 0xA5, 0, 0, 0},
       {32, 10, 8, 3, 5}},
      // An empty path still sends its terminator; testPower stays one byte even at 0xFF.
      {"empty paths", "", "", 0, 136, 0, 0, -2, 0xFF,
       {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 136, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0xFF, 0, 0, 0},
       {32, 1, 1, 0, 136}},
  };
  // Plain memory: as output sequences they carry no content to the skeleton, only lengths.
  uint8_t binary[8] = {};
  // Must hold the largest recordLen in the table, 136.
  uint8_t record[136] = {};
  for (const BackendInitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty log, or onlyInvoke would count the earlier cases too.
    emu::reset();
    // The skeleton refuses these buffers (they are no context binary); only the wire matters.
    (void)quorvix::quorvix_backend_init(h_, c.backendLibPath, c.cachedBinaryPath, binary,
                                        c.binaryLen, record, c.recordLen, c.stride, c.sliceHeight,
                                        c.perfMode, c.testPower);
    const emu::CallRecord call = onlyInvoke();
    EXPECT_EQ(call.handle, h_);
    // Method 2 in the top byte, then 3 inputs (block and two strings) and 2 outputs (the buffers),
    // which matches the five argLengths.
    EXPECT_EQ(call.scalars, 0x02030200u);
    EXPECT_EQ(call.primaryInput, c.block);
    EXPECT_EQ(call.argLengths, c.argLengths);
    // The log gives only the strings' lengths; their contents are checked through what the
    // skeleton decoded.
    const emu::SkelBackendInit seen = emu::skelLastBackendInit();
    ASSERT_TRUE(seen.valid);
    EXPECT_EQ(seen.backendLibPath, c.backendLibPath);
    EXPECT_EQ(seen.cachedBinaryPath, c.cachedBinaryPath);
  }
}

struct SingleThreadCase {
  const char* name;
  uint32_t inputLen, outputLen;
  std::vector<uint64_t> argLengths;
};

TEST_F(StubWire, SingleThreadBlockAndArguments) {
  // Lengths on the wire are bytes of 16-bit elements, so 12 elements become 24.
  const std::vector<SingleThreadCase> cases = {
      {"same count", 12, 12, {44, 24, 24}},
      {"different counts", 3, 5, {44, 6, 10}},
      // Doubled in 32 bits before widening: 2 * 0x80000001 is 2, not 0x100000002.
      {"doubling wraps", 0x80000001u, 0x80000000u, {44, 2, 0}},
  };
  uint16_t input[16] = {};
  uint16_t output[16] = {};
  for (const SingleThreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    emu::reset();
    (void)quorvix::quorvix_singleThread(h_, 0x01020304, -2, 0x7fffffff, 4, 3, 0x100, 9, 10, input,
                                        c.inputLen, output, c.outputLen, 255);
    const emu::CallRecord call = onlyInvoke();
    EXPECT_EQ(call.scalars, 0x03020100u);
    Bytes block = {4, 3, 2, 1, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f,
                   4, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0};
    // The block carries the element counts as passed, not doubled, even where the byte length
    // wraps. With runModel they complete the 44 bytes: eight int32 values and these three.
    for (uint32_t v : {c.inputLen, c.outputLen, 255u}) {
      for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    EXPECT_EQ(call.primaryInput, block);
    EXPECT_EQ(call.argLengths, c.argLengths);
  }
}

TEST_F(StubWire, DeinitSendsNoArguments) {
  (void)quorvix::quorvix_deinit(h_);
  const emu::CallRecord call = onlyInvoke();
  // Method 4 with no buffers in either direction, so not even a block is sent.
  EXPECT_EQ(call.scalars, 0x04000000u);
  EXPECT_EQ(call.argLengths, std::vector<uint64_t>{});
  EXPECT_EQ(call.primaryInput, Bytes{});
}

// Does without the fixture, whose reset would erase the open this test looks for.
TEST(StubSession, OpenAndCloseForwardToTheRpcLayer) {
  emu::reset();
  uint64_t h = 0;
  ASSERT_EQ(quorvix::quorvix_open(quorvix::kSessionUri, &h), 0);
  const std::vector<emu::CallRecord> log = emu::callLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, emu::CallKind::Open);
  EXPECT_EQ(log[0].uri, "file:///libquorvix_skel.so?quorvix_skel_handle_invoke&_modver=1.0&_dom=cdsp");
  EXPECT_EQ(log[0].handle, h);
  EXPECT_EQ(quorvix::quorvix_close(h), 0);
  EXPECT_EQ(emu::openSessions(), std::vector<uint64_t>{});

  // Failures come back unchanged.
  emu::injectOpenResult(0x1234);
  EXPECT_EQ(quorvix::quorvix_open(quorvix::kSessionUri, &h), 0x1234);
  EXPECT_EQ(quorvix::quorvix_close(0xabcdef), emu::kErrBadHandle);
  emu::reset();  // that close was wrong on purpose: it must not fail the process in strict mode
}

}  // namespace
