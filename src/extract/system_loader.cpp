#include "extract/system_loader.h"

#include <dlfcn.h>

#include "log/log.h"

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

}  // namespace

int32_t getModelSysCommon(SystemInterface& systemInterface) {
  return getModelSysCommonFrom(systemInterface, QUORVIX_SYSTEM_LIB_PATH);
}

int32_t getModelSysCommonFrom(SystemInterface& systemInterface, const char* libraryPath) {
  systemInterface.libraryHandle = dlopen(libraryPath, kOpenFlags);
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
    dlclose(systemInterface.libraryHandle);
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
    dlclose(systemInterface.libraryHandle);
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
  dlclose(systemInterface.libraryHandle);
  return -1;
}

}  // namespace quorvix
