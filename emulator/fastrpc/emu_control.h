// Control interface of the host FastRPC emulator, for tests and tools. It is not part of the
// FastRPC API: the library under test never calls it. All functions are thread-safe.
//
// Fault injection is one-shot: an injected result is consumed by the next call of its kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

enum class CallKind { Open, Invoke, Close, RegisterBuf, RpcmemAlloc, RpcmemFree };

// One entry of the ordered call log.
struct CallRecord {
  CallKind kind;
  uint64_t handle = 0;     // Open: the handle handed out; Invoke/Close: the handle passed
  uint32_t scalars = 0;    // Invoke
  uint32_t method = 0;     // Invoke: method number; Open 0, Close 1
  const void* addr = nullptr;  // RegisterBuf, RpcmemAlloc (result), RpcmemFree
  int64_t size = 0;        // RegisterBuf, RpcmemAlloc
  int fd = 0;              // RegisterBuf
  int result = 0;          // Open, Invoke, Close
  std::vector<uint64_t> argLengths;  // Invoke: the byte length of every buffer argument
  std::vector<uint8_t> primaryInput;  // Invoke: the bytes of argument 0 when it is a buffer
  std::string uri;         // Open
};

struct InvokeStats {
  uint64_t bytesMapped = 0;  // buffer bytes the skeleton saw in place (shared memory)
  uint64_t bytesCopied = 0;  // buffer bytes copied in or out
};

struct Counters {
  uint64_t invokes = 0;
  InvokeStats lastInvoke;  // of the most recent invoke
  InvokeStats total;       // since the last reset()
  uint64_t liveBlocks = 0;
  uint64_t liveBytes = 0;
  uint64_t peakLiveBytes = 0;  // since the last reset() or resetPeak()
  uint64_t allocs = 0;
  uint64_t frees = 0;
};

struct BlockInfo {
  void* addr;
  int size;
  int fd;
};

struct Registration {
  void* addr;
  int size;
  int fd;
};

// Clears the call log, pending injections, counters and peaks. Live blocks, registrations and
// sessions stay as they are.
void reset();
void resetPeak();

void injectOpenResult(int result);
void injectInvokeResult(uint32_t method, int result);  // result of the next invoke of `method`
void injectCloseResult(int result);
// The k-th rpcmem_alloc from now (1 = the next one) returns null. 0 cancels.
void failRpcmemAllocAt(int k);

std::vector<CallRecord> callLog();
Counters counters();
std::vector<BlockInfo> liveBlocks();
std::vector<Registration> registrations();
std::vector<uint64_t> openSessions();

// What the reference skeleton last received, as it unmarshalled it.
struct SkelBackendInit {
  bool valid = false;
  std::string backendLibPath;
  std::string cachedBinaryPath;
  std::vector<uint8_t> binary;      // the bytes of binaryBuffer
  std::vector<uint8_t> graphRecord; // the bytes of graphInfoBuffer
  int32_t stride = 0, sliceHeight = 0, perfMode = 0;
  uint8_t testPower = 0;
};
struct SkelFrame {
  bool valid = false;
  int32_t frameIndex = 0, intK = 0, intB = 0, inWidth = 0, inHeight = 0, stride = 0,
          sliceHeight = 0, imgBitWidth = 0, runModel = 0;
  uint32_t inputLen = 0, outputLen = 0;  // element counts
  const void* inputAddr = nullptr;       // where the skeleton saw the input
  const void* outputAddr = nullptr;
};
SkelBackendInit skelLastBackendInit();
SkelFrame skelLastFrame();

}  // namespace emu
