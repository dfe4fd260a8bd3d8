// Hostile graph and tensor records against the graph list copy and the flat record. The records
// are built from the fuzzer's bytes in the System library's layout, with bounded counts and
// ranks and every array they announce present, except where a graph-level array is null, which
// the copy must not follow whatever its count says. The copy must never read or keep anything it
// should not, the flat record must hold its fixed words, and freeGraphsInfo must release all of
// it (the leak checker runs after every input).
#include <android/log.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "extract/flat_buffer.h"
#include "extract/graph_info.h"
#include "platform/qnn_system.h"

namespace {

constexpr uint32_t kMaxGraphs = 4;
constexpr uint32_t kMaxTensors = 4;
constexpr uint32_t kMaxRank = 8;
constexpr uint32_t kMaxPairs = 8;

// Owns everything the source records point at, each piece its own exact-size allocation so that
// a read past one is caught.
struct Sources {
  std::deque<std::vector<char>> texts;
  std::deque<std::vector<uint32_t>> dims;
  std::deque<std::vector<qnnsys::ScaleOffset>> pairs;
  std::deque<std::vector<qnnsys::TensorRecord>> tensors;
  std::vector<qnnsys::GraphInfoRecord> graphs;
  qnnsys::BinaryInfoRecord info;
};

uint32_t version(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? 1u : in.ConsumeIntegral<uint32_t>();
}

char* text(FuzzedDataProvider& in, Sources& s) {
  std::string t = in.ConsumeRandomLengthString(40);
  s.texts.emplace_back(t.begin(), t.end());
  s.texts.back().push_back('\0');
  return s.texts.back().data();
}

qnnsys::TensorRecord tensor(FuzzedDataProvider& in, Sources& s) {
  qnnsys::TensorRecord t;
  // Junk everywhere first, the gaps included: the copy must take only what its fields say.
  const std::vector<uint8_t> junk = in.ConsumeBytes<uint8_t>(sizeof(t));
  std::memset(&t, 0x5a, sizeof(t));
  // The provider may be out of bytes: an empty vector's data() is null, which memcpy must not see.
  if (!junk.empty()) std::memcpy(&t, junk.data(), junk.size());
  t.version = version(in);
  t.name = in.ConsumeProbability<float>() < 0.05f ? nullptr : text(in, s);
  const uint32_t pick = in.ConsumeIntegralInRange<uint32_t>(0, 3);
  t.quantizationEncoding = pick < 3 ? pick : in.ConsumeIntegral<uint32_t>();
  if (t.quantizationEncoding == qnnsys::kEncodingAxisScaleOffset) {
    const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, kMaxPairs);
    s.pairs.emplace_back(n);
    for (auto& p : s.pairs.back()) {
      p.scale = in.ConsumeFloatingPoint<float>();
      p.offset = in.ConsumeIntegral<int32_t>();
    }
    t.quant.axisScaleOffset.numScaleOffsets = n;
    t.quant.axisScaleOffset.scaleOffsets = n != 0 ? s.pairs.back().data() : nullptr;
  }
  t.rank = in.ConsumeIntegralInRange<uint32_t>(0, kMaxRank);
  s.dims.emplace_back(t.rank);
  for (auto& d : s.dims.back()) d = in.ConsumeIntegral<uint32_t>();
  t.dimensions = t.rank != 0 ? s.dims.back().data() : nullptr;
  return t;
}

// A tensor array, or null with an arbitrary count.
const qnnsys::TensorRecord* tensorArray(FuzzedDataProvider& in, Sources& s, uint32_t& count) {
  if (in.ConsumeProbability<float>() < 0.1f) {
    count = in.ConsumeIntegral<uint32_t>();
    return nullptr;
  }
  count = in.ConsumeIntegralInRange<uint32_t>(0, kMaxTensors);
  s.tensors.emplace_back();
  for (uint32_t i = 0; i < count; ++i) s.tensors.back().push_back(tensor(in, s));
  return count != 0 ? s.tensors.back().data() : nullptr;
}

void build(FuzzedDataProvider& in, Sources& s) {
  const uint32_t graphs = in.ConsumeIntegralInRange<uint32_t>(0, kMaxGraphs);
  s.graphs.resize(graphs);
  for (qnnsys::GraphInfoRecord& g : s.graphs) {
    std::memset(&g, 0, sizeof(g));
    g.version = version(in);
    g.graphName = in.ConsumeBool() ? text(in, s) : nullptr;
    g.inputs = tensorArray(in, s, g.numInputs);
    g.outputs = tensorArray(in, s, g.numOutputs);
  }
  std::memset(&s.info, 0, sizeof(s.info));
  s.info.version = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(1, 2) : version(in);
  s.info.numGraphs = graphs;
  s.info.graphs = (graphs != 0 || in.ConsumeBool()) ? s.graphs.data() : nullptr;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The copy logs a line per graph; the fuzzer has no use for them.
  __android_log_set_minimum_priority(ANDROID_LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Sources s;
  build(in, s);

  quorvix::GraphInfo** list = nullptr;
  uint32_t count = 0;
  const bool copied = quorvix::copyMetadataToGraphsInfo(&s.info, &list, &count);
  check(copied == (list != nullptr));
  if (copied && count > 0) {
    // Only a list with graphs is flattened, as the driver does.
    check(count == s.info.numGraphs);
    quorvix::GraphFlatBuffer flat;
    std::memset(&flat, 0xcd, sizeof(flat));
    quorvix::CopyGraphInfo2FlatBuffer_4CDSP(&flat, list);
    check(flat.name[15] == '\0');
    const qnnsys::GraphInfoRecord& g0 = s.graphs[0];
    const bool v1 = g0.version == 1;
    check(flat.inputCount == (v1 && g0.inputs != nullptr ? g0.numInputs : 0));
    check(flat.outputCount == (v1 && g0.outputs != nullptr ? g0.numOutputs : 0));
    if (flat.inputCount != 0) check(flat.input.reserved == 0);
    if (flat.outputCount != 0) check(flat.output.reserved == 0);
  }
  check(quorvix::freeGraphsInfo(&list, count) == (copied ? 0 : 1));
  check(list == nullptr);
  return 0;
}
