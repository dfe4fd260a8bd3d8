// The interface descriptor against the interface as the stub marshals it.
#include "remote/quorvix_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace quorvix::descriptor;

// Each method's name followed by its parameter names, in method order.
const std::vector<std::vector<std::string>> kNames = {
    {"open", "uri", "h"},
    {"close", "h"},
    {"backend_init", "backendLibPath", "cachedBinaryPath", "binaryBuffer", "graphInfoBuffer",
     "stride", "sliceHeight", "perfMode", "testPower"},
    {"singleThread", "frameIndex", "intK", "intB", "inWidth", "inHeight", "stride", "sliceHeight",
     "imgBitWidth", "inputBuffer", "outputBuffer", "runModel"},
    {"deinit"},
};

TEST(Descriptor, NameOffsetsResolveToTheirNames) {
  const InterfaceRecord& itf = quorvixInterface();
  ASSERT_EQ(itf.methodCount, 5u);
  const std::vector<uint16_t> starts(itf.methodStart, itf.methodStart + 5);
  EXPECT_EQ(starts, (std::vector<uint16_t>{21, 24, 12, 0, 26}));
  for (uint32_t m = 0; m < 5; ++m) {
    std::vector<std::string> names;
    for (size_t i = 0; i < kNames[m].size(); ++i) {
      const uint16_t offset = itf.nameOffsets[itf.methodStart[m] + i];
      ASSERT_LT(offset, kNamePoolSize);
      names.emplace_back(itf.names + offset);
    }
    EXPECT_EQ(names, kNames[m]) << "method " << m;
  }
}

TEST(Descriptor, NamePoolHoldsEachNameOnceLongestFirst) {
  const InterfaceRecord& itf = quorvixInterface();
  ASSERT_EQ(itf.names[kNamePoolSize - 1], '\0');
  std::vector<std::string> pool;
  for (size_t i = 0; i < kNamePoolSize; i += pool.back().size() + 1) pool.emplace_back(itf.names + i);
  // Every name but `h` stands once; `h` is the tail of cachedBinaryPath, which is first.
  std::vector<std::string> distinct;
  for (const auto& method : kNames) {
    for (const std::string& n : method) {
      if (n != "h" && std::find(distinct.begin(), distinct.end(), n) == distinct.end()) {
        distinct.push_back(n);
      }
    }
  }
  std::vector<std::string> sortedPool = pool, sortedDistinct = distinct;
  std::sort(sortedPool.begin(), sortedPool.end());
  std::sort(sortedDistinct.begin(), sortedDistinct.end());
  EXPECT_EQ(sortedPool, sortedDistinct);
  for (size_t i = 1; i < pool.size(); ++i) EXPECT_GE(pool[i - 1].size(), pool[i].size()) << pool[i];
  EXPECT_EQ(pool.front(), "cachedBinaryPath");
  // Entry 23 is open's `h`: it points at the last letter of cachedBinaryPath.
  EXPECT_EQ(itf.nameOffsets[23], std::strlen("cachedBinaryPath") - 1);
}

// A type record as a row: size, word0 value (or the element type's size), word1, code, alignment,
// direction, last byte.
struct TypeRow {
  uint32_t size;
  uintptr_t word0;
  uintptr_t word1;
  uint8_t code, alignment, direction, last;
  bool operator==(const TypeRow& o) const {
    return size == o.size && word0 == o.word0 && word1 == o.word1 && code == o.code &&
           alignment == o.alignment && direction == o.direction && last == o.last;
  }
};
void PrintTo(const TypeRow& r, std::ostream* os) {
  *os << "{" << r.size << ", 0x" << std::hex << r.word0 << std::dec << ", " << r.word1 << ", "
      << int{r.code} << ", " << int{r.alignment} << ", " << int{r.direction} << ", " << int{r.last}
      << "}";
}

TypeRow rowOf(const TypeRecord& t) { return {t.nativeSize, t.word0.value, t.word1, t.typeCode,
                                             t.nativeAlignment, t.direction, t.reserved}; }

