// Control interface of the host FastRPC emulator, for tests and tools. It is not part of the
// FastRPC API: the library under test never calls it. All functions are thread-safe.
//
// Fault injection is one-shot: an injected result is consumed by the next call of its kind.
//
// Where the skeleton comes from: remote_handle64_open looks the URI's skeleton file up in the
// directories of the environment variable QUORVIX_EMU_DSP_PATH (colon-separated, read at every
// open), and without it in the directory that holds libcdsprpc.so itself.
//
// Steps for a timeline (quorvix-run --trace): emu_steps.h declares the observer that
// quorvix_emu_set_step_observer installs.
//
// What the skeleton may export for skelLastBackendInit() and skelLastFrame(), both optional and
// looked up with dlsym in the skeleton of the most recently opened session that is still open:
//
//   extern "C" bool quorvix_skel_emu_last_backend_init(emu::SkelBackendInit* out);
//   extern "C" bool quorvix_skel_emu_last_frame(emu::SkelFrame* out);
//
// Each fills *out with what the skeleton last unmarshalled and returns true, or returns false
// when it has received no such call yet. They are called without the emulator's lock held.
// A dead session (see restartDsp) has no skeleton and is passed over.
//
// A skeleton may also declare the interface version it implements; an open whose _modver is
// not that text is then refused with kErrVersionMismatch:
//
//   extern "C" const char* quorvix_skel_emu_interface_version(void);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

// Error codes of the emulated RPC layer. A skeleton's own results pass through unchanged.
constexpr int kErrBadUri = 0x7e01;       // open: the URI does not parse
constexpr int kErrBadDomain = 0x7e02;    // open: a domain other than cdsp
constexpr int kErrNoSkeleton = 0x7e03;   // open: the skeleton file is not found or not loadable
constexpr int kErrNoEntry = 0x7e04;      // open: the skeleton lacks the entry symbol
constexpr int kErrBadHandle = 0x7e05;    // invoke/close: no open session has this handle
constexpr int kErrBadArgs = 0x7e06;      // invoke: null argument array or buffer with counts
constexpr int kErrNoMemory = 0x7e07;     // invoke: no DSP-side memory for a copied buffer
constexpr int kErrBadMethod = 0x7e08;    // invoke: methods 0 and 1 belong to open and close
// The DSP restarted under the session (restart.cpp): every call on a session opened before the
// restart, and every call that was running when it came, gets this. Close it and open a new one.
constexpr int kErrConnectionLost = 0x7e10;
constexpr int kErrVersionMismatch = 0x7e11;  // open: the skeleton implements another _modver
// Refusals of the integration checker (checker.cpp): each is reported on stderr before the
// skeleton runs, so a mistake of the host becomes an error code instead of a fault.
constexpr int kErrBufferOverrun = 0x7e20;   // invoke: a buffer runs past its block or region
constexpr int kErrReleasedBuffer = 0x7e21;  // invoke: a buffer lies in a released rpcmem block
constexpr int kErrUnmappedBuffer = 0x7e22;  // invoke: a buffer to copy is not mapped memory,
                                             // or is mapped without the access the copy needs
// Strict mode only (QUORVIX_EMU_STRICT=1): what is otherwise a warning fails the call.
constexpr int kErrBadRegistration = 0x7e23;  // invoke: a buffer whose registration was refused
constexpr int kErrBusySession = 0x7e24;      // invoke: another call on the session is running

// QUORVIX_EMU_STRICT=1: every mistake the checker reports also fails the call that saw it, the
// exit report names the mistakes, and an exit report that is not empty ends the process with
// kStrictExitStatus.
constexpr const char* kStrictEnv = "QUORVIX_EMU_STRICT";
constexpr int kStrictExitStatus = 86;

constexpr const char* kDspPathEnv = "QUORVIX_EMU_DSP_PATH";
// K > 0: the DSP restarts right after every K-th frame call (an invoke of method 3 that reached
// the skeleton) since the last reset(). Read at the emulator's first use and at every reset():
// a test sets it, then calls reset().
constexpr const char* kRestartEveryEnv = "QUORVIX_EMU_RESTART_EVERY";

// Note: an event another emulated library reported through quorvix_emu_note (below), e.g. the
// System library being unloaded, in its place among the RPC calls.
enum class CallKind { Open, Invoke, Close, RegisterBuf, RpcmemAlloc, RpcmemFree, Note };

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
  std::string note;        // Note: the text reported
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
  uint64_t allocs = 0;       // successful rpcmem_alloc calls
  uint64_t frees = 0;        // rpcmem_free calls that released a block
  uint64_t misuses = 0;      // calls refused and reported on stderr (bad heap, unknown block, ...)
  uint64_t restarts = 0;     // DSP restarts, of every origin
  uint64_t callLogDropped = 0;  // oldest call-log entries overwritten by newer ones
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

