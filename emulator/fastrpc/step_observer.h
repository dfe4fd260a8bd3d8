// The observer of emu_steps.h: the RPC layer's calls time themselves for it while one is set,
// and read no clock while none is.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "fastrpc/emu_steps.h"

#pragma GCC visibility push(hidden)
namespace emu::detail {

extern std::atomic<QuorvixEmuStepObserver> stepObserver;

uint64_t stepClockNs();
// Hands a finished step to the observer, when one is still set.
void reportStep(const QuorvixEmuStep& step);
// A DSP restart, as an instant; called without the emulator's lock.
void reportRestart();

inline bool observingSteps() {
  return __builtin_expect(stepObserver.load(std::memory_order_relaxed) != nullptr, 0);
}

// Set by observedStep for the entry it calls, and taken by that entry: see enteringStep().
// __thread, not thread_local: an extern thread_local makes clang call a per-variable TLS init
// function, which a hidden-visibility shared library cannot reference (the link fails).
extern __thread bool stepTimed;

// Whether an entry of the RPC layer, seeing an observer, is to time itself with observedStep:
// false for the entry that observedStep itself calls again. An entry so keeps a single call of
// its body, which the compiler keeps inline, and costs one predictable branch without an
// observer.
inline bool enteringStep() {
  if (!stepTimed) return true;
  stepTimed = false;
  return false;
}

// Runs `call` timed as the step `name` and reports it.
template <typename Call>
__attribute__((noinline, cold)) auto observedStep(const char* name, uint32_t method, int64_t bytes,
                                                  Call&& call) {
  const uint64_t start = stepClockNs();
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    reportStep({name, start, stepClockNs(), method, bytes, 0, 0});
  } else {
    const auto result = call();
    int32_t code = 0;  // rpcmem_alloc's block is no result code
    if constexpr (std::is_integral_v<decltype(result)>) code = static_cast<int32_t>(result);
    reportStep({name, start, stepClockNs(), method, bytes, code, 0});
    return result;
  }
}

// Times `entry`, an entry of the RPC layer called again with its own arguments, which then runs
// its body instead of timing itself once more.
template <typename Entry>
auto observedEntry(const char* name, uint32_t method, int64_t bytes, Entry&& entry) {
  return observedStep(name, method, bytes, [&] {
    stepTimed = true;
    return entry();
  });
}

}  // namespace emu::detail
#pragma GCC visibility pop
