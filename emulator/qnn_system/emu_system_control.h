// Control interface of the emulated QNN System library (libQnnSystem.so). The library under test
// never calls it; tests reach it with dlsym on the same library the library under test loads.
// Hold a dlopen handle of your own while you read the counters: when the last handle is closed
// the library is unloaded and its counters start again from zero.
//
// Behaviour is steered by environment variables, read at every call (emulator/README.md):
//   QUORVIX_EMU_SYS_PROVIDERS  "major.minor,..." the providers published, in order; "" publishes
//                              none, "null" hands out a null list with a count of 1. Unset: one
//                              provider 1.3.
//   QUORVIX_EMU_SYS_FAIL       "op[:code],..." with op one of providers, create, getinfo, free:
//                              that call returns `code` (decimal, default kErrInjected), or
//                              with ":throw" throws a C++ exception through its C entry.
#pragma once

#include <stdint.h>

extern "C" {

struct QuorvixEmuSysCounts {
  uint32_t create;         // systemContextCreate calls, failed ones included
  uint32_t getBinaryInfo;  // systemContextGetBinaryInfo calls
  uint32_t free;           // systemContextFree calls
  uint32_t liveContexts;   // contexts created and not yet freed
  int32_t lastProvider;    // index of the provider whose function ran last, -1 before any
};

typedef QuorvixEmuSysCounts (*QuorvixEmuSysCallCountsFn)(void);
typedef void (*QuorvixEmuSysResetCountsFn)(void);
}

namespace emusys {

constexpr const char* kCallCountsSymbol = "quorvix_emu_sys_call_counts";
constexpr const char* kResetCountsSymbol = "quorvix_emu_sys_reset_counts";
constexpr const char* kProvidersEnv = "QUORVIX_EMU_SYS_PROVIDERS";
constexpr const char* kFailEnv = "QUORVIX_EMU_SYS_FAIL";

// Most providers a list may publish; a longer QUORVIX_EMU_SYS_PROVIDERS is refused.
constexpr int kMaxProviders = 8;
// The provider published when QUORVIX_EMU_SYS_PROVIDERS is unset.
constexpr uint32_t kDefaultMajor = 1;
constexpr uint32_t kDefaultMinor = 3;

// Error codes, chosen to read well in the library's unsigned-decimal log lines.
constexpr uint64_t kErrNullArgument = 5001;
constexpr uint64_t kErrBadContext = 5002;     // not a live context of this library
constexpr uint64_t kErrMalformedBinary = 5003;
constexpr uint64_t kErrNoMemory = 5004;
constexpr uint64_t kErrWrongProvider = 5005;  // a function of a provider of an unsupported version
constexpr uint64_t kErrNotSupported = 5006;   // function-table entry 2
constexpr uint64_t kErrBadEnvironment = 5007; // QUORVIX_EMU_SYS_PROVIDERS or _FAIL does not parse
constexpr uint64_t kErrInjected = 5099;

}  // namespace emusys
