/* The emulated RPC layer's steps, for a timeline of a host's calls (quorvix-run --trace).
 *
 * libcdsprpc.so of the emulator exports quorvix_emu_set_step_observer; the device's library does
 * not, so a tool looks it up with dlsym(RTLD_DEFAULT, QUORVIX_EMU_STEP_OBSERVER_SYMBOL) and,
 * finding none, traces without the RPC layer's steps. While no observer is set, a call pays one
 * predictable branch for it and reads no clock.
 *
 * The observer is called on the thread that made the call, when a step ends, without the
 * emulator's lock held; it must not call back into the RPC layer. Set it before the calls it
 * should see and clear it (null) once they have returned: a call that runs while it changes may
 * report its steps to the old or the new one. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QuorvixEmuStep {
  /* "register" and "deregister" (remote_register_buf with a descriptor, and with -1),
   * "invoke" (remote_handle64_invoke), "skeleton" (the skeleton's run inside an invoke, an open
   * or a close), "open", "close", "rpcmem_alloc", "rpcmem_free", and "DSP restart"; from the
   * other emulated libraries "compute" (the reference skeleton's model or copy inside its run)
   * and the System library's "systemContextCreate", "systemContextGetBinaryInfo" and
   * "systemContextFree". A static text. */
  const char* name;
  uint64_t start_ns; /* CLOCK_MONOTONIC */
  uint64_t end_ns;   /* equal to start_ns for an instant (a DSP restart) */
  uint32_t method;   /* invoke, skeleton: the method number */
  int64_t bytes;     /* register, deregister, rpcmem_alloc: the size passed */
  int32_t result;    /* open, invoke, close, skeleton: the result returned */
  int32_t instant;   /* 1 for an event without duration */
};

typedef void (*QuorvixEmuStepObserver)(void* context, const struct QuorvixEmuStep* step);

#define QUORVIX_EMU_STEP_OBSERVER_SYMBOL "quorvix_emu_set_step_observer"
/* Only a program that links the emulator's libcdsprpc.so may call it by name. */
void quorvix_emu_set_step_observer(QuorvixEmuStepObserver observer, void* context);
typedef void (*QuorvixEmuSetStepObserverFn)(QuorvixEmuStepObserver observer, void* context);

/* For the other emulated libraries (the System library, the skeleton), which find it with
 * dlsym(RTLD_DEFAULT, ...): hands `step` to the observer, and returns whether one is set; a null
 * step only asks (emulator/common/step_report.h times a step when the answer is yes). */
#define QUORVIX_EMU_REPORT_STEP_SYMBOL "quorvix_emu_report_step"
typedef int (*QuorvixEmuReportStepFn)(const struct QuorvixEmuStep* step);

#ifdef __cplusplus
}
#endif
