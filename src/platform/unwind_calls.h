// Calls into the C library that a forced unwind (thread cancellation, pthread_exit) can leave,
// made so that the unwind leaves them safely, and releases that no cancellation may cut short.
//
// glibc declares dlopen and dlclose as throwing nothing, and the compiler treats fseek the same
// way, yet a library constructor or destructor run by dlopen or dlclose, and fseek as a POSIX
// cancellation point, can start an unwind there. A call the compiler believes cannot throw gets
// no entry in the unwind tables: the unwind then ends the process in std::terminate, or passes
// with the caller's state not yet stored where its handler reads it. mayUnwind() hands back the
// same function (a noexcept one converts) through a pointer the compiler cannot see through, so that the call is one that
// may throw, with its entry in the tables.
//
// A release that a pending cancellation cuts short has not happened, but its owner has already
// marked it as done (so that a teardown finishing the work never repeats a step): the resource
// would be lost. Each such release therefore runs with cancellation disabled (NoCancellation);
// a cancellation pending there is acted on at the next cancellation point, where the code
// knows what it still holds. Bionic, the device's C library, has no thread cancellation: there
// NoCancellation does nothing.
#pragma once

#if defined(__GLIBC__)
#include <pthread.h>
#endif

namespace quorvix {

template <typename Result, typename... Args>
auto mayUnwind(Result (*function)(Args...)) -> Result (*)(Args...) {
  Result (*opaque)(Args...) = function;
  asm("" : "+r"(opaque));  // the compiler can no longer tell which function this is
  return opaque;
}

// Disables cancellation for its lifetime and restores the previous state. Neither call is a
// cancellation point, so neither can start an unwind.
class NoCancellation {
 public:
#if defined(__GLIBC__)
  NoCancellation() { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~NoCancellation() { (void)pthread_setcancelstate(previous_, nullptr); }
#else
  NoCancellation() = default;
#endif
  NoCancellation(const NoCancellation&) = delete;
  NoCancellation& operator=(const NoCancellation&) = delete;

 private:
#if defined(__GLIBC__)
  int previous_ = PTHREAD_CANCEL_ENABLE;
#endif
};

}  // namespace quorvix
