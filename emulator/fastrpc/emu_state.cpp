// The emulator's shared state and its control interface (emu_control.h).
#include "fastrpc/emu_state.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

#include "api/boundary.h"

namespace emu::detail {

// Holds the process-wide State of the emulator and the control functions that inspect or change
// it. The public functions reach it through state() and take its mutex, then either hand back
// copies or set fields for later calls to consume. addRecord and reportMisuse take no lock
// themselves, so their caller must already hold it, as quorvix_emu_note does. The skeleton queries
// differ: they pick a session under the lock, release it, and only then call into the library. A
// session owns its library handle, which is closed when the last shared pointer to the session
// goes.
Session::~Session() {
  if (library != nullptr) dlclose(library);
}

State& state() {
  // Never destroyed: a test's static teardown may still free blocks or close sessions after this
  // library's own destructors would have run.
  static State* s = [] {
    // The static initializer runs once even with concurrent first callers, so the environment is
    // read before another thread can see the state, and no lock is needed here.
    auto* made = new State;
    readRestartEvery(*made);
    return made;
  }();
  return *s;
}

void addRecord(State& s, CallRecord&& record) {
  if (!s.logCalls) return;
  if (s.log.size() < kCallLogCapacity) {
    s.log.push_back(std::move(record));
    return;
  }
  // Once full, the log is a ring and logStart marks its oldest entry. With a capacity of 4096,
  // record 4097 overwrites slot 0 and moves logStart to 1.
  s.log[s.logStart] = std::move(record);
  s.logStart = (s.logStart + 1) % kCallLogCapacity;
  ++s.counters.callLogDropped;
}

namespace {

uint64_t lineHash(const char* text) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (; *text != '\0'; ++text) h = (h ^ static_cast<uint8_t>(*text)) * 0x100000001b3ull;
  return h | 1;  // never 0, the value of an unused slot
}

}  // namespace

void reportMisuse(State& s, const char* format, ...) {
  // Counted before the duplicate check below, so a repeated mistake raises the counter even when
  // its line is not printed again.
  ++s.counters.misuses;
  char line[kLineCapacity];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  CheckerState& c = s.checker;
  if (c.firstLine[0] == '\0') std::snprintf(c.firstLine.data(), c.firstLine.size(), "%s", line);
  const uint64_t h = lineHash(line);
  // A line is printed again only after kRecentLines other lines have pushed its hash out; a
  // suppressed repeat does not renew its place.
  for (uint64_t seen : c.recentLines) {
    if (seen == h) return;
  }
  c.recentLines[c.recentNext] = h;
  c.recentNext = (c.recentNext + 1) % kRecentLines;
  fprintf(stderr, "libcdsprpc (emulator): %s\n", line);
}

}  // namespace emu::detail

namespace emu {

using detail::state;

namespace {

// The skeleton of the newest open session, kept alive while its hook runs.
std::shared_ptr<detail::Session> newestSession() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Handles grow, so the last is the newest; a dead session has no skeleton to ask.
  for (auto it = s.sessions.rbegin(); it != s.sessions.rend(); ++it) {
    // Returning a copy of the shared pointer keeps the library loaded even if another thread
    // closes the session once the lock is gone.
    if (!it->second->dead) return it->second;
  }
  return nullptr;
}

}  // namespace

void reset() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.log.clear();
  // Must go back to 0 together with the clear: callLog offsets into the vector by it, which would
  // run past the end of an emptied log.
  s.logStart = 0;
  detail::clearChecker(s.checker);
  s.openResult.reset();
  s.closeResult.reset();
  for (auto& r : s.invokeResult) r.reset();
  s.failAllocAt = 0;
  s.actionCountdown = 0;
  s.callAction = nullptr;
  s.framesSinceReset = 0;
  detail::readRestartEvery(s);
  Counters fresh;
  fresh.liveBlocks = s.counters.liveBlocks;
  fresh.liveBytes = s.counters.liveBytes;
  // The peak restarts at what is still held, not at 0: with 300 bytes live, both values read 300
  // afterwards.
  fresh.peakLiveBytes = s.counters.liveBytes;
  s.counters = fresh;
}

