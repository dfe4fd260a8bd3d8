// The reference skeleton, entered the way the RPC layer enters it: the built
// libquorvix_skel.so is loaded with dlopen and called through quorvix_skel_handle_invoke with
// argument arrays built here byte by byte.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "band_pool.h"
#include "ctxbin/ctxbin.h"
#include "fastrpc/emu_control.h"
#include "platform/fastrpc.h"
#include "platform/skel_entry.h"
#include "skel/skel_status.h"

namespace {

using fastrpc::makeScalars;

constexpr uint32_t kBackendInitScalars = makeScalars(2, 3, 2);
constexpr uint32_t kSingleThreadScalars = makeScalars(3, 2, 1);
constexpr uint32_t kDeinitScalars = makeScalars(4, 0, 0);

typedef bool (*LastBackendInitFn)(emu::SkelBackendInit*);
typedef bool (*LastFrameFn)(emu::SkelFrame*);

// The loaded skeleton. Loaded once for the whole program, as the RPC layer would keep it.
struct Skel {
  void* library = nullptr;
  SkelInvokeFn invoke = nullptr;
  LastBackendInitFn lastBackendInit = nullptr;
  LastFrameFn lastFrame = nullptr;

  static Skel& get() {
    static Skel skel = [] {
      Skel s;
      s.library = dlopen(QUORVIX_SKEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
      if (s.library != nullptr) {
        s.invoke = reinterpret_cast<SkelInvokeFn>(dlsym(s.library, "quorvix_skel_handle_invoke"));
        s.lastBackendInit = reinterpret_cast<LastBackendInitFn>(
            dlsym(s.library, "quorvix_skel_emu_last_backend_init"));
        s.lastFrame =
            reinterpret_cast<LastFrameFn>(dlsym(s.library, "quorvix_skel_emu_last_frame"));
      }
      return s;
    }();
    return skel;
  }
};

void put32(std::vector<uint8_t>& block, size_t offset, uint32_t value) {
  std::memcpy(block.data() + offset, &value, sizeof value);
}

// Method 0 as the RPC layer sends it. Returns the status; the handle lands in *handle.
int openSession(uint64_t* handle, const std::string& uri = "file:///libquorvix_skel.so",
                SkelInvokeFn invoke = Skel::get().invoke) {
  std::vector<uint8_t> block(4);
  put32(block, 0, static_cast<uint32_t>(uri.size() + 1));
  RemoteArg args[3] = {};
  args[0].buf = {block.data(), block.size()};
  args[1].buf = {const_cast<char*>(uri.c_str()), uri.size() + 1};
  const int status = invoke(0, skel::kOpenScalars, args);
  *handle = args[2].h64;
  return status;
}

int closeSession(uint64_t handle, SkelInvokeFn invoke = Skel::get().invoke) {
  RemoteArg args[1] = {};
  args[0].h64 = handle;
  return invoke(handle, skel::kCloseScalars, args);
}

int deinitSession(uint64_t handle) { return Skel::get().invoke(handle, kDeinitScalars, nullptr); }

// A one-graph binary whose input and output are [1, height, width, 1] images.
ctxbin::ContextBinary imageBinary(uint32_t width, uint32_t height, const ctxbin::Model& model) {
  ctxbin::ContextBinary binary;
  binary.model = model;
  ctxbin::Graph graph;
  graph.name = "image_graph";
  ctxbin::Tensor input;
  input.id = 1;
  input.name = "in";
  input.dimensions = {1, height, width, 1};
  ctxbin::Tensor output = input;
  output.id = 2;
  output.name = "out";
  graph.inputs = {input};
  graph.outputs = {output};
  binary.graphs = {graph};
  return binary;
}

std::vector<uint8_t> serialized(const ctxbin::ContextBinary& binary) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(ctxbin::serialize(binary, bytes, error)) << error;
  return bytes;
}

std::vector<uint8_t> flatRecord(const ctxbin::ContextBinary& binary) {
  std::vector<uint8_t> record(136);
  EXPECT_TRUE(ctxbin::expectedFlatRecord(binary, record.data()));
  return record;
}

// One backend_init call, laid out exactly as the host's stub lays it out. Fields may be changed
// before invoke() to build a malformed call; args point into the members, so it stays in place.
struct InitCall {
  std::string backendLibPath = "/vendor/lib64/libBackend.so";
  std::string cachedBinaryPath = "/data/model.bin";
  std::vector<uint8_t> binary;
  std::vector<uint8_t> record;
  std::vector<uint8_t> block = std::vector<uint8_t>(32);
  uint32_t scalars = kBackendInitScalars;
  RemoteArg args[5] = {};

