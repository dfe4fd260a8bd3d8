#include "extract/graph_info.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "log/log.h"

namespace quorvix {

namespace {

using qnnsys::TensorRecord;

// The noexcept functions of this file are safe as such: they only allocate without throwing,
// copy and free heap memory, and call no platform code, so no exception or cancellation can
// start in them.

// Counts, ranks and pair counts come from a library we do not control. The element count is
// checked against the largest array the address space can hold before anything is allocated,
// so the byte size the allocator computes cannot wrap around.
template <typename T>
T* allocArray(uint64_t count) noexcept {
  constexpr uint64_t kMaxBytes = static_cast<uint64_t>(PTRDIFF_MAX);
  if (count > kMaxBytes / sizeof(T)) return nullptr;
  return new (std::nothrow) T[static_cast<size_t>(count)]();
}

// An owned copy of a NUL-terminated text, or null when it cannot be allocated.
char* copyText(const char* text) noexcept {
  const size_t length = std::strlen(text);
  char* copy = allocArray<char>(static_cast<uint64_t>(length) + 1);
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

void setTensorDefaults(TensorRecord& record) noexcept {
  std::memset(&record, 0, sizeof(record));
  record.version = 1;
  record.type = qnnsys::kUndefined;
  record.dataType = qnnsys::kUndefined;
  record.quantizeDefinition = qnnsys::kUndefined;
  record.quantizationEncoding = qnnsys::kUndefined;
  record.memType = qnnsys::kUndefined;
}

// Everything a tensor copy can own: its name, its dimensions and, for the per-axis encoding, its
// scale/offset pairs. Copies of other versions own a name too. Copies are ours, so the pair
// pointer is only read where encoding 1 put it.
void releaseTensorArray(TensorRecord* tensors, uint32_t count) noexcept {
  if (tensors == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    TensorRecord& tensor = tensors[i];
    delete[] tensor.name;
    delete[] tensor.dimensions;
    if (tensor.quantizationEncoding == qnnsys::kEncodingAxisScaleOffset) {
      delete[] tensor.quant.axisScaleOffset.scaleOffsets;
    }
  }
  delete[] tensors;
}

// Everything a graph copy owns; the record itself belongs to the block.
void releaseGraph(GraphInfo& graph) noexcept {
  delete[] graph.name;
  releaseTensorArray(graph.inputs, graph.inputCount);
  releaseTensorArray(graph.outputs, graph.outputCount);
}

// A thread cancelled in the progress line of the copy (the log's write is a cancellation point)
// unwinds out of copyGraphsInfo with some graphs copied and the caller's count still 0, so that
// no later release could find them: on that way out the partial list is given back here. The
// block is value-initialized, so the graphs not yet copied are empty and release nothing.
class PartialGraphList {
 public:
  PartialGraphList(GraphInfo*** list, GraphInfo* block, uint32_t count) noexcept
      : list_(list), block_(block), count_(count) {}
  ~PartialGraphList() {
    if (complete_) return;
    for (uint32_t i = 0; i < count_; ++i) releaseGraph(block_[i]);
    delete[] block_;
    delete[] *list_;
    *list_ = nullptr;
  }
  PartialGraphList(const PartialGraphList&) = delete;
  PartialGraphList& operator=(const PartialGraphList&) = delete;
  void complete() noexcept { complete_ = true; }

 private:
  GraphInfo*** list_;
  GraphInfo* block_;
  uint32_t count_;
  bool complete_ = false;
};

}  // namespace

bool copyMetadataToGraphsInfo(const qnnsys::BinaryInfoRecord* binaryInfo, GraphInfo*** graphsInfo,
                              uint32_t* graphsCount) {
  if (binaryInfo == nullptr) {
    QLOGE("binaryInfo is nullptr.");
    return false;
  }
  if (graphsInfo == nullptr || graphsCount == nullptr) {
    QLOGE("Received nullptr for graphsInfo or graphsCount.");
    return false;
  }
  *graphsCount = 0;
  // Versions 1 and 2 carry the graph count and array at the same positions; others are unknown.
  if (binaryInfo->version != 1 && binaryInfo->version != 2) return false;
  if (binaryInfo->graphs == nullptr) return false;
  if (!copyGraphsInfo(binaryInfo->graphs, binaryInfo->numGraphs, graphsInfo)) {
    QLOGE("Failed while copying graphs Info.");
    return false;
  }
  *graphsCount = binaryInfo->numGraphs;
  return true;
}

bool copyGraphsInfo(const qnnsys::GraphInfoRecord* graphsInput, uint32_t count,
                    GraphInfo*** graphsInfo) {
  if (graphsInput == nullptr) {
    QLOGE("Received nullptr for graphsInput.");
    return false;
  }
  if (graphsInfo == nullptr) {
    QLOGE("Received nullptr for graphsInfo.");
    return false;
  }
  *graphsInfo = allocArray<GraphInfo*>(count);
  if (*graphsInfo == nullptr) QLOGE("Failure to allocate memory for graphsInfo");
  // With no graphs there is no block: it is released through entry 0, and an empty list has none.
  GraphInfo* block = nullptr;
  bool blockFailed = false;
  if (count != 0) {
    block = allocArray<GraphInfo>(count);
    if (block == nullptr) {
      QLOGE("Failure to allocate memory for *graphInfo");
      blockFailed = true;
    }
  }
  if (*graphsInfo == nullptr || blockFailed) {
    // Given back before the line: a thread cancelled in it (the log's write is a cancellation
    // point) would otherwise leave the block, which nothing else refers to, behind.
    delete[] block;
    delete[] * graphsInfo;
    *graphsInfo = nullptr;
    QLOGE("Received an ERROR during extractGraphsInfo. Freeing resources.");
    return false;
  }

  // The block is value-initialized, so a graph that is not copied is already empty.
  PartialGraphList partial(graphsInfo, block, count);
  for (uint32_t i = 0; i < count; ++i) {
    QLOGI("Extracting graphsInfo for graph Idx: %d", static_cast<int>(i));
    if (graphsInput[i].version == 1) {
      (void)copySingleGraphInfo(&graphsInput[i], &block[i]);
    }
    (*graphsInfo)[i] = &block[i];
  }
  partial.complete();
  return true;
}

bool copySingleGraphInfo(const qnnsys::GraphInfoRecord* source, GraphInfo* destination) {
  if (source == nullptr || destination == nullptr) return false;
  destination->name = nullptr;
  destination->inputs = nullptr;
  destination->inputCount = 0;
  destination->outputs = nullptr;
  destination->outputCount = 0;

  if (source->graphName != nullptr) destination->name = copyText(source->graphName);

  // A null source array leaves the destination empty whatever its count says.
  if (source->inputs != nullptr) {
    if (!copyTensorsInfo(source->inputs, &destination->inputs, source->numInputs)) return false;
    destination->inputCount = source->numInputs;
  }
  if (source->outputs != nullptr) {
    if (!copyTensorsInfo(source->outputs, &destination->outputs, source->numOutputs)) {
      return false;
    }
    destination->outputCount = source->numOutputs;
  }
  return true;
}

bool copyTensorsInfo(const qnnsys::TensorRecord* source, qnnsys::TensorRecord** tensorWrappers,
                     uint32_t count) {
  if (tensorWrappers == nullptr) return false;
  *tensorWrappers = allocArray<TensorRecord>(count);
  if (*tensorWrappers == nullptr) {
    QLOGE("Failed to allocate memory for tensorWrappers.");
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    setTensorDefaults((*tensorWrappers)[i]);
    (void)deepCopyQnnTensorInfo(&(*tensorWrappers)[i], &source[i]);
  }
  return true;
}

bool deepCopyQnnTensorInfo(qnnsys::TensorRecord* destination, const qnnsys::TensorRecord* source) {
  if (destination == nullptr || source == nullptr) {
    QLOGE("Received nullptr");
    return false;
  }
  destination->version = source->version;
  // Every version carries its name at the same place.
  if (source->name != nullptr) destination->name = copyText(source->name);
  if (source->version != 1) return true;

  destination->id = source->id;
  destination->type = source->type;
  destination->dataFormat = source->dataFormat;
  destination->dataType = source->dataType;
  destination->quantizeDefinition = source->quantizeDefinition;
  switch (source->quantizationEncoding) {
    case qnnsys::kEncodingScaleOffset:
      destination->quantizationEncoding = qnnsys::kEncodingScaleOffset;
      // Copied as bytes, so the scale keeps its bits whatever they encode.
      std::memcpy(&destination->quant.raw[0], &source->quant.raw[0], 8);
      break;
    case qnnsys::kEncodingAxisScaleOffset: {
      const auto& from = source->quant.axisScaleOffset;
      auto& to = destination->quant.axisScaleOffset;
      destination->quantizationEncoding = qnnsys::kEncodingAxisScaleOffset;
      to.axis = from.axis;
      to.numScaleOffsets = from.numScaleOffsets;
      if (from.numScaleOffsets != 0 && from.scaleOffsets != nullptr) {
        to.scaleOffsets = allocArray<qnnsys::ScaleOffset>(from.numScaleOffsets);
        if (to.scaleOffsets != nullptr) {
          // One block copy of plain records; as bytes, the scales keep their bits too.
          static_assert(std::is_trivially_copyable_v<qnnsys::ScaleOffset> &&
                            sizeof(qnnsys::ScaleOffset) == 8,
                        "pairs are copied as bytes");
          std::memcpy(to.scaleOffsets, from.scaleOffsets,
                      static_cast<size_t>(from.numScaleOffsets) * sizeof(qnnsys::ScaleOffset));
        }
      }
      break;
    }
    default:
      // An encoding we do not carry: marked undefined, its parameter words stay zero.
      destination->quantizationEncoding = qnnsys::kUndefined;
      break;
  }

  destination->rank = source->rank;
  if (source->rank != 0 && source->dimensions != nullptr) {
    destination->dimensions = allocArray<uint32_t>(source->rank);
    if (destination->dimensions != nullptr) {
      std::memcpy(destination->dimensions, source->dimensions,
                  static_cast<size_t>(source->rank) * sizeof(uint32_t));
    }
  }
  // Memory type and client buffer belong to the System library's context: never copied.
  return true;
}

int32_t freeGraphsInfo(GraphInfo*** graphsInfo, uint32_t count) {
  if (graphsInfo == nullptr || *graphsInfo == nullptr) return 1;
  GraphInfo** list = *graphsInfo;
  for (uint32_t i = 0; i < count; ++i) releaseGraph(*list[i]);
  if (count != 0) delete[] list[0];
  delete[] list;
  *graphsInfo = nullptr;
  return 0;
}

}  // namespace quorvix
