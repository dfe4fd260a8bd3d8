// A step of an emulated library other than the RPC layer (the System library, the skeleton),
// handed to the FastRPC emulator's step observer (fastrpc/emu_steps.h) so that a host's timeline
// shows it inside the call that caused it. Without the emulator's libcdsprpc.so in the process,
// or without an observer, the call runs untimed.
#pragma once

#include <dlfcn.h>
#include <time.h>

#include <cstdint>

#include "fastrpc/emu_steps.h"

namespace emu {

// Looked up once per load of the library that compiles this in.
inline QuorvixEmuReportStepFn stepReporter() {
  static const auto report =
      reinterpret_cast<QuorvixEmuReportStepFn>(dlsym(RTLD_DEFAULT, QUORVIX_EMU_REPORT_STEP_SYMBOL));
  return report;
}

inline uint64_t stepClock() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Times the step `name` from construction to destruction.
class ReportedStep {
 public:
  explicit ReportedStep(const char* name) : name_(name), report_(stepReporter()) {
    if (report_ != nullptr && report_(nullptr) != 0) start_ = stepClock();
  }
  ReportedStep(const ReportedStep&) = delete;
  ReportedStep& operator=(const ReportedStep&) = delete;
  // noexcept(false): the observer may end the calling thread at the end of a step (a test's
  // sweep does, with pthread_cancel or pthread_exit), and that unwind must pass out of the call
  // as it would out of any platform code, not end the process in a noexcept destructor.
  ~ReportedStep() noexcept(false) {
    if (start_ == 0) return;
    const QuorvixEmuStep step{name_, start_, stepClock(), 0, 0, result_, 0};
    report_(&step);
  }
  // The step's result, passed through: `return step.result(call());`.
  template <typename Result>
  Result result(Result r) {
    result_ = static_cast<int32_t>(r);
    return r;
  }

 private:
  const char* name_;
  QuorvixEmuReportStepFn report_;
  uint64_t start_ = 0;
  int32_t result_ = 0;
};

}  // namespace emu
