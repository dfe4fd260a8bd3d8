// A DSP restart, as a phone's DSP goes through one after a fault or a watchdog: the DSP side of
// every session is gone at once, while the host's memory stays valid. The kernel driver then
// answers every call on an old session, and every call that was still running, with a broken
// connection, and the host has to close those sessions and open new ones.
//
// Emulated here by killing every session in the table: each keeps its place as a dead entry
// without a skeleton reference, so that the host can still close it, and the skeleton is unloaded
// as soon as no call still runs in it. A new open then loads it afresh, with no state of the old
// DSP: that is what "the DSP-side state is gone" means for an in-process skeleton.
#include "fastrpc/emu_restart.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "common/decimal.h"
#include "fastrpc/emu_state.h"
#include "fastrpc/step_observer.h"

namespace emu::detail {

int restartLocked(State& s, std::vector<std::shared_ptr<Session>>& released) {
  int killed = 0;
  for (auto& [handle, session] : s.sessions) {
    if (session->dead) continue;
    // The live object stays with the calls still running in it; they see `dead` when they
    // return. The table keeps a dead entry that holds no skeleton.
    auto dead = std::make_shared<Session>();
    dead->uri = session->uri;
    dead->dead = true;
    session->dead = true;
    released.push_back(std::exchange(session, std::move(dead)));
    ++killed;
  }
  ++s.generation;
  ++s.counters.restarts;
  return killed;
}

std::function<void()> takeCallAction(State& s, CallKind kind, uint32_t method) {
  if (s.actionCountdown == 0 || s.actionKind != kind) return nullptr;
  if (kind == CallKind::Invoke && s.actionMethod != method) return nullptr;
  if (--s.actionCountdown != 0) return nullptr;
  return std::exchange(s.callAction, nullptr);
}

void readRestartEvery(State& s) {
  s.restartEvery = 0;
  s.badRestartEvery.clear();
  const char* env = std::getenv(kRestartEveryEnv);
  if (env == nullptr || *env == '\0') return;
  uint64_t every = 0;
  if (emu::parseDecimal(env, UINT64_MAX, every) && every > 0) {
    s.restartEvery = every;
  } else {
    s.badRestartEvery = env;
  }
}

bool countFrameCall(State& s, std::vector<std::shared_ptr<Session>>& released) {
  ++s.framesSinceReset;
  // The variable was read when the emulator started or at the last reset(): a getenv here would
  // cost every frame a walk of the environment and race with a test's setenv on another thread.
  if (!s.badRestartEvery.empty()) {
    reportMisuse(s, "%s=\"%s\": not a positive frame count (decimal digits only); no restarts "
                 "are made", kRestartEveryEnv, s.badRestartEvery.c_str());
    s.badRestartEvery.clear();  // said once: a frame loop would repeat it at every frame
    return false;
  }
  if (s.restartEvery != 0 && s.framesSinceReset % s.restartEvery == 0) {
    restartLocked(s, released);
    return true;
  }
  return false;
}

}  // namespace emu::detail

namespace emu {

int restartDsp() {
  auto& s = detail::state();
  std::vector<std::shared_ptr<detail::Session>> released;  // dropped after the lock
  int killed;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    killed = detail::restartLocked(s, released);
  }
  detail::reportRestart();
  return killed;
}

void duringCall(CallKind kind, int k, uint32_t method, std::function<void()> action) {
  auto& s = detail::state();
  std::function<void()> old;  // destroyed after the lock: it may hold anything
  std::lock_guard<std::mutex> lock(s.mu);
  s.actionKind = kind;
  s.actionMethod = method;
  s.actionCountdown = k > 0 && action ? k : 0;
  old = std::exchange(s.callAction, k > 0 ? std::move(action) : nullptr);
}

void restartDuringCall(CallKind kind, int k, uint32_t method) {
  duringCall(kind, k, method, [] { restartDsp(); });
}

std::vector<uint64_t> deadSessions() {
  auto& s = detail::state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<uint64_t> out;
  for (const auto& [handle, session] : s.sessions) {
    if (session->dead) out.push_back(handle);
  }
  return out;
}

}  // namespace emu

extern "C" int quorvix_emu_restart_dsp(void) {
  try {
    return emu::restartDsp();
  } catch (...) {
    return -1;
  }
}
