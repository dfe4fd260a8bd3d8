#include "extract/system_loader.h"

#include <dlfcn.h>

#ifdef QUORVIX_SYSTEM_LIB_FROM_OWN_FOLDER
#include <climits>
#include <cstdio>
#include <cstring>
#endif

#include "log/log.h"
#include "platform/unwind_calls.h"

namespace quorvix {

namespace {

// Lines of the loader carry the routine's name, also when a test enters through the
// path-taking variant.
constexpr const char* kLoaderName = "getModelSysCommon";

// The platform's flags 2: resolve every symbol now, keep them out of the global namespace.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
static_assert(kOpenFlags == 2, "the System library is opened with dlopen flags 2");

const char* loaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "(no loader error text)";
}

#ifdef QUORVIX_SYSTEM_LIB_FROM_OWN_FOLDER
// Host builds only: the emulator's System library lies at a fixed place relative to the object
// this loader is linked into, wherever the build tree or the install prefix is. The object's own
// path comes from the dynamic loader; the result is written to `out`, as nothing is allocated
// here. When it cannot be formed, the relative path is returned and the load of it fails with the
// loader's own text.
const char* besideOwnObject(const char* relative, char (&out)[PATH_MAX]) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&getModelSysCommon), &info) == 0 || info.dli_fname == nullptr) {
    return relative;
  }
  const char* slash = std::strrchr(info.dli_fname, '/');
  const int folderLength = slash != nullptr ? static_cast<int>(slash - info.dli_fname) : 1;
  const char* folder = slash != nullptr ? info.dli_fname : ".";
  const int n = std::snprintf(out, sizeof(out), "%.*s/%s", folderLength, folder, relative);
  return n > 0 && static_cast<size_t>(n) < sizeof(out) ? out : relative;
}
#endif

// Closes what the loader itself loaded, on its own failures. Not cancellable, so that a
// cancellation cannot cut the close short before it happens. The handle stays in
// systemInterface for the caller to see what was closed; Init forgets it after the failure.
void closeLoaded(const SystemInterface& systemInterface) {
  const NoCancellation notCancellable;
  (void)mayUnwind(dlclose)(systemInterface.libraryHandle);
}

}  // namespace

int32_t getModelSysCommon(SystemInterface& systemInterface) {
#ifdef QUORVIX_SYSTEM_LIB_FROM_OWN_FOLDER
  char path[PATH_MAX];
  return getModelSysCommonFrom(systemInterface, besideOwnObject(QUORVIX_SYSTEM_LIB_PATH, path));
#else
  // Device builds: the platform's fixed path.
  return getModelSysCommonFrom(systemInterface, QUORVIX_SYSTEM_LIB_PATH);
#endif
}

int32_t getModelSysCommonFrom(SystemInterface& systemInterface, const char* libraryPath) {
  // dlopen runs the library's constructors, dlclose its destructors: either may end the thread
  // (see mayUnwind).
  systemInterface.libraryHandle = mayUnwind(dlopen)(libraryPath, kOpenFlags);
  QLOG_AS(kLoaderName, ANDROID_LOG_ERROR, ">>>>>>>>>>>>>>>>>> TRK: here is mine");
  if (systemInterface.libraryHandle == nullptr) {
    QLOG_AS(kLoaderName, ANDROID_LOG_ERROR, "Unable to load system backend. dlerror(): %s",
            loaderError());
    return -1;
  }

  (void)dlerror();  // a stale error text must not be reported for this look-up
  void* symbol = dlsym(systemInterface.libraryHandle, qnnsys::kGetProvidersSymbol);
  if (symbol == nullptr) {
    QLOG_AS(kLoaderName, ANDROID_LOG_ERROR, "Unable to dlsym system interface. dlerror(): %s",
            loaderError());
    closeLoaded(systemInterface);
    return -1;
  }
  const auto getProviders = reinterpret_cast<qnnsys::GetProvidersFn>(symbol);

  const qnnsys::ProviderRecord** providers = nullptr;
  uint32_t providerCount = 0;
  const uint64_t code = getProviders(&providers, &providerCount);
  if (code != 0 || providers == nullptr || providerCount == 0) {
    QLOG_AS(kLoaderName, ANDROID_LOG_ERROR,
            "Failed to get system interface providers or null interface providers received or 0 "
            "interface providers.");
    closeLoaded(systemInterface);
    return -1;
  }

  for (uint32_t i = 0; i < providerCount; ++i) {
    const qnnsys::ProviderRecord* provider = providers[i];
    // The list comes from a library we do not control; a hole in it is skipped, not followed.
    if (provider == nullptr) continue;
    if (provider->apiMajor == 1 && provider->apiMinor >= 1) {
      systemInterface.entries = provider->functions;
      return 0;
    }
  }

  // Without a compatible provider the entries stay empty, and initialization must stop here
  // rather than call through them later. Nothing of the library is kept, so it is closed.
  QLOG_AS(kLoaderName, ANDROID_LOG_ERROR,
          "No compatible system interface provider (API 1.1 or later) among %u providers.",
          providerCount);
  closeLoaded(systemInterface);
  return -1;
}

}  // namespace quorvix
