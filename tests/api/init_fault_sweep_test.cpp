// Fault sweep of QnnDspAlgoInit: fail, one at a time, every step of initialization that can fail
// (each heap allocation the library makes, each rpcmem_alloc, and each platform call that can
// report an error) and check that every run ends cleanly: the documented result, a null slot, no
// shared memory, no session, no System library and no heap allocation of the library left behind.
//
// The heap faults come from this program's replacement of the global operator new, which serves
// the library and the emulator alike. Only the library's own allocations are counted and failed:
// those made while only this program (where quorvix_core is linked), libstdc++ and libc are on
// the stack. One made while code of the emulator's libraries or of liblog is on the stack is left
// alone, since those are the platform's and not under test here.
#include <android/log.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <gnu/libc-version.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "api/handle.h"
#include "init_support.h"
#include "qnn_system/emu_system_control.h"

#define ALLOC_HOOK __attribute__((section("qvx_alloc_hook"), noinline))

extern "C" {
// Bounds of the allocator's own code, supplied by the linker for the named section.
extern char __start_qvx_alloc_hook[];
extern char __stop_qvx_alloc_hook[];
}

namespace {

struct alignas(16) BlockHeader {
  uint64_t magic;
  uint64_t tracked;  // counted as a live allocation of the library
};
constexpr uint64_t kMagic = 0x71766f7863617421ull;

struct HeapFaults {
  const void* programBase = nullptr;
  const void* libstdcxxBase = nullptr;
  const void* libcBase = nullptr;
  std::atomic<uint64_t> allocations{0};  // library allocations while armed
  std::atomic<int64_t> live{0};          // library allocations not yet freed
  int64_t failAt = 0;                    // the n-th library allocation from arming fails; 0: none
  bool fired = false;
};
HeapFaults gFaults;
// Only the sweeping thread is watched; the flag also keeps the classifier from watching itself.
thread_local bool tArmed = false;

const void* imageBase(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// Code of the standard library's templates: whichever image's copy a call resolves to, it works
// for its caller.
bool standardLibraryCode(const char* symbol) {
  return symbol != nullptr && (std::strncmp(symbol, "_ZNSt", 5) == 0 ||
                               std::strncmp(symbol, "_ZNKSt", 6) == 0 ||
                               std::strncmp(symbol, "_ZSt", 4) == 0 ||
                               std::strncmp(symbol, "_ZN9__gnu_cxx", 13) == 0);
}

// The library's allocations are those made with no platform library's own code on the stack:
// only this program, libstdc++, libc and standard-library template instances. Looking at the
// nearest caller is not enough either way: a template instance that the emulator calls may
// resolve to this program's copy, and one that the library calls to liblog's exported copy.
ALLOC_HOOK bool madeByLibrary() {
  void* frames[128];
  const int n = backtrace(frames, 128);
  for (int i = 0; i < n; ++i) {
    const char* pc = static_cast<const char*>(frames[i]);
    if (pc >= __start_qvx_alloc_hook && pc < __stop_qvx_alloc_hook) continue;
    Dl_info info{};
    if (dladdr(pc, &info) == 0) return false;
    if (info.dli_fbase == gFaults.programBase || info.dli_fbase == gFaults.libstdcxxBase ||
        info.dli_fbase == gFaults.libcBase || standardLibraryCode(info.dli_sname)) {
      continue;
    }
    return false;
  }
  return true;
}

ALLOC_HOOK void* allocate(std::size_t size, bool nothrow) {
  bool tracked = false;
  if (tArmed) {
    tArmed = false;
    tracked = madeByLibrary();
    tArmed = true;
    if (tracked) {
      const uint64_t n = ++gFaults.allocations;
      if (gFaults.failAt != 0 && static_cast<int64_t>(n) == gFaults.failAt) {
        gFaults.fired = true;
        if (nothrow) return nullptr;
        throw std::bad_alloc();
      }
    }
  }
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + (size ? size : 1)));
  if (header == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  header->magic = kMagic;
  header->tracked = tracked;
  if (tracked) ++gFaults.live;
  return header + 1;
}

ALLOC_HOOK void release(void* p) noexcept {
  if (p == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(p) - 1;
  if (header->magic != kMagic) std::abort();  // not ours: a mismatched allocator would corrupt
  if (header->tracked) --gFaults.live;
  header->magic = 0;
  std::free(header);
}

}  // namespace

// Every form is replaced: a sanitizer runtime supplies its own array and nothrow forms, which
// would otherwise bypass the count.
ALLOC_HOOK void* operator new(std::size_t size) { return allocate(size, false); }
ALLOC_HOOK void* operator new[](std::size_t size) { return allocate(size, false); }
ALLOC_HOOK void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, true);
}
ALLOC_HOOK void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, true);
}
ALLOC_HOOK void operator delete(void* p) noexcept { release(p); }
ALLOC_HOOK void operator delete[](void* p) noexcept { release(p); }
ALLOC_HOOK void operator delete(void* p, std::size_t) noexcept { release(p); }
ALLOC_HOOK void operator delete[](void* p, std::size_t) noexcept { release(p); }
ALLOC_HOOK void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
ALLOC_HOOK void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace quorvix::test {
namespace {

// While armed the log cannot go to LogCapture, which allocates; this logger keeps a fixed number
// of records in static storage instead.
struct FixedLog {
  static constexpr int kRecords = 64;
  int count = 0;
  int priority[kRecords];
  char tag[kRecords][48];
  char text[kRecords][512];
};
FixedLog gLog;

// The record (1 = the first of a run) in which the writing thread is cancelled; 0: none.
int gCancelAtRecord = 0;

void fixedLogger(const struct __android_logger_data* data, const char* message) {
  if (gLog.count >= FixedLog::kRecords) return;
  const int i = gLog.count++;
  gLog.priority[i] = data->priority;
  std::snprintf(gLog.tag[i], sizeof gLog.tag[i], "%s", data->tag ? data->tag : "");
  std::snprintf(gLog.text[i], sizeof gLog.text[i], "%s", message ? message : "");
  if (gCancelAtRecord == i + 1) {
    pthread_cancel(pthread_self());
    pthread_testcancel();
  }
}

std::vector<LogRecord> fixedLogRecords() {
  std::vector<LogRecord> out;
  for (int i = 0; i < gLog.count; ++i) {
    out.push_back({gLog.priority[i], gLog.tag[i], gLog.text[i]});
  }
  return comparableRecords(std::move(out));
}

struct RunResult {
  int32_t result;
  bool heapFaultFired;
  uint64_t heapAllocations;
};

class InitFaultSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gFaults.programBase = imageBase(reinterpret_cast<const void*>(&imageBase));
    gFaults.libstdcxxBase = imageBase(reinterpret_cast<const void*>(&std::terminate));
    gFaults.libcBase = imageBase(reinterpret_cast<const void*>(&gnu_get_libc_version));
    // backtrace loads its unwinder on first use; do that before anything is armed.
    void* frames[4];
    (void)backtrace(frames, 4);
    // Set once for the whole program: liblog holds a lock around its logger that a thread
    // cancelled inside a log line never lets go of, and setting the logger again would wait for
    // it forever.
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(fixedLogger);
  }
  void SetUp() override {
    unsetenv(emusys::kFailEnv);
    unsetenv(emusys::kProvidersEnv);
    emu::reset();
  }
  void TearDown() override {
    unsetenv(emusys::kFailEnv);
    unsetenv(emusys::kProvidersEnv);
  }

  // One Init with whatever fault the caller arranged, the heap fault at `heapFailAt` (0: none).
  RunResult runInit(int64_t heapFailAt) {
    gLog.count = 0;
    gFaults.allocations = 0;
    gFaults.failAt = heapFailAt;
    gFaults.fired = false;
    slot = nullptr;
    tArmed = true;
    const int32_t result = QnnDspAlgoInit(&slot, &param, sizeof param);
    tArmed = false;
    return {result, gFaults.fired, gFaults.allocations.load()};
  }

  // One Init on a thread of its own that is cancelled in its `record`-th log record, with the
  // heap fault at `heapFailAt` (0: none); whether that thread ended cancelled.
  bool runInitCancelledAt(int record, int64_t heapFailAt = 0) {
    gLog.count = 0;
    gFaults.allocations = 0;
    gFaults.failAt = heapFailAt;
    gFaults.fired = false;
    gCancelAtRecord = record;
    slot = nullptr;
    pthread_t thread;
    if (pthread_create(
            &thread, nullptr,
            [](void* self) -> void* {
              auto* test = static_cast<InitFaultSweep*>(self);
              tArmed = true;
              (void)QnnDspAlgoInit(&test->slot, &test->param, sizeof test->param);
              tArmed = false;
              return nullptr;
            },
            this) != 0) {
      return false;
    }
    void* exit = nullptr;
    pthread_join(thread, &exit);
    gCancelAtRecord = 0;
    return exit == PTHREAD_CANCELED;
  }

  // After a run: a failed one leaves nothing; a successful one holds its session and record
  // only, and gives both back at Deinit.
  void expectCleanAfter(int32_t result) {
    if (result == 0) {
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(emu::openSessions().size(), 1u);
      EXPECT_EQ(gFaults.live.load(), 1);  // the record itself
      EXPECT_EQ(QnnDspAlgoDeinit(&slot), 0);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(slot, nullptr);
    }
    EXPECT_EQ(gFaults.live.load(), 0);
    expectNothingHeld();
  }

  ContextFile ctx{smallModel(2, 1), "init_fault_sweep"};
  QnnDspInitParam param = initParamFor(ctx.path.c_str());
  QnnDspHandle* slot = nullptr;
};

