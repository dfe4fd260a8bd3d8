// What the entry points' catch-all handlers let through.
//
// glibc cancels a thread (pthread_cancel, acted on at cancellation points such as open, read and
// write) by unwinding its stack with an exception of type abi::__forced_unwind. A handler that
// catches it without rethrowing ends the process in std::terminate, so every catch (...) of the
// library is preceded by QUORVIX_PASS_FORCED_UNWIND. Bionic, the device's C library, has no
// thread cancellation: there the clause is empty and catch (...) stands alone.
#pragma once

#include <cstddef>

#if defined(__GLIBC__) && defined(__GLIBCXX__)
#include <cxxabi.h>
#define QUORVIX_HAS_FORCED_UNWIND 1
#define QUORVIX_PASS_FORCED_UNWIND \
  catch (abi::__forced_unwind&) {  \
    throw;                         \
  }
#else
#define QUORVIX_HAS_FORCED_UNWIND 0
#define QUORVIX_PASS_FORCED_UNWIND
#endif
