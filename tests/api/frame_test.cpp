// QnnDspAlgoProcess and QnnDspAlgoDeinit on an instance whose session went through a real
// backend_init in the reference skeleton.
#include <gtest/gtest.h>

#include <android/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "api/handle.h"
#include "ctxbin.h"
#include "fastrpc/emu_control.h"
#include "log_capture.h"
#include "platform/fastrpc.h"
#include "quorvix_cdsp.h"
#include "remote/quorvix_stub.h"

namespace {

using quorvix::test::LogCapture;
using quorvix::test::LogRecord;
using quorvix::test::maskLineNumbers;
using quorvix::test::kLibraryTag;

constexpr int kWidth = 4;
constexpr int kHeight = 3;
constexpr int kBias = 3;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// The emulator's call log, one line per call, for comparing a whole sequence at once.
std::vector<std::string> calls() {
  std::vector<std::string> out;
  for (const emu::CallRecord& r : emu::callLog()) {
    switch (r.kind) {
      case emu::CallKind::RegisterBuf:
        out.push_back(format("register %p %lld %d", r.addr, static_cast<long long>(r.size), r.fd));
        break;
      case emu::CallKind::Invoke: {
        std::string line = format("invoke 0x%08x", r.scalars);
        for (uint64_t len : r.argLengths) line += format(" %llu", static_cast<unsigned long long>(len));
        out.push_back(line);
        break;
      }
      case emu::CallKind::Open: out.push_back("open"); break;
      case emu::CallKind::Close: out.push_back(format("close 0x%llx", static_cast<unsigned long long>(r.handle))); break;
      case emu::CallKind::RpcmemAlloc: out.push_back("rpcmem_alloc"); break;
      case emu::CallKind::RpcmemFree: out.push_back("rpcmem_free"); break;
      case emu::CallKind::Note: out.push_back("note " + r.note); break;
    }
  }
  return out;
}

std::string registerLine(const void* addr, int size, int fd) {
  return format("register %p %d %d", addr, size, fd);
}

// One shared-memory image buffer of the caller.
struct Image {
  explicit Image(int bytes) : size(bytes) {
    addr = static_cast<uint16_t*>(rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, bytes));
    fd = addr ? rpcmem_to_fd(addr) : -1;
  }
  ~Image() { rpcmem_free(addr); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  uint16_t* addr = nullptr;
  int fd = -1;
  int size = 0;
};

class AlgoFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::reset();
    uint64_t h = 0;
    ASSERT_EQ(quorvix::quorvix_open(quorvix::kSessionUri, &h), 0);
    record_ = new QnnDspHandle{};
    record_->remoteHandle = h;

    // A model over 4 x 3 images that adds kBias to every pixel, so that its output differs from
    // its input.
    ctxbin::ContextBinary binary;
    ctxbin::Graph graph;
    graph.name = "g";
    ctxbin::Tensor tensor;
    tensor.name = "image";
    tensor.dimensions = {1, kHeight, kWidth, 1};
    graph.inputs.push_back(tensor);
    tensor.id = 1;
    graph.outputs.push_back(tensor);
    binary.graphs.push_back(graph);
    binary.model.bias = kBias;
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(ctxbin::serialize(binary, bytes, error)) << error;
    uint8_t record[136];
    ASSERT_TRUE(ctxbin::expectedFlatRecord(binary, record));

