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

}  // namespace

void catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and waits carry on: the loop looks at the flag between frames.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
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
