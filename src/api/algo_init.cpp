// QnnDspAlgoInit: creates one instance. It loads the QNN System library, opens the remote
// session, has the context binary turned into the two shared-memory buffers the DSP needs, hands
// them over in backend_init and gives the handle to the caller. The System library and both
// buffers live only for the duration of this call, on success and on failure alike.
#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <new>

#include "api/boundary.h"
#include "api/handle.h"
#include "extract/extract_graph.h"
#include "extract/flat_buffer.h"
#include "extract/graph_info.h"
#include "extract/rpc_buffer.h"
#include "extract/system_loader.h"
#include "log/log.h"
#include "platform/rpcmem_kit.h"
#include "platform/unwind_calls.h"
#include "quorvix_cdsp.h"
#include "remote/quorvix_stub.h"

namespace quorvix {
namespace {

// Every line of the sequence names the entry point, also those written from the helpers below.
constexpr const char kInitName[] = "QnnDspAlgoInit";

#define INIT_LOGE(fmt, ...) QLOG_AS(kInitName, ANDROID_LOG_ERROR, fmt, ##__VA_ARGS__)
#define INIT_LOGI(fmt, ...) QLOG_AS(kInitName, ANDROID_LOG_INFO, fmt, ##__VA_ARGS__)

// Extraction releases the graph list on every path it knows of; releasing a list it left behind
// together with the record means that no way out of Init can leak one. noexcept is safe: only
// heap memory is given back, no platform code runs.
struct RecordDeleter {
  void operator()(QnnDspHandle* record) const noexcept {
    if (record->graphsInfo != nullptr) {
      (void)freeGraphsInfo(&record->graphsInfo, record->graphsCount);
    }
    delete record;
  }
};

// What one Init call holds: the new record until the caller's slot receives it, whether the
// rpcmem kit is set up, and the two buffers. The teardowns and the success path release each at
// the point their order puts it; the owners' destructors only act for a path that has already
// given back everything whose order matters.
struct InitScratch {
  std::unique_ptr<QnnDspHandle, RecordDeleter> record;
  bool rpcmemKitSetUp = false;
  // Set when backend_init is called: from there on teardown 4's order applies, to a
  // cancellation inside the call as to one in its failure line.
  bool backendInitCalled = false;
  RpcBuffer graphFlatBufferPTR;
  // The shared-memory copy of the binary that extraction hands out, its address and length.
  RpcBuffer binaryHolder;
  uint8_t* binaryBufferRPC = nullptr;
  uint32_t binarySize = 0;
};

// Extraction allocates on the heap. An exception escaping it would skip the teardown of the
// step reached and leak the session, so it counts as that step's failure. A thread cancellation
// is no failure of the step: it passes, and initSequence gives back what was taken on its way
// out.
template <typename Step>
int32_t runGuarded(Step&& step) {
  try {
    return step();
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    // Safe: extraction catches what the System library throws at each call, so nothing of its
    // code reaches here, and the library is unloaded only after this handler has ended.
    return -1;
  }
}

// The library counts as unloaded from the start of its dlclose, which runs the library's
// destructors: a thread ended in one is not followed by a second dlclose of the same handle.
// The unload is not cancellable, so a cancellation cannot cut it short before it happens.
void unloadSystemLibrary(QnnDspHandle* record) {
  // The loader leaves libraryHandle null only when nothing was loaded.
  void* const library = record->systemInterface.libraryHandle;
  if (library == nullptr) return;
  record->systemInterface.libraryHandle = nullptr;
  const NoCancellation notCancellable;
  try {
    (void)mayUnwind(dlclose)(library);
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    // Safe: a destructor of the System library threw out of dlclose. Its result is ignored
    // anyway; the teardown or the success path goes on as after any unload.
  }
}

void freeRecord(InitScratch& s) { s.record.reset(); }

void deinitRpcmemKit(InitScratch& s) {
  s.rpcmemKitSetUp = false;
  rpcmem_deinit();
}

// Closes the session held in the record. The record forgets the session before the close line
// can be written, so that a teardown interrupted there is not followed by a second close. The
// close is not cancellable: a cancellation pending at its start would otherwise cut it short
// before it happened, with the session already forgotten.
int closeSession(InitScratch& s) {
  const uint64_t session = s.record->remoteHandle;
  s.record->remoteHandle = kNoSession;
  const NoCancellation notCancellable;
  return quorvix_close(session);
}

void releaseBuffers(InitScratch& s) {
  s.binaryBufferRPC = nullptr;
  releaseRpcBuffer(s.graphFlatBufferPTR);
  releaseRpcBuffer(s.binaryHolder);
}

// Teardown 1: the System library did not load, and the loader has already unloaded whatever it
// had loaded; only the record is ours to give back.
int32_t teardownNoSystemLibrary(InitScratch& s) {
  freeRecord(s);
  return -1;
}

// Teardown 2: the System library is loaded, the session did not open.
int32_t teardownNoSession(InitScratch& s) {
  unloadSystemLibrary(s.record.get());
  freeRecord(s);
  return -1;
}

// Teardown 3: the session is open and backend_init was not reached (no flat-record buffer, a
// failed extraction, or no binary copy). The session closes before the System library unloads.
int32_t teardownSessionOpen(InitScratch& s) {
  deinitRpcmemKit(s);
  const int closeResult = closeSession(s);
  if (closeResult != 0) {
    INIT_LOGE("ERROR 0x%x: Failed to close QNNDSP handle\n", static_cast<unsigned>(closeResult));
  }
  unloadSystemLibrary(s.record.get());
  releaseBuffers(s);
  freeRecord(s);
  return -1;
}

// Teardown 4: backend_init failed. Here the System library unloads before the session closes,
// and the close line carries no line end.
int32_t teardownBackendInitFailed(InitScratch& s) {
  deinitRpcmemKit(s);
  unloadSystemLibrary(s.record.get());
  const int closeResult = closeSession(s);
  if (closeResult != 0) {
    INIT_LOGE("ERROR 0x%x: Failed to close QNNDSP handle", static_cast<unsigned>(closeResult));
  }
  releaseBuffers(s);
  freeRecord(s);
  return -1;
}

#if QUORVIX_HAS_FORCED_UNWIND
// A thread cancelled inside Init (the reader's fopen and fread and every log line are
// cancellation points) leaves through here: whatever of the record, the System library, the
// session and the rpcmem kit is still held is given back in the order of the teardown of the
// step it was cancelled in, and the unwind goes on. Before backend_init that is teardown 3's
// (the session closes before the System library unloads; teardowns 1 and 2 hold a subset of
// it); from the call of backend_init on, inside it as in its failure line, teardown 4's (the
// System library unloads first; after a successful one it is unloaded already). Each step of a
// teardown marks its resource as given back before it can log, so a teardown that was itself
// interrupted is finished here without repeating a step.
// noexcept is safe: it runs only in the handler of a cancellation already under way, and a
// cancellation acted on disables the next, so no unwind can start in it.
void giveBackOnCancellation(InitScratch& s) noexcept {
  if (s.record == nullptr) return;  // nothing taken yet, or already in the caller's slot
  if (s.rpcmemKitSetUp) deinitRpcmemKit(s);
  if (s.backendInitCalled) unloadSystemLibrary(s.record.get());
  if (s.record->remoteHandle != kNoSession) (void)closeSession(s);
  unloadSystemLibrary(s.record.get());
  releaseBuffers(s);
  freeRecord(s);
}
#endif

// The loader closes what it loaded on each of its own failures. Code of the System library that
// throws through its C entry (the provider call) leaves it with the library open: that is closed
// here, and the load counts as failed. A cancellation passes, and is given back above.
int32_t loadSystemLibrary(QnnDspHandle* record) {
  try {
    return getModelSysCommon(record->systemInterface);
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    // Only noted: the exception may be of a type of the System library's own, whose destructor
    // is that library's code and runs when this handler ends. Unloaded below, after that.
  }
  unloadSystemLibrary(record);
  return -1;
}

int32_t initSequence(InitScratch& s, QnnDspHandle** handle, const QnnDspInitParam* param,
                     uint64_t sizeOfParam) {
  logPrint(ANDROID_LOG_WARN, kLogTag, "Quorvix Vodare Qnn2.17 V1.4.x cdsp, Compiled at %s %s\n",
           __TIME__, __DATE__);

  if (handle == nullptr || param == nullptr || sizeOfParam != sizeof(QnnDspInitParam)) {
    INIT_LOGE("handle = %p, param = %p, sizeOfParam = %llu, sizeof(QnnDspInitParam)",
              static_cast<void*>(handle), static_cast<const void*>(param),
              static_cast<unsigned long long>(sizeOfParam));
    return -1;
  }
  // backend_init would read the path on the other side of the RPC layer; refuse it here, while
  // nothing has been taken and the caller's slot is still as it was.
  if (param->backendLibPath == nullptr) {
    INIT_LOGE("backendLibPath is nullptr");
    return -1;
  }

  *handle = nullptr;

  s.record.reset(new (std::nothrow) QnnDspHandle{});
  if (s.record == nullptr) {
    INIT_LOGE("new QnnDspHandle failed\n");
    return -1;
  }
  s.record->remoteHandle = kNoSession;

  INIT_LOGI("Quorvix_4K_uri = %s \n", kSessionUri);
  const char* cachedBinaryPath = param->cachedBinaryPath;
  INIT_LOGI("Quorvix_4K_cachedBinaryPath: %s \n",
            cachedBinaryPath != nullptr ? cachedBinaryPath : "(null)");

  if (loadSystemLibrary(s.record.get()) != 0) {
    // The loader has unloaded whatever it loaded; its handle must not be closed a second time.
    s.record->systemInterface.libraryHandle = nullptr;
    INIT_LOGE("Unable to load system backend, plz call deinit");
    return teardownNoSystemLibrary(s);
  }

  const int openResult = quorvix_open(kSessionUri, &s.record->remoteHandle);
  if (openResult != 0) {
    INIT_LOGE("failed to open cdsp error code %d\n", openResult);
    return teardownNoSession(s);
  }

  rpcmem_init();
  s.rpcmemKitSetUp = true;

  s.graphFlatBufferPTR = allocRpcBuffer(static_cast<int32_t>(sizeof(GraphFlatBuffer)));
  if (s.graphFlatBufferPTR == nullptr) {
    INIT_LOGE("graphFlatBufferPTR is nullptr");
    return teardownSessionOpen(s);
  }
  auto* flat = reinterpret_cast<GraphFlatBuffer*>(s.graphFlatBufferPTR.get());

  const int32_t extracted = runGuarded([&] {
    return extractGraphInfo(&s.record->systemInterface, &s.record->graphsCount,
                            &s.record->graphsInfo, &s.binaryBufferRPC, &s.binaryHolder,
                            &s.binarySize, flat, cachedBinaryPath);
  });
  if (extracted != 0) {
    INIT_LOGE("Unable to extractGraphInfo");
    return teardownSessionOpen(s);
  }
  if (s.binaryBufferRPC == nullptr) {
    INIT_LOGE("binaryBufferRPC is nullptr \n");
    return teardownSessionOpen(s);
  }

  s.backendInitCalled = true;
  const int backendResult = quorvix_backend_init(
      s.record->remoteHandle, param->backendLibPath, cachedBinaryPath, s.binaryBufferRPC,
      s.binarySize, s.graphFlatBufferPTR.get(), static_cast<uint32_t>(sizeof(GraphFlatBuffer)),
      param->stride, param->sliceHeight, param->perfMode, param->testPower);
  if (backendResult != 0) {
    INIT_LOGE("ERROR 0x%x: qnndsp_backend_init failed", static_cast<unsigned>(backendResult));
    return teardownBackendInitFailed(s);
  }

  // The DSP has taken what it needs during backend_init; from here on the instance holds only
  // its session. The caller's slot receives the record last, once the buffers are back: a
  // thread cancelled in their release leaves no instance behind in the slot either.
  unloadSystemLibrary(s.record.get());
  releaseBuffers(s);
  *handle = s.record.release();
  return 0;
}

}  // namespace
}  // namespace quorvix

extern "C" QNNDSP_EXPORT int32_t QnnDspAlgoInit(QnnDspHandle** handle,
                                                const QnnDspInitParam* param,
                                                uint64_t sizeOfParam) {
  quorvix::InitScratch scratch;
  try {
    return quorvix::initSequence(scratch, handle, param, sizeOfParam);
  }
#if QUORVIX_HAS_FORCED_UNWIND
  catch (abi::__forced_unwind&) {
    // Safe: rethrown, so the cancellation goes on out of the library.
    quorvix::giveBackOnCancellation(scratch);
    throw;
  }
#endif
  catch (...) {
    // Safe: every step that can throw is already guarded, and what the System library throws
    // is caught at its call; this keeps the boundary closed regardless. The record and the
    // buffers go back with the scratch state.
    return -1;
  }
}