    // Both travel as output sequences: only shared memory gets their content to the skeleton.
    auto* binaryBlock = static_cast<uint8_t*>(
        rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, static_cast<int>(bytes.size())));
    auto* recordBlock = static_cast<uint8_t*>(
        rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, sizeof record));
    ASSERT_NE(binaryBlock, nullptr);
    ASSERT_NE(recordBlock, nullptr);
    std::memcpy(binaryBlock, bytes.data(), bytes.size());
    std::memcpy(recordBlock, record, sizeof record);
    const int result = quorvix::quorvix_backend_init(
        h, "/vendor/backend.so", "/data/ctx.bin", binaryBlock, static_cast<uint32_t>(bytes.size()),
        recordBlock, sizeof record, 0, 0, 0, 0);
    rpcmem_free(binaryBlock);
    rpcmem_free(recordBlock);
    ASSERT_EQ(result, 0);
    emu::reset();
  }

  void TearDown() override {
    if (record_ != nullptr) {
      EXPECT_EQ(QnnDspAlgoDeinit(&record_), 0);
    }
    EXPECT_EQ(emu::openSessions(), std::vector<uint64_t>{});
    EXPECT_EQ(emu::registrations().size(), 0u);
  }

  // A record whose unread bytes hold 0xEE: they must have no effect.
  QnnDspProcessParam param(const Image& in, const Image& out, uint8_t runModel) const {
    QnnDspProcessParam p;
    std::memset(&p, 0xEE, sizeof p);
    p.frameIndex = 0x01020304;
    p.inWidth = kWidth;
    p.inHeight = kHeight;
    p.stride = 8;
    p.sliceHeight = -3;
    p.imgBitWidth = 10;
    p.intK = 0x7fffffff;
    p.intB = -2;
    p.inputBuffer.addr = in.addr;
    p.inputBuffer.fd = in.fd;
    p.inputBuffer.size = in.size;
    p.outputBuffer.addr = out.addr;
    p.outputBuffer.fd = out.fd;
    p.outputBuffer.size = out.size;
    p.runModel = runModel;
    return p;
  }

  // The four registrations around the one invoke, in the order the RPC layer must see them.
  static std::vector<std::string> frameCalls(const Image& in, const Image& out,
                                             const std::string& invoke) {
    return {registerLine(in.addr, in.size, in.fd), registerLine(out.addr, out.size, out.fd), invoke,
            registerLine(in.addr, in.size, -1), registerLine(out.addr, out.size, -1)};
  }

  QnnDspHandle* record_ = nullptr;
};

struct FrameCase {
  uint8_t runModel;
  int inSize, outSize;
};

TEST_F(AlgoFrame, RunsOneFrameBetweenRegistrations) {
  // Buffers exactly 2n bytes long and longer: the lengths sent are 2n whatever `size` holds.
  const std::vector<FrameCase> cases = {{0, 24, 24}, {1, 64, 100}, {255, 100, 64}};
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "runModel " << int{c.runModel});
    Image in(c.inSize), out(c.outSize);
    ASSERT_NE(in.addr, nullptr);
    ASSERT_NE(out.addr, nullptr);
    for (int i = 0; i < kWidth * kHeight; ++i) in.addr[i] = static_cast<uint16_t>(i * 100);
    in.addr[11] = 1022;  // the model clamps 1022 + 3 to 10 bits
    std::memset(out.addr, 0, static_cast<size_t>(c.outSize));
    const QnnDspProcessParam p = param(in, out, c.runModel);
    emu::reset();
    LogCapture capture;

    EXPECT_EQ(QnnDspAlgoProcess(record_, &p, sizeof p), 0);

    EXPECT_EQ(capture.records(), std::vector<LogRecord>{});
    EXPECT_EQ(calls(), frameCalls(in, out, "invoke 0x03020100 44 24 24"));
    const std::vector<uint8_t> block = {
        4, 3, 2, 1,  0xff, 0xff, 0xff, 0x7f, 0xfe, 0xff, 0xff, 0xff,  // frameIndex, intK, intB
        4, 0, 0, 0,  3, 0, 0, 0,                                    // inWidth, inHeight
        8, 0, 0, 0,  0xfd, 0xff, 0xff, 0xff, 10, 0, 0, 0,           // stride, sliceHeight, bits
        12, 0, 0, 0, 12, 0, 0, 0,                                   // element counts
        c.runModel, 0, 0, 0};                                       // runModel, widened
    ASSERT_EQ(emu::callLog().size(), 5u);
    EXPECT_EQ(emu::callLog()[2].primaryInput, block);
    EXPECT_EQ(emu::skelLastFrame().runModel, int32_t{c.runModel});
    // Mapped, not copied: only the 44-byte block travels by copy.
    EXPECT_EQ(emu::counters().lastInvoke.bytesMapped, 48u);
    EXPECT_EQ(emu::counters().lastInvoke.bytesCopied, 44u);

    std::vector<uint16_t> expected(in.addr, in.addr + 12);
    if (c.runModel != 0) {
      for (uint16_t& v : expected) v = static_cast<uint16_t>(std::min(v + kBias, 1023));
    }
    EXPECT_EQ(std::vector<uint16_t>(out.addr, out.addr + 12), expected);
    // Nothing past the 12 elements is touched.
    for (int i = 12; i < c.outSize / 2; ++i) EXPECT_EQ(out.addr[i], 0) << i;
  }
}