  explicit InitCall(const ctxbin::ContextBinary& model)
      : binary(serialized(model)), record(flatRecord(model)) {
    put32(block, 0, static_cast<uint32_t>(backendLibPath.size() + 1));
    put32(block, 4, static_cast<uint32_t>(cachedBinaryPath.size() + 1));
    put32(block, 8, static_cast<uint32_t>(binary.size()));
    put32(block, 12, static_cast<uint32_t>(record.size()));
    put32(block, 16, 3840);
    put32(block, 20, 2160);
    put32(block, 24, static_cast<uint32_t>(-2));
    block[28] = 0xa5;
    args[0].buf = {block.data(), block.size()};
    args[1].buf = {backendLibPath.data(), backendLibPath.size() + 1};
    args[2].buf = {cachedBinaryPath.data(), cachedBinaryPath.size() + 1};
    args[3].buf = {binary.data(), binary.size()};
    args[4].buf = {record.data(), record.size()};
  }
  InitCall(const InitCall&) = delete;
  InitCall& operator=(const InitCall&) = delete;

  int invoke(uint64_t handle, SkelInvokeFn fn = Skel::get().invoke) {
    return fn(handle, scalars, args);
  }
};

// One singleThread call with its own images.
struct FrameCall {
  std::vector<uint16_t> input;
  std::vector<uint16_t> output;
  std::vector<uint8_t> block = std::vector<uint8_t>(44);
  uint32_t scalars = kSingleThreadScalars;
  RemoteArg args[3] = {};

  FrameCall(uint32_t width, uint32_t height, int32_t runModel, uint32_t bits)
      : input(static_cast<size_t>(width) * height), output(input.size(), 0xdead) {
    uint32_t seed = 12345;
    for (uint16_t& pixel : input) {
      seed = seed * 1103515245u + 12345u;
      pixel = static_cast<uint16_t>((seed >> 8) & ((1u << bits) - 1));
    }
    const uint32_t count = width * height;
    const uint32_t fields[11] = {7, 11, 13, width, height, width, 16, bits, count, count,
                                 static_cast<uint32_t>(runModel)};
    for (size_t i = 0; i < 11; ++i) put32(block, 4 * i, fields[i]);
    args[0].buf = {block.data(), block.size()};
    args[1].buf = {input.data(), 2 * input.size()};
    args[2].buf = {output.data(), 2 * output.size()};
  }
  FrameCall(const FrameCall&) = delete;
  FrameCall& operator=(const FrameCall&) = delete;

  int invoke(uint64_t handle, SkelInvokeFn fn = Skel::get().invoke) {
    return fn(handle, scalars, args);
  }
};

// An open session, closed at the end of the test.
struct Session {
  uint64_t handle = 0;
  Session() { EXPECT_EQ(openSession(&handle), skel::kOk); }
  ~Session() { closeSession(handle); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// The reference model written out plainly: every neighbour's coordinates clamped one by one and
// the shift done as a floor division.
std::vector<uint16_t> plainConvolution(const ctxbin::Model& model, const std::vector<uint16_t>& in,
                                       int width, int height, int bits) {
  std::vector<uint16_t> out(in.size());
  const long long divisor = 1LL << model.shift;
  const long long maxValue = (1LL << bits) - 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      long long sum = model.bias;
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
          int yy = y + r - 1;
          int xx = x + c - 1;
          if (yy < 0) yy = 0;
          if (yy > height - 1) yy = height - 1;
          if (xx < 0) xx = 0;
          if (xx > width - 1) xx = width - 1;
          sum += static_cast<long long>(model.kernel[3 * r + c]) * in[yy * width + xx];
        }
      }
      long long value = sum >= 0 ? sum / divisor : -((-sum + divisor - 1) / divisor);
      if (value < 0) value = 0;
      if (value > maxValue) value = maxValue;
      out[y * width + x] = static_cast<uint16_t>(value);
    }
  }
  return out;
}

class SkelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Skel::get().library, nullptr) << dlerror();
    ASSERT_NE(Skel::get().invoke, nullptr);
    ASSERT_NE(Skel::get().lastBackendInit, nullptr);
    ASSERT_NE(Skel::get().lastFrame, nullptr);
  }
};

const ctxbin::Model kIdentity{};

// Where a session stands when a malformed or misplaced call reaches it.
enum class Stage { Fresh, Ready, Released };

struct WireCase {
  const char* name;
  Stage stage;
  std::function<int(uint64_t)> call;
  int expected;
};

TEST_F(SkelTest, RefusesMalformedAndMisplacedCalls) {
  const ctxbin::ContextBinary model = imageBinary(4, 3, kIdentity);
  auto init = [&](std::function<void(InitCall&)> change) {
    return [&model, change](uint64_t h) {
      InitCall call(model);
      change(call);
      return call.invoke(h);
    };
  };
  auto frame = [](int32_t runModel, uint32_t bits, std::function<void(FrameCall&)> change) {
    return [=](uint64_t h) {
      FrameCall call(4, 3, runModel, bits);
      change(call);
      return call.invoke(h);
    };
  };
  auto asIs = [](auto&) {};

  const WireCase cases[] = {
      {"method number outside the interface", Stage::Fresh,
       [](uint64_t h) { return Skel::get().invoke(h, makeScalars(5, 0, 0), nullptr); },
       skel::kBadMethod},
      {"backend_init with one output buffer too few", Stage::Fresh,
       init([](InitCall& c) { c.scalars = makeScalars(2, 3, 1); }), skel::kBadScalars},
      {"backend_init with an attribute bit", Stage::Fresh,
       init([](InitCall& c) { c.scalars |= 1u << 29; }), skel::kBadScalars},
      {"backend_init block of 31 bytes", Stage::Fresh,
       init([](InitCall& c) { c.args[0].buf.nLen = 31; }), skel::kShortBlock},
      {"path buffer shorter than its length field", Stage::Fresh,
       init([](InitCall& c) { c.args[1].buf.nLen -= 1; }), skel::kShortBuffer},
      {"path length field that cuts off the terminator", Stage::Fresh,
       init([](InitCall& c) { put32(c.block, 4, static_cast<uint32_t>(c.cachedBinaryPath.size())); }),
       skel::kBadString},
      {"path length field of 0", Stage::Fresh, init([](InitCall& c) { put32(c.block, 0, 0); }),
       skel::kBadString},
      {"binary buffer one byte short", Stage::Fresh,
       init([](InitCall& c) { c.args[3].buf.nLen -= 1; }), skel::kShortBuffer},
      {"record buffer without an address", Stage::Fresh,
       init([](InitCall& c) { c.args[4].buf.pv = nullptr; }), skel::kShortBuffer},
      {"binary that does not parse", Stage::Fresh, init([](InitCall& c) { c.binary[0] ^= 0xff; }),
       skel::kBadBinary},
      {"record with another input dimension", Stage::Fresh,
       init([](InitCall& c) { c.record[24 + 40] ^= 1; }), skel::kRecordMismatch},
      {"record with another graph name", Stage::Fresh, init([](InitCall& c) { c.record[0] ^= 1; }),
       skel::kRecordMismatch},
      {"record of 135 bytes", Stage::Fresh,
       init([](InitCall& c) { put32(c.block, 12, 135); c.args[4].buf.nLen = 135; }),
       skel::kRecordMismatch},
      {"second backend_init", Stage::Ready, init(asIs), skel::kAlreadyInitialized},
      {"backend_init after deinit", Stage::Released, init(asIs), skel::kAlreadyInitialized},
      {"frame before backend_init", Stage::Fresh, frame(0, 10, asIs), skel::kNotReady},
      {"frame after deinit", Stage::Released, frame(0, 10, asIs), skel::kNotReady},
      {"singleThread with two output buffers", Stage::Ready,
       frame(0, 10, [](FrameCall& c) { c.scalars = makeScalars(3, 2, 2); }), skel::kBadScalars},
      {"singleThread block of 43 bytes", Stage::Ready,
       frame(0, 10, [](FrameCall& c) { c.args[0].buf.nLen = 43; }), skel::kShortBlock},
      {"input buffer shorter than 2n", Stage::Ready,
       frame(0, 10, [](FrameCall& c) { c.args[1].buf.nLen -= 1; }), skel::kShortBuffer},
      {"output buffer shorter than 2n", Stage::Ready,
       frame(1, 10, [](FrameCall& c) { c.args[2].buf.nLen -= 1; }), skel::kShortBuffer},
      {"bit width 0", Stage::Ready, frame(1, 0, asIs), skel::kBadBitWidth},
      {"bit width 17", Stage::Ready, frame(1, 10, [](FrameCall& c) { put32(c.block, 28, 17); }),
       skel::kBadBitWidth},
      {"width other than the model's", Stage::Ready,
       frame(0, 10, [](FrameCall& c) { put32(c.block, 12, 5); }), skel::kFrameMismatch},
      {"height other than the model's", Stage::Ready,
       frame(0, 10, [](FrameCall& c) { put32(c.block, 16, 2); }), skel::kFrameMismatch},
      {"element counts that differ from width x height", Stage::Ready,
       frame(0, 10, [](FrameCall& c) { put32(c.block, 32, 11); put32(c.block, 36, 11); }),
       skel::kFrameMismatch},
      {"output count that differs from the input count", Stage::Ready,
       frame(0, 10, [](FrameCall& c) { put32(c.block, 36, 11); }), skel::kFrameMismatch},
      {"output overlapping the input by one row", Stage::Ready,
       frame(0, 10, [](FrameCall& c) {
         c.input.resize(16);
         c.args[1].buf = {c.input.data(), 24};
         c.args[2].buf = {c.input.data() + 4, 24};
       }),
       skel::kOverlap},
      {"deinit with a buffer", Stage::Ready,
       [](uint64_t h) { return Skel::get().invoke(h, makeScalars(4, 1, 0), nullptr); },
       skel::kBadScalars},
      {"deinit before backend_init", Stage::Fresh, deinitSession, skel::kNotReady},
      {"second deinit", Stage::Released, deinitSession, skel::kNotReady},
  };

  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    if (c.stage != Stage::Fresh) {
      InitCall call(model);
      ASSERT_EQ(call.invoke(session.handle), skel::kOk);
    }
    if (c.stage == Stage::Released) {
      ASSERT_EQ(deinitSession(session.handle), skel::kOk);
    }
    EXPECT_EQ(c.call(session.handle), c.expected);
  }
}

