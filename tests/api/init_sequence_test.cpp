// QnnDspAlgoInit through the real entry points on the host emulator: every failure with its log
// and what its teardown gives back in which order, the successful sequence, and instances that
// share a slot, a process or a moment.
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <optional>
#include <chrono>
#include <thread>

#include "api/handle.h"
#include "init_support.h"
#include "qnn_system/emu_system_control.h"

namespace quorvix::test {
namespace {

constexpr int kWidth = 4;
constexpr int kHeight = 3;
constexpr int kPixels = kWidth * kHeight;

// Stands for a slot content that Init must overwrite (or, on the argument test, leave alone).
QnnDspHandle* const kStaleSlot = reinterpret_cast<QnnDspHandle*>(uintptr_t{0x5107});

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(emusys::kFailEnv);
    unsetenv(emusys::kProvidersEnv);
    emu::reset();
  }
  void TearDown() override {
    unsetenv(emusys::kFailEnv);
    // A close that the emulator was told to fail leaves its session open; end it here so that
    // the next test starts from an empty emulator.
    for (uint64_t h : emu::openSessions()) remote_handle64_close(h);
    emu::reset();
  }

  std::vector<std::string> calls() const { return callSummary(emu::callLog()); }

  ContextFile ctx{smallModel(2, 1), "init_sequence"};
  LogCapture log;
};

// The lines a successful extraction of the fixture writes.
std::vector<LogRecord> extractionLines(size_t fileLength) {
  return {infoRecord("ReadBinaryFromFile", "lengthC = " + std::to_string(fileLength)),
          infoRecord("copyGraphsInfo", "Extracting graphsInfo for graph Idx: 0")};
}

