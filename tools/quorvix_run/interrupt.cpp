#include "interrupt.h"

#include <csignal>

#include "output_files.h"

namespace quorvix_run {
namespace {

std::atomic<int> gInterrupt{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch a lock-free atomic");

extern "C" void onInterrupt(int signal) {
  int none = 0;
  if (gInterrupt.compare_exchange_strong(none, signal)) return;
  OutputFiles::removeTemporariesFromSignalHandler();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// A closed terminal (SIGHUP) or SIGQUIT ends the process at once, as by default, but takes the
// temporaries with it: a run that a dropped session ends leaves no hidden half-written file.
extern "C" void onHangup(int signal) {
  OutputFiles::removeTemporariesFromSignalHandler();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void catchInterrupts() {
  struct sigaction interrupt {};
  interrupt.sa_handler = onInterrupt;
  sigemptyset(&interrupt.sa_mask);
  // Interrupted reads and waits carry on: the loop looks at the flag between frames.
  interrupt.sa_flags = SA_RESTART;
  struct sigaction hangup {};
  hangup.sa_handler = onHangup;
  sigemptyset(&hangup.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // One the caller ignores stays ignored: SIGINT for a script's background run (`cmd &`),
    // SIGHUP under nohup.
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signal, signal == SIGINT || signal == SIGTERM ? &interrupt : &hangup, nullptr);
    }
  }
}

const std::atomic<int>& interruptFlag() { return gInterrupt; }

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace quorvix_run