TEST_F(SkelTest, OpenAndCloseCheckTheirArguments) {
  std::vector<uint8_t> block(4);
  std::string uri = "file:///libquorvix_skel.so";
  put32(block, 0, static_cast<uint32_t>(uri.size() + 1));
  RemoteArg args[3] = {};
  args[0].buf = {block.data(), 3};
  args[1].buf = {uri.data(), uri.size() + 1};
  EXPECT_EQ(Skel::get().invoke(0, skel::kOpenScalars, args), skel::kShortBlock);
  args[0].buf.nLen = 4;
  args[1].buf.nLen = uri.size();
  EXPECT_EQ(Skel::get().invoke(0, skel::kOpenScalars, args), skel::kShortBuffer);
  EXPECT_EQ(Skel::get().invoke(0, makeScalars(0, 1, 0, 0, 1), args), skel::kBadScalars);

  uint64_t first = 0, second = 0;
  ASSERT_EQ(openSession(&first), skel::kOk);
  ASSERT_EQ(openSession(&second), skel::kOk);
  EXPECT_NE(first, second);
  EXPECT_EQ(Skel::get().invoke(first, makeScalars(1, 0, 0, 0, 1), args), skel::kBadScalars);
  EXPECT_EQ(closeSession(first), skel::kOk);
  // A closed session is gone: its handle is not handed to the other session or reused.
  EXPECT_EQ(closeSession(first), skel::kBadHandle);
  EXPECT_EQ(deinitSession(first), skel::kBadHandle);
  EXPECT_EQ(closeSession(second), skel::kOk);
}

