/*
 * Logs each call under a tag looked up afresh and keeps no state, so neither call depends on the
 * other.
 */
#include "platform/rpcmem_kit.h"

#include <android/log.h>

#include <cerrno>
#include <cstdlib>

namespace {

const char* processName() {
#if defined(__ANDROID__)
  return getprogname();
#else
  // A GNU extension declared through <cerrno>; the Android branch's getprogname comes from
  // <cstdlib>.
  return program_invocation_short_name;
#endif
}

}  // namespace

extern "C" {

void rpcmem_init() { __android_log_print(ANDROID_LOG_DEBUG, processName(), "rpcmem_init"); }

void rpcmem_deinit() { __android_log_print(ANDROID_LOG_DEBUG, processName(), "rpcmem_deinit"); }

}  // extern "C"
