// A build of the library that is not quite it, for quorvix-run's tests of what a faulty library
// does to a run: it forwards every call to the real library (the file QUORVIX_TEST_WRAPPED names),
// and then either fails the Deinit that succeeded (DEINIT_FAILS), so that the instance is gone
// while its caller is told it failed, or exports no QnnDspAlgoDeinit at all (NO_DEINIT).
#include <dlfcn.h>

#include <cstdlib>

#include "quorvix_cdsp.h"

namespace {

template <typename Entry>
Entry wrapped(const char* name) {
  static void* const library = [] {
    const char* path = std::getenv("QUORVIX_TEST_WRAPPED");
    return path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  }();
  return library != nullptr ? reinterpret_cast<Entry>(dlsym(library, name)) : nullptr;
}

}  // namespace

extern "C" QNNDSP_EXPORT int32_t QnnDspAlgoInit(QnnDspHandle** handle, const QnnDspInitParam* param,
                                                uint64_t sizeOfParam) {
  const auto init = wrapped<decltype(&QnnDspAlgoInit)>("QnnDspAlgoInit");
  return init != nullptr ? init(handle, param, sizeOfParam) : -1;
}

extern "C" QNNDSP_EXPORT int32_t QnnDspAlgoProcess(QnnDspHandle* handle,
                                                   const QnnDspProcessParam* param,
                                                   uint64_t sizeOfParam) {
  const auto process = wrapped<decltype(&QnnDspAlgoProcess)>("QnnDspAlgoProcess");
  return process != nullptr ? process(handle, param, sizeOfParam) : -1;
}

#ifdef DEINIT_FAILS
extern "C" QNNDSP_EXPORT int32_t QnnDspAlgoDeinit(QnnDspHandle** handle) {
  const auto deinit = wrapped<decltype(&QnnDspAlgoDeinit)>("QnnDspAlgoDeinit");
  if (deinit != nullptr) deinit(handle);
  return -1;
}
#endif
