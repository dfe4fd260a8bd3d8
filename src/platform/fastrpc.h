// Our declarations of the FastRPC client library (libcdsprpc.so) and of the DSP debug hooks, as
// this library uses them. The device provides the implementations; on a host the emulator in
// emulator/fastrpc does. Both sides compile against this one header, so a change of a record or
// a signature shows up on both at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One buffer of an argument array: an address and a length in bytes.
typedef struct RemoteBuf {
  void* pv;
  size_t nLen;
} RemoteBuf;

// One element of the argument array that remote_handle64_invoke takes: a buffer, or a handle in
// the handle slots that follow the buffers.
typedef union RemoteArg {
  RemoteBuf buf;
  uint32_t h;
  uint64_t h64;
} RemoteArg;

// Opens a session named by a URI; 0 stores the session handle in *handle.
int remote_handle64_open(const char* uri, uint64_t* handle);
// Runs a remote method; the result is the method's own or an error code of the RPC layer.
int remote_handle64_invoke(uint64_t handle, uint32_t scalars, RemoteArg* args);
int remote_handle64_close(uint64_t handle);
// fd >= 0 registers [buf, buf + size) as shared memory to map rather than copy; fd -1 removes it.
void remote_register_buf(void* buf, int size, int fd);

// Shared memory the DSP can map.
void* rpcmem_alloc(int heapid, uint32_t flags, int size);
void rpcmem_free(void* block);
int rpcmem_to_fd(void* block);

// DSP debug hooks. Bound weakly: the library loads without them and tests each for null.
void HAP_debug_runtime(int level, const char* file, int line, const char* format, ...)
    __attribute__((weak));
void HAP_debug_v2(int level, const char* file, int line, const char* format, ...)
    __attribute__((weak));

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(RemoteArg) == 16, "argument array elements are 16 bytes on 64-bit");
static_assert(offsetof(RemoteBuf, nLen) == 8, "RemoteBuf.nLen");

namespace fastrpc {

constexpr int kHeapIdSystem = 25;  // the system heap
constexpr uint32_t kFlagsDefault = 1;  // default flags: cached

// The 32-bit scalars word of remote_handle64_invoke: bits 29-31 attributes, 24-28 method,
// 16-23 input buffers, 8-15 output buffers, 4-7 input handles, 0-3 output handles.
constexpr uint32_t makeScalars(uint32_t method, uint32_t inBufs, uint32_t outBufs,
                               uint32_t inHandles = 0, uint32_t outHandles = 0) {
  return ((method & 0x1fu) << 24) | ((inBufs & 0xffu) << 16) | ((outBufs & 0xffu) << 8) |
         ((inHandles & 0x0fu) << 4) | (outHandles & 0x0fu);
}
constexpr uint32_t scalarsAttributes(uint32_t sc) { return sc >> 29; }
constexpr uint32_t scalarsMethod(uint32_t sc) { return (sc >> 24) & 0x1fu; }
constexpr uint32_t scalarsInBufs(uint32_t sc) { return (sc >> 16) & 0xffu; }
constexpr uint32_t scalarsOutBufs(uint32_t sc) { return (sc >> 8) & 0xffu; }
constexpr uint32_t scalarsInHandles(uint32_t sc) { return (sc >> 4) & 0x0fu; }
constexpr uint32_t scalarsOutHandles(uint32_t sc) { return sc & 0x0fu; }
constexpr uint32_t scalarsArgCount(uint32_t sc) {
  return scalarsInBufs(sc) + scalarsOutBufs(sc) + scalarsInHandles(sc) + scalarsOutHandles(sc);
}

}  // namespace fastrpc
#endif
