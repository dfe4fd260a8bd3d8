/*
 * Checks the deep copy of graph and tensor records into GraphInfo lists, and the release of those
 * lists. SourceRecords builds the input and owns the arrays it points to, so it has to outlive
 * each copy call. The graph tests go in through copyMetadataToGraphsInfo or copyGraphsInfo,
 * compare the list, count and log lines, and hand the list to freeGraphsInfo. The tensor tests
 * call the copy functions directly and compare whole records as bytes, with the owned pointers
 * cleared and checked on their own.
 */
#include <android/log.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "extract/graph_info.h"
#include "log_capture.h"
#include "source_records.h"

namespace {

using quorvix::GraphInfo;
using quorvix::test::errorLine;
using quorvix::test::infoLine;
using quorvix::test::libraryLog;
using quorvix::test::LogCapture;
using quorvix::test::LogRecord;
using quorvix::test::SourceRecords;
using Log = std::vector<LogRecord>;
using qnnsys::TensorRecord;

constexpr uint32_t kUndef = 0x7fffffff;

// The 120 bytes of a tensor copy with its three owned pointers cleared, so that the rest of the
// record (gaps, defaults, memory type, client buffer) can be compared as one value.
std::array<uint8_t, 120> scalarBytes(TensorRecord t) {
  t.name = nullptr;
  t.dimensions = nullptr;
  // The pair pointer shares its bytes with the other quant layouts, so it is cleared for encoding
  // 1 alone. For other encodings those bytes stay in the comparison, and junk copied into them
  // shows up.
  if (t.quantizationEncoding == 1) t.quant.axisScaleOffset.scaleOffsets = nullptr;
  std::array<uint8_t, 120> bytes;
  std::memcpy(bytes.data(), &t, sizeof(t));
  return bytes;
}

// The state expected of a copy before any source field is taken. The memset comes first because
// gaps and unused quant bytes are compared too. A field the copy leaves alone must still hold its
// value from here, as memType does in each case below.
TensorRecord defaults() {
  TensorRecord t;
  std::memset(&t, 0, sizeof(t));
  t.version = 1;
  t.type = kUndef;
  t.dataType = kUndef;
  t.quantizeDefinition = kUndef;
  t.quantizationEncoding = kUndef;
  t.memType = kUndef;
  return t;
}

float floatOf(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Pairs as raw bytes, 8 per pair, so 3 pairs give 24 bytes. Comparing bytes instead of floats
// makes the check bit-exact. A null pointer gives an empty vector, the same result as n = 0.
std::vector<uint8_t> pairBytes(const qnnsys::ScaleOffset* p, uint32_t n) {
  if (p == nullptr) return {};
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + 8u * n);
}

// A GraphInfo as one comparable value (its padding bytes are not part of it).
auto fieldsOf(const GraphInfo& g) {
  // The void pointer casts make the comparison one of addresses, and keep a failure message from
  // printing name as a string.
  return std::make_tuple(static_cast<const void*>(g.name), static_cast<const void*>(g.inputs),
                         g.inputCount, static_cast<const void*>(g.outputs), g.outputCount);
}
const auto kEmptyGraph = fieldsOf(GraphInfo{nullptr, nullptr, 0, nullptr, 0});

TEST(CopyMetadata, BinaryInfoVersionsAndMissingArrays) {
  SourceRecords src;
  const auto* graphs = src.graphs({src.graph("g", nullptr, 0, nullptr, 0)});
  struct Case {
    uint32_t version;
    const qnnsys::GraphInfoRecord* graphs;
    bool ok;
    uint32_t count;
    Log lines;
  };
  const std::vector<Case> cases = {
      {1, graphs, true, 1, {infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 0")}},
      {2, graphs, true, 1, {infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 0")}},
      {3, graphs, false, 0, {}},
      {0, graphs, false, 0, {}},
      {1, nullptr, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    LogCapture capture;
    const auto info = SourceRecords::binaryInfo(c.version, c.graphs, 1);
    GraphInfo** list = nullptr;
    // A start value no case expects: a refused version or a null graph array must set the count to
    // 0, not leave it as it was.
    uint32_t count = 77;
    EXPECT_EQ(quorvix::copyMetadataToGraphsInfo(&info, &list, &count), c.ok);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(list != nullptr, c.ok);
    EXPECT_EQ(libraryLog(capture), c.lines);
    // A refused copy leaves the list null, so there is nothing to free and the result is 1. After
    // a good copy it is 0.
    EXPECT_EQ(quorvix::freeGraphsInfo(&list, count), c.ok ? 0 : 1);
  }
}

TEST(CopyMetadata, NullBinaryInfoTouchesNothing) {
  LogCapture capture;
  // A non-null start value, so that writing null to the list would be noticed. Unlike a refused
  // version, a null binaryInfo must leave both the list and the count of 77 alone.
  GraphInfo* sentinel[1] = {nullptr};
  GraphInfo** list = sentinel;
  uint32_t count = 77;
  EXPECT_FALSE(quorvix::copyMetadataToGraphsInfo(nullptr, &list, &count));
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(list, sentinel);
  EXPECT_FALSE(quorvix::copyGraphsInfo(nullptr, 1, &list));
  EXPECT_EQ(list, sentinel);
  EXPECT_EQ(libraryLog(capture),
            (Log{
                errorLine("[copyMetadataToGraphsInfo.L] binaryInfo is nullptr."),
                errorLine("[copyGraphsInfo.L] Received nullptr for graphsInput."),
            }));
}

// A graph record of version 2 is skipped without failing the copy: it keeps its slot, its log line
// and its place in the count, so the third graph stays at index 2.
TEST(CopyMetadata, SecondGraphOfVersionTwoIsLeftEmpty) {
  SourceRecords src;
  const auto* in0 = src.tensors({src.tensor(1, "in0")});
  const auto* out2 = src.tensors({src.tensor(9, "out2")});
  const auto* in1 = src.tensors({src.tensor(5, "in1")});
  // The second graph has a name and real arrays, so its empty result can come only from its
  // version.
  const auto* graphs = src.graphs({src.graph("first", in0, 1, nullptr, 0),
                                   src.graph("second", in1, 1, in1, 1, /*version=*/2),
                                   src.graph("third", nullptr, 0, out2, 1)});
  const auto info = SourceRecords::binaryInfo(1, graphs, 3);
  LogCapture capture;
  GraphInfo** list = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(quorvix::copyMetadataToGraphsInfo(&info, &list, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(libraryLog(capture),
            (Log{
                infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 0"),
                infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 1"),
                infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 2"),
            }));

  // The entries point into one block, in source order; the block is released through entry 0.
  EXPECT_EQ(list[1], list[0] + 1);
  EXPECT_EQ(list[2], list[0] + 2);
  EXPECT_STREQ(list[0]->name, "first");
  // Asserted, not just expected, because the next lines index inputs[0], which may not exist if
  // the count is wrong.
  ASSERT_EQ(list[0]->inputCount, 1u);
  EXPECT_EQ(list[0]->inputs[0].id, 1u);
  EXPECT_STREQ(list[0]->inputs[0].name, "in0");
  EXPECT_EQ(list[0]->outputs, nullptr);
  EXPECT_EQ(list[0]->outputCount, 0u);
  EXPECT_EQ(fieldsOf(*list[1]), kEmptyGraph);
  EXPECT_STREQ(list[2]->name, "third");
  ASSERT_EQ(list[2]->outputCount, 1u);
  EXPECT_STREQ(list[2]->outputs[0].name, "out2");
  EXPECT_EQ(list[2]->inputs, nullptr);

  EXPECT_EQ(quorvix::freeGraphsInfo(&list, count), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 3u);
  // The first call set the list to null, so a repeated call with the old count of 3 returns 1 and
  // frees nothing twice.
  EXPECT_EQ(quorvix::freeGraphsInfo(&list, count), 1);
}

// The graph-level arrays may be null whatever their counts say; the copy must not follow them.
TEST(CopyMetadata, NullGraphArraysGiveEmptyArraysAndZeroCounts) {
  SourceRecords src;
  // Counts of 5 and 2 over null arrays must both come out as 0, or code looping on the copied
  // count would follow a null pointer. The null name stays null as well.
  const auto* graphs = src.graphs({src.graph(nullptr, nullptr, 5, nullptr, 2)});
  const auto info = SourceRecords::binaryInfo(1, graphs, 1);
  GraphInfo** list = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(quorvix::copyMetadataToGraphsInfo(&info, &list, &count));
  EXPECT_EQ(fieldsOf(*list[0]), kEmptyGraph);
  EXPECT_EQ(quorvix::freeGraphsInfo(&list, count), 0);
}

TEST(CopyMetadata, ZeroGraphsMakeAListWithoutEntries) {
  SourceRecords src;
  // The array has to be non-null even with a count of 0, since a null one is refused as in the
  // version table above.
  const auto* graphs = src.graphs({src.graph("never read", nullptr, 0, nullptr, 0)});
  const auto info = SourceRecords::binaryInfo(2, graphs, 0);
  LogCapture capture;
  GraphInfo** list = nullptr;
  uint32_t count = 9;
  ASSERT_TRUE(quorvix::copyMetadataToGraphsInfo(&info, &list, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_NE(list, nullptr);
  EXPECT_EQ(libraryLog(capture), Log{});
  // With count 0 no entry is read (the sanitizer build sees any read of the empty array).
  EXPECT_EQ(quorvix::freeGraphsInfo(&list, 0), 0);
  EXPECT_EQ(list, nullptr);
}

// Both forms of nothing, a null address and a null list, give 1 whatever the count says.
TEST(FreeGraphsInfo, NothingToRelease) {
  EXPECT_EQ(quorvix::freeGraphsInfo(nullptr, 3), 1);
  GraphInfo** list = nullptr;
  EXPECT_EQ(quorvix::freeGraphsInfo(&list, 3), 1);
}

// Copies five tensors in one call and checks each against a hand-built record, so a field leaking
// from one element into the next would show too.
TEST(TensorCopy, FieldsByVersionAndEncoding) {
  SourceRecords src;
  // Every source starts from junk in the fields a copy must not take, so that a copy that reads
  // or keeps them shows up in the byte comparison.
  auto base = [&](uint32_t version, uint32_t encoding) {
    TensorRecord t = src.tensor(42, "tensor_name");
    t.version = version;
    t.type = 3;
    t.dataFormat = 1;
    t.dataType = 0x0416;
    t.quantizeDefinition = 1;
    t.quantizationEncoding = encoding;
    std::memset(t.quant.raw, 0xab, sizeof(t.quant.raw));
    t.memType = 2;
    // Just a non-null value that must not reach the copy. It is the address of a local and dangles
    // after the return, so nothing may dereference it.
    t.clientBufData = &t;
    t.clientBufSize = 64;
    t.gap0 = t.gap1 = t.gap2 = t.gap3 = t.gap4 = t.gap5 = 0xeeeeeeee;
    return t;
  };

  // Encoding 0: scale bits that a float round trip could disturb (a signalling NaN).
  TensorRecord enc0 = base(1, 0);
  enc0.quant.scaleOffset.scale = floatOf(0x7fa00001);
  enc0.quant.scaleOffset.offset = -128;
  enc0.rank = 4;
  enc0.dimensions = src.dims({1, 480, 640, 3});
  TensorRecord enc1 = base(1, 1);
  enc1.quant.axisScaleOffset.axis = -1;
  enc1.quant.axisScaleOffset.numScaleOffsets = 3;
  enc1.quant.axisScaleOffset.scaleOffsets = src.pairs({{0.5f, 1}, {0.25f, -2}, {2.0f, 3}});
  TensorRecord enc1NoPairs = base(1, 1);
  enc1NoPairs.quant.axisScaleOffset.axis = 2;
  enc1NoPairs.quant.axisScaleOffset.numScaleOffsets = 0;
  enc1NoPairs.quant.axisScaleOffset.scaleOffsets = nullptr;
  TensorRecord enc2 = base(1, 2);
  enc2.rank = 0;
  enc2.dimensions = src.dims({7});  // rank 0: not followed
  TensorRecord v2 = base(2, 0);
  v2.rank = 2;
  v2.dimensions = src.dims({5, 6});

  TensorRecord want0 = defaults();
  want0.id = 42;
  want0.type = 3;
  want0.dataFormat = 1;
  want0.dataType = 0x0416;
  want0.quantizeDefinition = 1;
  want0.quantizationEncoding = 0;
  want0.quant.scaleOffset.offset = -128;
  const uint32_t snan = 0x7fa00001;
  // Written as bytes so the expected bits stay exact; scale is the first four bytes of quant. The
  // rest of quant stays 0 apart from the offset, so the source's 0xab filler must not come
  // through.
  std::memcpy(&want0.quant.raw[0], &snan, 4);
  want0.rank = 4;
  TensorRecord want1 = want0;
  want1.quantizationEncoding = 1;
  want1.quant.axisScaleOffset.axis = -1;
  want1.quant.axisScaleOffset.numScaleOffsets = 3;
  // Undoes the 4 inherited from want0: the encoding 1 sources keep the rank of 0 that src.tensor
  // gives them.
  want1.rank = 0;
  TensorRecord want1NoPairs = want1;
  want1NoPairs.quant.axisScaleOffset.axis = 2;
  want1NoPairs.quant.axisScaleOffset.numScaleOffsets = 0;
  TensorRecord want2 = want1;
  std::memset(want2.quant.raw, 0, sizeof(want2.quant.raw));
  // Encoding 2 is not carried over: the copy shows kUndef and a zeroed quant, while id, type and
  // data type are still taken.
  want2.quantizationEncoding = kUndef;
  // For a version 2 tensor just the version and the name arrive. The id is 0 rather than 42, and
  // the source's rank of 2 with dimensions {5, 6} becomes rank 0 with a null pointer.
  TensorRecord wantV2 = defaults();
  wantV2.version = 2;

  struct Case {
    const char* what;
    TensorRecord source;
    TensorRecord want;
    // Empty means that the copy's dimensions pointer must be null.
    std::vector<uint32_t> dims;
    std::vector<uint8_t> pairs;
  };
  const std::vector<Case> cases = {
      {"encoding 0, rank 4", enc0, want0, {1, 480, 640, 3}, {}},
      {"encoding 1, three pairs",
       enc1,
       want1,
       {},
       pairBytes(enc1.quant.axisScaleOffset.scaleOffsets, 3)},
      {"encoding 1, no pairs", enc1NoPairs, want1NoPairs, {}, {}},
      {"encoding 2, rank 0", enc2, want2, {}, {}},
      {"tensor version 2", v2, wantV2, {}, {}},
  };
  std::vector<TensorRecord> sources;
  for (const Case& c : cases) sources.push_back(c.source);

  TensorRecord* copies = nullptr;
  ASSERT_TRUE(
      quorvix::copyTensorsInfo(sources.data(), &copies, static_cast<uint32_t>(sources.size())));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const TensorRecord& copy = copies[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scalarBytes(copy), scalarBytes(c.want));
    ASSERT_NE(copy.name, nullptr);
    // A different address with equal text proves the name was duplicated. The dimensions and pairs
    // are checked the same way below.
    EXPECT_NE(copy.name, c.source.name);
    EXPECT_STREQ(copy.name, "tensor_name");
    if (c.dims.empty()) {
      EXPECT_EQ(copy.dimensions, nullptr);
    } else {
      ASSERT_NE(copy.dimensions, nullptr);
      EXPECT_NE(copy.dimensions, c.source.dimensions);
      EXPECT_EQ(std::vector<uint32_t>(copy.dimensions, copy.dimensions + copy.rank), c.dims);
    }
    if (copy.quantizationEncoding == 1) {
      const auto* pairs = copy.quant.axisScaleOffset.scaleOffsets;
      EXPECT_EQ(pairBytes(pairs, copy.quant.axisScaleOffset.numScaleOffsets), c.pairs);
      // Without pairs both pointers are null, so the test for different addresses would fail on a
      // correct copy.
      if (pairs != nullptr) {
        EXPECT_NE(pairs, c.source.quant.axisScaleOffset.scaleOffsets);
      }
    }
  }
  // Release them as part of a one-graph list, so freeGraphsInfo is the one that frees them
  // (the leak checker of the sanitizer build sees any pair or name array left behind).
  GraphInfo graph{nullptr, copies, static_cast<uint32_t>(cases.size()), nullptr, 0};
  // Same shape as a copied list: an array of pointers whose entry 0 owns the block of graphs. Both
  // come from new[], and freeGraphsInfo takes ownership of them and of the copies.
  GraphInfo** list = new GraphInfo*[1];
  list[0] = new GraphInfo[1]{graph};
  EXPECT_EQ(quorvix::freeGraphsInfo(&list, 1), 0);
}

TEST(TensorCopy, NullPointersAreRefusedAndNothingIsWritten) {
  SourceRecords src;
  const TensorRecord source = src.tensor(1, "x");
  TensorRecord destination = defaults();
  const auto before = scalarBytes(destination);
  LogCapture capture;
  EXPECT_FALSE(quorvix::deepCopyQnnTensorInfo(nullptr, &source));
  EXPECT_FALSE(quorvix::deepCopyQnnTensorInfo(&destination, nullptr));
  EXPECT_EQ(scalarBytes(destination), before);
  // Checked separately because scalarBytes clears the name before comparing.
  EXPECT_EQ(destination.name, nullptr);
  EXPECT_EQ(libraryLog(capture), (Log{
                                     errorLine("[deepCopyQnnTensorInfo.L] Received nullptr"),
                                     errorLine("[deepCopyQnnTensorInfo.L] Received nullptr"),
                                 }));
}

}  // namespace
