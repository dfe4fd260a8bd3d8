// rpcmem: shared memory as the DSP sees it. Every block is a memfd mapped MAP_SHARED, so it has
// a file descriptor to register, and freeing it unmaps it, so that a skeleton that kept a pointer
// into a released block faults instead of reading stale bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/boundary.h"
#include "fastrpc/emu_state.h"
#include "fastrpc/step_observer.h"
#include "platform/fastrpc.h"
// The declarations a host package installs for its callers: any difference from the definitions
// here fails this file's build.
#include "quorvix_rpcmem.h"

using emu::detail::state;

namespace {

// A block made outside the lock: the system calls need no shared state.
void* mapBlock(int size, int* fdOut) {
  int fd = memfd_create("rpcmem", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, size) != 0) {
    close(fd);
    return nullptr;
  }
  void* addr = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  *fdOut = fd;
  return addr;
}

}  // namespace

namespace {

void* allocImpl(int heapid, uint32_t flags, int size) {
  auto& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    bool injected = false;
    if (s.failAllocAt > 0 && --s.failAllocAt == 0) injected = true;
    char why[112] = "";
    if (heapid != fastrpc::kHeapIdSystem) {
      snprintf(why, sizeof why, "heap id %d is not served: the emulator serves the system heap, "
               "heap id 25, only", heapid);
    } else if (flags != fastrpc::kFlagsDefault) {
      snprintf(why, sizeof why, "flags %u are not served: the emulator serves the default "
               "flags, 1 (cached), only", flags);
    } else if (size < 1) {
      snprintf(why, sizeof why, "size %d is below 1: ask for the bytes the buffer holds", size);
    }
    const bool refused = why[0] != '\0';
    if (refused) {
      emu::detail::reportMisuse(s, "rpcmem_alloc(heapid %d, flags %u, size %d): %s; null is "
                                "returned", heapid, flags, size, why);
    }
    if (injected || refused) {
      auto r = emu::detail::newRecord(emu::CallKind::RpcmemAlloc);
      r.size = size;
      emu::detail::addRecord(s, std::move(r));
      return nullptr;
    }
  }

  int fd = -1;
  void* addr = mapBlock(size, &fd);
  int err = errno;

  std::lock_guard<std::mutex> lock(s.mu);
  if (addr == nullptr) {
    emu::detail::reportMisuse(s, "rpcmem_alloc(size %d): %s", size, strerror(err));
  } else {
    s.blocks[reinterpret_cast<uintptr_t>(addr)] = {size, fd};
    emu::detail::forgetReleased(s, reinterpret_cast<uintptr_t>(addr), size);
    auto& c = s.counters;
    ++c.allocs;
    ++c.liveBlocks;
    c.liveBytes += static_cast<uint64_t>(size);
    if (c.liveBytes > c.peakLiveBytes) c.peakLiveBytes = c.liveBytes;
  }
  auto r = emu::detail::newRecord(emu::CallKind::RpcmemAlloc);
  r.addr = addr;
  r.size = size;
  emu::detail::addRecord(s, std::move(r));
  return addr;
}

void freeImpl(void* block) {
  auto& s = state();
  emu::detail::Block found{};
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto r = emu::detail::newRecord(emu::CallKind::RpcmemFree);
    r.addr = block;
    emu::detail::addRecord(s, std::move(r));
    auto it = s.blocks.find(reinterpret_cast<uintptr_t>(block));
    if (it == s.blocks.end()) {
      const emu::detail::ReleasedBlock* gone =
          emu::detail::releasedAt(s, reinterpret_cast<uintptr_t>(block));
      if (gone != nullptr && gone->addr == reinterpret_cast<uintptr_t>(block)) {
        emu::detail::reportMisuse(s, "rpcmem_free(%p): the block of %d bytes was released "
                                  "already; free each block once", block, gone->size);
      } else {
        emu::detail::reportMisuse(s, "rpcmem_free(%p): not an rpcmem block; free only what "
                                  "rpcmem_alloc returned", block);
      }
      return;
    }
    found = it->second;
    s.blocks.erase(it);
    emu::detail::rememberReleased(s, reinterpret_cast<uintptr_t>(block), found.size);
    auto& c = s.counters;
    ++c.frees;
    --c.liveBlocks;
    c.liveBytes -= static_cast<uint64_t>(found.size);
    if (s.mappingCalls > 0) {
      // A call running now may have this block mapped for its skeleton: the memory goes when
      // the last such call returns (remote.cpp), so that the skeleton does not fault in it.
      // A block that one of them does map is the host's mistake: a frame buffer freed from
      // another thread while its frame runs.
      // A running call's buffer that meets the block lies inside it (one that ran past it was
      // refused), so the call maps it.
      const auto start = reinterpret_cast<uintptr_t>(block);
      const uint64_t end = start + static_cast<uint64_t>(found.size);
      bool named = false;
      for (const auto* call = s.runningCalls; call != nullptr && !named; call = call->next) {
        for (uint32_t i = 0; i < call->nBufs && !named; ++i) {
          const auto p = reinterpret_cast<uintptr_t>(call->args[i].buf.pv);
          if (call->args[i].buf.nLen == 0 || p >= end || p + call->args[i].buf.nLen <= start) continue;
          emu::detail::reportMisuse(
              s,
              "rpcmem_free(%p): the block of %d bytes is argument %u of a call still running "
              "(method %u on handle 0x%llx): released now, and kept mapped until that call "
              "returns; free a block only after the last call that uses it",
              block, found.size, i, call->method, static_cast<unsigned long long>(call->handle));
          named = true;
        }
      }
      s.deferredUnmaps.push_back({block, found.size, found.fd});
      return;
    }
  }
  // Unmapped only once the block is out of the table, so no invoke can pick it up meanwhile.
  munmap(block, static_cast<size_t>(found.size));
  close(found.fd);
}

}  // namespace

// As the RPC entries (remote.cpp), these let no exception out but a thread's cancellation: the
// emulator's own bookkeeping running out of memory fails the call, and a line says so (written
// without allocating).
extern "C" {

void* rpcmem_alloc(int heapid, uint32_t flags, int size) {
  if (emu::detail::observingSteps() && emu::detail::enteringStep()) {
    return emu::detail::observedEntry("rpcmem_alloc", 0, size,
                                     [=] { return rpcmem_alloc(heapid, flags, size); });
  }
  try {
    return allocImpl(heapid, flags, size);
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    std::fprintf(stderr, "libcdsprpc (emulator): rpcmem_alloc(size %d): the emulator ran out of "
                 "memory for its own records; null is returned\n", size);
    return nullptr;
  }
}

void rpcmem_free(void* block) {
  if (emu::detail::observingSteps() && emu::detail::enteringStep()) {
    return emu::detail::observedEntry("rpcmem_free", 0, 0, [=] { rpcmem_free(block); });
  }
  try {
    freeImpl(block);
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    std::fprintf(stderr, "libcdsprpc (emulator): rpcmem_free(%p): the emulator ran out of memory "
                 "for its own records; the block may stay live\n", block);
  }
}

int rpcmem_to_fd(void* block) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.blocks.find(reinterpret_cast<uintptr_t>(block));
  if (it == s.blocks.end()) {
    emu::detail::reportMisuse(s, "rpcmem_to_fd(%p): not an rpcmem block, so it has no "
                              "descriptor (-1 is returned); pass an address that rpcmem_alloc "
                              "returned, not one inside a block or of other memory", block);
    return -1;
  }
  return it->second.fd;
}

}  // extern "C"