TEST_F(InitFaultSweep, EveryLibraryHeapAllocationFailsCleanly) {
  const RunResult reference = runInit(0);
  ASSERT_EQ(reference.result, 0);
  expectCleanAfter(reference.result);
  ASSERT_GT(reference.heapAllocations, 0u);

  int64_t k = 1;
  int failedRuns = 0;
  for (;; ++k) {
    SCOPED_TRACE("heap allocation " + std::to_string(k));
    emu::reset();
    const RunResult run = runInit(k);
    if (k == 1) {
      // The first allocation is the record itself.
      EXPECT_EQ(fixedLogRecords(),
                (std::vector<LogRecord>{bannerRecord(),
                                        errorRecord("QnnDspAlgoInit", "new QnnDspHandle failed\n")}));
      EXPECT_EQ(emu::callLog().size(), 0u);
    }
    expectCleanAfter(run.result);
    if (!run.heapFaultFired) {
      EXPECT_EQ(run.result, 0);
      break;
    }
    if (run.result != 0) ++failedRuns;
    if (HasFailure()) break;
  }
  const int64_t points = k - 1;
  std::printf("fault sweep: %lld library heap allocations swept (%d runs gave -1)\n",
              static_cast<long long>(points), failedRuns);
  EXPECT_EQ(static_cast<uint64_t>(points), reference.heapAllocations);
}