auto backendInitFields(const emu::SkelBackendInit& r) {
  return std::tie(r.valid, r.backendLibPath, r.cachedBinaryPath, r.binary, r.graphRecord, r.stride,
                  r.sliceHeight, r.perfMode, r.testPower);
}

// What the report of a successful `init` holds, with or without its copy of the binary.
emu::SkelBackendInit reportOf(const InitCall& init, bool withBinary) {
  emu::SkelBackendInit r;
  r.valid = true;
  r.backendLibPath = init.backendLibPath;
  r.cachedBinaryPath = init.cachedBinaryPath;
  if (withBinary) r.binary = init.binary;
  r.graphRecord = init.record;
  r.stride = 3840;
  r.sliceHeight = 2160;
  r.perfMode = -2;
  r.testPower = 0xa5;
  return r;
}

auto frameFields(const emu::SkelFrame& f) {
  return std::tie(f.valid, f.frameIndex, f.intK, f.intB, f.inWidth, f.inHeight, f.stride,
                  f.sliceHeight, f.imgBitWidth, f.runModel, f.inputLen, f.outputLen, f.inputAddr,
                  f.outputAddr);
}

TEST_F(SkelTest, ReportsWhatItReceived) {
  const ctxbin::ContextBinary model = imageBinary(4, 3, kIdentity);
  Session session;
  InitCall init(model);
  ASSERT_EQ(init.invoke(session.handle), skel::kOk);

  const emu::SkelBackendInit expectedInit = reportOf(init, true);
  emu::SkelBackendInit reportedInit;
  EXPECT_TRUE(Skel::get().lastBackendInit(&reportedInit));
  EXPECT_EQ(backendInitFields(reportedInit), backendInitFields(expectedInit));

  FrameCall frame(4, 3, 0, 10);
  ASSERT_EQ(frame.invoke(session.handle), skel::kOk);
  emu::SkelFrame expectedFrame;
  expectedFrame.valid = true;
  expectedFrame.frameIndex = 7;
  expectedFrame.intK = 11;
  expectedFrame.intB = 13;
  expectedFrame.inWidth = 4;
  expectedFrame.inHeight = 3;
  expectedFrame.stride = 4;
  expectedFrame.sliceHeight = 16;
  expectedFrame.imgBitWidth = 10;
  expectedFrame.runModel = 0;
  expectedFrame.inputLen = 12;
  expectedFrame.outputLen = 12;
  expectedFrame.inputAddr = frame.input.data();
  expectedFrame.outputAddr = frame.output.data();
  emu::SkelFrame reportedFrame;
  EXPECT_TRUE(Skel::get().lastFrame(&reportedFrame));
  EXPECT_EQ(frameFields(reportedFrame), frameFields(expectedFrame));
  EXPECT_FALSE(Skel::get().lastFrame(nullptr));
}

