#include "fastrpc/step_observer.h"

#include <time.h>

namespace emu::detail {

std::atomic<QuorvixEmuStepObserver> stepObserver{nullptr};
__thread bool stepTimed = false;
namespace {
std::atomic<void*> stepContext{nullptr};
}  // namespace

uint64_t stepClockNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void reportStep(const QuorvixEmuStep& step) {
  // Loaded again: the observer may have been cleared while the step ran.
  const QuorvixEmuStepObserver observer = stepObserver.load(std::memory_order_acquire);
  if (observer != nullptr) observer(stepContext.load(std::memory_order_relaxed), &step);
}

void reportRestart() {
  if (stepObserver.load(std::memory_order_relaxed) == nullptr) return;
  const uint64_t now = stepClockNs();
  reportStep({"DSP restart", now, now, 0, 0, 0, 1});
}

}  // namespace emu::detail

extern "C" __attribute__((visibility("default"))) void quorvix_emu_set_step_observer(
    QuorvixEmuStepObserver observer, void* context) {
  // A call that sees an observer must see its context: the context goes first when one is set,
  // last when it is cleared.
  if (observer == nullptr) emu::detail::stepObserver.store(nullptr, std::memory_order_release);
  emu::detail::stepContext.store(context, std::memory_order_relaxed);
  emu::detail::stepObserver.store(observer, std::memory_order_release);
}

extern "C" __attribute__((visibility("default"))) int quorvix_emu_report_step(
    const QuorvixEmuStep* step) {
  if (!emu::detail::observingSteps()) return 0;
  if (step != nullptr) emu::detail::reportStep(*step);
  return 1;
}
