// QnnDspAlgoProcess and QnnDspAlgoDeinit: one frame on a ready instance, and its teardown.
#include <cstdint>

#include "api/boundary.h"
#include "api/handle.h"
#include "log/log.h"
#include "platform/fastrpc.h"
#include "platform/rpcmem_kit.h"
#include "platform/unwind_calls.h"
#include "quorvix_cdsp.h"
#include "remote/quorvix_stub.h"

namespace quorvix {
namespace {

// Log lines name the entry point, not the internal function that does its work.
constexpr const char kProcessName[] = "QnnDspAlgoProcess";
constexpr const char kDeinitName[] = "QnnDspAlgoDeinit";

constexpr int kDeregisterFd = -1;

void deregister(void* addr, int32_t size) { remote_register_buf(addr, size, kDeregisterFd); }
void deregisterBoth(void* inAddr, int32_t inSize, void* outAddr, int32_t outSize) {
  deregister(inAddr, inSize);
  deregister(outAddr, outSize);
}

// Runs `step`; a thread cancelled in it (platform code, and the log's write, are cancellation
// points) first removes the registrations `undo` names, and then goes on unwinding. The handler
// is a landing pad: the way through costs the frame nothing. No destructor does the removal, so
// no cancellation can start inside a noexcept function, and the handler knows by its place what
// the frame holds.
template <typename Step, typename Undo>
__attribute__((always_inline)) inline auto undoingOnCancellation(Step&& step, Undo&& undo) {
#if QUORVIX_HAS_FORCED_UNWIND
  try {
    return step();
  } catch (abi::__forced_unwind&) {
    undo();  // safe: rethrown; a cancellation acted on disables the next
    throw;
  }
#else
  (void)undo;
  return step();
#endif
}

// The frame's last two steps, input first as they were registered. Each registration counts as
// given back from the start of its removal.
__attribute__((always_inline)) inline void endRegistrations(void* inAddr, int32_t inSize,
                                                            void* outAddr, int32_t outSize) {
  undoingOnCancellation([=] { deregister(inAddr, inSize); },
                        [=] { deregister(outAddr, outSize); });
  deregister(outAddr, outSize);  // a cancellation at its end finds nothing left
}

// The record is packed: every field is read through the packed type, which makes the compiler
// use loads that assume no alignment (most fields lie at odd offsets). Kept inside the entry
// point: its landing pads made it too large for the compiler to inline on its own, and the call
// would cost every frame.
__attribute__((always_inline)) inline int32_t processFrame(QnnDspHandle* handle,
                                                           const QnnDspProcessParam* param,
                                                           uint64_t sizeOfParam) {
  if (handle == nullptr || param == nullptr || sizeOfParam != sizeof(QnnDspProcessParam)) {
    QLOG_AS(kProcessName, ANDROID_LOG_ERROR,
            "handle = %p, param = %p, sizeOfParam = %llu, sizeof(QnnDspProcessParam)",
            static_cast<void*>(handle), static_cast<const void*>(param),
            static_cast<unsigned long long>(sizeOfParam));
    return -1;
  }

  const int32_t inWidth = param->inWidth;
  const int32_t inHeight = param->inHeight;
  void* const inAddr = param->inputBuffer.addr;
  const int32_t inFd = param->inputBuffer.fd;
  const int32_t inSize = param->inputBuffer.size;
  void* const outAddr = param->outputBuffer.addr;
  const int32_t outFd = param->outputBuffer.fd;
  const int32_t outSize = param->outputBuffer.size;

  // The stub announces 2n bytes per buffer as a 32-bit length, and the DSP writes 2n bytes into
  // the output: a frame whose n is not positive or whose 2n does not fit would send a wrapped
  // length, and a buffer shorter than 2n would be read or written past its end. Such a frame is
  // refused before anything is registered. The 64-bit product of two 32-bit sides is exact, but
  // doubling it is not (INT32_MIN squared is 2^62), so the pixel count is bounded before it is
  // doubled: an overflow there is undefined, and compilers would disagree about the frame.
  const int64_t pixels = int64_t{inWidth} * int64_t{inHeight};
  constexpr int64_t kMaxPixels = INT32_MAX / 2;
  if (pixels <= 0 || pixels > kMaxPixels || inSize < 2 * pixels || outSize < 2 * pixels) {
    // Log parsers and integrators match the line with the bytes the frame needs. Only a pixel
    // count whose double does not fit 64 bits (INT32_MIN x INT32_MIN) has no byte count to
    // print; its line gives the pixels and the bound instead.
    if (pixels <= INT64_MAX / 2) {
      QLOG_AS(kProcessName, ANDROID_LOG_ERROR,
              "unsupported frame: inWidth = %d, inHeight = %d, bytes needed = %lld, "
              "inputBuffer.size = %d, outputBuffer.size = %d",
              inWidth, inHeight, static_cast<long long>(2 * pixels), inSize, outSize);
    } else {
      QLOG_AS(kProcessName, ANDROID_LOG_ERROR,
              "unsupported frame: inWidth = %d, inHeight = %d, pixels = %lld, "
              "inputBuffer.size = %d, outputBuffer.size = %d: a frame takes 1 to %lld pixels and "
              "each buffer 2 bytes per pixel",
              inWidth, inHeight, static_cast<long long>(pixels), inSize, outSize,
              static_cast<long long>(kMaxPixels));
    }
    return -1;
  }
  const uint32_t n = static_cast<uint32_t>(pixels);

  // Registered for the duration of the call only, so that the RPC layer maps the caller's shared
  // memory instead of copying the images. Deregistered on failure as well: a failed frame leaves
  // the instance usable for the next one, so it must leave no registration behind either; nor
  // does a thread cancelled at any step of the frame. Each registration is counted as held from
  // the start of its call, since a cancellation comes at the earliest at the call's end.
  // Each undoing step is written out where it is passed, with copies of the values it needs:
  // they stay in the registers the frame keeps them in anyway, where named closures would be
  // built in memory on the frame's way through.
  undoingOnCancellation([&] { remote_register_buf(inAddr, inSize, inFd); },
                        [=] { deregister(inAddr, inSize); });
  undoingOnCancellation([&] { remote_register_buf(outAddr, outSize, outFd); },
                        [=] { deregisterBoth(inAddr, inSize, outAddr, outSize); });

  const int result = undoingOnCancellation(
      [&] {
        return quorvix_singleThread(handle->remoteHandle, param->frameIndex, param->intK,
                                    param->intB, inWidth, inHeight, param->stride,
                                    param->sliceHeight, param->imgBitWidth,
                                    static_cast<const uint16_t*>(inAddr), n,
                                    static_cast<uint16_t*>(outAddr), n,
                                    static_cast<int32_t>(param->runModel));
      },
      [=] { deregisterBoth(inAddr, inSize, outAddr, outSize); });
  // After the failure line, when there is one.
  if (result != 0) {
    undoingOnCancellation(
        [&] {
          QLOG_AS(kProcessName, ANDROID_LOG_ERROR, "qnndsp_singleThread failed, nErr = %d",
                  result);
        },
        [=] { deregisterBoth(inAddr, inSize, outAddr, outSize); });
    endRegistrations(inAddr, inSize, outAddr, outSize);
    return -1;
  }
  endRegistrations(inAddr, inSize, outAddr, outSize);
  return 0;
}

int32_t teardown(QnnDspHandle** handle) {
  // First and on every call, whatever the argument.
  rpcmem_deinit();
  if (handle == nullptr) {
    QLOG_AS(kDeinitName, ANDROID_LOG_ERROR, "handle = %p", static_cast<void*>(nullptr));
    return -1;
  }
  QnnDspHandle* const record = *handle;
  if (record == nullptr) {
    QLOG_AS(kDeinitName, ANDROID_LOG_ERROR, "*handle = %p", static_cast<void*>(nullptr));
    return -1;
  }

  // A thread cancelled in a Deinit (platform code and the log's write are cancellation points)
  // leaves the record in the caller's slot, and the host ends the instance with another Deinit
  // on it. The record forgets its session before the close, so that this next Deinit, finding
  // no session, does not call a closed one; a ready record always has one, so every other
  // Deinit takes the whole sequence.
  if (record->remoteHandle != kNoSession) {
    // A failing remote deinit must not keep the session open: the close follows regardless, and
    // the instance ends either way.
    const int deinitResult = quorvix_deinit(record->remoteHandle);
    if (deinitResult != 0) {
      QLOG_AS(kDeinitName, ANDROID_LOG_ERROR, "ERROR 0x%x: Failed to deinit QNNDSP Freq&Perfmode",
              static_cast<unsigned>(deinitResult));
    }
    const uint64_t session = record->remoteHandle;
    record->remoteHandle = kNoSession;
    // Not cancellable: a cancellation pending at the close's start would cut it short before
    // it happened, with the session already forgotten.
    const int closeResult = [session] {
      const NoCancellation notCancellable;
      return quorvix_close(session);
    }();
    if (closeResult != 0) {
      QLOG_AS(kDeinitName, ANDROID_LOG_ERROR, "ERROR 0x%x: Failed to close QNNDSP handle\n",
              static_cast<unsigned>(closeResult));
    }
  }

  delete record;
  *handle = nullptr;
  return 0;
}

}  // namespace
}  // namespace quorvix

extern "C" QNNDSP_EXPORT int32_t QnnDspAlgoProcess(QnnDspHandle* handle,
                                                   const QnnDspProcessParam* param,
                                                   uint64_t sizeOfParam) {
  try {
    return quorvix::processFrame(handle, param, sizeOfParam);
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    // Safe: nothing on the frame path throws (the platform's calls are C) and no library is
    // unloaded there; this keeps the boundary closed regardless.
    return -1;
  }
}

extern "C" QNNDSP_EXPORT int32_t QnnDspAlgoDeinit(QnnDspHandle** handle) {
  try {
    return quorvix::teardown(handle);
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    // Safe: as for a frame, nothing here throws and nothing is unloaded.
    return -1;
  }
}