// A binary with a payload initializes a session like any other. The report keeps a copy of the
// binary unless QUORVIX_EMU_SKEL_KEEP_BINARY is 0; nothing else in it changes.
TEST_F(SkelTest, ReportKeepsTheBinaryUnlessSwitchedOff) {
  const uint8_t weights[] = {9, 8, 7, 6, 5};
  ctxbin::ContextBinary model = imageBinary(2, 2, kIdentity);
  model.payload = {weights, sizeof weights, 0};
  struct Case {
    const char* keep;  // null: unset
    bool kept;
  };
  for (const Case c : {Case{nullptr, true}, Case{"1", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.keep != nullptr ? c.keep : "unset");
    if (c.keep != nullptr) {
      setenv("QUORVIX_EMU_SKEL_KEEP_BINARY", c.keep, 1);
    } else {
      unsetenv("QUORVIX_EMU_SKEL_KEEP_BINARY");
    }
    Session session;
    InitCall init(model);
    EXPECT_EQ(init.invoke(session.handle), skel::kOk);
    unsetenv("QUORVIX_EMU_SKEL_KEEP_BINARY");
    emu::SkelBackendInit reported;
    EXPECT_TRUE(Skel::get().lastBackendInit(&reported));
    EXPECT_EQ(backendInitFields(reported), backendInitFields(reportOf(init, c.kept)));
  }
}

TEST_F(SkelTest, RunModelZeroCopiesTheImage) {
  Session session;
  InitCall init(imageBinary(5, 2, kIdentity));
  ASSERT_EQ(init.invoke(session.handle), skel::kOk);
  FrameCall frame(5, 2, 0, 16);
  ASSERT_EQ(frame.invoke(session.handle), skel::kOk);
  EXPECT_EQ(frame.output, frame.input);
}

// The host releases both shared-memory blocks right after backend_init: a skeleton that kept a
// pointer into them would run its frames on whatever the memory holds next.
TEST_F(SkelTest, KeepsNoPointerIntoTheInitBuffers) {
  ctxbin::Model model;
  model.kernel[4] = 3;
  model.bias = 1;
  const ctxbin::ContextBinary binary = imageBinary(3, 3, model);
  Session session;
  {
    InitCall init(binary);
    ASSERT_EQ(init.invoke(session.handle), skel::kOk);
    std::fill(init.binary.begin(), init.binary.end(), 0xee);
    std::fill(init.record.begin(), init.record.end(), 0xee);
  }
  FrameCall frame(3, 3, 1, 12);
  ASSERT_EQ(frame.invoke(session.handle), skel::kOk);
  EXPECT_EQ(frame.output, plainConvolution(model, frame.input, 3, 3, 12));
}

// The host writes no tensor part for a tensor graph 0 does not have; those bytes are whatever
// the shared memory held, and must not decide the comparison.
TEST_F(SkelTest, IgnoresTheUnwrittenPartOfTheRecord) {
  ctxbin::ContextBinary binary = imageBinary(3, 3, kIdentity);
  binary.graphs[0].outputs.clear();
  Session session;
  InitCall init(binary);
  std::fill(init.record.begin() + 80, init.record.end(), 0x5a);
  EXPECT_EQ(init.invoke(session.handle), skel::kOk);
}

struct ModelCase {
  const char* name;
  ctxbin::Model model;
  uint32_t width, height, bits;
};

TEST_F(SkelTest, ReferenceModelMatchesAPlainComputation) {
  const ModelCase cases[] = {
      {"asymmetric kernel, 16 bits", {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 4}, 5, 4, 16},
      {"gain above the range clamps at 10 bits", {{0, 0, 0, 0, 4, 0, 0, 0, 0}, 7, 1}, 5, 4, 10},
      {"sum of nine neighbours clamps at 16 bits", {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, 0}, 4, 5, 16},
      {"negative sums clamp at 0", {{-1, -1, -1, -1, 8, -1, -1, -1, -1}, 100, 2}, 5, 4, 12},
      {"negative bias with a shift", {{0, 1, 0, 1, 1, 1, 0, 1, 0}, -700, 3}, 6, 3, 10},
      {"large weights need more than 32 bits", {{1 << 20, 0, 0, 0, 1 << 20, 0, 0, 0, 1 << 20}, 0, 31},
       4, 4, 16},
      {"one row", {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 3}, 7, 1, 16},
      {"one column", {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 3}, 1, 7, 16},
      {"one pixel", {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 3}, 1, 1, 16},
      {"one bit", {{0, 0, 0, 0, 1, 0, 0, 0, 0}, 0, 0}, 3, 3, 1},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    InitCall init(imageBinary(c.width, c.height, c.model));
    ASSERT_EQ(init.invoke(session.handle), skel::kOk);
    const int32_t runModels[] = {1, -1};  // any value but 0 runs the model
    for (int32_t runModel : runModels) {
      FrameCall frame(c.width, c.height, runModel, c.bits);
      ASSERT_EQ(frame.invoke(session.handle), skel::kOk);
      const std::vector<uint16_t> expected =
          plainConvolution(c.model, frame.input, static_cast<int>(c.width),
                           static_cast<int>(c.height), static_cast<int>(c.bits));
      EXPECT_EQ(frame.output, expected);

      // In place: the host may hand the same buffer as input and output.
      FrameCall inPlace(c.width, c.height, runModel, c.bits);
      inPlace.args[2].buf = inPlace.args[1].buf;
      ASSERT_EQ(inPlace.invoke(session.handle), skel::kOk);
      EXPECT_EQ(inPlace.input, expected);
    }
  }
}

// Sessions keep their own model: frames on several sessions at once each see their own, and the
// end of one session leaves the others running.
TEST_F(SkelTest, SessionsAreIndependent) {
  struct Setup {
    ctxbin::Model model;
    uint32_t width, height;
  };
  const Setup setups[] = {{{{0, 0, 0, 0, 2, 0, 0, 0, 0}, 0, 0}, 8, 6},
                          {{{1, 1, 1, 1, 1, 1, 1, 1, 1}, 4, 3}, 5, 9},
                          {{{0, -1, 0, -1, 5, -1, 0, -1, 0}, 0, 0}, 7, 7}};
  std::vector<std::unique_ptr<Session>> sessions;
  for (const Setup& s : setups) {
    sessions.push_back(std::make_unique<Session>());
    InitCall init(imageBinary(s.width, s.height, s.model));
    ASSERT_EQ(init.invoke(sessions.back()->handle), skel::kOk);
  }

  std::vector<int> mismatches(std::size(setups), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(setups); ++i) {
    threads.emplace_back([&, i] {
      const Setup& s = setups[i];
      for (int n = 0; n < 200; ++n) {
        FrameCall frame(s.width, s.height, 1, 12);
        if (frame.invoke(sessions[i]->handle) != skel::kOk ||
            frame.output != plainConvolution(s.model, frame.input, static_cast<int>(s.width),
                                             static_cast<int>(s.height), 12)) {
          ++mismatches[i];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(std::size(setups), 0));

  ASSERT_EQ(deinitSession(sessions[0]->handle), skel::kOk);
  FrameCall frame(setups[1].width, setups[1].height, 0, 12);
  EXPECT_EQ(frame.invoke(sessions[1]->handle), skel::kOk);
  EXPECT_EQ(frame.output, frame.input);
}

// A frame that the skeleton cuts into bands on a machine of two or more CPUs (at least 65536
// pixels a band).
constexpr uint32_t kBandedSide = 512;
const ctxbin::Model kBlur{{1, 2, 1, 2, 4, 2, 1, 2, 1}, 8, 4};

size_t threadCount() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// A thread that pthread_join has seen end may leave /proc a moment later.
size_t threadCountSettlingAt(size_t expected) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t count = threadCount();
  while (count != expected && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = threadCount();
  }
  return count;
}

// A folder of this process's own, removed with its files at the end. The suites of several
// builds may run at once, and a copy that another process rewrites while this one has it loaded
// would change the code under it.
struct OwnFolder {
  std::string path;
  OwnFolder() {
    std::string pattern = testing::TempDir() + "skel_test_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~OwnFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
};

// A host that closes its last session unloads the skeleton: threads it left behind would wait
// in code that is no longer mapped. A copy of the library under another name is loaded, so
// that its dlclose unloads it whatever else this program keeps loaded.
TEST_F(SkelTest, UnloadingTheSkeletonEndsItsThreads) {
  if (skel::usableCpus() < 2) GTEST_SKIP() << "one CPU: every band runs on the caller's thread";
  const OwnFolder folder;
  ASSERT_FALSE(folder.path.empty()) << "no folder of its own in " << testing::TempDir();
  const std::string copyPath = folder.path + "/skel_unload_copy.so";
  {
    std::ifstream from(QUORVIX_SKEL_LIBRARY, std::ios::binary);
    std::ofstream to(copyPath, std::ios::binary | std::ios::trunc);
    to << from.rdbuf();
    ASSERT_TRUE(to.good()) << copyPath;
  }
  const size_t before = threadCount();
  void* copy = dlopen(copyPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(copy, nullptr) << dlerror();
  auto invoke = reinterpret_cast<SkelInvokeFn>(dlsym(copy, "quorvix_skel_handle_invoke"));
  ASSERT_NE(invoke, nullptr);
  {
    uint64_t handle = 0;
    ASSERT_EQ(openSession(&handle, "file:///libquorvix_skel.so", invoke), skel::kOk);
    InitCall init(imageBinary(kBandedSide, kBandedSide, kBlur));
    ASSERT_EQ(init.invoke(handle, invoke), skel::kOk);
    FrameCall frame(kBandedSide, kBandedSide, 1, 12);
    ASSERT_EQ(frame.invoke(handle, invoke), skel::kOk);
    EXPECT_EQ(frame.output, plainConvolution(kBlur, frame.input, kBandedSide, kBandedSide, 12));
    EXPECT_GT(threadCount(), before) << "the frame ran on no thread of the skeleton's";
    EXPECT_EQ(closeSession(handle, invoke), skel::kOk);
  }
  EXPECT_EQ(dlclose(copy), 0) << dlerror();
  EXPECT_EQ(dlopen(copyPath.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
  EXPECT_EQ(threadCountSettlingAt(before), before);
}

// A child of fork() has none of its parent's threads. Its frames must still run (on its own
// thread), and its exit must not wait for threads that are not there.
TEST_F(SkelTest, AForkedChildRunsFramesAndExits) {
  Session session;
  InitCall init(imageBinary(kBandedSide, kBandedSide, kBlur));
  ASSERT_EQ(init.invoke(session.handle), skel::kOk);
  FrameCall frame(kBandedSide, kBandedSide, 1, 12);
  ASSERT_EQ(frame.invoke(session.handle), skel::kOk);  // the parent's threads are running now
  const std::vector<uint16_t> expected =
      plainConvolution(kBlur, frame.input, kBandedSide, kBandedSide, 12);
  ASSERT_EQ(frame.output, expected);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // a child stuck on its parent's threads is ended instead of hanging the test
    FrameCall again(kBandedSide, kBandedSide, 1, 12);
    const bool right = again.invoke(session.handle) == skel::kOk && again.output == expected;
    std::exit(right ? 0 : 1);  // exit, not _exit: the skeleton's teardown runs in the child
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "the child's frame was wrong";
}

}  // namespace

// A model's planted slowdown is spent in every frame call, after the model's work (whose output
// is the plain computation's still) and after the copy of runModel 0 alike. Only a lower bound
// is checked: a busy machine may make any call longer.
TEST_F(SkelTest, ExtraMicrosecondsMakeEveryFrameCallTakeAtLeastThatLong) {
  ctxbin::Model model;
  model.kernel[4] = 2;
  model.extraMicroseconds = 20000;
  Session session;
  InitCall init(imageBinary(4, 3, model));
  ASSERT_EQ(init.invoke(session.handle), skel::kOk);
  for (int32_t runModel : {1, 0, 1}) {
    FrameCall frame(4, 3, runModel, 12);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(frame.invoke(session.handle), skel::kOk);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::microseconds(20000)) << "runModel " << runModel;
    EXPECT_EQ(frame.output, runModel == 0 ? frame.input : plainConvolution(model, frame.input, 4, 3, 12));
  }
}
