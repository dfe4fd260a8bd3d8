// The per-instance record. Everything an instance owns hangs off it.
#pragma once

#include <cstdint>

#include "extract/graph_info.h"
#include "extract/system_loader.h"
#include "quorvix_cdsp.h"

struct QnnDspHandle {
  // The FastRPC session; all ones until it is opened. The only field Process and Deinit read.
  uint64_t remoteHandle;
  // Written and released again during Init: a ready handle holds no graph list.
  uint32_t graphsCount;
  quorvix::GraphInfo** graphsInfo;
  // Used only during Init, which unloads the library before it returns.
  quorvix::SystemInterface systemInterface;
};

namespace quorvix {
constexpr uint64_t kNoSession = ~uint64_t{0};
}
