// The emulator's one shared state: sessions, rpcmem blocks, registrations, injections, counters
// and the call log, all behind one mutex. Internal to libcdsprpc.so.
#pragma once

#include <array>
#include <atomic>
#include <functional>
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
  // Calls inside the skeleton right now and the method of the first, for the checker's line on
  // a second call at once. Changed under State::mu.
  uint32_t callsRunning = 0;
  uint32_t runningMethod = 0;
};

struct Block {
  int size;
  int fd;
};

// An invoke that maps shared memory, while it runs: its arguments stay valid until it returns.
// Lives on the invoking thread's stack; linked into State::runningCalls under State::mu.
struct RunningCall {
  const RemoteArg* args;
  uint32_t nBufs;
  uint32_t method;
  uint64_t handle;
  RunningCall* prev = nullptr;
  RunningCall* next = nullptr;
};

struct Region {
  int size;
  int fd;
};

constexpr uint32_t kMethodCount = 32;  // the scalars word has five method bits

// A registration the checker refused (or a removal of nothing), remembered until its removal so
// that the call using the buffer knows why it is not mapped: in strict mode it fails, otherwise
// it says nothing more, and the frame's removal of it draws no second line.
struct RefusedRange {
  uintptr_t addr = 0;
  uint64_t size = 0;
  int code = 0;  // the refusal's cause: kErrBufferOverrun, kErrReleasedBuffer, kErrBadRegistration
};

// A block that rpcmem_free released, so that a later use of its addresses is named as such
// rather than as unknown memory. Forgotten when a new block takes the range.
struct ReleasedBlock {
  uintptr_t addr = 0;
  int size = 0;
};

// Fixed rings: the checker keeps no heap memory that grows with a run.
constexpr size_t kRefusedRanges = 16;
constexpr size_t kReleasedBlocks = 32;
constexpr size_t kRecentLines = 64;
constexpr size_t kLineCapacity = 768;  // a checker line, with its values

struct CheckerState {
  std::array<RefusedRange, kRefusedRanges> refused{};
  size_t refusedNext = 0;
  size_t refusedLive = 0;  // entries with a size, so the per-call path can skip the scan
  std::array<ReleasedBlock, kReleasedBlocks> released{};
  size_t releasedNext = 0;
  // The span of all remembered released blocks: most addresses are outside it, and are told so
  // without a scan.
  uintptr_t releasedLow = UINTPTR_MAX;
  uintptr_t releasedHigh = 0;
  // Hashes of the lines written since the last reset(): a line repeated word for word, as a
  // frame loop repeats its mistake, is written once.
  std::array<uint64_t, kRecentLines> recentLines{};
  size_t recentNext = 0;
  // The first line written since the last reset(), for the exit report of strict mode.
  std::array<char, kLineCapacity> firstLine{};
};

struct State {
  std::mutex mu;
  uint64_t nextHandle = 0x5e550000;  // handed out in order, never reused
  std::map<uint64_t, std::shared_ptr<Session>> sessions;
  std::map<uintptr_t, Block> blocks;        // by start address
  // Invokes running now with a buffer mapped from shared memory, and the blocks rpcmem_free
  // released meanwhile: their memory stays mapped until the last such call returns, as a
  // device's driver keeps a buffer mapped for the DSP until the call completes.
  int mappingCalls = 0;
  struct Unmap {
    void* addr;
    int size;
    int fd;
  };
  std::vector<Unmap> deferredUnmaps;
  // The calls running now with a buffer mapped from shared memory, linked in while they run, so
  // that rpcmem_free of a block one of them maps can say so.
  RunningCall* runningCalls = nullptr;
  std::multimap<uintptr_t, Region> regions;  // by start address; one entry per registration
  // Nodes of removed registrations, reused by the next ones: a frame registers and removes its
  // buffers every time, and that should not cost a heap allocation each.
  std::vector<std::multimap<uintptr_t, Region>::node_type> spareRegions;