TEST_F(AlgoFrame, FailedFrameDeregistersAndLeavesTheInstanceUsable) {
  Image in(24), out(24);
  const QnnDspProcessParam p = param(in, out, 1);
  emu::reset();
  LogCapture capture;
  emu::injectInvokeResult(3, -5);

  EXPECT_EQ(QnnDspAlgoProcess(record_, &p, sizeof p), -1);
  EXPECT_EQ(maskLineNumbers(capture.records()),
            (std::vector<LogRecord>{{ANDROID_LOG_ERROR, kLibraryTag,
                                     "[QnnDspAlgoProcess.L] qnndsp_singleThread failed, nErr = -5"}}));
  // An injected result stands in for the skeleton, so the RPC layer logs no lengths for it.
  EXPECT_EQ(calls(), frameCalls(in, out, "invoke 0x03020100"));

  emu::reset();
  capture.clear();
  EXPECT_EQ(QnnDspAlgoProcess(record_, &p, sizeof p), 0);
  EXPECT_EQ(capture.records(), std::vector<LogRecord>{});
  EXPECT_EQ(calls(), frameCalls(in, out, "invoke 0x03020100 44 24 24"));
}

#if defined(__GLIBC__)
// A thread cancelled in the failure line (the log's write is a cancellation point) left both
// buffers registered: the frame's deregistrations must run on that way out too.
TEST_F(AlgoFrame, CancelledInTheFailureLineStillDeregistersBothBuffers) {
  Image in(24), out(24);
  const QnnDspProcessParam p = param(in, out, 1);
  emu::reset();
  LogCapture capture;
  emu::injectInvokeResult(3, -5);
  capture.cancelThreadAt("qnndsp_singleThread failed");
  int32_t result = -2;  // stays unless Process returns
  EXPECT_TRUE(quorvix::test::endsCancelled(
      [&] { result = QnnDspAlgoProcess(record_, &p, sizeof p); }));
  EXPECT_EQ(result, -2);
  EXPECT_EQ(calls(), frameCalls(in, out, "invoke 0x03020100"));
  EXPECT_TRUE(emu::registrations().empty());
}
#endif