struct SessionInfo {
  uint64_t handle;
  std::string uri;  // as the host passed it to remote_handle64_open
  bool dead = false;  // killed by a DSP restart and not closed since
};

// What the process still holds: the exit report, which libcdsprpc.so writes to stderr when the
// process ends (one line each, nothing when everything was given back). In strict mode it also
// counts the mistakes the checker reported since the last reset(), so that a run with any line of
// the checker does not end as a clean one.
struct ExitReport {
  std::vector<SessionInfo> sessions;
  std::vector<BlockInfo> blocks;
  std::vector<Registration> registrations;
  uint64_t mistakes = 0;     // strict mode only: Counters::misuses
  std::string firstMistake;  // the first of their lines, without the prefix; empty if none

  bool empty() const {
    return sessions.empty() && blocks.empty() && registrations.empty() && mistakes == 0;
  }
  // The lines written at exit, without the "libcdsprpc (emulator): " prefix; none when empty().
  std::vector<std::string> lines() const;

 private:
  void leftOverLines(std::vector<std::string>& out) const;
};
ExitReport exitReport();

// The call log keeps the newest kCallLogCapacity calls; older ones are dropped and counted, so
// that a long run costs constant memory.
constexpr size_t kCallLogCapacity = 4096;

// Clears the call log, pending injections (duringCall included), the frame count of
// QUORVIX_EMU_RESTART_EVERY (and reads the variable again: it is read only at start-up and
// here), counters and peaks. Live blocks, registrations and
// sessions stay as they are (the live counters keep counting them), and so does the call-log
// switch of setCallLogEnabled.
void reset();
void resetPeak();

// Injected results replace the skeleton: it is not called and the result is returned as it is.
// Open: consumed by the next open, whatever its URI; 0 cancels. Invoke and close: consumed by the
// next such call on an open session (a call on an unknown handle fails first and leaves it
// pending). An injected invoke result may be 0: the call then succeeds without touching any
// buffer. An injected close result leaves the session open, so that it can still be closed;
// 0 cancels.
void injectOpenResult(int result);
void injectInvokeResult(uint32_t method, int result);  // result of the next invoke of `method`
void injectCloseResult(int result);
// The k-th rpcmem_alloc from now (1 = the next one) returns null. 0 cancels.
void failRpcmemAllocAt(int k);

// The detailed call log costs an allocation per entry; benchmarks turn it off. On by default,
// bounded to the newest kCallLogCapacity calls. Counters are kept either way.
void setCallLogEnabled(bool enabled);

std::vector<CallRecord> callLog();  // oldest first

// The emulator's other libraries find this with dlsym(RTLD_DEFAULT, kNoteSymbol) and report
// events the library under test causes outside the RPC layer, so that a test sees them in order
// with the calls: extern "C" void quorvix_emu_note(const char* text) adds a Note record.
constexpr const char* kNoteSymbol = "quorvix_emu_note";
Counters counters();
std::vector<BlockInfo> liveBlocks();
std::vector<Registration> registrations();
std::vector<uint64_t> openSessions();  // every session not yet closed, dead ones included

// DSP restarts (restart.cpp). A restart kills every session: each stays in openSessions() as a
// dead session until it is closed, which then succeeds without reaching the skeleton; any other
// call on it returns kErrConnectionLost. Blocks, descriptors and registrations stay as they are.
// Returns the number of sessions the restart killed. The same as quorvix_emu_restart_dsp().
int restartDsp();
// Runs `action` inside the k-th call of `kind` from now (1 = the next one): an Open after its
// skeleton's open has returned, an Invoke of `method` before its skeleton runs, a Close of a
// live session before its skeleton's close, each only once its checks have passed. The action
// runs on the caller's thread without the emulator's lock, so it may call anything here, or
// wait for another thread that does. One-shot; k = 0 cancels; reset() cancels it too.
void duringCall(CallKind kind, int k, uint32_t method, std::function<void()> action);
// duringCall with restartDsp: that call then returns kErrConnectionLost. An open so cut short
// leaves no session; a close so cut short still releases its session.
void restartDuringCall(CallKind kind, int k, uint32_t method = 0);
std::vector<uint64_t> deadSessions();  // sessions a restart killed that are not yet closed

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
