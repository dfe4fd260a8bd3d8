// RpcBuffer: a block of rpcmem shared memory under shared ownership; its last release frees it.
#pragma once

#include <cstdint>
#include <memory>

namespace quorvix {

using RpcBuffer = std::shared_ptr<uint8_t>;

// Allocates `size` bytes on the system heap with the default flags. Gives an empty buffer when
// the allocation fails (shared memory or the ownership record); never throws.
RpcBuffer allocRpcBuffer(int32_t size) noexcept;

}  // namespace quorvix
