// Hostile bytes against the emulated System library and the format reader under it. Any input
// must give an error code or records that can be walked in full; an accepted file must also be
// written back byte for byte by the writer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ctxbin.h"
#include "platform/qnn_system.h"

extern "C" uint64_t QnnSystemInterface_getProviders(const qnnsys::ProviderRecord*** providerList,
                                                    uint32_t* numProviders);

namespace {

// Reads every byte the records point at, so that a dangling or short pointer is caught.
size_t walkTensors(const qnnsys::TensorRecord* tensors, uint32_t count) {
  size_t sum = 0;
  for (uint32_t i = 0; tensors != nullptr && i < count; ++i) {
    const qnnsys::TensorRecord& t = tensors[i];
    sum += std::strlen(t.name);
    for (uint32_t d = 0; d < t.rank; ++d) sum += t.dimensions[d];
    if (t.quantizationEncoding == qnnsys::kEncodingAxisScaleOffset) {
      for (uint32_t p = 0; p < t.quant.axisScaleOffset.numScaleOffsets; ++p) {
        sum += static_cast<uint32_t>(t.quant.axisScaleOffset.scaleOffsets[p].offset);
      }
    }
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read one byte past the input is caught.
  std::vector<uint8_t> input(data, data + size);
  const uint8_t* bytes = input.empty() ? nullptr : input.data();

  ctxbin::ContextBinary parsed;
  std::string error;
  if (ctxbin::parse(bytes, size, parsed, error)) {
    std::vector<uint8_t> again;
    if (!ctxbin::serialize(parsed, again, error) || again != input) __builtin_trap();
    uint8_t record[136];
    ctxbin::expectedFlatRecord(parsed, record);
  } else if (error.empty()) {
    __builtin_trap();
  }

  const qnnsys::ProviderRecord** providers = nullptr;
  uint32_t count = 0;
  if (QnnSystemInterface_getProviders(&providers, &count) != 0 || count == 0) __builtin_trap();
  const qnnsys::SystemFunctions& f = providers[0]->functions;
  qnnsys::SystemContext context = nullptr;
  if (f.systemContextCreate(&context) != 0) __builtin_trap();
  const qnnsys::BinaryInfoRecord* info = nullptr;
  uint64_t infoSize = 0;
  const uint64_t code = f.systemContextGetBinaryInfo(context, bytes == nullptr ? data : bytes, size, &info,
                                                     &infoSize);
  if ((code == 0) != (info != nullptr)) __builtin_trap();
  volatile size_t sink = 0;
  if (info != nullptr) {
    for (uint32_t g = 0; g < info->numGraphs; ++g) {
      const qnnsys::GraphInfoRecord& graph = info->graphs[g];
      if (graph.graphName != nullptr) sink = sink + std::strlen(graph.graphName);
      sink = sink + walkTensors(graph.inputs, graph.numInputs) + walkTensors(graph.outputs, graph.numOutputs);
    }
  }
  if (f.systemContextFree(context) != 0) __builtin_trap();
  return 0;
}
