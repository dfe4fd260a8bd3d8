// Remote sessions, calls and buffer registration: what libcdsprpc.so does between the host and a
// skeleton, emulated in-process. The skeleton runs on the caller's thread; the emulator's lock is
// never held while it runs, so that sessions on different threads proceed side by side.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "api/boundary.h"
#include "fastrpc/emu_state.h"
#include "fastrpc/session_uri.h"
#include "fastrpc/step_observer.h"
#include "platform/fastrpc.h"

using emu::CallKind;
using emu::CallRecord;
using emu::detail::Session;
using emu::detail::State;
using emu::detail::reportMisuse;
using emu::detail::state;

namespace {

// Every fresh DSP-side output buffer starts with this byte, so that a skeleton (or a test) that
// expected the caller's output contents to have been carried in sees the difference.
constexpr uint8_t kFreshFill = 0xA5;
constexpr size_t kAlign = 64;
// Calls with at most this many arguments keep their bookkeeping on the stack.
constexpr uint32_t kInlineArgs = 16;
constexpr size_t kSpareRegions = 16;
// The interface's frame call, which QUORVIX_EMU_RESTART_EVERY counts.
constexpr uint32_t kFrameMethod = 3;
constexpr uint64_t kMaxCopy = uint64_t{1} << 40;  // more than a host would ever hand a DSP

std::string libraryDir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&remote_handle64_open), &info) == 0 ||
      info.dli_fname == nullptr) {
    return ".";
  }
  char* real = realpath(info.dli_fname, nullptr);
  std::string path = real != nullptr ? real : info.dli_fname;
  free(real);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The DSP library path: QUORVIX_EMU_DSP_PATH, or the directory of this library.
std::string dspPath() {
  const char* env = getenv(emu::kDspPathEnv);
  return (env != nullptr && *env != '\0') ? env : libraryDir();
}

// The first directory of the DSP library path that holds `file`; empty when none does.
std::string findSkeleton(const std::string& file) {
  const std::string dirs = dspPath();
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string path = dir + "/" + file;
      if (access(path.c_str(), F_OK) == 0) return path;
    }
    start = end + 1;
  }
  return {};
}

void record(State& s, CallKind kind, uint64_t handle, uint32_t method, int result,
            const char* uri = nullptr) {
  if (!s.logCalls) return;
  auto r = emu::detail::newRecord(kind);
  r.handle = handle;
  r.method = method;
  r.result = result;
  if (uri != nullptr) r.uri = uri;
  emu::detail::addRecord(s, std::move(r));
}

bool inBlock(const State& s, uintptr_t p, uint64_t len) {
  auto it = s.blocks.upper_bound(p);
  if (it == s.blocks.begin()) return false;
  --it;
  return p + len <= it->first + static_cast<uint64_t>(it->second.size);
}

bool inRegion(const State& s, uintptr_t p, uint64_t len) {
  for (auto it = s.regions.upper_bound(p); it != s.regions.begin();) {
    --it;
    if (p + len <= it->first + static_cast<uint64_t>(it->second.size)) return true;
  }
  return false;
}

// Buffers the RPC layer can hand over in place: inside an rpcmem block or a registered region.
bool isShared(const State& s, const void* pv, uint64_t len) {
  auto p = reinterpret_cast<uintptr_t>(pv);
  if (p + len < p) return false;
  return inBlock(s, p, len) || inRegion(s, p, len);
}

// DSP-side memory for copied buffers, one per thread and reused from call to call: the per-frame
// path then allocates nothing once it has grown. A skeleton that calls back into invoke on the
// same thread gets a buffer of its own.
class Scratch {
 public:
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  Scratch() = default;
  ~Scratch() { free(data_); }

  uint8_t* reserve(size_t bytes) {
    if (bytes <= capacity_) return data_;
    void* grown = aligned_alloc(kAlign, bytes);
    if (grown == nullptr) return nullptr;
    free(data_);
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = bytes;
    return data_;
  }

  // Marks the scratch taken while a skeleton runs, also when the skeleton throws.
  class Use {
   public:
    explicit Use(Scratch& s) : s_(s), was_(s.busy) { s_.busy = true; }
    ~Use() { s_.busy = was_; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Scratch& s_;
    bool was_;
  };

