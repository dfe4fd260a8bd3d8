// A DSP restart at every point of an instance's life, through the real entry points on the host
// emulator. The library does not reconnect: each point must end in results that say what
// happened, the log lines of the failure paths, a null slot and nothing held, and a new Init
// afterwards must work as if nothing had happened.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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

// One frame with fresh input; succeeds when every output pixel is the model's, and otherwise
// names the first wrong pixel with both values and how many are wrong.
::testing::AssertionResult frameIsRight(QnnDspHandle* handle, FrameBuffers& buffers, int f,
                                        int32_t* result) {
  for (int i = 0; i < kPixels; ++i) buffers.in[i] = static_cast<uint16_t>(977 * (f + 1) + 37 * i);
  const QnnDspProcessParam p = buffers.param(f, kWidth, kHeight);
  *result = QnnDspAlgoProcess(handle, &p, sizeof p);
  int wrong = 0;
  int first = -1;
  int64_t firstExpected = 0;
  for (int i = 0; i < kPixels; ++i) {
    const int64_t expected = std::min<int64_t>(int64_t{kGain} * buffers.in[i] + kBias, 65535);
    if (buffers.out[i] != expected && wrong++ == 0) {
      first = i;
      firstExpected = expected;
    }
  }
  if (wrong == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << wrong << " of " << kPixels << " pixels wrong (frame result " << *result
         << "); the first at x " << first % kWidth << ", y " << first / kWidth << ": "
         << buffers.out[first] << " where " << firstExpected << " is expected";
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
        const ::testing::AssertionResult right = frameIsRight(slot, buffers, 1, &result);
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
    EXPECT_EQ(callSummary(emu::callLog()), withBinaryLength(row.calls, ctx.bytes.size()));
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

// Under load: 8 instances on 8 threads, each recovering from every restart as an integrator's
// pipeline does (Deinit, Init, the same frame again, at most kRecoveriesInARow times), while a
// ninth thread restarts the DSP every 250 frames of the whole run. Frames are 4 x 3 pixels, so
// that the run stays within seconds also under qemu and the sanitizers.
constexpr int kInstances = 8;
constexpr int kFramesEach = 2000;
constexpr int kRestartEvery = 250;
constexpr int kRestarts = kInstances * kFramesEach / kRestartEvery - 1;  // all before the end
constexpr int kRecoveriesInARow = 3;

struct Instance {
  int32_t gain = 0, bias = 0;
  int framesRight = 0, framesWrong = 0, recoveries = 0;
  bool gaveUp = false;
  int32_t deinit = -2;
  // The number of restarts already made when its latest good frame began: the instance has
  // recovered from all of them.
  std::atomic<int> recoveredFrom{-1};
  std::atomic<bool> finished{false};
};

TEST_F(RestartTest, EightInstancesRecoverFromARestartEvery250Frames) {
  emu::setCallLogEnabled(false);  // 16,000 frames: the counters are enough
  std::vector<std::unique_ptr<ContextFile>> files;
  std::vector<Instance> instances(kInstances);
  for (int i = 0; i < kInstances; ++i) {
    instances[i].gain = 1 + i % 4;
    instances[i].bias = 5 * i;
    files.push_back(std::make_unique<ContextFile>(smallModel(instances[i].gain, instances[i].bias),
                                                  "restart_soak_" + std::to_string(i)));
  }
  const int descriptors = openDescriptors();
  const uint64_t blocks = emu::counters().liveBlocks;
  const size_t registrations = emu::registrations().size();

  std::atomic<int> framesDone{0};
  std::atomic<int> restartsMade{0};
  std::atomic<int> sessionsKilled{0};
  auto worker = [&](int index) {
    Instance& me = instances[index];
    const QnnDspInitParam param = initParamFor(files[index]->path.c_str());
    FrameBuffers buffers(kPixels);
    QnnDspHandle* handle = nullptr;
    auto recover = [&] {
      // The old instance ends whatever the DSP says; a restart may cut the new Init short too.
      if (handle != nullptr && QnnDspAlgoDeinit(&handle) != 0) return false;
      for (int attempt = 0; attempt < kRecoveriesInARow; ++attempt) {
        if (QnnDspAlgoInit(&handle, &param, sizeof param) == 0) return true;
      }
      return false;
    };
    for (int f = 0; !me.gaveUp && f < kFramesEach; ++f) {
      // An instance that has recovered from the latest restart stays within half a period of
      // the restarting thread, so that restarts are spread over the whole run however the
      // threads are scheduled; one still to recover goes on, and the restarts wait for it.
      while (restartsMade.load() < kRestarts && me.recoveredFrom.load() >= restartsMade.load() &&
             framesDone.load() >= kRestartEvery * (restartsMade.load() + 1) + kRestartEvery / 2) {
        std::this_thread::yield();
      }
      for (int i = 0; i < kPixels; ++i) buffers.in[i] = static_cast<uint16_t>(f * 131 + i * 7 + index);
      const QnnDspProcessParam p = buffers.param(f, kWidth, kHeight);
      for (int failures = 0;; ++failures) {
        const int made = restartsMade.load();
        if (handle != nullptr && QnnDspAlgoProcess(handle, &p, sizeof p) == 0) {
          me.recoveredFrom.store(made);
          break;
        }
        if (failures == kRecoveriesInARow || !recover()) {
          me.gaveUp = true;
          break;
        }
        if (failures > 0 || f > 0) ++me.recoveries;  // the first Init is no recovery
      }
      if (me.gaveUp) break;
      bool right = true;
      for (int i = 0; i < kPixels; ++i) {
        right = right && buffers.out[i] == std::min<int64_t>(int64_t{me.gain} * buffers.in[i] + me.bias, 65535);
      }
      (right ? me.framesRight : me.framesWrong)++;
      framesDone.fetch_add(1);
    }
    if (handle != nullptr) me.deinit = QnnDspAlgoDeinit(&handle);
    me.finished.store(true);
  };
  // Restart k comes once 250 k frames are done and every instance still running has recovered
  // from restart k - 2: so a restart may hit an instance that is still recovering from the one
  // before, inside its Init, but no instance is ever hit by more than two in one frame.
  std::thread restarter([&] {
    for (int k = 1; k <= kRestarts; ++k) {
      for (;;) {
        bool due = framesDone.load() >= kRestartEvery * k;
        bool allDone = true;
        for (const Instance& other : instances) {
          if (other.finished.load()) continue;
          allDone = false;
          if (other.recoveredFrom.load() < k - 2) due = false;
        }
        if (allDone) return;  // some gave up: the checks below say which
        if (due) break;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      sessionsKilled.fetch_add(quorvix_emu_restart_dsp());
      restartsMade.fetch_add(1);
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  restarter.join();

  int recoveries = 0;
  for (int i = 0; i < kInstances; ++i) {
    SCOPED_TRACE("instance " + std::to_string(i));
    const Instance& me = instances[i];
    EXPECT_FALSE(me.gaveUp);
    EXPECT_EQ(me.framesRight, kFramesEach);
    EXPECT_EQ(me.framesWrong, 0);
    EXPECT_EQ(me.deinit, 0);
    recoveries += me.recoveries;
  }
  EXPECT_EQ(restartsMade.load(), kRestarts);
  EXPECT_EQ(emu::counters().restarts, static_cast<uint64_t>(kRestarts));
  // Every restart killed the session of every instance that had one, and each of them noticed:
  // a frame failed and was recovered, an Init failed and was retried, or the last Deinit's
  // remote deinit failed. None is left behind.
  EXPECT_GE(sessionsKilled.load(), kRestarts);
  EXPECT_GE(recoveries, kRestarts);
  EXPECT_TRUE(emu::openSessions().empty());
  EXPECT_EQ(emu::counters().liveBlocks, blocks);
  EXPECT_EQ(emu::registrations().size(), registrations);
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_FALSE(systemLibraryLoaded());
  // Every error the library reported is that of the lost connection.
  int frameFailures = 0;
  for (const LogRecord& r : comparableLog(log)) {
    if (r.priority < ANDROID_LOG_ERROR || r.text.rfind("[getModelSysCommon.L] >>>", 0) == 0) continue;
    const bool lost = r.text.find(std::to_string(kLost)) != std::string::npos ||
                      r.text.find(kLostHex) != std::string::npos;
    EXPECT_TRUE(lost) << r.text;
    if (r == kFrameLost) ++frameFailures;
  }
  // A recovery follows a failed frame and nothing else (a failed Init is retried inside it).
  EXPECT_EQ(frameFailures, recoveries);
  RecordProperty("sessions_killed", sessionsKilled.load());
  RecordProperty("recoveries", recoveries);
}

}  // namespace
}  // namespace quorvix::test
