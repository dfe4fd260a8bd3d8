// The integration checker: what the emulated RPC layer says about a host's buffers. A device
// copies a buffer it cannot map without a word, and faults or returns an opaque code for one it
// cannot read; here each such mistake draws one line naming the buffer, the block and what to
// do, and a buffer that cannot be read safely is refused before the skeleton runs.
//
// Only the paths that have already found a mistake, or a buffer that is not shared memory, come
// here: a host whose frames lie in rpcmem blocks under their own descriptors pays nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fastrpc/emu_state.h"

namespace emu::detail {
namespace {

// The block whose bytes hold `p`, or end().
std::map<uintptr_t, Block>::const_iterator blockHolding(const State& s, uintptr_t p) {
  auto it = s.blocks.upper_bound(p);
  if (it == s.blocks.begin()) return s.blocks.end();
  --it;
  return p < it->first + static_cast<uint64_t>(it->second.size) ? it : s.blocks.end();
}

// The registered region whose bytes hold `p` and reach furthest, or end().
std::multimap<uintptr_t, Region>::const_iterator regionHolding(const State& s, uintptr_t p) {
  auto best = s.regions.end();
  uint64_t bestEnd = 0;
  for (auto it = s.regions.upper_bound(p); it != s.regions.begin();) {
    --it;
    const uint64_t end = it->first + static_cast<uint64_t>(it->second.size);
    if (p < end && end > bestEnd) {
      best = it;
      bestEnd = end;
    }
  }
  return best;
}

// Whether [p, p + size) lies inside one shared mapping of the file behind `fd`: memory the host
// mapped itself from a shared-memory descriptor, which the DSP can map as well. Reads the
// process's map, which only a registration outside every rpcmem block asks for.
bool isSharedMappingOf(uintptr_t p, uint64_t size, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  bool found = false;
  char line[512];
  while (!found && fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    unsigned devMajor = 0, devMinor = 0;
    char perms[5] = {};
    if (sscanf(line, "%llx-%llx %4s %llx %x:%x %llu", &start, &end, perms, &offset, &devMajor,
               &devMinor, &inode) != 7) {
      continue;
    }
    found = start <= p && p + size <= end && perms[3] == 's' && inode == st.st_ino &&
            devMajor == major(st.st_dev) && devMinor == minor(st.st_dev);
  }
  fclose(maps);
  return found;
}

bool blockHasFd(const State& s, int fd) {
  for (const auto& [addr, block] : s.blocks) {
    if (block.fd == fd) return true;
  }
  return false;
}

}  // namespace

bool strictMode() {
  const char* v = getenv(kStrictEnv);
  if (v == nullptr || *v == '\0' || strcmp(v, "0") == 0) return false;
  if (strcmp(v, "1") == 0) return true;
  // A CI that sets "true" or "yes" believes it runs strict: say once that it does not. Written
  // directly, as the exit report asks without the lock that reportMisuse needs.
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    fprintf(stderr, "libcdsprpc (emulator): %s=\"%s\": strict mode takes 1 (on) or 0 (off), so it "
            "stays off; set %s=1\n", kStrictEnv, v, kStrictEnv);
  }
  return false;
}

void clearChecker(CheckerState& c) {
  c.refused = {};
  c.refusedNext = 0;
  c.refusedLive = 0;
  c.recentLines = {};
  c.recentNext = 0;
  c.firstLine = {};
}

void rememberRefused(State& s, uintptr_t addr, uint64_t size, int code) {
  CheckerState& c = s.checker;
  RefusedRange& slot = c.refused[c.refusedNext];
  if (slot.size == 0) ++c.refusedLive;
  slot = {addr, size, code};
  c.refusedNext = (c.refusedNext + 1) % kRefusedRanges;
}

bool forgetRefused(State& s, uintptr_t addr, uint64_t size) {
  CheckerState& c = s.checker;
  for (RefusedRange& r : c.refused) {
    if (r.size != 0 && r.addr == addr && r.size == size) {
      r = {};
      --c.refusedLive;
      return true;
    }
  }
  return false;
}

void forgetRefusedWithin(State& s, uintptr_t addr, uint64_t size) {
  CheckerState& c = s.checker;
  if (c.refusedLive == 0) return;
  for (RefusedRange& r : c.refused) {
    if (r.size != 0 && addr < r.addr + r.size && r.addr < addr + size) {
      r = {};
      --c.refusedLive;
    }
  }
}

int refusedCause(const State& s, uintptr_t addr, uint64_t size) {
  if (s.checker.refusedLive == 0) return 0;
  for (const RefusedRange& r : s.checker.refused) {
    if (r.size != 0 && addr < r.addr + r.size && r.addr < addr + size) return r.code;
  }
  return 0;
}