  bool busy = false;

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

thread_local Scratch tlsScratch;

enum class Placement : uint8_t { Mapped, Copied, Empty };

// Stack storage for small calls, heap for the rare large one.
template <typename T>
class ArgArray {
 public:
  explicit ArgArray(uint32_t n) : data_(n <= kInlineArgs ? inline_ : nullptr) {
    if (data_ == nullptr) {
      heap_.reset(new T[n]);
      data_ = heap_.get();
    }
  }
  T& operator[](uint32_t i) { return data_[i]; }
  T* data() { return data_; }

 private:
  T inline_[kInlineArgs] = {};
  std::unique_ptr<T[]> heap_;
  T* data_;
};

size_t alignUp(uint64_t n) { return static_cast<size_t>((n + kAlign - 1) & ~uint64_t{kAlign - 1}); }

int invokeImpl(uint64_t handle, uint32_t sc, RemoteArg* args) {
  const uint32_t method = fastrpc::scalarsMethod(sc);
  const uint32_t nIn = fastrpc::scalarsInBufs(sc);
  const uint32_t nBufs = nIn + fastrpc::scalarsOutBufs(sc);
  const uint32_t nAll = fastrpc::scalarsArgCount(sc);
  const uint32_t firstOutHandle = nBufs + fastrpc::scalarsInHandles(sc);

  auto& s = state();
  std::vector<std::shared_ptr<Session>> released;  // by a restart; dropped after the lock
  std::shared_ptr<Session> session;
  uint64_t generation = 0;
  std::function<void()> action;  // of duringCall
  ArgArray<Placement> placement(nBufs);
  bool mapsShared = false;  // counted in s.mappingCalls while it runs
  size_t scratchBytes = 0;  // cannot wrap: every copied length is at most kMaxCopy
  auto rec = emu::detail::newRecord(CallKind::Invoke);
  emu::detail::RunningCall call{args, nBufs, method, handle};
  {
    std::lock_guard<std::mutex> lock(s.mu);
    int refused = 0;
    auto it = s.sessions.find(handle);
    if (it == s.sessions.end()) {
      reportMisuse(s, "invoke(handle 0x%llx, scalars 0x%08x): no open session",
                   static_cast<unsigned long long>(handle), sc);
      refused = emu::kErrBadHandle;
    } else if (it->second->dead) {
      // Not a misuse: the host learns of the restart from this very result.
      refused = emu::kErrConnectionLost;
    } else if (method < 2) {
      reportMisuse(s, "invoke(scalars 0x%08x): method %u is reached through open and close", sc,
                   method);
      refused = emu::kErrBadMethod;
    } else if (args == nullptr && nAll > 0) {
      reportMisuse(s, "invoke(scalars 0x%08x): null argument array", sc);
      refused = emu::kErrBadArgs;
    }
    for (uint32_t i = 0; refused == 0 && i < nBufs; ++i) {
      const RemoteBuf& b = args[i].buf;
      if (b.nLen == 0) {
        placement[i] = Placement::Empty;
      } else if (isShared(s, b.pv, b.nLen)) {
        placement[i] = Placement::Mapped;
        mapsShared = true;
        // Mapped all the same (the emulator maps every rpcmem block), but its registration was
        // refused, and on a device it would not be: strict mode fails the call.
        if (s.checker.refusedLive != 0 &&
            emu::detail::refusedCause(s, reinterpret_cast<uintptr_t>(b.pv), b.nLen) != 0 &&
            emu::detail::strictMode()) {
          ++s.counters.misuses;
          refused = emu::kErrBadRegistration;
        }
      } else if (b.pv == nullptr) {
        reportMisuse(s, "invoke(scalars 0x%08x): argument %u is null with %llu bytes", sc, i,
                     static_cast<unsigned long long>(b.nLen));
        refused = emu::kErrBadArgs;
      } else if (b.nLen > kMaxCopy) {
        // Refused before anything reads it: no memory could hold it, and the sum of such
        // lengths would wrap around to a small scratch area.
        reportMisuse(s, "invoke(scalars 0x%08x): argument %u of %llu bytes cannot be copied", sc,
                     i, static_cast<unsigned long long>(b.nLen));
        refused = emu::kErrNoMemory;
      } else {
        refused = emu::detail::checkCopiedBuffer(s, sc, i, reinterpret_cast<uintptr_t>(b.pv),
                                                 b.nLen);
        placement[i] = Placement::Copied;
        scratchBytes += alignUp(b.nLen);
      }
    }
    std::optional<int> injected;
    if (refused == 0) {
      std::swap(injected, s.invokeResult[method]);
      if (!injected) {
        session = it->second;
        generation = s.generation;
        action = emu::detail::takeCallAction(s, CallKind::Invoke, method);
      }
    }
    if (session != nullptr && session->callsRunning > 0) {
      reportMisuse(s,
                   "invoke(handle 0x%llx, method %u): method %u of another call is still running "
                   "on this session: a session takes one call at a time; give each thread its "
                   "own instance, or hold a lock around the calls",
                   static_cast<unsigned long long>(handle), method, session->runningMethod);
      if (emu::detail::strictMode()) {
        session.reset();
        refused = emu::kErrBusySession;
      }
    }
    if (s.logCalls) {
      rec.handle = handle;
      rec.scalars = sc;
      rec.method = method;
    }
    if (refused != 0 || injected) {
      const int result = refused != 0 ? refused : *injected;
      if (injected) {
        ++s.counters.invokes;
        s.counters.lastInvoke = {};
      }
      if (s.logCalls) {
        rec.result = result;
        emu::detail::addRecord(s, std::move(rec));
      }
      return result;
    }
    if (s.logCalls) {
      // Taken before the skeleton runs: it may write into a mapped argument 0. Also before the
      // call counts as running: an allocation failing here must not leave the session busy and
      // this frame's record linked into the running calls.
      for (uint32_t i = 0; i < nBufs; ++i) rec.argLengths.push_back(args[i].buf.nLen);
      if (nIn > 0) {
        const auto* p = static_cast<const uint8_t*>(args[0].buf.pv);
        rec.primaryInput.assign(p, p + args[0].buf.nLen);
      }
    }
    if (session->callsRunning++ == 0) session->runningMethod = method;
    if (mapsShared) {
      ++s.mappingCalls;
      call.next = s.runningCalls;
      if (call.next != nullptr) call.next->prev = &call;
      s.runningCalls = &call;
    }
  }

  // Ends the session's running call on every way out, under the lock; the last call that maps
  // shared memory unmaps the blocks released while it ran, once the lock is let go.
  struct Running {
    State& s;
    Session& session;
    bool mapsShared;
    emu::detail::RunningCall& call;
    bool ended = false;
    std::vector<State::Unmap> unmaps;
    void end() {  // with the lock held
      --session.callsRunning;
      ended = true;
      if (!mapsShared) return;
      if (call.prev != nullptr) call.prev->next = call.next;
      if (call.next != nullptr) call.next->prev = call.prev;
      if (s.runningCalls == &call) s.runningCalls = call.next;
      if (--s.mappingCalls == 0 && !s.deferredUnmaps.empty()) unmaps.swap(s.deferredUnmaps);
    }
    ~Running() {
      if (!ended) {
        std::lock_guard<std::mutex> lock(s.mu);
        end();
      }
      for (const State::Unmap& u : unmaps) {
        munmap(u.addr, static_cast<size_t>(u.size));
        close(u.fd);
      }
    }
  } running{s, *session, mapsShared, call, false, {}};

  if (action) action();

  Scratch nested;
  Scratch& scratch = tlsScratch.busy ? nested : tlsScratch;
  uint8_t* dsp = scratch.reserve(scratchBytes);
  if (scratchBytes > 0 && dsp == nullptr) {
    std::lock_guard<std::mutex> lock(s.mu);
    reportMisuse(s, "invoke(scalars 0x%08x): no memory for %zu copied bytes", sc, scratchBytes);
    if (s.logCalls) {
      rec.result = emu::kErrNoMemory;
      emu::detail::addRecord(s, std::move(rec));
    }
    return emu::kErrNoMemory;
  }

  emu::InvokeStats stats;
  ArgArray<RemoteArg> dspArgs(nAll);
  for (uint32_t i = 0; i < nAll; ++i) dspArgs[i] = args[i];
  size_t offset = 0;
  for (uint32_t i = 0; i < nBufs; ++i) {
    const RemoteBuf& b = args[i].buf;
    if (placement[i] == Placement::Mapped) {
      stats.bytesMapped += b.nLen;
    } else if (placement[i] == Placement::Copied) {
      uint8_t* copy = dsp + offset;
      offset += alignUp(b.nLen);
      dspArgs[i].buf.pv = copy;
      if (i < nIn) {
        memcpy(copy, b.pv, b.nLen);
        stats.bytesCopied += b.nLen;
      } else {
        memset(copy, kFreshFill, b.nLen);
      }
    }
  }

  const int skelResult = [&] {
    Scratch::Use use(scratch);
    RemoteArg* const skelArgs = args != nullptr ? dspArgs.data() : nullptr;
    if (emu::detail::observingSteps()) {
      return emu::detail::observedStep("skeleton", method, 0, [&] {
        return session->invoke(session->skelHandle, sc, skelArgs);
      });
    }
    return session->invoke(session->skelHandle, sc, skelArgs);
  }();
  // Decided once: a restart that comes after this point finds the call already done.
  const bool lost = s.generation != generation;
  const int result = lost ? emu::kErrConnectionLost : skelResult;

  if (result == 0) {
    for (uint32_t i = nIn; i < nBufs; ++i) {
      if (placement[i] != Placement::Copied) continue;
      memcpy(args[i].buf.pv, dspArgs[i].buf.pv, args[i].buf.nLen);
      stats.bytesCopied += args[i].buf.nLen;
    }
    for (uint32_t i = firstOutHandle; i < nAll; ++i) args[i] = dspArgs[i];
  }

  bool restarted = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    running.end();
    if (method == kFrameMethod && !lost) restarted = emu::detail::countFrameCall(s, released);
    auto& c = s.counters;
    ++c.invokes;
    c.lastInvoke = stats;
    c.total.bytesMapped += stats.bytesMapped;
    c.total.bytesCopied += stats.bytesCopied;
    if (s.logCalls) {
      rec.result = result;
      emu::detail::addRecord(s, std::move(rec));
    }
  }
  if (restarted) {
    emu::detail::reportRestart();
    // The caller pays for the dead sessions' release (their skeleton unloaded, its threads
    // joined): a timeline shows it as a step of this call instead of an unexplained gap.
    if (emu::detail::observingSteps()) {
      emu::detail::observedStep("release the dead sessions", 0, 0, [&] {
        released.clear();
        session.reset();  // the last reference, unless another call still runs in it
      });
    }
  }
  return result;
}

// A skeleton may declare the interface version it implements. An open that asks for another
// one is refused here, as the DSP would refuse it, and the line says which two versions met.
constexpr const char* kVersionSymbol = "quorvix_skel_emu_interface_version";

int checkVersion(const Session& session, const emu::detail::SessionUri& parsed,
                 const std::string& path) {
  using VersionFn = const char* (*)();
  auto version = reinterpret_cast<VersionFn>(dlsym(session.library, kVersionSymbol));
  if (version == nullptr) return 0;  // no declaration: any _modver is taken
  const char* implemented = version();
  if (implemented != nullptr && parsed.modver == implemented) return 0;
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  reportMisuse(s,
               "open(\"%s\"): %s implements interface version %s, the URI asks for "
               "_modver=%s; build the host and the skeleton from the same interface version",
               session.uri.c_str(), path.c_str(), implemented != nullptr ? implemented : "(none)",
               parsed.modver.c_str());
  record(s, CallKind::Open, 0, 0, emu::kErrVersionMismatch, session.uri.c_str());
  return emu::kErrVersionMismatch;
}

int openImpl(const char* uri, uint64_t* handle) {
  auto& s = state();
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    generation = s.generation;
    if (s.openResult) {
      const int result = *s.openResult;
      s.openResult.reset();
      record(s, CallKind::Open, 0, 0, result, uri);
      return result;
    }
  }

