// A stand-in for the QNN System library whose entries throw, as a System library built with C++
// might through its C entries. It forwards to the emulator's System library and, when
// QUORVIX_TEST_SYS_THROW is "<entry>:<kind>", throws from that entry (providers, create,
// getinfo, free) instead: a std::exception ("std"), a type of its own ("own"), or an int ("int").
// The own type's destructor is code of this library, as a vendor library's exception type's
// would be: destroyed after this library is unloaded, it runs in unmapped memory.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/qnn_system.h"

namespace {

struct StandInError {
  explicit StandInError(int c) : code(c) {}
  virtual ~StandInError();  // the key function: vtable and destructor live in this library only
  int code;
};
StandInError::~StandInError() { code = -1; }

void throwIfAsked(const char* entry) {
  const char* asked = std::getenv("QUORVIX_TEST_SYS_THROW");
  if (asked == nullptr) return;
  const char* colon = std::strchr(asked, ':');
  if (colon == nullptr || std::strlen(entry) != static_cast<size_t>(colon - asked) ||
      std::strncmp(asked, entry, std::strlen(entry)) != 0) {
    return;
  }
  const char* kind = colon + 1;
  if (std::strcmp(kind, "std") == 0) throw std::runtime_error("stand-in System library throws");
  if (std::strcmp(kind, "own") == 0) throw StandInError(28);
  if (std::strcmp(kind, "int") == 0) throw 28;
  std::fprintf(stderr, "throwing_system: QUORVIX_TEST_SYS_THROW=\"%s\": the kind is std, own or int\n",
               asked);
  std::abort();
}

void* gReal = nullptr;
qnnsys::SystemFunctions gRealFunctions{};
qnnsys::ProviderRecord gProvider{};
const qnnsys::ProviderRecord* gList[1] = {&gProvider};

extern "C" uint64_t create(qnnsys::SystemContext* context) {
  throwIfAsked("create");
  return gRealFunctions.systemContextCreate(context);
}
extern "C" uint64_t getInfo(qnnsys::SystemContext context, const void* binary, uint64_t size,
                            const qnnsys::BinaryInfoRecord** info, uint64_t* infoSize) {
  throwIfAsked("getinfo");
  return gRealFunctions.systemContextGetBinaryInfo(context, binary, size, info, infoSize);
}
extern "C" uint64_t freeContext(qnnsys::SystemContext context) {
  // Freed first, as a library that throws after its work is done: a throw leaks no context.
  const uint64_t code = gRealFunctions.systemContextFree(context);
  throwIfAsked("free");
  return code;
}

__attribute__((destructor)) void closeReal() {
  if (gReal != nullptr) dlclose(gReal);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint64_t QnnSystemInterface_getProviders(
    const qnnsys::ProviderRecord*** providerList, uint32_t* numProviders) {
  throwIfAsked("providers");
  if (gReal == nullptr) gReal = dlopen(QUORVIX_REAL_SYSTEM_LIB, RTLD_NOW | RTLD_LOCAL);
  if (gReal == nullptr) return 1;
  const auto realGet = reinterpret_cast<qnnsys::GetProvidersFn>(
      dlsym(gReal, qnnsys::kGetProvidersSymbol));
  const qnnsys::ProviderRecord** realList = nullptr;
  uint32_t count = 0;
  if (realGet == nullptr || realGet(&realList, &count) != 0 || realList == nullptr || count == 0) {
    return 1;
  }
  gProvider = *realList[0];
  gRealFunctions = gProvider.functions;
  gProvider.functions.systemContextCreate = create;
  gProvider.functions.systemContextGetBinaryInfo = getInfo;
  gProvider.functions.systemContextFree = freeContext;
  *providerList = gList;
  *numProviders = 1;
  return 0;
}
