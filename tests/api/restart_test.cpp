// A DSP restart at every point of an instance's life, through the real entry points on the host
// emulator. The library does not reconnect: each point must end in results that say what
// happened, the log lines of the failure paths, a null slot and nothing held, and a new Init
// afterwards must work as if nothing had happened.
#include <dirent.h>

#include <algorithm>
#include <future>
#include <thread>

#include "fastrpc/emu_restart.h"
#include "init_support.h"

namespace quorvix::test {
namespace {

constexpr int kWidth = 4;
constexpr int kHeight = 3;
constexpr int kPixels = kWidth * kHeight;
constexpr int32_t kGain = 3;
constexpr int32_t kBias = 2;
constexpr int kLost = emu::kErrConnectionLost;

// Descriptors of the process: a leaked context-file or rpcmem descriptor shows up here.
int openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// One frame with fresh input; true when every output pixel is the model's.
bool frameIsRight(QnnDspHandle* handle, FrameBuffers& buffers, int f, int32_t* result) {
  for (int i = 0; i < kPixels; ++i) buffers.in[i] = static_cast<uint16_t>(977 * (f + 1) + 37 * i);
  const QnnDspProcessParam p = buffers.param(f, kWidth, kHeight);
  *result = QnnDspAlgoProcess(handle, &p, sizeof p);
  for (int i = 0; i < kPixels; ++i) {
    if (buffers.out[i] != std::min<int64_t>(int64_t{kGain} * buffers.in[i] + kBias, 65535)) {
      return false;
    }
  }
  return true;
}

enum class Point {
  BeforeInit,
  AtOpen,
  AtBackendInit,
  BetweenFrames,
  DuringFrameOnAnotherThread,
  AtRemoteDeinit,
  AtClose,
  TwiceBetweenFrames,
};

struct Row {
  const char* name;
  Point point;
  int32_t init;
  std::vector<int32_t> frames;  // the results of the two frames; none when Init fails
  // The log after the common opening lines and the call log, given the fixture's length.
  std::function<std::vector<LogRecord>(size_t)> log;
  std::vector<std::string> calls;
  uint64_t restarts;
};

const std::string kLostHex = hexText(kLost);

std::vector<LogRecord> readyInit(size_t length) {
  return {rpcmemRecord("rpcmem_init"),
          infoRecord("ReadBinaryFromFile", "lengthC = " + std::to_string(length)),
          infoRecord("copyGraphsInfo", "Extracting graphsInfo for graph Idx: 0")};
}
const LogRecord kFrameLost =
    errorRecord("QnnDspAlgoProcess", "qnndsp_singleThread failed, nErr = " + std::to_string(kLost));
const LogRecord kDeinitLost =
    errorRecord("QnnDspAlgoDeinit", "ERROR " + kLostHex + ": Failed to deinit QNNDSP Freq&Perfmode");
const LogRecord kCloseLost =
    errorRecord("QnnDspAlgoDeinit", "ERROR " + kLostHex + ": Failed to close QNNDSP handle\n");

const std::vector<std::string> kReadyCalls = {"open",     "alloc a1 136",  "alloc a2 L",
                                              "alloc a3 L", "free a2",    "invoke 2",
                                              "unload system", "free a1", "free a3"};
std::vector<std::string> frameCalls(const std::string& result = "") {
  return {"register", "register", "invoke 3" + result, "deregister", "deregister"};
}
std::vector<std::string> seq(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Row> rows() {
  const std::string lost = " -> " + kLostHex;
  // A restart between two frames: the second fails, Deinit's remote deinit fails, and the close
  // of the dead session succeeds.
  auto frameThenDeinitLost = [](size_t length) {
    return joined(readyInit(length), {kFrameLost, rpcmemRecord("rpcmem_deinit"), kDeinitLost});
  };
  const auto frameThenDeinitLostCalls =
      seq({kReadyCalls, frameCalls(), frameCalls(lost), {"invoke 4" + lost, "close"}});
  return {
      {"before Init", Point::BeforeInit, 0, {0, 0},
       [](size_t length) { return joined(readyInit(length), {rpcmemRecord("rpcmem_deinit")}); },
       seq({kReadyCalls, frameCalls(), frameCalls(), {"invoke 4", "close"}}), 1},
      {"inside Init, at the open", Point::AtOpen, -1, {},
       [](size_t) {
         return std::vector<LogRecord>{errorRecord(
             "QnnDspAlgoInit", "failed to open cdsp error code " + std::to_string(kLost) + "\n")};
       },
       {"open" + lost, "unload system"}, 1},
      {"inside Init, at backend_init", Point::AtBackendInit, -1, {},
       [](size_t length) {
         return joined(readyInit(length),
                       {errorRecord("QnnDspAlgoInit", "ERROR " + kLostHex + ": qnndsp_backend_init failed"),
                        rpcmemRecord("rpcmem_deinit")});
       },
       {"open", "alloc a1 136", "alloc a2 L", "alloc a3 L", "free a2", "invoke 2" + lost,
        "unload system", "close", "free a1", "free a3"},
       1},
      {"between frames", Point::BetweenFrames, 0, {0, -1}, frameThenDeinitLost,
       frameThenDeinitLostCalls, 1},
      {"during a frame on another thread", Point::DuringFrameOnAnotherThread, 0, {0, -1},
       frameThenDeinitLost, frameThenDeinitLostCalls, 1},
      {"inside Deinit, at the remote deinit", Point::AtRemoteDeinit, 0, {0, 0},
       [](size_t length) {
         return joined(readyInit(length), {rpcmemRecord("rpcmem_deinit"), kDeinitLost});
       },
       seq({kReadyCalls, frameCalls(), frameCalls(), {"invoke 4" + lost, "close"}}), 1},
      {"inside Deinit, at the close", Point::AtClose, 0, {0, 0},
       [](size_t length) {
         return joined(readyInit(length), {rpcmemRecord("rpcmem_deinit"), kCloseLost});
       },
       seq({kReadyCalls, frameCalls(), frameCalls(), {"invoke 4", "close" + lost}}), 1},
      {"twice in a row, between frames", Point::TwiceBetweenFrames, 0, {0, -1},
       frameThenDeinitLost, frameThenDeinitLostCalls, 2},
  };
}

// Runs the second frame on a thread of its own and restarts the DSP from this one while the
// frame is inside the RPC layer.
int32_t frameCutShortFromAnotherThread(QnnDspHandle* handle, FrameBuffers& buffers) {
  std::promise<void> inFrame, restarted;
  std::shared_future<void> restartDone = restarted.get_future().share();
  emu::duringCall(emu::CallKind::Invoke, 1, 3, [&inFrame, restartDone] {
    inFrame.set_value();
    restartDone.wait();
  });
  int32_t result = -2;
  std::thread frame([&] { (void)frameIsRight(handle, buffers, 1, &result); });
  inFrame.get_future().wait();
  EXPECT_EQ(quorvix_emu_restart_dsp(), 1);
  restarted.set_value();
  frame.join();
  return result;
}

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override { emu::reset(); }
  void TearDown() override {
    for (uint64_t h : emu::openSessions()) remote_handle64_close(h);
    emu::reset();
  }

  ContextFile ctx{smallModel(kGain, kBias), "restart"};
  LogCapture log;
};

TEST_F(RestartTest, RestartAtEveryPointEndsCleanlyAndANewInitWorks) {
  const QnnDspInitParam param = initParamFor(ctx.path.c_str());
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const int descriptors = openDescriptors();
    FrameBuffers buffers(kPixels);  // before the reset: the call log then starts with Init
    emu::reset();
    log.clear();

    switch (row.point) {
      case Point::BeforeInit: EXPECT_EQ(quorvix_emu_restart_dsp(), 0); break;
      case Point::AtOpen: emu::restartDuringCall(emu::CallKind::Open, 1); break;
      case Point::AtBackendInit: emu::restartDuringCall(emu::CallKind::Invoke, 1, 2); break;
      case Point::AtRemoteDeinit: emu::restartDuringCall(emu::CallKind::Invoke, 1, 4); break;
      case Point::AtClose: emu::restartDuringCall(emu::CallKind::Close, 1); break;
      default: break;
    }
    QnnDspHandle* slot = reinterpret_cast<QnnDspHandle*>(uintptr_t{0x5107});
    EXPECT_EQ(QnnDspAlgoInit(&slot, &param, sizeof param), row.init);
    std::vector<int32_t> frames;
    if (row.init == 0) {
      ASSERT_NE(slot, nullptr);
      int32_t result = -2;
      EXPECT_TRUE(frameIsRight(slot, buffers, 0, &result)) << "the frame before the restart";
      frames.push_back(result);
      if (row.point == Point::BetweenFrames) {
        EXPECT_EQ(quorvix_emu_restart_dsp(), 1);
      }
      if (row.point == Point::TwiceBetweenFrames) {
        EXPECT_EQ(quorvix_emu_restart_dsp(), 1);
        EXPECT_EQ(quorvix_emu_restart_dsp(), 0) << "the second finds only a dead session";
      }
      if (row.point == Point::DuringFrameOnAnotherThread) {
        frames.push_back(frameCutShortFromAnotherThread(slot, buffers));
      } else {
        const bool right = frameIsRight(slot, buffers, 1, &result);
        frames.push_back(result);
        if (result == 0) {
          EXPECT_TRUE(right);
        }
      }
      EXPECT_EQ(QnnDspAlgoDeinit(&slot), 0) << "Deinit ends the instance whatever the DSP says";
    }
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(frames, row.frames);
    EXPECT_EQ(comparableLog(log), joined(initOpening(ctx.path), row.log(ctx.bytes.size())));
    std::vector<std::string> expectedCalls;
    for (std::string c : row.calls) {
      if (c.size() > 2 && c.compare(c.size() - 2, 2, " L") == 0) {
        c.replace(c.size() - 1, 1, std::to_string(ctx.bytes.size()));
      }
      expectedCalls.push_back(c);
    }
    EXPECT_EQ(callSummary(emu::callLog()), expectedCalls);
    EXPECT_EQ(emu::counters().restarts, row.restarts);
    EXPECT_EQ(emu::counters().misuses, 0u);
    EXPECT_EQ(emu::counters().liveBlocks, 2u) << "only the test's own frame buffers";
    EXPECT_TRUE(emu::registrations().empty());
    EXPECT_TRUE(emu::openSessions().empty()) << "no session, dead or alive, may be left";
    EXPECT_FALSE(systemLibraryLoaded());

    // A new instance on the new DSP works and computes the right pixels.
    QnnDspHandle* again = nullptr;
    ASSERT_EQ(QnnDspAlgoInit(&again, &param, sizeof param), 0);
    for (int f = 2; f < 5; ++f) {
      int32_t result = -2;
      EXPECT_TRUE(frameIsRight(again, buffers, f, &result)) << "frame " << f;
      EXPECT_EQ(result, 0) << "frame " << f;
    }
    EXPECT_EQ(QnnDspAlgoDeinit(&again), 0);
    EXPECT_TRUE(emu::openSessions().empty());
    EXPECT_FALSE(systemLibraryLoaded());
    EXPECT_EQ(emu::counters().liveBlocks, 2u);
    EXPECT_TRUE(emu::registrations().empty());
    EXPECT_EQ(openDescriptors(), descriptors + 2) << "the frame buffers' two descriptors only";
  }
  expectNothingHeld();
}

}  // namespace
}  // namespace quorvix::test
