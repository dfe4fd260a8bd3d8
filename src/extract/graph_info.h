// Owned copies of the graph and tensor descriptions that the System library hands out.
#pragma once

#include <cstdint>

#include "platform/qnn_system.h"

namespace quorvix {

struct GraphInfo {
  char* name;
  qnnsys::TensorRecord* inputs;
  uint32_t inputCount;
  qnnsys::TensorRecord* outputs;
  uint32_t outputCount;
};

bool copyMetadataToGraphsInfo(const qnnsys::BinaryInfoRecord* binaryInfo, GraphInfo*** graphsInfo,
                              uint32_t* graphsCount);
bool copyGraphsInfo(const qnnsys::GraphInfoRecord* graphsInput, uint32_t count,
                    GraphInfo*** graphsInfo);
bool copySingleGraphInfo(const qnnsys::GraphInfoRecord* source, GraphInfo* destination);
bool copyTensorsInfo(const qnnsys::TensorRecord* source, qnnsys::TensorRecord** tensorWrappers,
                     uint32_t count);
bool deepCopyQnnTensorInfo(qnnsys::TensorRecord* destination, const qnnsys::TensorRecord* source);
int32_t freeGraphsInfo(GraphInfo*** graphsInfo, uint32_t count);

}  // namespace quorvix
