// The emulator's one shared state: sessions, rpcmem blocks, registrations, injections, counters
// and the call log, all behind one mutex. Internal to libcdsprpc.so.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fastrpc/emu_control.h"
#include "platform/skel_entry.h"

// Internal to libcdsprpc.so: only the FastRPC calls and the control interface are exported.
#pragma GCC visibility push(hidden)
namespace emu::detail {

// A loaded skeleton as one session holds it. The loader counts dlopen references, so dlopening
// once per session and dlclosing in this destructor unloads the library exactly when its last
// session is gone. Held by shared_ptr so that an invoke in flight keeps it mapped even when
// another thread closes the session meanwhile.
struct Session {
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  void* library = nullptr;
  SkelInvokeFn invoke = nullptr;
  uint64_t skelHandle = 0;
  std::string uri;
  // Set by a restart, under State::mu. A dead session is kept in the table without its
  // skeleton (restart.cpp) until the host closes it.
  bool dead = false;
};

struct Block {
  int size;
  int fd;
};

struct Region {
  int size;
  int fd;
};

constexpr uint32_t kMethodCount = 32;  // the scalars word has five method bits

struct State {
  std::mutex mu;
  uint64_t nextHandle = 0x5e550000;  // handed out in order, never reused
  std::map<uint64_t, std::shared_ptr<Session>> sessions;
  std::map<uintptr_t, Block> blocks;        // by start address
  std::multimap<uintptr_t, Region> regions;  // by start address; one entry per registration
  // Nodes of removed registrations, reused by the next ones: a frame registers and removes its
  // buffers every time, and that should not cost a heap allocation each.
  std::vector<std::multimap<uintptr_t, Region>::node_type> spareRegions;

  std::optional<int> openResult;
  std::optional<int> closeResult;
  std::array<std::optional<int>, kMethodCount> invokeResult;
  int failAllocAt = 0;
  // restartDuringCall: the kind, the invoke's method and the calls still to go (0: none).
  CallKind restartKind = CallKind::Open;
  uint32_t restartMethod = 0;
  int restartCountdown = 0;
  // Counts up at every restart (under mu) and is never reset: a call that started in one
  // generation and ends in another was running when the DSP restarted. Atomic so that a call
  // can look at it between the skeleton's return and its copy-back without taking the lock.
  std::atomic<uint64_t> generation{0};
  uint64_t framesSinceReset = 0;  // for QUORVIX_EMU_RESTART_EVERY

  bool logCalls = true;
  std::vector<CallRecord> log;
  Counters counters;
};

State& state();

// Restart (restart.cpp), called with state().mu held. The killed sessions' skeleton references
// are moved into `released`, which the caller drops only after unlocking: the last one unloads
// the skeleton, and that must not run under the lock.
int restartLocked(State& s, std::vector<std::shared_ptr<Session>>& released);
// Whether the call about to run is the one restartDuringCall chose; counts it down.
bool restartHookFires(State& s, CallKind kind, uint32_t method);
// QUORVIX_EMU_RESTART_EVERY: counts a frame call that reached the skeleton and restarts after
// every K-th one.
void countFrameCall(State& s, std::vector<std::shared_ptr<Session>>& released);

inline CallRecord newRecord(CallKind kind) {
  CallRecord r{};
  r.kind = kind;
  return r;
}

// Called with state().mu held.
void addRecord(State& s, CallRecord&& record);

// Writes one line "libcdsprpc (emulator): <message>" to stderr and counts a misuse.
// Called with state().mu held.
void reportMisuse(State& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace emu::detail
#pragma GCC visibility pop
