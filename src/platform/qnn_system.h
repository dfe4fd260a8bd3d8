// Our declarations of the QNN System library's records and calls, at the fixed positions of the
// System API's 64-bit layout. The library reads them and never writes them; the emulated System
// library in emulator/qnn_system produces them. Every size and offset is checked below, so a
// change of layout cannot pass unnoticed on either side.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qnnsys {

constexpr uint32_t kUndefined = 0x7fffffff;  // marks an enumeration as undefined
constexpr uint32_t kEncodingScaleOffset = 0;      // one scale and offset for the whole tensor
constexpr uint32_t kEncodingAxisScaleOffset = 1;  // per-axis scale and offset pairs

struct ScaleOffset {
  float scale;
  int32_t offset;
};

// Quantization parameters, laid out by encoding (bytes 48 to 79 of a tensor record).
union QuantParams {
  struct {
    float scale;
    int32_t offset;
  } scaleOffset;
  struct {
    int32_t axis;
    uint32_t numScaleOffsets;
    ScaleOffset* scaleOffsets;
  } axisScaleOffset;
  uint8_t raw[32];
};

// Tensor record (version-1 fields), 120 bytes. Copies made by the library use the same layout.
struct TensorRecord {
  uint32_t version;
  uint32_t gap0;
  uint32_t id;
  uint32_t gap1;
  char* name;
  uint32_t type;
  uint32_t dataFormat;
  uint32_t dataType;
  uint32_t gap2;
  uint32_t quantizeDefinition;
  uint32_t quantizationEncoding;
  QuantParams quant;
  uint32_t rank;
  uint32_t gap3;
  uint32_t* dimensions;
  uint32_t memType;
  uint32_t gap4;
  void* clientBufData;
  uint32_t clientBufSize;
  uint32_t gap5;
};

// Graph-info record, 48 bytes.
struct GraphInfoRecord {
  uint32_t version;
  uint32_t gap0;
  const char* graphName;
  uint32_t numInputs;
  uint32_t gap1;
  const TensorRecord* inputs;
  uint32_t numOutputs;
  uint32_t gap2;
  const TensorRecord* outputs;
};

// Binary-info record: only the version, the graph count and the graph array are read.
struct BinaryInfoRecord {
  uint32_t version;
  uint8_t unread[116];
  uint32_t numGraphs;
  uint32_t gap0;
  const GraphInfoRecord* graphs;
};

typedef void* SystemContext;

extern "C" {
typedef uint64_t (*SystemContextCreateFn)(SystemContext* context);
typedef uint64_t (*SystemContextGetBinaryInfoFn)(SystemContext context, const void* binary,
                                                 uint64_t binarySize,
                                                 const BinaryInfoRecord** binaryInfo,
                                                 uint64_t* binaryInfoSize);
typedef uint64_t (*SystemContextFreeFn)(SystemContext context);
}

// The provider's function table, in table order.
struct SystemFunctions {
  SystemContextCreateFn systemContextCreate;
  SystemContextGetBinaryInfoFn systemContextGetBinaryInfo;
  void* entry2;  // kept with the others, never called
  SystemContextFreeFn systemContextFree;
};

// Interface-provider record, 64 bytes.
struct ProviderRecord {
  uint8_t unread0[16];
  uint32_t apiMajor;
  uint32_t apiMinor;
  uint8_t unread1[8];
  SystemFunctions functions;
};

extern "C" {
typedef uint64_t (*GetProvidersFn)(const ProviderRecord*** providerList, uint32_t* numProviders);
}
constexpr const char* kGetProvidersSymbol = "QnnSystemInterface_getProviders";

static_assert(sizeof(ScaleOffset) == 8, "scale/offset pair");
static_assert(sizeof(QuantParams) == 32, "quantization parameters");
static_assert(sizeof(TensorRecord) == 120, "tensor record");
static_assert(offsetof(TensorRecord, id) == 8, "tensor id");
static_assert(offsetof(TensorRecord, name) == 16, "tensor name");
static_assert(offsetof(TensorRecord, type) == 24, "tensor type");
static_assert(offsetof(TensorRecord, dataFormat) == 28, "data format");
static_assert(offsetof(TensorRecord, dataType) == 32, "data type");
static_assert(offsetof(TensorRecord, quantizeDefinition) == 40, "encoding definition");
static_assert(offsetof(TensorRecord, quantizationEncoding) == 44, "encoding");
static_assert(offsetof(TensorRecord, quant) == 48, "quantization parameters");
static_assert(offsetof(TensorRecord, quant.axisScaleOffset.numScaleOffsets) == 52, "pair count");
static_assert(offsetof(TensorRecord, quant.axisScaleOffset.scaleOffsets) == 56, "pairs");
static_assert(offsetof(TensorRecord, rank) == 80, "rank");
static_assert(offsetof(TensorRecord, dimensions) == 88, "dimensions");
static_assert(offsetof(TensorRecord, memType) == 96, "memory type");
static_assert(offsetof(TensorRecord, clientBufData) == 104, "client buffer data");
static_assert(offsetof(TensorRecord, clientBufSize) == 112, "client buffer size");
static_assert(sizeof(GraphInfoRecord) == 48, "graph-info record");
static_assert(offsetof(GraphInfoRecord, graphName) == 8, "graph name");
static_assert(offsetof(GraphInfoRecord, numInputs) == 16, "input count");
static_assert(offsetof(GraphInfoRecord, inputs) == 24, "inputs");
static_assert(offsetof(GraphInfoRecord, numOutputs) == 32, "output count");
static_assert(offsetof(GraphInfoRecord, outputs) == 40, "outputs");
static_assert(offsetof(BinaryInfoRecord, numGraphs) == 120, "graph count");
static_assert(offsetof(BinaryInfoRecord, graphs) == 128, "graph array");
static_assert(sizeof(ProviderRecord) == 64, "provider record");
static_assert(offsetof(ProviderRecord, apiMajor) == 16, "major version");
static_assert(offsetof(ProviderRecord, apiMinor) == 20, "minor version");
static_assert(offsetof(ProviderRecord, functions) == 32, "function table");

}  // namespace qnnsys
