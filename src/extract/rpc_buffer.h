// RpcBuffer: a block of rpcmem shared memory under shared ownership; its last release frees it.
#pragma once

#include <cstdint>
#include <memory>

namespace quorvix {

using RpcBuffer = std::shared_ptr<uint8_t>;

// Allocates `size` bytes on the system heap with the default flags. Gives an empty buffer when
// the allocation fails (shared memory or the ownership record). Throws nothing of its own; a
// thread cancelled in rpcmem_alloc or rpcmem_free (platform code) unwinds out of it.
RpcBuffer allocRpcBuffer(int32_t size);

// Drops `buffer`'s reference. When it was the last one, the block goes back to rpcmem here, in
// this function, and not in shared_ptr's destructor: that is noexcept, and a thread cancelled
// inside rpcmem_free there would end the process instead of unwinding. Every way out that is no
// unwind releases its buffers through this; an unwind leaves them to the destructor, where no
// second cancellation can start.
void releaseRpcBuffer(RpcBuffer& buffer);

}  // namespace quorvix