  emu::detail::SessionUri parsed;
  int refused = 0;
  std::string path;
  if (uri == nullptr || handle == nullptr) {
    refused = emu::kErrBadArgs;
  } else if (!emu::detail::parseSessionUri(uri, &parsed)) {
    refused = emu::kErrBadUri;
  } else if (parsed.domain != "cdsp") {
    refused = emu::kErrBadDomain;
  } else {
    path = findSkeleton(parsed.skelFile);
    if (path.empty()) refused = emu::kErrNoSkeleton;
  }
  if (refused == emu::kErrNoSkeleton) {
    // Says where it looked: a DSP library path that misses the skeleton's folder is the usual
    // cause, and the variable that sets it is the remedy.
    const char* env = getenv(emu::kDspPathEnv);
    const bool fromEnv = env != nullptr && *env != '\0';
    std::lock_guard<std::mutex> lock(s.mu);
    reportMisuse(s, "open(\"%s\"): %s is in no directory of the DSP library path (%s%s%s): put "
                 "it there, or name its folder in %s (colon-separated)", uri,
                 parsed.skelFile.c_str(), fromEnv ? emu::kDspPathEnv : "the folder of libcdsprpc.so, ",
                 fromEnv ? "=" : "", dspPath().c_str(), emu::kDspPathEnv);
    record(s, CallKind::Open, 0, 0, refused, uri);
    return refused;
  }
  if (refused != 0) {
    std::lock_guard<std::mutex> lock(s.mu);
    reportMisuse(s, "open(\"%s\"): %s", uri != nullptr ? uri : "(null)",
                 refused == emu::kErrBadDomain ? "only the cdsp domain is served"
                 : refused == emu::kErrBadUri    ? "malformed URI"
                                                 : "null argument");
    record(s, CallKind::Open, 0, 0, refused, uri);
    return refused;
  }

