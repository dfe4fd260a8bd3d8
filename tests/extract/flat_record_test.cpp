/*
 * Checks the 136-byte flat record that CopyGraphInfo2FlatBuffer_4CDSP builds from a graph list.
 * Each test sets up tensors and graphs, passes them through flatten(), which starts from a buffer
 * filled with 0xcd, and compares all bytes with an Expected record. Because Expected starts from
 * the same fill, a part the copy must leave alone is stated by not setting it. One test first
 * sends its graph through copyMetadataToGraphsInfo, to cover the defaults that copy puts in place
 * of a tensor it does not take over.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "extract/flat_buffer.h"
#include "extract/graph_info.h"
#include "log_capture.h"
#include "source_records.h"

namespace {

using quorvix::GraphFlatBuffer;
using quorvix::GraphInfo;
using quorvix::test::errorLine;
using quorvix::test::libraryLog;
using quorvix::test::LogCapture;
using quorvix::test::LogRecord;
using quorvix::test::SourceRecords;
using Log = std::vector<LogRecord>;
using qnnsys::TensorRecord;

using Record = std::array<uint8_t, 136>;
constexpr uint8_t kPrior = 0xcd;  // what the shared memory held before the record was written

// The expected record, written byte by byte at the documented offsets.
struct Expected {
  Record bytes;
  Expected() { bytes.fill(kPrior); }
  // Shorter names must be padded with explicit zero bytes by the caller, since 16 bytes are read
  // from the string whatever its length.
  Expected& name(const std::string& field16) {  // exactly 16 bytes
    std::memcpy(bytes.data(), field16.data(), 16);
    return *this;
  }
  Expected& word(size_t offset, uint32_t value) {
    // Lowest byte first: 0x0416 becomes 16 04 00 00.
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return *this;
  }
  // A whole 56-byte part: fourteen words at `base` (24 input, 80 output).
  Expected& part(size_t base, std::array<uint32_t, 14> words) {
    // Word i lies at base + 4 * i, so the input's rank, word 8, is at 24 + 32 = 56. The input part
    // ends at 24 + 56 = 80, where the output part starts, and that one ends at 136.
    for (size_t i = 0; i < 14; ++i) word(base + 4 * i, words[i]);
    return *this;
  }
};

// 3 letters and 13 zero bytes fill the 16-byte field.
const std::string kPlainName = std::string("net") + std::string(13, '\0');
// id, type, format, data type, definition, encoding, quant 0, quant 1, rank, dims 0-3, word 13.
const std::array<uint32_t, 14> kSimpleIn = {1, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The type word is 0 for this output as well: the copy carries the tensor's own type over and does
// not derive it from the tensor's position.
const std::array<uint32_t, 14> kSimpleOut = {2, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

Record flatten(GraphInfo** list) {
  Record shared;
  shared.fill(kPrior);
  auto* flat = reinterpret_cast<GraphFlatBuffer*>(shared.data());
  // True is expected even when a tensor is missing; that case shows only in the log and in the
  // part left unwritten.
  EXPECT_TRUE(quorvix::CopyGraphInfo2FlatBuffer_4CDSP(flat, list));
  return shared;
}

// The first entry points at this object's own info, so a copied Graph would still refer to the
// original. Fill info in place and pass entries.
struct Graph {
  GraphInfo info{};
  GraphInfo* entries[2] = {&info, nullptr};
};

class FlatRecord : public ::testing::Test {
 protected:
  TensorRecord simple(uint32_t id) {
    TensorRecord t = src.tensor(id, "t");
    t.dataType = 8;
    return t;
  }
  SourceRecords src;
};

TEST_F(FlatRecord, NameFieldIsCutToFifteenBytesAndZeroFilled) {
  struct Case {
    const char* name;
    std::string field;
  };
  // Covers a name shorter than the field, one of exactly 15 characters, one that is cut, and none
  // at all.
  const std::vector<Case> cases = {
      {"abc", std::string("abc") + std::string(13, '\0')},
      {"fifteen_chars_x", std::string("fifteen_chars_x") + '\0'},
      {"twenty_characters_xy", std::string("twenty_characte") + '\0'},
      {nullptr, std::string(16, '\0')},
  };
  TensorRecord in = simple(1), out = simple(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    Graph g;
    std::vector<char> name;
    // The vector ends right at the terminator, so copying a fixed 15 bytes from a short name would
    // read outside it, where a memory checker can notice.
    if (c.name != nullptr) name.assign(c.name, c.name + std::strlen(c.name) + 1);
    g.info = {c.name != nullptr ? name.data() : nullptr, &in, 1, &out, 1};
    Expected want;
    want.name(c.field).word(16, 1).word(20, 1).part(24, kSimpleIn).part(80, kSimpleOut);
    EXPECT_EQ(flatten(g.entries), want.bytes);
  }
}

TEST_F(FlatRecord, FirstTensorsOfGraphZeroOnly) {
  // Quantization words as they stand, ranks beyond and below four, and later tensors and graphs
  // that must not reach the record.
  TensorRecord in0 = src.tensor(11, "in0");
  in0.type = 0;
  in0.dataFormat = 0;
  in0.dataType = 0x0416;
  in0.quantizeDefinition = 1;
  in0.quantizationEncoding = 0;
  in0.quant.scaleOffset.scale = -1.0f;  // bits 0xbf800000
  // Appears in the record as the two's complement word 0xfffffffb.
  in0.quant.scaleOffset.offset = -5;
  in0.rank = 2;
  // Words past the rank, as a longer array in the System library's memory would hold: a copy that
  // reads one further puts them into the record, where zeros belong.
  in0.dimensions = src.dims({224, 224, 0x5eed0002, 0x5eed0003});
  TensorRecord in1 = simple(12);
  TensorRecord out0 = src.tensor(21, "out0");
  out0.type = 1;
  out0.dataFormat = 1;
  out0.dataType = 0x0216;
  out0.quantizeDefinition = 1;
  out0.quantizationEncoding = 1;
  out0.quant.axisScaleOffset.axis = -1;
  out0.quant.axisScaleOffset.numScaleOffsets = 3;
  // The pairs must not reach the record: its two quantization words take the axis, -1 as
  // 0xffffffff, and the count 3.
  out0.quant.axisScaleOffset.scaleOffsets = src.pairs({{1, 1}, {2, 2}, {3, 3}});
  // The rank word keeps the 6 although only the first four dimensions fit, so the expected words
  // are 6, then 1, 2, 3, 4.
  out0.rank = 6;
  out0.dimensions = src.dims({1, 2, 3, 4, 5, 6});
  TensorRecord out1 = simple(22), out2 = simple(23);
  // The vectors hold copies, so the later change of rank has to be made on outputs[0]; changing
  // out0 would have no effect.
  std::vector<TensorRecord> inputs = {in0, in1}, outputs = {out0, out1, out2};
  TensorRecord other = simple(99);

  GraphInfo graphs[2] = {{nullptr, inputs.data(), 2, outputs.data(), 3},
                         {nullptr, &other, 1, &other, 1}};
  std::vector<char> name = {'n', 'e', 't', '\0'};
  graphs[0].name = name.data();
  GraphInfo* list[2] = {&graphs[0], &graphs[1]};

  Expected want;
  want.name(kPlainName).word(16, 2).word(20, 3);
  // The two dimension words past the rank and the last word are expected as 0 and not 0xcd, so the
  // copy has to write them even though the tensor has nothing for them.
  want.part(24, {11, 0, 0, 0x0416, 1, 0, 0xbf800000, 0xfffffffb, 2, 224, 224, 0, 0, 0});
  want.part(80, {21, 1, 1, 0x0216, 1, 1, 0xffffffff, 3, 6, 1, 2, 3, 4, 0});
  EXPECT_EQ(flatten(list), want.bytes);

  // Rank 0 without a dimension array gives four zero dimension words.
  outputs[0].rank = 0;
  outputs[0].dimensions = nullptr;
  // Only the output part is replaced; the name, counts and input part set above are expected
  // again.
  want.part(80, {21, 1, 1, 0x0216, 1, 1, 0xffffffff, 3, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(flatten(list), want.bytes);
}

// A version 2 tensor does not make the list copy fail. Its place is taken by defaults, so neither
// id 7 nor rank 3 reaches the record, while the output beside it is copied as usual.
TEST_F(FlatRecord, TensorCopyOfVersionTwoGivesDefaults) {
  TensorRecord v2 = simple(7);
  v2.version = 2;
  v2.rank = 3;
  v2.dimensions = src.dims({1, 2, 3});
  const auto* graphs =
      src.graphs({src.graph("net", src.tensors({v2}), 1, src.tensors({simple(2)}), 1)});
  const auto info = SourceRecords::binaryInfo(1, graphs, 1);
  GraphInfo** list = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(quorvix::copyMetadataToGraphsInfo(&info, &list, &count));
  // The value expected in the type, data type, definition and encoding words of the defaulted
  // tensor; its other words are 0.
  constexpr uint32_t U = 0x7fffffff;
  Expected want;
  want.name(kPlainName).word(16, 1).word(20, 1);
  want.part(24, {0, U, 0, U, U, U, 0, 0, 0, 0, 0, 0, 0, 0});
  want.part(80, kSimpleOut);
  EXPECT_EQ(flatten(list), want.bytes);
  // The list was allocated by the copy above and has to stay alive until flatten() has read it.
  EXPECT_EQ(quorvix::freeGraphsInfo(&list, count), 0);
}

TEST_F(FlatRecord, MissingTensorKeepsItsPartAndLogsThePair) {
  TensorRecord in = simple(1), out = simple(2);
  const Log pair = {
      errorLine("[DeepCopyQnnTensorInfo_Flat.L] Received nullptr"),
      errorLine("[CopyGraphInfo2FlatBuffer_4CDSP.L] [CopyGraphInfo2FlatBuffer_4CDSP]: "
                "DeepCopyQnnTensorInfo_Flat failed \n"),
  };
  // With both tensors missing the pair is logged twice, because a failed input does not stop the
  // output from being tried.
  Log twice = pair;
  twice.insert(twice.end(), pair.begin(), pair.end());
  struct Case {
    const char* what;
    GraphInfo info;
    // The name and both counts are set in each row, since they are written even when a tensor is
    // missing; a part not set here must keep its 0xcd bytes.
    Expected want;
    Log lines;
  };
  const std::vector<Case> cases = {
      {"no output array",
       {nullptr, &in, 1, nullptr, 0},
       Expected().name(std::string(16, '\0')).word(16, 1).word(20, 0).part(24, kSimpleIn),
       pair},
      // A present array with a count of 0 holds no first tensor either.
      {"output count 0",
       {nullptr, &in, 1, &out, 0},
       Expected().name(std::string(16, '\0')).word(16, 1).word(20, 0).part(24, kSimpleIn),
       pair},
      {"no input",
       {nullptr, nullptr, 0, &out, 1},
       Expected().name(std::string(16, '\0')).word(16, 0).word(20, 1).part(80, kSimpleOut),
       pair},
      {"neither",
       {nullptr, nullptr, 0, nullptr, 0},
       Expected().name(std::string(16, '\0')).word(16, 0).word(20, 0),
       twice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    Graph g;
    g.info = c.info;
    EXPECT_EQ(flatten(g.entries), c.want.bytes);
    EXPECT_EQ(libraryLog(capture), c.lines);
  }
}

TEST_F(FlatRecord, NullArgumentsAreRefused) {
  LogCapture capture;
  Record shared;
  shared.fill(kPrior);
  const Record before = shared;
  auto* flat = reinterpret_cast<GraphFlatBuffer*>(shared.data());
  const TensorRecord t = simple(1);
  EXPECT_FALSE(quorvix::DeepCopyQnnTensorInfo_Flat(nullptr, &t));
  // The destination is valid here, so the unchanged bytes checked below show that the source is
  // tested before anything is written.
  EXPECT_FALSE(quorvix::DeepCopyQnnTensorInfo_Flat(&flat->input, nullptr));
  EXPECT_FALSE(quorvix::CopyGraphInfo2FlatBuffer_4CDSP(flat, nullptr));
  EXPECT_EQ(shared, before);
  // The null list gives a single line, unlike a missing tensor with its pair, because the copy
  // stops before it reaches the tensors.
  EXPECT_EQ(libraryLog(capture),
            (Log{
                errorLine("[DeepCopyQnnTensorInfo_Flat.L] Received nullptr"),
                errorLine("[DeepCopyQnnTensorInfo_Flat.L] Received nullptr"),
                errorLine("[CopyGraphInfo2FlatBuffer_4CDSP.L] Received nullptr"),
            }));
}

}  // namespace