TEST_F(AlgoFrame, RefusesBadArgumentsBeforeAnyCall) {
  Image in(24), out(24);
  const QnnDspProcessParam p = param(in, out, 1);
  struct Row {
    QnnDspHandle* handle;
    const QnnDspProcessParam* param;
    uint64_t size;
  };
  const std::vector<Row> rows = {
      {record_, &p, 353}, {record_, &p, 355}, {record_, nullptr, 354}, {nullptr, &p, 354},
      {record_, &p, 354 + (uint64_t{1} << 32)},  // compared in 64 bits
  };
  for (const Row& r : rows) {
    emu::reset();
    LogCapture capture;
    EXPECT_EQ(QnnDspAlgoProcess(r.handle, r.param, r.size), -1);
    const std::string line = format(
        "[QnnDspAlgoProcess.L] handle = %p, param = %p, sizeOfParam = %llu, "
        "sizeof(QnnDspProcessParam)",
        static_cast<void*>(r.handle), static_cast<const void*>(r.param),
        static_cast<unsigned long long>(r.size));
    EXPECT_EQ(maskLineNumbers(capture.records()),
              (std::vector<LogRecord>{{ANDROID_LOG_ERROR, kLibraryTag, line}}));
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
}

TEST_F(AlgoFrame, RefusesFramesOutsideTheSupportedRange) {
  Image in(24), out(24);
  struct Row {
    int32_t width, height, inSize, outSize;
    long long bytesNeeded;  // -1: none can be printed, the line gives the pixel count instead
  };
  const std::vector<Row> rows = {
      {0, 3, 24, 24, 0},
      {-4, 3, 24, 24, -24},
      {65536, 65536, 24, 24, 8589934592LL},  // the 32-bit product would be 0
      {46341, 46341, 24, 24, 4294976562LL},  // n fits, 2n does not
      {32768, 32768, 24, 24, 2147483648LL},  // one pixel more than 2n fits: 2n = 2^31
      // The largest pixel count whose bytes fit 64 bits, 2^62 - 2^31: the line parsers know.
      {INT32_MIN, INT32_MIN + 1, 24, 24, 9223372032559808512LL},
      // 2^62 pixels, whose doubling overflows 64 bits: refused on every compiler, not let through
      // with element counts of 0 where the overflow happens to wrap.
      {INT32_MIN, INT32_MIN, 24, 24, -1},
      {4, 3, 23, 24, 24},                    // input buffer one byte short
      {4, 3, 24, 23, 24},                    // output buffer one byte short
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.width << " x " << r.height);
    QnnDspProcessParam p = param(in, out, 1);
    p.inWidth = r.width;
    p.inHeight = r.height;
    p.inputBuffer.size = r.inSize;
    p.outputBuffer.size = r.outSize;
    emu::reset();
    LogCapture capture;
    EXPECT_EQ(QnnDspAlgoProcess(record_, &p, sizeof p), -1);
    const std::string line =
        r.bytesNeeded != -1
            ? format("[QnnDspAlgoProcess.L] unsupported frame: inWidth = %d, inHeight = %d, bytes "
                     "needed = %lld, inputBuffer.size = %d, outputBuffer.size = %d",
                     r.width, r.height, r.bytesNeeded, r.inSize, r.outSize)
            : format("[QnnDspAlgoProcess.L] unsupported frame: inWidth = %d, inHeight = %d, "
                     "pixels = 4611686018427387904, inputBuffer.size = %d, outputBuffer.size = "
                     "%d: a frame takes 1 to 1073741823 pixels and each buffer 2 bytes per pixel",
                     r.width, r.height, r.inSize, r.outSize);
    EXPECT_EQ(maskLineNumbers(capture.records()),
              (std::vector<LogRecord>{{ANDROID_LOG_ERROR, kLibraryTag, line}}));
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
}

// The bound's other side: the largest frame, 2^30 - 1 pixels in 2^31 - 2 bytes per buffer, is no
// unsupported frame. The library registers and sends it; here the RPC layer refuses the call,
// since the test's blocks are smaller than their size fields say.
TEST_F(AlgoFrame, TheLargestFramePassesTheBound) {
  Image in(24), out(24);
  QnnDspProcessParam p = param(in, out, 1);
  p.inWidth = 1073741823;
  p.inHeight = 1;
  p.inputBuffer.size = 2147483646;
  p.outputBuffer.size = 2147483646;
  emu::reset();
  LogCapture capture;
  testing::internal::CaptureStderr();
  EXPECT_EQ(QnnDspAlgoProcess(record_, &p, sizeof p), -1);
  (void)testing::internal::GetCapturedStderr();
  emu::reset();  // the oversized size fields are this test's mistake, not the library's
  EXPECT_EQ(maskLineNumbers(capture.records()),
            (std::vector<LogRecord>{
                {ANDROID_LOG_ERROR, kLibraryTag,
                 format("[QnnDspAlgoProcess.L] qnndsp_singleThread failed, nErr = %d",
                        emu::kErrBufferOverrun)}}));
}

TEST_F(AlgoFrame, FrameMakesNoHeapAllocationOfItsOwn) {
  Image in(24), out(24);
  const QnnDspProcessParam p = param(in, out, 1);
  ASSERT_EQ(QnnDspAlgoProcess(record_, &p, sizeof p), 0);  // the skeleton sizes its scratch once
  // The emulator's call log allocates per entry; it is not part of the frame path.
  emu::setCallLogEnabled(false);
  // The emulated RPC layer allocates for its own bookkeeping of registrations, so the frame is
  // held against the same four registrations and one stub call made by hand.
  uint64_t before = quorvix::test::newCalls();
  for (int i = 0; i < 3; ++i) {
    remote_register_buf(in.addr, in.size, in.fd);
    remote_register_buf(out.addr, out.size, out.fd);
    EXPECT_EQ(quorvix::quorvix_singleThread(record_->remoteHandle, p.frameIndex, p.intK, p.intB,
                                            p.inWidth, p.inHeight, p.stride, p.sliceHeight,
                                            p.imgBitWidth, in.addr, 12, out.addr, 12, 1),
              0);
    remote_register_buf(in.addr, in.size, -1);
    remote_register_buf(out.addr, out.size, -1);
  }
  const uint64_t byHand = quorvix::test::newCalls() - before;
  before = quorvix::test::newCalls();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QnnDspAlgoProcess(record_, &p, sizeof p), 0);
  const uint64_t byProcess = quorvix::test::newCalls() - before;
  emu::setCallLogEnabled(true);
  EXPECT_EQ(byProcess, byHand);
}

