#include "extract/flat_buffer.h"

#include <cstring>

#include "log/log.h"

namespace quorvix {

namespace {

// Record 0 of a tensor array, or none when the graph has no such tensor.
const qnnsys::TensorRecord* firstTensor(const qnnsys::TensorRecord* tensors, uint32_t count) {
  return (tensors != nullptr && count != 0) ? &tensors[0] : nullptr;
}

}  // namespace

bool CopyGraphInfo2FlatBuffer_4CDSP(GraphFlatBuffer* flat, GraphInfo** graphsInfo) {
  // The driver never passes an empty list; a missing record or graph 0 is refused rather than
  // followed.
  if (flat == nullptr || graphsInfo == nullptr || graphsInfo[0] == nullptr) {
    QLOGE("Received nullptr");
    return false;
  }
  const GraphInfo& graph = *graphsInfo[0];

  // At most 15 bytes and never past the terminator, so the field always ends in a NUL.
  std::memset(flat->name, 0, sizeof(flat->name));
  if (graph.name != nullptr) {
    std::memcpy(flat->name, graph.name, strnlen(graph.name, sizeof(flat->name) - 1));
  }
  flat->inputCount = graph.inputCount;
  flat->outputCount = graph.outputCount;

  // A missing tensor leaves its part as the shared memory held it; the DSP reads the count words.
  if (!DeepCopyQnnTensorInfo_Flat(&flat->input, firstTensor(graph.inputs, graph.inputCount))) {
    QLOGE("[CopyGraphInfo2FlatBuffer_4CDSP]: DeepCopyQnnTensorInfo_Flat failed \n");
  }
  if (!DeepCopyQnnTensorInfo_Flat(&flat->output, firstTensor(graph.outputs, graph.outputCount))) {
    QLOGE("[CopyGraphInfo2FlatBuffer_4CDSP]: DeepCopyQnnTensorInfo_Flat failed \n");
  }
  return true;
}

bool DeepCopyQnnTensorInfo_Flat(TensorInfoFlat* part, const qnnsys::TensorRecord* tensor) {
  if (part == nullptr || tensor == nullptr) {
    QLOGE("Received nullptr");
    return false;
  }
  // Read at the version-1 positions whatever the version: a copy of another version holds its
  // defaults there.
  part->id = tensor->id;
  part->type = tensor->type;
  part->dataFormat = tensor->dataFormat;
  part->dataType = tensor->dataType;
  part->quantizeDefinition = tensor->quantizeDefinition;
  part->quantizationEncoding = tensor->quantizationEncoding;
  // The two words at 48 and 52 as they stand: scale bits and offset, or axis and pair count.
  std::memcpy(&part->quant0, &tensor->quant.raw[0], 4);
  std::memcpy(&part->quant1, &tensor->quant.raw[4], 4);
  part->rank = tensor->rank;
  for (uint32_t d = 0; d < 4; ++d) {
    part->dimensions[d] =
        (tensor->dimensions != nullptr && d < tensor->rank) ? tensor->dimensions[d] : 0;
  }
  part->reserved = 0;
  return true;
}

}  // namespace quorvix