TEST_F(InitFaultSweep, EveryRpcmemAllocationFailsCleanly) {
  int k = 1;
  for (;; ++k) {
    SCOPED_TRACE("rpcmem_alloc " + std::to_string(k));
    emu::reset();
    emu::failRpcmemAllocAt(k);
    const RunResult run = runInit(0);
    bool fired = false;
    for (const emu::CallRecord& r : emu::callLog()) {
      fired = fired || (r.kind == emu::CallKind::RpcmemAlloc && r.addr == nullptr);
    }
    emu::failRpcmemAllocAt(0);
    expectCleanAfter(run.result);
    if (!fired) {
      EXPECT_EQ(run.result, 0);
      break;
    }
    // Every block of Init is needed: the flat record, the binary as read, and its copy.
    EXPECT_EQ(run.result, -1);
    if (HasFailure()) break;
  }
  std::printf("fault sweep: %d rpcmem_alloc calls swept\n", k - 1);
  EXPECT_EQ(k - 1, 3);
}

TEST_F(InitFaultSweep, EveryFailingPlatformCallEndsCleanly) {
  struct Fault {
    const char* name;
    const char* providers;  // QUORVIX_EMU_SYS_PROVIDERS, null: unset
    const char* failing;    // QUORVIX_EMU_SYS_FAIL, null: unset
    void (*inject)();
  };
  const Fault faults[] = {
      {"getProviders fails", nullptr, "providers", nullptr},
      {"no providers", "", nullptr, nullptr},
      {"null provider list", "null", nullptr, nullptr},
      {"no compatible provider", "1.0,2.1", nullptr, nullptr},
      {"systemContextCreate fails", nullptr, "create", nullptr},
      {"systemContextGetBinaryInfo fails", nullptr, "getinfo", nullptr},
      {"systemContextGetBinaryInfo and systemContextFree fail", nullptr, "getinfo,free", nullptr},
      // The copied graph list is left in the handle here; it must not leak.
      {"systemContextFree fails after the copy", nullptr, "free", nullptr},
      {"open fails", nullptr, nullptr, [] { emu::injectOpenResult(emu::kErrNoSkeleton); }},
      {"backend_init fails", nullptr, nullptr, [] { emu::injectInvokeResult(2, 0x5b0a); }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    emu::reset();
    unsetenv(emusys::kProvidersEnv);
    unsetenv(emusys::kFailEnv);
    if (f.providers != nullptr) setenv(emusys::kProvidersEnv, f.providers, 1);
    if (f.failing != nullptr) setenv(emusys::kFailEnv, f.failing, 1);
    if (f.inject != nullptr) f.inject();
    const RunResult run = runInit(0);
    EXPECT_EQ(run.result, -1);
    expectCleanAfter(run.result);
  }
  std::printf("fault sweep: %zu platform faults swept\n", sizeof faults / sizeof faults[0]);
}

#if defined(__GLIBC__)
// Every log line of Init is a cancellation point (the log's write). A thread cancelled in any of
// them, on the way to success or to a failure, leaves no heap allocation of the library (the
// graph list half copied included), no System context, no shared memory, session or System
// library. The model has two graphs, so that the copy can be cancelled with a graph done.
TEST_F(InitFaultSweep, CancelledInEveryLogLineLeavesNothing) {
  ctxbin::ContextBinary twoGraphs = smallModel(2, 1);
  twoGraphs.graphs.push_back(twoGraphs.graphs[0]);
  const ContextFile model(twoGraphs, "init_fault_sweep_cancel");
  param = initParamFor(model.path.c_str());
  struct Path {
    const char* name;
    const char* failing;  // QUORVIX_EMU_SYS_FAIL, null: unset
    void (*inject)();
  };
  const Path paths[] = {
      {"success", nullptr, nullptr},
      {"backend_init fails", nullptr, [] { emu::injectInvokeResult(2, 0x5b0a); }},
      {"systemContextFree fails after the copy", "free", nullptr},
  };
  int cancelled = 0;
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    unsetenv(emusys::kFailEnv);
    if (path.failing != nullptr) setenv(emusys::kFailEnv, path.failing, 1);
    emu::reset();
    if (path.inject != nullptr) path.inject();
    const RunResult reference = runInit(0);
    const int records = gLog.count;
    expectCleanAfter(reference.result);
    for (int k = 1; k <= records; ++k) {
      SCOPED_TRACE("cancelled in log record " + std::to_string(k));
      emu::reset();
      if (path.inject != nullptr) path.inject();
      EXPECT_TRUE(runInitCancelledAt(k));
      EXPECT_EQ(slot, nullptr);
      EXPECT_EQ(gFaults.live.load(), 0);
      expectNothingHeld();
      for (const std::string& call : callSummary(emu::callLog())) {
        EXPECT_EQ(call.rfind("note", 0), std::string::npos) << call;
      }
      ++cancelled;
      if (HasFailure()) return;
    }
  }
  std::printf("fault sweep: cancelled in %d log records\n", cancelled);
}

// A failed allocation and a cancellation meet in the failure's own log lines: each library heap
// allocation of Init fails in turn, and the thread is cancelled in each log record that follows.
// Guards against the graph list's block leaking when its pointer array is refused and the thread
// is cancelled in the failure line.
TEST_F(InitFaultSweep, HeapFailureThenCancelledInEachLogLineLeavesNothing) {
  int cancelled = 0;
  for (int64_t k = 1;; ++k) {
    emu::reset();
    const RunResult failing = runInit(k);
    const int records = gLog.count;
    expectCleanAfter(failing.result);
    if (!failing.heapFaultFired) break;
    for (int record = 1; record <= records; ++record) {
      SCOPED_TRACE("heap allocation " + std::to_string(k) + " fails, cancelled in log record " +
                   std::to_string(record));
      emu::reset();
      EXPECT_TRUE(runInitCancelledAt(record, k));
      EXPECT_EQ(slot, nullptr);
      EXPECT_EQ(gFaults.live.load(), 0);
      expectNothingHeld();
      ++cancelled;
      if (HasFailure()) return;
    }
  }
  std::printf("fault sweep: %d cancellations after a failed allocation\n", cancelled);
}
#endif

}  // namespace
}  // namespace quorvix::test