// rpcmem_deinit's own record, written first on every call.
LogRecord rpcmemDeinitRecord() {
  return {ANDROID_LOG_DEBUG, program_invocation_short_name, "rpcmem_deinit"};
}

TEST_F(AlgoFrame, DeinitEndsTheSessionAndRefusesASecondTime) {
  const uint64_t h = record_->remoteHandle;
  LogCapture capture;
  EXPECT_EQ(QnnDspAlgoDeinit(&record_), 0);
  EXPECT_EQ(record_, nullptr);
  EXPECT_EQ(capture.records(), std::vector<LogRecord>{rpcmemDeinitRecord()});
  EXPECT_EQ(calls(), (std::vector<std::string>{"invoke 0x04000000",
                                               format("close 0x%llx", static_cast<unsigned long long>(h))}));

  capture.clear();
  EXPECT_EQ(QnnDspAlgoDeinit(&record_), -1);
  EXPECT_EQ(maskLineNumbers(capture.records()),
            (std::vector<LogRecord>{rpcmemDeinitRecord(),
                                    {ANDROID_LOG_ERROR, kLibraryTag,
                                     format("[QnnDspAlgoDeinit.L] *handle = %p", nullptr)}}));

  capture.clear();
  EXPECT_EQ(QnnDspAlgoDeinit(nullptr), -1);
  EXPECT_EQ(maskLineNumbers(capture.records()),
            (std::vector<LogRecord>{rpcmemDeinitRecord(),
                                    {ANDROID_LOG_ERROR, kLibraryTag,
                                     format("[QnnDspAlgoDeinit.L] handle = %p", nullptr)}}));
}

TEST_F(AlgoFrame, DeinitCompletesWhenDeinitAndCloseFail) {
  const uint64_t h = record_->remoteHandle;
  emu::injectInvokeResult(4, 0x5b07);
  emu::injectCloseResult(0x7e05);
  LogCapture capture;
  EXPECT_EQ(QnnDspAlgoDeinit(&record_), 0);
  EXPECT_EQ(record_, nullptr);
  EXPECT_EQ(maskLineNumbers(capture.records()),
            (std::vector<LogRecord>{
                rpcmemDeinitRecord(),
                {ANDROID_LOG_ERROR, kLibraryTag,
                 "[QnnDspAlgoDeinit.L] ERROR 0x5b07: Failed to deinit QNNDSP Freq&Perfmode"},
                {ANDROID_LOG_ERROR, kLibraryTag,
                 "[QnnDspAlgoDeinit.L] ERROR 0x7e05: Failed to close QNNDSP handle\n"}}));
  // The injected close failure left the emulated session open; close it for the fixture's check.
  EXPECT_EQ(remote_handle64_close(h), 0);
}

}  // namespace
