// Loads the QNN System library and keeps a compatible provider's context functions.
#pragma once

#include <cstdint>

#include "platform/qnn_system.h"

namespace quorvix {

struct SystemInterface {
  void* libraryHandle;
  qnnsys::SystemFunctions entries;
};

// Loads the System library from the build's path (the device's fixed one; on a host the
// emulator's, found from this object's folder). 0 on success; -1 with the library
// unloaded again on failure.
int32_t getModelSysCommon(SystemInterface& systemInterface);
// The same from another path; lets tests reach the loader's failure paths.
int32_t getModelSysCommonFrom(SystemInterface& systemInterface, const char* libraryPath);

}  // namespace quorvix