  std::optional<int> openResult;
  std::optional<int> closeResult;
  std::array<std::optional<int>, kMethodCount> invokeResult;
  int failAllocAt = 0;
  // duringCall: the kind, the invoke's method, the calls still to go (0: none) and the action.
  CallKind actionKind = CallKind::Open;
  uint32_t actionMethod = 0;
  int actionCountdown = 0;
  std::function<void()> callAction;
  // Counts up at every restart (under mu) and is never reset: a call that started in one
  // generation and ends in another was running when the DSP restarted. Atomic so that a call
  // can look at it between the skeleton's return and its copy-back without taking the lock.
  std::atomic<uint64_t> generation{0};
  // QUORVIX_EMU_RESTART_EVERY as read at start-up and at the last reset(): the restart period
  // (0: none), and the text of a value that is not a positive count, said at the next frame call.
  uint64_t restartEvery = 0;
  std::string badRestartEvery;
  uint64_t framesSinceReset = 0;

  bool logCalls = true;
  std::vector<CallRecord> log;  // a ring of kCallLogCapacity once full; logStart is the oldest
  size_t logStart = 0;
  Counters counters;
  CheckerState checker;
};

State& state();

// Restart (restart.cpp), called with state().mu held. The killed sessions' skeleton references
// are moved into `released`, which the caller drops only after unlocking: the last one unloads
// the skeleton, and that must not run under the lock.
int restartLocked(State& s, std::vector<std::shared_ptr<Session>>& released);
// The action of duringCall when the call about to run is the one it chose, else an empty one;
// counts the calls down. The caller runs it once it has let go of the lock.
std::function<void()> takeCallAction(State& s, CallKind kind, uint32_t method);
// Reads QUORVIX_EMU_RESTART_EVERY into the state; called when the state is made and by reset().
void readRestartEvery(State& s);
// QUORVIX_EMU_RESTART_EVERY: counts a frame call that reached the skeleton and restarts after
// every K-th one; true when it restarted.
bool countFrameCall(State& s, std::vector<std::shared_ptr<Session>>& released);

inline CallRecord newRecord(CallKind kind) {
  CallRecord r{};
  r.kind = kind;
  return r;
}

// Called with state().mu held.
void addRecord(State& s, CallRecord&& record);

// Writes one line "libcdsprpc (emulator): <message>" to stderr and counts a misuse. A line
// already written since the last reset() is counted but not written again.
// Called with state().mu held.
void reportMisuse(State& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The checker (checker.cpp). All are called with state().mu held.
bool strictMode();
void clearChecker(CheckerState& c);
void rememberRefused(State& s, uintptr_t addr, uint64_t size, int code);
// Drops the remembered refusal of exactly this range; false when there is none.
bool forgetRefused(State& s, uintptr_t addr, uint64_t size);
// A registration that was accepted: every refusal that meets its range is forgotten, so that a
// refusal earlier (a stray removal, a bad descriptor) fails no call that uses it from now on.
void forgetRefusedWithin(State& s, uintptr_t addr, uint64_t size);
// The cause of a remembered refusal overlapping [addr, addr + size); 0 when none does.
int refusedCause(const State& s, uintptr_t addr, uint64_t size);
void rememberReleased(State& s, uintptr_t addr, int size);
void forgetReleased(State& s, uintptr_t addr, int size);
const ReleasedBlock* releasedAt(const State& s, uintptr_t addr);
// Whether every page of [addr, addr + size) is mapped.
bool isMapped(uintptr_t addr, uint64_t size);
// The refusal of a buffer of `len` bytes at `addr` that is not shared memory (argument `index`
// of a call with scalars `sc`), after its line; 0 when the buffer may be copied.
int checkCopiedBuffer(State& s, uint32_t sc, uint32_t index, uintptr_t addr, uint64_t len);
// The refusal of a registration, after its line; 0 when it may be registered.
int checkRegistration(State& s, uintptr_t addr, int size, int fd);

// What an invoke entry's name ends with: <interface>_skel_handle_invoke.
constexpr const char* kInvokeEntrySuffix = "_skel_handle_invoke";
// Why `symbol`, found as `entry` by dlsym in `library`, may not be entered (for the line); null
// when it is a function of that very file whose name ends with kInvokeEntrySuffix.
const char* notAnInvokeEntry(void* library, const std::string& entry, void* symbol);

}  // namespace emu::detail
#pragma GCC visibility pop
