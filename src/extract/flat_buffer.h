// GraphFlatBuffer: the 136-byte, pointer-free description of graph 0 that the DSP receives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extract/graph_info.h"

namespace quorvix {

struct TensorInfoFlat {
  uint32_t id;
  uint32_t type;
  uint32_t dataFormat;
  uint32_t dataType;
  uint32_t quantizeDefinition;
  uint32_t quantizationEncoding;
  uint32_t quant0;  // encoding 0: the scale's bits; encoding 1: the axis; otherwise 0
  uint32_t quant1;  // encoding 0: the offset; encoding 1: the pair count; otherwise 0
  uint32_t rank;
  uint32_t dimensions[4];
  uint32_t reserved;  // always 0
};

struct GraphFlatBuffer {
  char name[16];
  uint32_t inputCount;
  uint32_t outputCount;
  TensorInfoFlat input;
  TensorInfoFlat output;
};

static_assert(sizeof(TensorInfoFlat) == 56, "TensorInfoFlat is 56 bytes");
static_assert(sizeof(GraphFlatBuffer) == 136, "GraphFlatBuffer is 136 bytes");
static_assert(offsetof(GraphFlatBuffer, inputCount) == 16, "input count");
static_assert(offsetof(GraphFlatBuffer, outputCount) == 20, "output count");
static_assert(offsetof(GraphFlatBuffer, input) == 24, "input part");
static_assert(offsetof(GraphFlatBuffer, output) == 80, "output part");

bool CopyGraphInfo2FlatBuffer_4CDSP(GraphFlatBuffer* flat, GraphInfo** graphsInfo);
bool DeepCopyQnnTensorInfo_Flat(TensorInfoFlat* part, const qnnsys::TensorRecord* tensor);

}  // namespace quorvix