  auto session = std::make_shared<Session>();
  session->uri = uri;
  session->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (session->library == nullptr) {
    const char* why = dlerror();
    std::lock_guard<std::mutex> lock(s.mu);
    reportMisuse(s, "open(\"%s\"): dlopen(%s): %s", uri, path.c_str(), why ? why : "?");
    record(s, CallKind::Open, 0, 0, emu::kErrNoSkeleton, uri);
    return emu::kErrNoSkeleton;
  }
  session->invoke = reinterpret_cast<SkelInvokeFn>(dlsym(session->library, parsed.entry.c_str()));
  if (session->invoke == nullptr) {
    std::lock_guard<std::mutex> lock(s.mu);
    reportMisuse(s, "open(\"%s\"): %s has no symbol %s; name the skeleton's invoke entry, a "
                 "function <interface>%s defined in the skeleton file", uri, path.c_str(),
                 parsed.entry.c_str(), emu::detail::kInvokeEntrySuffix);
    record(s, CallKind::Open, 0, 0, emu::kErrNoEntry, uri);
    return emu::kErrNoEntry;
  }
  // dlsym searches the skeleton's dependencies too: an entry named abort, exit or memset would
  // be found in the C library and called with the open's arguments. A device runs the skeleton
  // in another process and cannot crash the host this way, so only a function of the skeleton
  // file itself whose name says it is an invoke entry is entered.
  if (const char* why = emu::detail::notAnInvokeEntry(session->library, parsed.entry,
                                                       reinterpret_cast<void*>(session->invoke))) {
    std::lock_guard<std::mutex> lock(s.mu);
    reportMisuse(s, "open(\"%s\"): %s: %s is %s; name the skeleton's invoke entry, a function "
                 "<interface>%s defined in the skeleton file", uri, path.c_str(),
                 parsed.entry.c_str(), why, emu::detail::kInvokeEntrySuffix);
    record(s, CallKind::Open, 0, 0, emu::kErrNoEntry, uri);
    return emu::kErrNoEntry;
  }
  if (int refusedVersion = checkVersion(*session, parsed, path); refusedVersion != 0) {
    return refusedVersion;
  }