namespace {

void spanReleased(CheckerState& c) {
  c.releasedLow = UINTPTR_MAX;
  c.releasedHigh = 0;
  for (const ReleasedBlock& r : c.released) {
    if (r.size == 0) continue;
    c.releasedLow = std::min(c.releasedLow, r.addr);
    c.releasedHigh = std::max(c.releasedHigh, r.addr + static_cast<uintptr_t>(r.size));
  }
}

}  // namespace

void rememberReleased(State& s, uintptr_t addr, int size) {
  CheckerState& c = s.checker;
  c.released[c.releasedNext] = {addr, size};
  c.releasedNext = (c.releasedNext + 1) % kReleasedBlocks;
  spanReleased(c);
}

void forgetReleased(State& s, uintptr_t addr, int size) {
  CheckerState& c = s.checker;
  if (addr >= c.releasedHigh || addr + static_cast<uint64_t>(size) <= c.releasedLow) return;
  for (ReleasedBlock& r : c.released) {
    if (r.size != 0 && addr < r.addr + static_cast<uint64_t>(r.size) &&
        r.addr < addr + static_cast<uint64_t>(size)) {
      r = {};
    }
  }
  spanReleased(c);
}

const ReleasedBlock* releasedAt(const State& s, uintptr_t addr) {
  if (addr < s.checker.releasedLow || addr >= s.checker.releasedHigh) return nullptr;
  for (const ReleasedBlock& r : s.checker.released) {
    if (r.size != 0 && r.addr <= addr && addr < r.addr + static_cast<uint64_t>(r.size)) return &r;
  }
  return nullptr;
}

namespace {

// Whether `addr` lies in a released block whose memory stays mapped for a call still running:
// mapped, yet the released block all the same.
bool inDeferredUnmap(const State& s, uintptr_t addr) {
  for (const State::Unmap& u : s.deferredUnmaps) {
    const auto start = reinterpret_cast<uintptr_t>(u.addr);
    if (start <= addr && addr < start + static_cast<uintptr_t>(u.size)) return true;
  }
  return false;
}

}  // namespace

bool isMapped(uintptr_t addr, uint64_t size) {
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t start = addr & ~(page - 1);
  const uint64_t end = (addr + size + page - 1) & ~(page - 1);
  if (end <= start) return false;  // wraps past the top
  // msync touches no byte and fails with ENOMEM exactly when a page of the range is not mapped.
  return msync(reinterpret_cast<void*>(start), end - start, MS_ASYNC) == 0 || errno != ENOMEM;
}

namespace {

// Whether every byte of [p, p + len) lies in mappings that allow `perm` ('r' or 'w'), read from
// the process's map. msync finds a PROT_NONE guard page or a read-only mapping mapped, and the
// copy would then fault in the RPC layer, where a device's kernel answers with an error.
bool allows(uintptr_t p, uint64_t len, char perm) {
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return true;  // cannot tell: the mapping check above has passed
  const int column = perm == 'r' ? 0 : 1;
  uintptr_t covered = p;  // the first byte not yet found in an allowing mapping
  const uintptr_t end = p + len;
  char line[512];
  while (covered < end && fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long start = 0, stop = 0;
    char perms[5] = {};
    if (sscanf(line, "%llx-%llx %4s", &start, &stop, perms) != 3) continue;
    if (start <= covered && covered < stop) {
      if (perms[column] != perm) break;
      covered = static_cast<uintptr_t>(stop);
    }
  }
  fclose(maps);
  return covered >= end;
}

// isMapped for a copied buffer, without a system call for the one every call copies: the
// primary-input block, which lies in the caller's stack frames just above this one. Pages of the
// thread's own stack found mapped once stay mapped while the thread lives, so the last such range
// is remembered per thread; any other memory is asked each time, as it may be unmapped between
// calls. The thread's stack is readable and writable; any other memory is also asked whether it
// allows what the copy does to it (`perm`).
enum class Access { Ok, Unmapped, Denied };
Access copyAccess(uintptr_t p, uint64_t len, char perm) {
  constexpr uintptr_t kStackWindow = 64 * 1024;
  thread_local uintptr_t knownLow = 0, knownHigh = 0;
  if (p >= knownLow && p + len <= knownHigh) return Access::Ok;
  if (!isMapped(p, len)) return Access::Unmapped;
  volatile char here = 0;
  const auto sp = reinterpret_cast<uintptr_t>(&here);
  if (p > sp && p + len - sp < kStackWindow) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    knownLow = p & ~(page - 1);
    knownHigh = (p + len + page - 1) & ~(page - 1);
    return Access::Ok;
  }
  return allows(p, len, perm) ? Access::Ok : Access::Denied;
}

}  // namespace

