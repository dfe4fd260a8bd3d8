#include "extract/rpc_buffer.h"

#include <new>

#include "platform/fastrpc.h"

namespace quorvix {

RpcBuffer allocRpcBuffer(int32_t size) noexcept {
  // A block of no bytes can hold no binary and no record; rpcmem would only be asked for nothing.
  if (size < 1) return RpcBuffer();
  void* block = rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, size);
  if (block == nullptr) return RpcBuffer();
  try {
    return RpcBuffer(static_cast<uint8_t*>(block), [](uint8_t* p) { rpcmem_free(p); });
  } catch (const std::bad_alloc&) {
    // The ownership record could not be allocated. shared_ptr has already handed the block to
    // the deleter before rethrowing, so it is back with rpcmem; freeing it here again would be a
    // double free.
    return RpcBuffer();
  }
}

}  // namespace quorvix