  // The skeleton receives its own copy of the URI, as a DSP would.
  uint32_t uriLen = static_cast<uint32_t>(session->uri.size() + 1);
  std::string uriCopy = session->uri;
  RemoteArg open[3] = {};
  open[0].buf = {&uriLen, sizeof uriLen};
  open[1].buf = {uriCopy.data(), uriLen};
  const int result = emu::detail::observingSteps()
                         ? emu::detail::observedStep("skeleton", 0, 0, [&] {
                             return session->invoke(0, skel::kOpenScalars, open);
                           })
                         : session->invoke(0, skel::kOpenScalars, open);

  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    action = emu::detail::takeCallAction(s, CallKind::Open, 0);
  }
  if (action) action();

  std::lock_guard<std::mutex> lock(s.mu);
  if (s.generation != generation) {
    // The DSP that ran the skeleton's open is gone, and its session with it.
    record(s, CallKind::Open, 0, 0, emu::kErrConnectionLost, uri);
    return emu::kErrConnectionLost;
  }
  if (result != 0) {
    record(s, CallKind::Open, 0, 0, result, uri);
    return result;
  }
  session->skelHandle = open[2].h64;
  const uint64_t h = s.nextHandle;
  s.nextHandle += 0x10;
  s.sessions.emplace(h, std::move(session));
  record(s, CallKind::Open, h, 0, 0, uri);
  *handle = h;
  return 0;
}