int checkCopiedBuffer(State& s, uint32_t sc, uint32_t index, uintptr_t p, uint64_t len) {
  const uint32_t method = fastrpc::scalarsMethod(sc);
  const void* pv = reinterpret_cast<const void*>(p);
  const unsigned long long n = len;
  const int cause = refusedCause(s, p, len);
  // A refusal that the buffer's registration already explained draws no second line.
  auto refuse = [&](int code) {
    if (cause == code) ++s.counters.misuses;
    return code;
  };
  const bool wraps = p + len < p;
  if (auto b = blockHolding(s, p); b != s.blocks.end()) {
    const uint64_t end = b->first + static_cast<uint64_t>(b->second.size);
    if (cause != kErrBufferOverrun) {
      reportMisuse(s,
                   "invoke(method %u): argument %u [%p, %llu bytes) runs %llu bytes past the end "
                   "of its rpcmem block at %p (%d bytes): refused before the skeleton runs; "
                   "pass a length that fits the block, or allocate the block with at least "
                   "%llu bytes",
                   method, index, pv, n, wraps ? n : static_cast<unsigned long long>(p + len - end),
                   reinterpret_cast<void*>(b->first), b->second.size,
                   static_cast<unsigned long long>(p - b->first + len));
    }
    return refuse(kErrBufferOverrun);
  }
  if (auto r = regionHolding(s, p); r != s.regions.end()) {
    const uint64_t end = r->first + static_cast<uint64_t>(r->second.size);
    if (cause != kErrBufferOverrun) {
      reportMisuse(s,
                   "invoke(method %u): argument %u [%p, %llu bytes) runs %llu bytes past the end "
                   "of the registered region at %p (%d bytes, descriptor %d): refused before the "
                   "skeleton runs; pass a length that fits the region",
                   method, index, pv, n, wraps ? n : static_cast<unsigned long long>(p + len - end),
                   reinterpret_cast<void*>(r->first), r->second.size, r->second.fd);
    }
    return refuse(kErrBufferOverrun);
  }
  const bool input = index < fastrpc::scalarsInBufs(sc);
  const Access access = wraps ? Access::Unmapped : copyAccess(p, len, input ? 'r' : 'w');
  const bool mapped = access != Access::Unmapped;
  if (const ReleasedBlock* gone = releasedAt(s, p);
      gone != nullptr && (!mapped || inDeferredUnmap(s, p))) {
    if (cause != kErrReleasedBuffer) {
      reportMisuse(s,
                   "invoke(method %u): argument %u [%p, %llu bytes) lies in the rpcmem block at "
                   "%p (%d bytes) that rpcmem_free released: refused before the skeleton runs; "
                   "free a block only after the last call that uses it",
                   method, index, pv, n, reinterpret_cast<void*>(gone->addr), gone->size);
    }
    return refuse(kErrReleasedBuffer);
  }
  if (!mapped) {
    reportMisuse(s,
                 "invoke(method %u): argument %u [%p, %llu bytes) is not mapped memory: refused "
                 "before anything reads it; pass a buffer the process owns, allocated with "
                 "rpcmem_alloc",
                 method, index, pv, n);
    return kErrUnmappedBuffer;
  }
  if (access == Access::Denied) {
    reportMisuse(s,
                 "invoke(method %u): argument %u [%p, %llu bytes) is mapped without %s access "
                 "(a guard page or read-only memory), so the call cannot %s it: refused before "
                 "anything %s it; pass a buffer the process can %s, allocated with rpcmem_alloc",
                 method, index, pv, n, input ? "read" : "write", input ? "copy" : "copy back into",
                 input ? "reads" : "is written to", input ? "read" : "write");
    return kErrUnmappedBuffer;
  }
  // Not shared memory, but readable: copied, as a device would. Its registration said so.
  if (cause != 0 && strictMode()) return refuse(kErrBadRegistration);
  return 0;
}

