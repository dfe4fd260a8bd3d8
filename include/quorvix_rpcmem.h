/* The shared-memory calls of the host emulator's libcdsprpc.so, for an imaging host's frame
 * buffers: what a host package links through Quorvix::cdsp or quorvix-cdsp.pc.
 *
 * The signatures are the platform's, so that code written against this header builds unchanged
 * for a device when it includes the platform's own rpcmem header in its place (that header comes
 * with the device's libcdsprpc.so, not with this package). Only the calls below exist in the
 * emulator; keep your own names for the heap id and flags it serves (25 and 1), which compile
 * with either header.
 *
 * No set-up call comes first: the emulator has no rpcmem_init or rpcmem_deinit, and a host calls
 * rpcmem_alloc directly. (libquorvix_cdsp.so makes the rpcmem kit's set-up and tear-down calls
 * itself, inside QnnDspAlgoInit and QnnDspAlgoDeinit.)
 *
 * A refusal below also says why in a line on stderr ("libcdsprpc (emulator): ..."). */
#ifndef QUORVIX_RPCMEM_H
#define QUORVIX_RPCMEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A block of `size` bytes of shared memory the DSP can map, backed by a file descriptor; null when
 * it cannot be had. The emulator serves heap id 25 (the system heap) with flags 1 (the default,
 * cached) and a size of at least 1, and refuses anything else with null. */
void* rpcmem_alloc(int heapid, uint32_t flags, int size);

/* Gives the block back; `block` is an address rpcmem_alloc returned, each block freed once. */
void rpcmem_free(void* block);

/* The file descriptor behind the block, for QnnDspBuffer.fd; -1 for an address that rpcmem_alloc
 * did not return (one inside a block included). The descriptor belongs to the block: do not close
 * it, rpcmem_free does. */
int rpcmem_to_fd(void* block);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUORVIX_RPCMEM_H */
