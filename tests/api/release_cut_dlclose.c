/* release_cut_test's dlclose, in C: the C library declares dlclose as throwing nothing, and a
 * C++ definition would have to say so too, so that the thread ended in it would end the process
 * there instead. Built with -fexceptions, so that the unwind passes through this frame. */
#define _GNU_SOURCE
#include <dlfcn.h>

void releaseCutIfDue(const char* function);

int dlclose(void* handle) {
  static int (*real)(void*) = 0;
  if (real == 0) real = (int (*)(void*))dlsym(RTLD_NEXT, "dlclose");
  releaseCutIfDue("dlclose");
  return real(handle);
}
