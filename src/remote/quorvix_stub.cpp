#include "remote/quorvix_stub.h"

#include <cstring>

#include "platform/fastrpc.h"

namespace quorvix {
namespace {

constexpr uint32_t kMethodBackendInit = 2;
constexpr uint32_t kMethodSingleThread = 3;
constexpr uint32_t kMethodDeinit = 4;

// The primary-input block counts as an input buffer.
constexpr uint32_t kScalarsBackendInit = fastrpc::makeScalars(kMethodBackendInit, 3, 2);
constexpr uint32_t kScalarsSingleThread = fastrpc::makeScalars(kMethodSingleThread, 2, 1);
constexpr uint32_t kScalarsDeinit = fastrpc::makeScalars(kMethodDeinit, 0, 0);
static_assert(kScalarsBackendInit == 0x02030200);
static_assert(kScalarsSingleThread == 0x03020100);
static_assert(kScalarsDeinit == 0x04000000);

constexpr size_t kBackendInitBlockSize = 32;
constexpr size_t kSingleThreadBlockSize = 44;

// Little-endian is the wire order and the order of every platform this library runs on; memcpy
// keeps the writes free of alignment assumptions at the block's 4-byte offsets.
void put32(uint8_t* block, size_t offset, uint32_t value) {
  std::memcpy(block + offset, &value, sizeof value);
}

// Written only when both debug hooks resolved: a device whose DSP runtime lacks either one gets
// no trace, and the caller's own log line reports the failure all the same.
void errorTrace(int line, int result, uint64_t h, uint32_t scalars, const char* routine) {
  if (HAP_debug_runtime == nullptr || HAP_debug_v2 == nullptr) return;
  HAP_debug_runtime(3, "quorvix_stub", line,
                    "ERROR 0x%x: handle=0x%lx, scalar=0x%x, method ID=%d: %s failed\n",
                    static_cast<unsigned>(result), static_cast<unsigned long>(h), scalars,
                    static_cast<int>(fastrpc::scalarsMethod(scalars)), routine);
}

RemoteArg bufferArg(const void* address, size_t length) {
  RemoteArg arg;
  arg.buf.pv = const_cast<void*>(address);  // the RPC layer only reads input buffers
  arg.buf.nLen = length;
  return arg;
}

}  // namespace

int quorvix_open(const char* uri, uint64_t* h) { return remote_handle64_open(uri, h); }

int quorvix_close(uint64_t h) { return remote_handle64_close(h); }

int quorvix_backend_init(uint64_t h, const char* backendLibPath, const char* cachedBinaryPath,
                         uint8_t* binaryBuffer, uint32_t binaryBufferLen, uint8_t* graphInfoBuffer,
                         uint32_t graphInfoBufferLen, int32_t stride, int32_t sliceHeight,
                         int32_t perfMode, uint8_t testPower) {
  // Zeroed as a whole: bytes 29 to 31 are padding the DSP must see as zero.
  uint8_t block[kBackendInitBlockSize] = {};
  // String lengths include the terminator, so an empty path still sends its one NUL.
  const uint32_t backendLen = static_cast<uint32_t>(std::strlen(backendLibPath)) + 1u;
  const uint32_t binaryPathLen = static_cast<uint32_t>(std::strlen(cachedBinaryPath)) + 1u;
  put32(block, 0, backendLen);
  put32(block, 4, binaryPathLen);
  put32(block, 8, binaryBufferLen);
  put32(block, 12, graphInfoBufferLen);
  put32(block, 16, static_cast<uint32_t>(stride));
  put32(block, 20, static_cast<uint32_t>(sliceHeight));
  put32(block, 24, static_cast<uint32_t>(perfMode));
  block[28] = testPower;

  RemoteArg args[5] = {
      bufferArg(block, sizeof block),
      bufferArg(backendLibPath, backendLen),
      bufferArg(cachedBinaryPath, binaryPathLen),
      bufferArg(binaryBuffer, binaryBufferLen),
      bufferArg(graphInfoBuffer, graphInfoBufferLen),
  };
  const int result = remote_handle64_invoke(h, kScalarsBackendInit, args);
  if (result != 0) errorTrace(__LINE__, result, h, kScalarsBackendInit, "_stub_method");
  return result;
}

int quorvix_singleThread(uint64_t h, int32_t frameIndex, int32_t intK, int32_t intB,
                         int32_t inWidth, int32_t inHeight, int32_t stride, int32_t sliceHeight,
                         int32_t imgBitWidth, const uint16_t* inputBuffer, uint32_t inputBufferLen,
                         uint16_t* outputBuffer, uint32_t outputBufferLen, int32_t runModel) {
  // Every byte belongs to a field, so the block needs no clearing.
  uint8_t block[kSingleThreadBlockSize];
  put32(block, 0, static_cast<uint32_t>(frameIndex));
  put32(block, 4, static_cast<uint32_t>(intK));
  put32(block, 8, static_cast<uint32_t>(intB));
  put32(block, 12, static_cast<uint32_t>(inWidth));
  put32(block, 16, static_cast<uint32_t>(inHeight));
  put32(block, 20, static_cast<uint32_t>(stride));
  put32(block, 24, static_cast<uint32_t>(sliceHeight));
  put32(block, 28, static_cast<uint32_t>(imgBitWidth));
  put32(block, 32, inputBufferLen);
  put32(block, 36, outputBufferLen);
  put32(block, 40, static_cast<uint32_t>(runModel));

  // The block counts elements, the array bytes. The doubling is done in 32-bit unsigned
  // arithmetic and widened afterwards, so the byte length is the one a 32-bit reader of the
  // block's counts derives; QnnDspAlgoProcess refuses frames whose 2n would not fit.
  const uint32_t inputBytes = inputBufferLen * 2u;
  const uint32_t outputBytes = outputBufferLen * 2u;
  RemoteArg args[3] = {
      bufferArg(block, sizeof block),
      bufferArg(inputBuffer, inputBytes),
      bufferArg(outputBuffer, outputBytes),
  };
  const int result = remote_handle64_invoke(h, kScalarsSingleThread, args);
  if (result != 0) errorTrace(__LINE__, result, h, kScalarsSingleThread, "_stub_method_1");
  return result;
}

int quorvix_deinit(uint64_t h) {
  const int result = remote_handle64_invoke(h, kScalarsDeinit, nullptr);
  if (result != 0) errorTrace(__LINE__, result, h, kScalarsDeinit, "_stub_method_2");
  return result;
}

}  // namespace quorvix
