/* A DSP restart on demand, exported in C by the emulator's libcdsprpc.so for tests and for hosts
 * that want to try their recovery (a program that cannot call it sets
 * QUORVIX_EMU_RESTART_EVERY=K instead). Not part of the FastRPC API: look it up with dlsym
 * where the device's library may be loaded instead.
 *
 * After a restart every session opened before it is dead: invoke on it returns the RPC layer's
 * "connection lost" code 0x7e10, and so does a call that was running when the restart came;
 * close of a dead session releases it and returns 0. Shared memory, descriptors and buffer
 * registrations are untouched. Returns the number of sessions the restart killed, -1 when the
 * emulator ran out of memory. Thread-safe. */
#ifndef QUORVIX_EMU_RESTART_H
#define QUORVIX_EMU_RESTART_H

#ifdef __cplusplus
extern "C" {
#endif

int quorvix_emu_restart_dsp(void);

#ifdef __cplusplus
}
#endif

#endif