int closeImpl(uint64_t handle) {
  auto& s = state();
  std::shared_ptr<Session> session;
  uint64_t generation = 0;
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.sessions.find(handle);
    if (it == s.sessions.end()) {
      reportMisuse(s, "close(handle 0x%llx): no open session",
                   static_cast<unsigned long long>(handle));
      record(s, CallKind::Close, handle, 1, emu::kErrBadHandle);
      return emu::kErrBadHandle;
    }
    if (it->second->callsRunning > 0) {
      reportMisuse(s,
                   "close(handle 0x%llx): method %u of another call is still running on this "
                   "session: close a session only once its calls have returned",
                   static_cast<unsigned long long>(handle), it->second->runningMethod);
      if (emu::detail::strictMode()) {
        record(s, CallKind::Close, handle, 1, emu::kErrBusySession);
        return emu::kErrBusySession;
      }
    }
    if (it->second->dead) {
      // Its DSP side went with the restart: releasing the entry is all there is to do.
      s.sessions.erase(it);
      record(s, CallKind::Close, handle, 1, 0);
      return 0;
    }
    if (s.closeResult) {
      const int result = *s.closeResult;
      s.closeResult.reset();
      record(s, CallKind::Close, handle, 1, result);
      return result;
    }
    // Out of the table first: from here on no other call can reach the session.
    session = std::move(it->second);
    s.sessions.erase(it);
    generation = s.generation;
    action = emu::detail::takeCallAction(s, CallKind::Close, 1);
  }
  if (action) action();
  int result = emu::kErrConnectionLost;
  if (s.generation == generation) {
    RemoteArg close[1] = {};
    close[0].h64 = session->skelHandle;
    result = emu::detail::observingSteps()
                 ? emu::detail::observedStep("skeleton", 1, 0, [&] {
                     return session->invoke(session->skelHandle, skel::kCloseScalars, close);
                   })
                 : session->invoke(session->skelHandle, skel::kCloseScalars, close);
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Released either way: a close cut short by a restart leaves nothing to close again.
    if (s.generation != generation) result = emu::kErrConnectionLost;
    record(s, CallKind::Close, handle, 1, result);
  }
  return result;  // the skeleton is unloaded here when this was its last session
}