void resetPeak() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.counters.peakLiveBytes = s.counters.liveBytes;
}

void injectOpenResult(int result) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (result == 0) {
    s.openResult.reset();
  } else {
    s.openResult = result;
  }
}

void injectInvokeResult(uint32_t method, int result) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // An unknown method number is ignored. Zero is stored like any other result, so it does not
  // cancel; a second injection for the same method replaces the first.
  if (method < detail::kMethodCount) s.invokeResult[method] = result;
}

void injectCloseResult(int result) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (result == 0) {
    s.closeResult.reset();
  } else {
    s.closeResult = result;
  }
}

void failRpcmemAllocAt(int k) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.failAllocAt = k > 0 ? k : 0;
}

void setCallLogEnabled(bool enabled) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.logCalls = enabled;
}

std::vector<CallRecord> callLog() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Unrolls the ring, oldest first: with logStart 2 it copies slots 2 to 4095, then 0 and 1.
  // Before the log fills, logStart is 0 and the second range is empty.
  std::vector<CallRecord> out(s.log.begin() + static_cast<std::ptrdiff_t>(s.logStart), s.log.end());
  out.insert(out.end(), s.log.begin(), s.log.begin() + static_cast<std::ptrdiff_t>(s.logStart));
  return out;
}

Counters counters() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.counters;
}

std::vector<BlockInfo> liveBlocks() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<BlockInfo> out;
  for (const auto& [addr, block] : s.blocks) {
    out.push_back({reinterpret_cast<void*>(addr), block.size, block.fd});
  }
  return out;
}

std::vector<Registration> registrations() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<Registration> out;
  for (const auto& [addr, region] : s.regions) {
    out.push_back({reinterpret_cast<void*>(addr), region.size, region.fd});
  }
  return out;
}

std::vector<uint64_t> openSessions() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<uint64_t> out;
  for (const auto& [handle, session] : s.sessions) out.push_back(handle);
  return out;
}

SkelBackendInit skelLastBackendInit() {
  SkelBackendInit out;
  auto session = newestSession();
  if (session == nullptr) return out;
  using Fn = bool (*)(SkelBackendInit*);
  auto fn = reinterpret_cast<Fn>(dlsym(session->library, "quorvix_skel_emu_last_backend_init"));
  // A fresh value is returned on failure, so anything the hook wrote before returning false is
  // discarded.
  if (fn == nullptr || !fn(&out)) return SkelBackendInit{};
  return out;
}

SkelFrame skelLastFrame() {
  SkelFrame out;
  auto session = newestSession();
  if (session == nullptr) return out;
  using Fn = bool (*)(SkelFrame*);
  auto fn = reinterpret_cast<Fn>(dlsym(session->library, "quorvix_skel_emu_last_frame"));
  if (fn == nullptr || !fn(&out)) return SkelFrame{};
  return out;
}

}  // namespace emu

// Called from other emulated libraries' C code, the System library's destructor among them,
// which dlclose runs: no exception may leave it. A note that finds no memory is dropped, and a
// line (written without allocating) says so.
extern "C" __attribute__((visibility("default"))) void quorvix_emu_note(const char* text) {
  try {
    auto& s = emu::detail::state();
    std::lock_guard<std::mutex> lock(s.mu);
    emu::CallRecord r = emu::detail::newRecord(emu::CallKind::Note);
    r.note = text != nullptr ? text : "";
    emu::detail::addRecord(s, std::move(r));
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    std::fprintf(stderr,
                 "libcdsprpc (emulator): the note \"%s\" is not in the call log: the emulator ran "
                 "out of memory for it\n",
                 text != nullptr ? text : "");
  }
}
