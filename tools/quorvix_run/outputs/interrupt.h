// Ctrl-C and kill for a run that holds an instance and files half written. The first SIGINT or
// SIGTERM only sets a flag: the frame loop takes no new frame, the running call returns, Deinit
// runs and the reports say the run was interrupted. A second one removes the temporaries and
// ends the process at once, with the signal's own status, as SIGHUP and SIGQUIT do. A signal the
// caller ignores stays ignored (SIGHUP under nohup, SIGINT for a script's background run). Once
// the run's status is settled (holdInterrupts()), every signal waits for the exit: the reports
// then written say the status the process exits with.
#pragma once

#include <atomic>
#include <string>

namespace quorvix_run {

void catchInterrupts();
// Settles the run's status: from here on the signals above change nothing and end nothing, they
// wait for the exit. Returns the signal that asked the run to stop, 0 if none came. When a
// second signal is ending the process at this very moment, it does not return.
int holdInterrupts();
// The signal that asked the run to stop, 0 until one came.
const std::atomic<int>& interruptFlag();
inline int interruptSignal() { return interruptFlag().load(); }
// "SIGINT", "SIGTERM".
std::string signalName(int signal);

}  // namespace quorvix_run