void registerImpl(void* buf, int size, int fd) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.logCalls) {
    auto r = emu::detail::newRecord(CallKind::RegisterBuf);
    r.addr = buf;
    r.size = size;
    r.fd = fd;
    emu::detail::addRecord(s, std::move(r));
  }
  const auto p = reinterpret_cast<uintptr_t>(buf);
  if (fd == -1) {
    auto [first, last] = s.regions.equal_range(p);
    for (auto it = first; it != last; ++it) {
      if (it->second.size == size) {
        auto node = s.regions.extract(it);
        if (s.spareRegions.size() < kSpareRegions) s.spareRegions.push_back(std::move(node));
        return;
      }
    }
    // The removal that ends a frame whose registration was refused: that line said it all.
    if (emu::detail::forgetRefused(s, p, static_cast<uint64_t>(size))) return;
    reportMisuse(s,
                 "remote_register_buf(%p, %d, -1): nothing is registered there to remove; "
                 "descriptor -1 only removes a registration, so a buffer passed with it is not "
                 "shared memory and each call copies its %d bytes instead of mapping them: "
                 "allocate it with rpcmem_alloc and pass rpcmem_to_fd",
                 buf, size, size);
    if (size > 0) emu::detail::rememberRefused(s, p, static_cast<uint64_t>(size),
                                               emu::kErrBadRegistration);
    return;
  }
  // A descriptor below -1 is no descriptor at all: the checker refuses it as it refuses a closed
  // one, so that the call is failed in strict mode and the frame's removal of it is silent.
  if (buf == nullptr || size < 1) {
    reportMisuse(s, "remote_register_buf(%p, %d, %d): bad argument: the address must not be "
                 "null, the size at least 1 and the descriptor -1 or open", buf, size, fd);
    if (size > 0) emu::detail::rememberRefused(s, p, static_cast<uint64_t>(size),
                                               emu::kErrBadRegistration);
    return;
  }
  if (emu::detail::checkRegistration(s, p, size, fd) != 0) return;
  emu::detail::forgetRefusedWithin(s, p, static_cast<uint64_t>(size));
  if (s.spareRegions.empty()) {
    s.regions.emplace(p, emu::detail::Region{size, fd});
    return;
  }
  auto node = std::move(s.spareRegions.back());
  s.spareRegions.pop_back();
  node.key() = p;
  node.mapped() = {size, fd};
  s.regions.insert(std::move(node));
}

}  // namespace

// Each entry lets no exception out but a thread's cancellation: glibc unwinds a cancelled thread
// (one cancelled in a skeleton, or in a call's action) with an exception that must pass, or the
// process ends in std::terminate. Anything else (the emulator's own bookkeeping ran out of
// memory) fails the call with kErrNoMemory and says so; no memory is allocated for the line.
namespace {
int emulatorOutOfMemory(const char* call) {
  std::fprintf(stderr,
               "libcdsprpc (emulator): %s: the emulator ran out of memory for its own records; "
               "the call fails with 0x%x\n",
               call, static_cast<unsigned>(emu::kErrNoMemory));
  return emu::kErrNoMemory;
}
}  // namespace

extern "C" {

int remote_handle64_open(const char* uri, uint64_t* handle) {
  if (emu::detail::observingSteps() && emu::detail::enteringStep()) {
    return emu::detail::observedEntry("open", 0, 0, [=] { return remote_handle64_open(uri, handle); });
  }
  try {
    return openImpl(uri, handle);
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    return emulatorOutOfMemory("remote_handle64_open");
  }
}

int remote_handle64_invoke(uint64_t handle, uint32_t scalars, RemoteArg* args) {
  if (emu::detail::observingSteps() && emu::detail::enteringStep()) {
    return emu::detail::observedEntry("invoke", fastrpc::scalarsMethod(scalars), 0,
                                     [=] { return remote_handle64_invoke(handle, scalars, args); });
  }
  try {
    return invokeImpl(handle, scalars, args);
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    return emulatorOutOfMemory("remote_handle64_invoke");
  }
}

int remote_handle64_close(uint64_t handle) {
  if (emu::detail::observingSteps() && emu::detail::enteringStep()) {
    return emu::detail::observedEntry("close", 1, 0, [=] { return remote_handle64_close(handle); });
  }
  try {
    return closeImpl(handle);
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    return emulatorOutOfMemory("remote_handle64_close");
  }
}

void remote_register_buf(void* buf, int size, int fd) {
  if (emu::detail::observingSteps() && emu::detail::enteringStep()) {
    return emu::detail::observedEntry(fd == -1 ? "deregister" : "register", 0, size,
                                     [=] { remote_register_buf(buf, size, fd); });
  }
  try {
    registerImpl(buf, size, fd);
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
  }
}

}  // extern "C"
