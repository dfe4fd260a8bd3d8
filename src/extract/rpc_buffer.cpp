#include "extract/rpc_buffer.h"

#include <new>

#include "platform/fastrpc.h"
#include "platform/unwind_calls.h"

namespace quorvix {

namespace {

// Frees the block with the last reference, unless releaseRpcBuffer has taken that over.
struct RpcmemRelease {
  bool releasedByOwner = false;
  void operator()(uint8_t* block) const {
    if (!releasedByOwner) rpcmem_free(block);
  }
};

}  // namespace

RpcBuffer allocRpcBuffer(int32_t size) {
  // A block of no bytes can hold no binary and no record; rpcmem would only be asked for nothing.
  if (size < 1) return RpcBuffer();
  void* block = rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, size);
  if (block == nullptr) return RpcBuffer();
  try {
    return RpcBuffer(static_cast<uint8_t*>(block), RpcmemRelease{});
  } catch (const std::bad_alloc&) {
    // Safe to drop: only the ownership record could not be allocated. shared_ptr has already
    // handed the block to the deleter before rethrowing, so it is back with rpcmem; freeing it
    // here again would be a double free.
    return RpcBuffer();
  }
}

void releaseRpcBuffer(RpcBuffer& buffer) {
  if (buffer.use_count() != 1) {
    buffer.reset();  // empty, or another owner frees it
    return;
  }
  uint8_t* const block = buffer.get();
  std::get_deleter<RpcmemRelease>(buffer)->releasedByOwner = true;
  buffer.reset();
  // Not cancellable: the block counts as given back from here, and a cancellation pending at
  // the free's start would otherwise cut it short before the block went back.
  const NoCancellation notCancellable;
  rpcmem_free(block);
}

}  // namespace quorvix