constexpr TypeRow kString = {16, 0, 0, 4, 8, 0, 0};
constexpr TypeRow kHandleRout = {8, 0xDEADC0DE, 0, 0, 8, 3, 0};
constexpr TypeRow kHandleIn = {8, 0xDEADC0DE, 0, 0, 8, 0, 0};
constexpr TypeRow kInt32 = {4, 0, 1, 2, 4, 0, 0};
constexpr TypeRow kInt8 = {1, 0, 1, 2, 1, 0, 0};
// Sequences: word0 is the element type, compared separately.
constexpr TypeRow kSeqRout = {16, 0, 0, 9, 8, 3, 0};
constexpr TypeRow kSeqIn = {16, 0, 0, 9, 8, 0, 0};
constexpr TypeRow kElement8 = {1, 0, 1, 2, 1, 0, 0};
constexpr TypeRow kElement16 = {2, 0, 1, 2, 2, 0, 0};

struct ParamRow {
  TypeRow type;
  const TypeRow* element;  // sequences only
};

struct MethodRow {
  uint32_t scalars, inSize, outSize, bound;
  std::vector<ParamRow> params;
  uint8_t inAlign, outAlign;
};

TEST(Descriptor, MethodAndTypeRecords) {
  const ParamRow i32{kInt32, nullptr};
  const std::vector<MethodRow> expected = {
      {0x00020001, 4, 0, 2, {{kString, nullptr}, {kHandleRout, nullptr}}, 4, 1},
      {0x00000010, 0, 0, 1, {{kHandleIn, nullptr}}, 1, 0},
      {0x00030200, 29, 0, 12,
       {{kString, nullptr}, {kString, nullptr}, {kSeqRout, &kElement8}, {kSeqRout, &kElement8},
        i32, i32, i32, {kInt8, nullptr}},
       4, 1},
      {0x00020100, 44, 0, 14,
       {i32, i32, i32, i32, i32, i32, i32, i32, {kSeqIn, &kElement16}, {kSeqRout, &kElement16},
        i32},
       4, 1},
      {0, 0, 0, 0, {}, 0, 0},
  };
  const InterfaceRecord& itf = quorvixInterface();
  EXPECT_EQ(itf.secondCount, 0u);
  EXPECT_EQ(itf.secondMethods, nullptr);
  for (uint32_t m = 0; m < 5; ++m) {
    SCOPED_TRACE(kNames[m][0]);
    const MethodRecord& got = *itf.methods[m];
    const MethodRow& want = expected[m];
    EXPECT_EQ(got.scalars, want.scalars);
    EXPECT_EQ(got.primaryInputSize, want.inSize);
    EXPECT_EQ(got.primaryOutputSize, want.outSize);
    EXPECT_EQ(got.argumentBound, want.bound);
    EXPECT_EQ(got.primaryInputAlignment, want.inAlign);
    EXPECT_EQ(got.primaryOutputAlignment, want.outAlign);
    ASSERT_EQ(got.paramCount, want.params.size());
    // The descriptor's name list of the method holds its name and one name per parameter of its
    // record: the list runs from its start to the next method's start, or to the end.
    uint32_t nameEnd = kNameCount;
    for (uint32_t other = 0; other < itf.methodCount; ++other) {
      if (itf.methodStart[other] > itf.methodStart[m]) {
        nameEnd = std::min<uint32_t>(nameEnd, itf.methodStart[other]);
      }
    }
    EXPECT_EQ(nameEnd - itf.methodStart[m], got.paramCount + 1);
    if (want.params.empty()) {
      EXPECT_EQ(got.params, nullptr);
      continue;
    }
    for (size_t p = 0; p < want.params.size(); ++p) {
      SCOPED_TRACE(kNames[m][p + 1]);
      const TypeRecord& t = *got.params[p];
      if (want.params[p].element != nullptr) {
        TypeRow row = rowOf(t);
        row.word0 = 0;
        EXPECT_EQ(row, want.params[p].type);
        EXPECT_EQ(rowOf(*t.word0.elementType), *want.params[p].element);
      } else {
        EXPECT_EQ(rowOf(t), want.params[p].type);
      }
    }
  }
  // Parameters of one kind share one record.
  EXPECT_EQ(itf.methods[2]->params[0], itf.methods[2]->params[1]);
  EXPECT_EQ(itf.methods[2]->params[0], itf.methods[0]->params[0]);
  EXPECT_EQ(itf.methods[3]->params[0], itf.methods[2]->params[4]);
}

}  // namespace
