// Turns a context-binary path into the flat record and a shared-memory copy of the binary.
#pragma once

#include <cstdint>

#include "extract/flat_buffer.h"
#include "extract/graph_info.h"
#include "extract/rpc_buffer.h"
#include "extract/system_loader.h"

namespace quorvix {

// graphsCount and graphsInfo are the handle's two fields, filled and emptied inside the call.
// binaryBufferRPC, binaryHolder and binarySize are written only on success (the holder also on
// the last failure path). 0 on success, -1 on failure.
int32_t extractGraphInfo(const SystemInterface* systemInterface, uint32_t* graphsCount,
                         GraphInfo*** graphsInfo, uint8_t** binaryBufferRPC,
                         RpcBuffer* binaryHolder, uint32_t* binarySize, GraphFlatBuffer* flat,
                         const char* filePath);

}  // namespace quorvix
