// The entry point that the RPC layer calls in a DSP-side skeleton library, and the form in which
// it reaches the session's own open and close. The emulator's RPC layer calls it; the reference
// skeleton implements it.
//
//   method 0, open:  handle 0; scalars makeScalars(0, 2, 0, 0, 1); args[0] a 4-byte block with the
//                    URI's length including its NUL, args[1] the URI, args[2].h64 receives the
//                    skeleton's session handle.
//   method 1, close: handle = the skeleton's session handle; scalars makeScalars(1, 0, 0, 1, 0);
//                    args[0].h64 the same handle.
//   methods 2 to 4:  handle = the skeleton's session handle; scalars and args as the host sent them.
#pragma once

#include "platform/fastrpc.h"

extern "C" {
typedef int (*SkelInvokeFn)(uint64_t handle, uint32_t scalars, RemoteArg* args);
}

namespace skel {
constexpr uint32_t kOpenScalars = fastrpc::makeScalars(0, 2, 0, 0, 1);
constexpr uint32_t kCloseScalars = fastrpc::makeScalars(1, 0, 0, 1, 0);
}  // namespace skel