int checkRegistration(State& s, uintptr_t p, int size, int fd) {
  void* pv = reinterpret_cast<void*>(p);
  const uint64_t len = static_cast<uint64_t>(size);
  uintptr_t end = 0;
  if (__builtin_add_overflow(p, len, &end)) {
    reportMisuse(s,
                 "remote_register_buf(%p, %d, %d): the range wraps past the top of the address "
                 "space: not registered; pass the buffer's own address and size",
                 pv, size, fd);
    return kErrBadArgs;
  }
  auto holder = blockHolding(s, p);
  // A correct host's frame: inside its own block, under the block's descriptor (known open).
  if (holder != s.blocks.end() && holder->second.fd == fd &&
      end <= holder->first + static_cast<uint64_t>(holder->second.size)) {
    return 0;
  }
  auto refuse = [&](int code) {
    rememberRefused(s, p, len, code);
    return code;
  };
  // A released block's addresses may since hold another mapping of the host's: only one that
  // is still unmapped, or kept mapped for a running call, is the released block.
  if (const ReleasedBlock* gone = releasedAt(s, p);
      gone != nullptr && holder == s.blocks.end() &&
      (inDeferredUnmap(s, p) || !isMapped(p, len))) {
    reportMisuse(s,
                 "remote_register_buf(%p, %d, %d): the address lies in the rpcmem block at %p "
                 "(%d bytes) that rpcmem_free released: not registered, and a call that uses it "
                 "is refused; free a block only after the last call that uses it",
                 pv, size, fd, reinterpret_cast<void*>(gone->addr), gone->size);
    return refuse(kErrReleasedBuffer);
  }
  if (fcntl(fd, F_GETFD) == -1) {
    reportMisuse(s,
                 "remote_register_buf(%p, %d, %d): %d is not an open descriptor: not registered, "
                 "so each call copies the buffer's %d bytes instead of mapping them; pass "
                 "rpcmem_to_fd of the buffer's rpcmem block",
                 pv, size, fd, fd, size);
    return refuse(kErrBadRegistration);
  }
  if (holder != s.blocks.end()) {
    const Block& b = holder->second;
    void* start = reinterpret_cast<void*>(holder->first);
    const uint64_t blockEnd = holder->first + static_cast<uint64_t>(b.size);
    if (b.fd != fd) {
      reportMisuse(s,
                   "remote_register_buf(%p, %d, %d): the address lies in the rpcmem block at %p "
                   "(%d bytes) of descriptor %d, not in a block of descriptor %d: not "
                   "registered; pass the descriptor of the buffer's own block "
                   "(rpcmem_to_fd(addr)); are the input and output descriptors swapped?",
                   pv, size, fd, start, b.size, b.fd, fd);
      return refuse(kErrBadRegistration);
    }
    if (end > blockEnd) {
      reportMisuse(s,
                   "remote_register_buf(%p, %d, %d): the range runs %llu bytes past the end of "
                   "its rpcmem block at %p (%d bytes): not registered, and a call that reads "
                   "past the block is refused; pass the block's real size or allocate a larger "
                   "block",
                   pv, size, fd, static_cast<unsigned long long>(end - blockEnd), start, b.size);
      return refuse(kErrBufferOverrun);
    }
    return 0;
  }
  if (auto next = s.blocks.lower_bound(p); next != s.blocks.end() && next->first < end) {
    reportMisuse(s,
                 "remote_register_buf(%p, %d, %d): the range overlaps the rpcmem block at %p "
                 "(%d bytes) without lying inside it: not registered; register the block's own "
                 "range under its descriptor",
                 pv, size, fd, reinterpret_cast<void*>(next->first), next->second.size);
    return refuse(kErrBadRegistration);
  }
  if (isSharedMappingOf(p, len, fd)) return 0;
  if (blockHasFd(s, fd)) {
    reportMisuse(s,
                 "remote_register_buf(%p, %d, %d): the address is not in the rpcmem block of "
                 "descriptor %d: not registered, so the buffer is not shared memory and each "
                 "call copies its %d bytes instead of mapping them; pass the block's own address",
                 pv, size, fd, fd, size);
  } else {
    reportMisuse(s,
                 "remote_register_buf(%p, %d, %d): descriptor %d is not an rpcmem block and the "
                 "range is no shared mapping of it: not registered, so the buffer is not shared "
                 "memory and each call copies its %d bytes instead of mapping them; allocate it "
                 "with rpcmem_alloc and pass rpcmem_to_fd",
                 pv, size, fd, fd, size);
  }
  return refuse(kErrBadRegistration);
}

}  // namespace emu::detail

namespace emu::detail {

const char* notAnInvokeEntry(void* library, const std::string& entry, void* symbol) {
  const std::string suffix = kInvokeEntrySuffix;
  if (entry.size() <= suffix.size() ||
      entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "not an invoke entry";
  }
  link_map* own = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return "not resolvable";
  Dl_info info{};
  link_map* where = nullptr;
  if (dladdr1(symbol, &info, reinterpret_cast<void**>(&where), RTLD_DL_LINKMAP) == 0 ||
      where != own) {
    return "defined in another library";
  }
  ElfW(Sym)* sym = nullptr;
  if (dladdr1(symbol, &info, reinterpret_cast<void**>(&sym), RTLD_DL_SYMENT) == 0 ||
      sym == nullptr || ELF64_ST_TYPE(sym->st_info) != STT_FUNC) {
    return "not a function";
  }
  return nullptr;
}

}  // namespace emu::detail
