#include "interrupt.h"

#include <unistd.h>

#include <csignal>

#include "output_files.h"

namespace quorvix_run {
namespace {

// One word for the whole state, so that the handler and holdInterrupts() cannot both act on a
// signal: the low bits the first SIGINT or SIGTERM, kHeld once the run's status is settled,
// kEnding once a handler ends the process.
constexpr int kSignalBits = 0xff;
constexpr int kHeld = 0x100;
constexpr int kEnding = 0x200;
std::atomic<int> gState{0};
// interruptFlag()'s view: the signal alone, for the frame loop.
std::atomic<int> gInterrupt{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch a lock-free atomic");

// Ends the process with `signal`'s own status, its temporaries removed, unless the run's status
// is settled: its reports then say another status, and the signal waits for the exit.
void endNow(int signal) {
  if ((gState.fetch_or(kEnding) & kHeld) != 0) return;
  OutputFiles::removeTemporariesFromSignalHandler();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

extern "C" void onInterrupt(int signal) {
  int none = 0;
  if (gState.compare_exchange_strong(none, signal)) {
    gInterrupt.store(signal);
    return;
  }
  if ((none & kHeld) != 0) return;
  endNow(signal);
}

// A closed terminal (SIGHUP) or SIGQUIT ends the process at once, as by default, but takes the
// temporaries with it: a run that a dropped session ends leaves no hidden half-written file.
extern "C" void onHangup(int signal) { endNow(signal); }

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
  hangup.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // One the caller ignores stays ignored: SIGINT for a script's background run (`cmd &`),
    // SIGHUP under nohup.
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signal, signal == SIGINT || signal == SIGTERM ? &interrupt : &hangup, nullptr);
    }
  }
}

int holdInterrupts() {
  const int before = gState.fetch_or(kHeld);
  // A handler on another thread is ending the process: its status is the run's, and nothing
  // may be written that says another.
  if ((before & kEnding) != 0) {
    for (;;) pause();
  }
  return before & kSignalBits;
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