TEST_F(InitTest, ArgumentTestRefusesBeforeTouchingTheSlot) {
  const QnnDspInitParam param = initParamFor(ctx.path.c_str());
  QnnDspHandle* slot = kStaleSlot;
  struct Row {
    const char* name;
    QnnDspHandle** handle;
    const QnnDspInitParam* param;
    uint64_t size;
  };
  const Row rows[] = {
      {"null slot", nullptr, &param, 293},
      {"null param", &slot, nullptr, 293},
      {"size 292", &slot, &param, 292},
      {"size 294", &slot, &param, 294},
      // Only an exact 64-bit match passes: the low 32 bits alone would read 293.
      {"size 2^32 + 293", &slot, &param, (uint64_t{1} << 32) + 293},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    emu::reset();
    EXPECT_EQ(QnnDspAlgoInit(row.handle, row.param, row.size), -1);
    EXPECT_EQ(slot, kStaleSlot);
    const std::vector<LogRecord> expected = {
        bannerRecord(),
        errorRecord("QnnDspAlgoInit", "handle = " + pointerText(row.handle) + ", param = " +
                                          pointerText(row.param) + ", sizeOfParam = " +
                                          std::to_string(row.size) + ", sizeof(QnnDspInitParam)")};
    EXPECT_EQ(comparableLog(log), expected);
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
  expectNothingHeld();
}

// backendLibPath would only be read by the DSP, across the RPC layer; Init refuses a null one
// before it takes anything.
TEST_F(InitTest, NullBackendPathIsRefusedBeforeAnyRemoteCall) {
  QnnDspInitParam param = initParamFor(ctx.path.c_str());
  param.backendLibPath = nullptr;
  QnnDspHandle* slot = kStaleSlot;
  EXPECT_EQ(QnnDspAlgoInit(&slot, &param, sizeof param), -1);
  EXPECT_EQ(slot, kStaleSlot);
  EXPECT_EQ(comparableLog(log),
            (std::vector<LogRecord>{bannerRecord(),
                                    errorRecord("QnnDspAlgoInit", "backendLibPath is nullptr")}));
  EXPECT_EQ(calls(), std::vector<std::string>{});
  expectNothingHeld();
}

struct FailureRow {
  const char* name;
  std::function<void()> arrange;
  // The path handed over: the fixture's when there is none; a null pointer is passed as it is.
  std::optional<const char*> path;
  // The log after the common opening lines, given the fixture file's length.
  std::function<std::vector<LogRecord>(size_t)> log;
  std::vector<std::string> calls;
  bool closeFails;
};

constexpr int kCloseCode = 0x7e0c;
constexpr const char* kMissingPath = "/nonexistent/quorvix/model.ctx";

std::vector<FailureRow> failureRows() {
  const std::string closeLine = "ERROR " + hexText(kCloseCode) + ": Failed to close QNNDSP handle";
  return {
      {"System library has no provider",
       [] { setenv(emusys::kFailEnv, "providers", 1); },
       {},
       [](size_t) {
         return std::vector<LogRecord>{
             errorRecord("getModelSysCommon",
                         "Failed to get system interface providers or null interface providers "
                         "received or 0 interface providers."),
             errorRecord("QnnDspAlgoInit", "Unable to load system backend, plz call deinit")};
       },
       // The loader gives the library back itself; teardown 1 has nothing more to unload.
       {"unload system"},
       false},
      // Regression: the loader's handle was dropped without a dlclose.
      {"System library throws through its provider call",
       [] { setenv(emusys::kFailEnv, "providers:throw", 1); },
       {},
       [](size_t) {
         return std::vector<LogRecord>{
             errorRecord("QnnDspAlgoInit", "Unable to load system backend, plz call deinit")};
       },
       {"unload system"},
       false},
      {"open fails",
       [] { emu::injectOpenResult(-14); },
       {},
       [](size_t) {
         return std::vector<LogRecord>{
             errorRecord("QnnDspAlgoInit", "failed to open cdsp error code -14\n")};
       },
       {"open -> 0xfffffff2", "unload system"},
       false},
      {"flat-record buffer not allocated",
       [] { emu::failRpcmemAllocAt(1); },
       {},
       [](size_t) {
         return std::vector<LogRecord>{
             rpcmemRecord("rpcmem_init"),
             errorRecord("QnnDspAlgoInit", "graphFlatBufferPTR is nullptr"),
             rpcmemRecord("rpcmem_deinit")};
       },
       // Teardown 3 closes the session before it unloads the System library.
       {"open", "alloc a1 136 -> null", "close", "unload system"},
       false},
      {"extraction: no such file",
       [] {},
       kMissingPath,
       [](size_t) {
         return std::vector<LogRecord>{
             rpcmemRecord("rpcmem_init"),
             errorRecord("ReadBinaryFromFile",
                         std::string("open file = ") + kMissingPath +
                             " failed!, ERROR 2: No such file or directory [No such file or "
                             "directory]"),
             errorRecord("extractGraphInfo",
                         std::string("ReadBinaryFromFile failed, filePath = ") + kMissingPath),
             errorRecord("QnnDspAlgoInit", "Unable to extractGraphInfo"),
             rpcmemRecord("rpcmem_deinit")};
       },
       {"open", "alloc a1 136", "close", "unload system", "free a1"},
       false},
      {"extraction: null path",
       [] {},
       nullptr,
       [](size_t) {
         return std::vector<LogRecord>{
             rpcmemRecord("rpcmem_init"),
             errorRecord("extractGraphInfo", "extractGraphInfo get invalid input (nullptr)"),
             errorRecord("QnnDspAlgoInit", "Unable to extractGraphInfo"),
             rpcmemRecord("rpcmem_deinit")};
       },
       {"open", "alloc a1 136", "close", "unload system", "free a1"},
       false},
      {"extraction fails and close fails",
       [] {
         setenv(emusys::kFailEnv, "create:77", 1);
         emu::injectCloseResult(kCloseCode);
       },
       {},
       [closeLine](size_t length) {
         return std::vector<LogRecord>{
             rpcmemRecord("rpcmem_init"),
             infoRecord("ReadBinaryFromFile", "lengthC = " + std::to_string(length)),
             errorRecord("extractGraphInfo",
                         "interface systemContextCreate function, systemContextCreate failed "
                         "Error code 77"),
             errorRecord("QnnDspAlgoInit", "Unable to extractGraphInfo"),
             rpcmemRecord("rpcmem_deinit"),
             errorRecord("QnnDspAlgoInit", closeLine + "\n")};
       },
       {"open", "alloc a1 136", "alloc a2 L", "free a2", "close -> 0x7e0c", "unload system",
        "free a1"},
       true},
      {"backend_init fails",
       [] { emu::injectInvokeResult(2, 0xbad); },
       {},
       [](size_t length) {
         return joined(joined({rpcmemRecord("rpcmem_init")}, extractionLines(length)),
                       {errorRecord("QnnDspAlgoInit", "ERROR 0xbad: qnndsp_backend_init failed"),
                        rpcmemRecord("rpcmem_deinit")});
       },
       // Teardown 4 unloads the System library before it closes the session.
       {"open", "alloc a1 136", "alloc a2 L", "alloc a3 L", "free a2", "invoke 2 -> 0xbad",
        "unload system", "close", "free a1", "free a3"},
       false},
      {"backend_init fails and close fails",
       [] {
         emu::injectInvokeResult(2, 0xbad);
         emu::injectCloseResult(kCloseCode);
       },
       {},
       [closeLine](size_t length) {
         // The close line of this teardown has no line end.
         return joined(joined({rpcmemRecord("rpcmem_init")}, extractionLines(length)),
                       {errorRecord("QnnDspAlgoInit", "ERROR 0xbad: qnndsp_backend_init failed"),
                        rpcmemRecord("rpcmem_deinit"), errorRecord("QnnDspAlgoInit", closeLine)});
       },
       {"open", "alloc a1 136", "alloc a2 L", "alloc a3 L", "free a2", "invoke 2 -> 0xbad",
        "unload system", "close -> 0x7e0c", "free a1", "free a3"},
       true},
  };
}

TEST_F(InitTest, EveryFailureLogsItsLinesAndGivesBackWhatItTookInOrder) {
  for (FailureRow& row : failureRows()) {
    SCOPED_TRACE(row.name);
    unsetenv(emusys::kFailEnv);
    emu::reset();
    log.clear();
    row.arrange();
    const char* path = row.path.has_value() ? *row.path : ctx.path.c_str();
    const QnnDspInitParam param = initParamFor(path);
    QnnDspHandle* slot = kStaleSlot;

    EXPECT_EQ(QnnDspAlgoInit(&slot, &param, sizeof param), -1);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(comparableLog(log),
              joined(initOpening(path != nullptr ? path : "(null)"), row.log(ctx.bytes.size())));
    EXPECT_EQ(calls(), withBinaryLength(row.calls, ctx.bytes.size()));

    EXPECT_EQ(emu::counters().liveBlocks, 0u);
    EXPECT_FALSE(systemLibraryLoaded());
    // An injected close failure leaves the emulator's session open; nothing else may.
    EXPECT_EQ(emu::openSessions().size(), row.closeFails ? 1u : 0u);
    for (uint64_t h : emu::openSessions()) remote_handle64_close(h);
  }
}

TEST_F(InitTest, FailedSystemLibraryLeavesOnlyANullSlotForDeinit) {
  setenv(emusys::kFailEnv, "providers", 1);
  const QnnDspInitParam param = initParamFor(ctx.path.c_str());
  QnnDspHandle* slot = kStaleSlot;
  ASSERT_EQ(QnnDspAlgoInit(&slot, &param, sizeof param), -1);
  log.clear();
  emu::reset();
  EXPECT_EQ(QnnDspAlgoDeinit(&slot), -1);
  EXPECT_EQ(comparableLog(log),
            (std::vector<LogRecord>{
                rpcmemRecord("rpcmem_deinit"),
                errorRecord("QnnDspAlgoDeinit", "*handle = " + pointerText(nullptr))}));
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

#if defined(__GLIBC__)
// Whether this process's thread `tid` sleeps in the open of a FIFO, waiting for a writer: the
// kernel function it waits in, where the kernel tells it, else its state (S: asleep in a call;
// it has nothing else to wait for by then).
bool sleepsInAFifoOpen(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream wchanFile(task + "/wchan");
  const std::string wchan((std::istreambuf_iterator<char>(wchanFile)), std::istreambuf_iterator<char>());
  if (!wchan.empty() && wchan != "0") return wchan == "wait_for_partner";
  std::ifstream statFile(task + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const size_t name = stat.rfind(')');
  return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S';
}

// A caller may cancel a thread that is stuck in Init, here in the reader's fopen of a FIFO that
// nobody writes. glibc cancels by unwinding the thread; the library's catch-all handlers used to
// swallow that unwind, which ends the process in std::terminate. The unwind must pass, and what
// Init had taken goes back as in teardown 3, the session before the System library.
TEST_F(InitTest, CancelledWhileReadingTheBinaryUnwindsAndGivesBackWhatItTook) {
  const std::string fifo = ::testing::TempDir() + "/init_cancel." + std::to_string(getpid());
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Call {
    QnnDspInitParam param;
    QnnDspHandle* slot = kStaleSlot;
    int32_t result = -2;  // stays unless Init returns
    std::atomic<pid_t> tid{0};
  } call;
  call.param = initParamFor(fifo.c_str());
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* arg) -> void* {
                  auto* c = static_cast<Call*>(arg);
                  c->tid = static_cast<pid_t>(syscall(SYS_gettid));
                  c->result = QnnDspAlgoInit(&c->slot, &c->param, sizeof c->param);
                  return nullptr;
                },
                &call),
            0);
  // The flat-record buffer is the last thing Init takes before it opens the file, and the open
  // of a FIFO that nobody writes is where it then sleeps: the cancel lands there, however
  // loaded the machine, not in what comes before it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool sleepingInTheOpen = false;
  while (!sleepingInTheOpen && std::chrono::steady_clock::now() < deadline) {
    sleepingInTheOpen = emu::counters().allocs != 0 && call.tid != 0 && sleepsInAFifoOpen(call.tid);
    if (!sleepingInTheOpen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(sleepingInTheOpen) << "Init did not reach the open of the FIFO within 30 s";
  ASSERT_EQ(pthread_cancel(thread), 0);
  void* exit = nullptr;
  ASSERT_EQ(pthread_join(thread, &exit), 0);
  std::remove(fifo.c_str());

  EXPECT_EQ(exit, PTHREAD_CANCELED);
  EXPECT_EQ(call.result, -2);
  EXPECT_EQ(call.slot, nullptr);
  EXPECT_EQ(comparableLog(log), joined(initOpening(fifo), {rpcmemRecord("rpcmem_init"),
                                                           rpcmemRecord("rpcmem_deinit")}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"open", "alloc a1 136", "close", "unload system",
                                               "free a1"}));
  expectNothingHeld();
}

// Each log line is a cancellation point too. A thread cancelled in one gives back what Init took
// in the order of the teardown of the step it was in, frees the System context of an extraction
// under way (the System library notes a context it unloads with), and leaves the slot null.
TEST_F(InitTest, CancelledInALogLineGivesBackInTheOrderOfThatStepsTeardown) {
  struct Row {
    const char* line;  // the log line the thread is cancelled in
    std::function<void()> arrange;
    std::vector<std::string> calls;
  };
  const std::vector<Row> rows = {
      // The System library is loaded, nothing else is.
      {">>>>>>>>>>>>>>>>>> TRK: here is mine", [] {}, {"unload system"}},
      {"failed to open cdsp error code", [] { emu::injectOpenResult(-14); },
       {"open -> 0xfffffff2", "unload system"}},
      // Inside the graph copy: the System context is live, the graph block only in the copy.
      {"Extracting graphsInfo for graph Idx: 0", [] {},
       {"open", "alloc a1 136", "alloc a2 L", "free a2", "close", "unload system", "free a1"}},
      // Teardown 4: the System library unloads before the session closes.
      {"qnndsp_backend_init failed", [] { emu::injectInvokeResult(2, 0xbad); },
       {"open", "alloc a1 136", "alloc a2 L", "alloc a3 L", "free a2", "invoke 2 -> 0xbad",
        "unload system", "close", "free a1", "free a3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    emu::reset();
    row.arrange();
    log.clear();
    log.cancelThreadAt(row.line);
    const QnnDspInitParam param = initParamFor(ctx.path.c_str());
    QnnDspHandle* slot = kStaleSlot;
    int32_t result = -2;  // stays unless Init returns
    EXPECT_TRUE(endsCancelled([&] { result = QnnDspAlgoInit(&slot, &param, sizeof param); }));
    EXPECT_EQ(result, -2);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(calls(), withBinaryLength(row.calls, ctx.bytes.size()));
    expectNothingHeld();
  }
}
#endif

// Runs frames on a ready instance and checks every output pixel against the fixture's model.
void expectFrames(QnnDspHandle* handle, int32_t gain, int32_t bias, int frames, uint16_t seed) {
  FrameBuffers buffers(kPixels);
  for (int f = 0; f < frames; ++f) {
    std::vector<uint16_t> expected(kPixels);
    for (int i = 0; i < kPixels; ++i) {
      buffers.in[i] = static_cast<uint16_t>(seed + 4099 * (f + 1) * (i + 1));
      expected[i] = static_cast<uint16_t>(std::min<int64_t>(int64_t{gain} * buffers.in[i] + bias, 65535));
    }
    const QnnDspProcessParam p = buffers.param(f, kWidth, kHeight);
    ASSERT_EQ(QnnDspAlgoProcess(handle, &p, sizeof p), 0) << "frame " << f;
    EXPECT_EQ(std::vector<uint16_t>(buffers.out, buffers.out + kPixels), expected) << "frame " << f;
  }
}

TEST_F(InitTest, SuccessKeepsOnlyTheSessionAndHandsTheDspTheBinaryAndTheRecord) {
  const QnnDspInitParam param = initParamFor(ctx.path.c_str());
  QnnDspHandle* slot = kStaleSlot;
  ASSERT_EQ(QnnDspAlgoInit(&slot, &param, sizeof param), 0);
  ASSERT_NE(slot, nullptr);
  ASSERT_NE(slot, kStaleSlot);

  EXPECT_EQ(comparableLog(log), joined(joined(initOpening(ctx.path), {rpcmemRecord("rpcmem_init")}),
                                       extractionLines(ctx.bytes.size())));
  const std::string length = std::to_string(ctx.bytes.size());
  // The binary is read into one block and copied into a second before the first is released;
  // after backend_init the System library is unloaded, then both buffers go back, the flat
  // record first.
  EXPECT_EQ(calls(), (std::vector<std::string>{"open", "alloc a1 136", "alloc a2 " + length,
                                               "alloc a3 " + length, "free a2", "invoke 2",
                                               "unload system", "free a1", "free a3"}));
  EXPECT_EQ(emu::counters().liveBlocks, 0u);
  EXPECT_FALSE(systemLibraryLoaded());
  ASSERT_EQ(emu::openSessions().size(), 1u);
  EXPECT_EQ(slot->remoteHandle, emu::callLog().front().handle);
  EXPECT_EQ(slot->graphsInfo, nullptr);
  EXPECT_EQ(slot->graphsCount, 1u);

  const emu::SkelBackendInit received = emu::skelLastBackendInit();
  ASSERT_TRUE(received.valid);
  EXPECT_EQ(received.backendLibPath, kBackendPath);
  EXPECT_EQ(received.cachedBinaryPath, ctx.path);
  EXPECT_EQ(received.binary, ctx.bytes);
  uint8_t record[136];
  ASSERT_TRUE(ctxbin::expectedFlatRecord(ctx.binary, record));
  EXPECT_EQ(received.graphRecord, std::vector<uint8_t>(record, record + 136));
  EXPECT_EQ(received.stride, 4);
  EXPECT_EQ(received.sliceHeight, 3);
  EXPECT_EQ(received.perfMode, 2);
  EXPECT_EQ(received.testPower, 0xA7);

  expectFrames(slot, 2, 1, 3, 17);
  EXPECT_EQ(QnnDspAlgoDeinit(&slot), 0);
  EXPECT_EQ(slot, nullptr);
  expectNothingHeld();
}

TEST_F(InitTest, ASlotThatHoldsAnInstanceReceivesANewOneWithoutTeardown) {
  const QnnDspInitParam param = initParamFor(ctx.path.c_str());
  QnnDspHandle* slot = nullptr;
  ASSERT_EQ(QnnDspAlgoInit(&slot, &param, sizeof param), 0);
  QnnDspHandle* const first = slot;
  ASSERT_EQ(QnnDspAlgoInit(&slot, &param, sizeof param), 0);
  EXPECT_NE(slot, first);
  // The earlier instance was not torn down: its session is still open and still runs frames.
  EXPECT_EQ(emu::openSessions().size(), 2u);
  expectFrames(first, 2, 1, 1, 3);
  QnnDspHandle* firstSlot = first;
  EXPECT_EQ(QnnDspAlgoDeinit(&firstSlot), 0);
  expectFrames(slot, 2, 1, 1, 5);
  EXPECT_EQ(QnnDspAlgoDeinit(&slot), 0);
  expectNothingHeld();
}

TEST_F(InitTest, TwoInstancesSideBySideKeepTheirOwnModels) {
  ContextFile other(smallModel(1, 7), "init_sequence_other");
  const QnnDspInitParam paramA = initParamFor(ctx.path.c_str());
  const QnnDspInitParam paramB = initParamFor(other.path.c_str());
  QnnDspHandle* a = nullptr;
  QnnDspHandle* b = nullptr;
  ASSERT_EQ(QnnDspAlgoInit(&a, &paramA, sizeof paramA), 0);
  ASSERT_EQ(QnnDspAlgoInit(&b, &paramB, sizeof paramB), 0);
  EXPECT_NE(a->remoteHandle, b->remoteHandle);
  expectFrames(a, 2, 1, 2, 11);
  expectFrames(b, 1, 7, 2, 13);
  EXPECT_EQ(QnnDspAlgoDeinit(&a), 0);
  // Ending one instance leaves the other as it was.
  expectFrames(b, 1, 7, 1, 19);
  EXPECT_EQ(QnnDspAlgoDeinit(&b), 0);
  expectNothingHeld();
}

TEST_F(InitTest, TwoInstancesOnTwoThreadsRunFramesAtTheSameTime) {
  ContextFile other(smallModel(3, 0), "init_sequence_thread");
  constexpr int kFrames = 200;
  struct Outcome {
    int32_t init = -2, deinit = -2;
    int framesOk = 0, framesWrong = 0;
  };
  std::atomic<int> ready{0};
  auto worker = [&](const ContextFile* file, int32_t gain, int32_t bias, Outcome* outcome) {
    const QnnDspInitParam param = initParamFor(file->path.c_str());
    QnnDspHandle* handle = nullptr;
    outcome->init = QnnDspAlgoInit(&handle, &param, sizeof param);
    ready.fetch_add(1);
    // Frames start only once both instances exist, so that the two loops overlap.
    while (ready.load() < 2) std::this_thread::yield();
    if (outcome->init != 0) return;
    FrameBuffers buffers(kPixels);
    for (int f = 0; f < kFrames; ++f) {
      bool right = true;
      for (int i = 0; i < kPixels; ++i) buffers.in[i] = static_cast<uint16_t>(f * 31 + i * gain);
      const QnnDspProcessParam p = buffers.param(f, kWidth, kHeight);
      if (QnnDspAlgoProcess(handle, &p, sizeof p) != 0) right = false;
      for (int i = 0; right && i < kPixels; ++i) {
        right = buffers.out[i] == std::min<int64_t>(int64_t{gain} * buffers.in[i] + bias, 65535);
      }
      (right ? outcome->framesOk : outcome->framesWrong)++;
    }
    outcome->deinit = QnnDspAlgoDeinit(&handle);
  };
  Outcome a, b;
  std::thread ta(worker, &ctx, 2, 1, &a);
  std::thread tb(worker, &other, 3, 0, &b);
  ta.join();
  tb.join();
  for (const Outcome* o : {&a, &b}) {
    EXPECT_EQ(o->init, 0);
    EXPECT_EQ(o->framesOk, kFrames);
    EXPECT_EQ(o->framesWrong, 0);
    EXPECT_EQ(o->deinit, 0);
  }
  expectNothingHeld();
}

}  // namespace
}  // namespace quorvix::test
