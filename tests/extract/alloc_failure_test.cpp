// Fails single heap allocations of the graph list copy and of RpcBuffer, by replacing the global
// operator new of this test program with a counting one, and checks that every path gives back
// all it took. The copy allocates only through the nothrow forms, so those are the ones counted
// and failed; the throwing forms (gtest, the log capture, the emulator) pass through unless a
// test arms them by size.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "extract/graph_info.h"
#include "extract/rpc_buffer.h"
#include "fastrpc/emu_control.h"
#include "log_capture.h"
#include "source_records.h"

namespace {

// The counting allocator. It must not allocate itself, so all of its state is fixed-size.
struct Counting {
  static constexpr size_t kMax = 1024;
  bool armed = false;
  size_t count = 0;                // nothrow allocations since arming
  std::bitset<kMax + 1> failures;  // which of them (1-based) return null
  size_t sizes[kMax] = {};         // their sizes, in order
  void* live[kMax] = {};           // those not yet released
  size_t liveCount = 0;

  bool throwingArmed = false;  // throwing allocations of `throwingSize`: the next one fails
  size_t throwingSize = 0;
  std::vector<size_t>* throwingLog = nullptr;  // preallocated; records sizes when set
};
Counting counting;

void* nothrowAlloc(size_t n) noexcept {
  if (!counting.armed) return std::malloc(n == 0 ? 1 : n);
  const size_t index = ++counting.count;
  if (index <= Counting::kMax) counting.sizes[index - 1] = n;
  if (index <= Counting::kMax && counting.failures[index]) return nullptr;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr && counting.liveCount < Counting::kMax) counting.live[counting.liveCount++] = p;
  return p;
}

void* throwingAlloc(size_t n) {
  if (counting.throwingLog != nullptr &&
      counting.throwingLog->size() < counting.throwingLog->capacity()) {
    counting.throwingLog->push_back(n);
  }
  if (counting.throwingArmed && n == counting.throwingSize) {
    counting.throwingArmed = false;
    throw std::bad_alloc();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  for (size_t i = 0; i < counting.liveCount; ++i) {
    if (counting.live[i] == p) {
      counting.live[i] = counting.live[--counting.liveCount];
      break;
    }
  }
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return throwingAlloc(n); }
void* operator new[](size_t n) { return throwingAlloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return nothrowAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return nothrowAlloc(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using qnnsys::TensorRecord;
using quorvix::GraphInfo;
using quorvix::test::errorLine;
using quorvix::test::infoLine;
using quorvix::test::libraryLog;
using quorvix::test::LogCapture;
using quorvix::test::LogRecord;
using quorvix::test::SourceRecords;
using Log = std::vector<LogRecord>;

// Two graphs whose tensors own every kind of allocation: names, dimensions, scale/offset pairs,
// and a tensor of version 2 (its copy owns a name only).
class CopyFixture {
 public:
  CopyFixture() {
    TensorRecord perAxis = src.tensor(1, "input_per_axis");
    perAxis.quantizationEncoding = 1;
    perAxis.quant.axisScaleOffset.axis = 3;
    perAxis.quant.axisScaleOffset.numScaleOffsets = 3;
    perAxis.quant.axisScaleOffset.scaleOffsets = src.pairs({{0.5f, 1}, {0.25f, 2}, {0.125f, 3}});
    perAxis.rank = 5;  // 20 bytes: no other allocation of the copy has that size
    perAxis.dimensions = src.dims({1, 2, 64, 64, 3});
    TensorRecord plain = src.tensor(2, "input_plain");
    plain.quantizationEncoding = 0;
    plain.rank = 2;
    plain.dimensions = src.dims({8, 8});
    TensorRecord v2 = src.tensor(3, "output_v2");
    v2.version = 2;
    TensorRecord out = src.tensor(4, "output_per_axis");
    out.quantizationEncoding = 1;
    out.quant.axisScaleOffset.numScaleOffsets = 1;
    out.quant.axisScaleOffset.scaleOffsets = src.pairs({{1.0f, 0}});
    out.rank = 3;
    out.dimensions = src.dims({2, 2, 2});
    graphs =
        src.graphs({src.graph("graph0", src.tensors({perAxis, plain}), 2, src.tensors({v2}), 1),
                    src.graph("graph1", src.tensors({plain}), 1, src.tensors({out}), 1)});
    info = SourceRecords::binaryInfo(1, graphs, 2);
  }
  SourceRecords src;
  const qnnsys::GraphInfoRecord* graphs = nullptr;
  qnnsys::BinaryInfoRecord info{};
};

struct Outcome {
  bool ok = false;
  uint32_t count = 99;
  GraphInfo** list = nullptr;
  Log log;
  size_t allocations = 0;
  std::vector<size_t> sizes;
};

// Runs the copy with the given allocations (1-based, among the copy's own) failing. The list is
// left to the caller, who must release it with release().
Outcome copyFailing(const CopyFixture& f, std::vector<size_t> failing) {
  Outcome o;
  LogCapture capture;
  counting = Counting{};
  for (size_t k : failing) counting.failures[k] = true;
  counting.armed = true;
  o.ok = quorvix::copyMetadataToGraphsInfo(&f.info, &o.list, &o.count);
  counting.armed = false;
  o.allocations = counting.count;
  o.sizes.assign(counting.sizes, counting.sizes + std::min(counting.count, Counting::kMax));
  o.log = libraryLog(capture);
  return o;
}

// Releases the list under the counter; gives the number of the copy's allocations still live.
size_t release(Outcome& o) {
  counting.armed = true;
  EXPECT_EQ(quorvix::freeGraphsInfo(&o.list, o.count), o.ok ? 0 : 1);
  counting.armed = false;
  EXPECT_EQ(o.list, nullptr);
  return counting.liveCount;
}

// The 1-based index of the first allocation of `size` bytes in a run without failures.
size_t firstOfSize(const std::vector<size_t>& sizes, size_t size) {
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == size) return i + 1;
  }
  ADD_FAILURE() << "no allocation of " << size << " bytes";
  return 0;
}

const Log kInfoLines = {
    infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 0"),
    infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 1"),
};

TEST(CopyAllocationFailure, EveryPathReleasesEverything) {
  CopyFixture f;
  Outcome clean = copyFailing(f, {});
  ASSERT_TRUE(clean.ok);
  EXPECT_EQ(clean.log, kInfoLines);
  // pointer array, block, 2 graph names, 4 tensor arrays, 5 tensor names, 4 dimension arrays,
  // 2 pair arrays
  ASSERT_EQ(clean.allocations, 19u);
  EXPECT_EQ(release(clean), 0u) << "freeGraphsInfo left copies behind";

  for (size_t k = 1; k <= clean.allocations; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    Outcome o = copyFailing(f, {k});
    // Only the list's own two allocations make the copy fail.
    EXPECT_EQ(o.ok, k > 2);
    EXPECT_EQ(o.count, k > 2 ? 2u : 0u);
    EXPECT_EQ(release(o), 0u);
  }
}

TEST(CopyAllocationFailure, ListAllocationsFailWithTheirLines) {
  CopyFixture f;
  const LogRecord pointers =
      errorLine("[copyGraphsInfo.L] Failure to allocate memory for graphsInfo");
  const LogRecord block = errorLine("[copyGraphsInfo.L] Failure to allocate memory for *graphInfo");
  const LogRecord freeing = errorLine(
      "[copyGraphsInfo.L] Received an ERROR during extractGraphsInfo. Freeing resources.");
  const LogRecord copying =
      errorLine("[copyMetadataToGraphsInfo.L] Failed while copying graphs Info.");
  struct Case {
    std::vector<size_t> failing;
    Log log;
  };
  const std::vector<Case> cases = {
      {{1}, {pointers, freeing, copying}},
      {{2}, {block, freeing, copying}},
      {{1, 2}, {pointers, block, freeing, copying}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("failing " + std::to_string(c.failing.size()) + " from " +
                 std::to_string(c.failing[0]));
    Outcome o = copyFailing(f, c.failing);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.count, 0u);
    EXPECT_EQ(o.list, nullptr);
    EXPECT_EQ(o.log, c.log);
    EXPECT_EQ(counting.liveCount, 0u);
  }
}

TEST(CopyAllocationFailure, TensorArrayFailureEmptiesThatGraphOnly) {
  CopyFixture f;
  Outcome clean = copyFailing(f, {});
  release(clean);
  const Log tensorLine = {
      infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 0"),
      errorLine("[copyTensorsInfo.L] Failed to allocate memory for tensorWrappers."),
      infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 1")};
  struct Case {
    const char* what;
    size_t failing;
    uint32_t inputCount, outputCount;  // of graph 0 after the copy
  };
  const std::vector<Case> cases = {
      // graph 0's input array (two tensors) fails: its outputs are not copied either
      {"inputs", firstOfSize(clean.sizes, 2 * sizeof(TensorRecord)), 0, 0},
      // the first one-tensor array is graph 0's output array
      {"outputs", firstOfSize(clean.sizes, sizeof(TensorRecord)), 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = copyFailing(f, {c.failing});
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.log, tensorLine);
    const GraphInfo& g0 = *o.list[0];
    EXPECT_STREQ(g0.name, "graph0");
    EXPECT_EQ(g0.inputCount, c.inputCount);
    EXPECT_EQ(g0.inputs != nullptr, c.inputCount != 0);
    EXPECT_EQ(g0.outputCount, c.outputCount);
    EXPECT_EQ(g0.outputs, nullptr);
    const GraphInfo& g1 = *o.list[1];
    EXPECT_STREQ(g1.name, "graph1");
    EXPECT_EQ(g1.inputCount, 1u);
    EXPECT_EQ(g1.outputCount, 1u);
    EXPECT_EQ(g1.outputs[0].quant.axisScaleOffset.scaleOffsets[0].scale, 1.0f);
    EXPECT_EQ(release(o), 0u);
  }
}

TEST(CopyAllocationFailure, NamePairAndDimensionFailuresLeaveThatPointerNull) {
  CopyFixture f;
  Outcome clean = copyFailing(f, {});
  release(clean);
  // Each is the first allocation of its size: graph 0's name, then its first input's name, pair
  // array and dimension array.
  const size_t graphName = firstOfSize(clean.sizes, sizeof("graph0"));
  const size_t tensorName = firstOfSize(clean.sizes, sizeof("input_per_axis"));
  const size_t pairs = firstOfSize(clean.sizes, 3 * sizeof(qnnsys::ScaleOffset));
  const size_t dims = firstOfSize(clean.sizes, 5 * sizeof(uint32_t));
  for (size_t k : {graphName, tensorName, pairs, dims}) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    Outcome o = copyFailing(f, {k});
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.log, kInfoLines);  // these failures are silent
    const GraphInfo& g0 = *o.list[0];
    const TensorRecord& t = g0.inputs[0];
    EXPECT_EQ(g0.name == nullptr, k == graphName);
    EXPECT_EQ(t.name == nullptr, k == tensorName);
    EXPECT_EQ(t.quant.axisScaleOffset.scaleOffsets == nullptr, k == pairs);
    EXPECT_EQ(t.dimensions == nullptr, k == dims);
    // The counts stay as copied even where their array is missing.
    EXPECT_EQ(t.quant.axisScaleOffset.numScaleOffsets, 3u);
    EXPECT_EQ(t.rank, 5u);
    EXPECT_EQ(g0.inputCount, 2u);
    EXPECT_EQ(release(o), 0u);
  }
}

// The ownership record of an RpcBuffer is allocated after the block. When it cannot be, the
// block must go back to rpcmem exactly once and the buffer must come back empty.
TEST(RpcBufferAllocation, OwnershipRecordFailureFreesTheBlockOnce) {
  emu::reset();
  const uint64_t liveBefore = emu::counters().liveBlocks;
  std::vector<size_t> log;
  log.reserve(256);
  counting.throwingLog = &log;
  quorvix::RpcBuffer probe = quorvix::allocRpcBuffer(64);
  counting.throwingLog = nullptr;
  ASSERT_TRUE(probe);
  probe.reset();
  ASSERT_FALSE(log.empty());
  // The last allocation of the call is the ownership record; the failure is aimed at its size,
  // which must be unique among the call's allocations for the aim to be sure.
  const size_t recordSize = log.back();
  ASSERT_EQ(std::count(log.begin(), log.end(), recordSize), 1);

  emu::reset();
  counting.throwingSize = recordSize;
  counting.throwingArmed = true;
  quorvix::RpcBuffer failed = quorvix::allocRpcBuffer(64);
  const bool consumed = !counting.throwingArmed;
  counting.throwingArmed = false;
  EXPECT_TRUE(consumed);
  EXPECT_FALSE(failed);
  const emu::Counters c = emu::counters();
  EXPECT_EQ(c.allocs, 1u);
  EXPECT_EQ(c.frees, 1u);
  EXPECT_EQ(c.misuses, 0u);
  EXPECT_EQ(c.liveBlocks, liveBefore);
}

TEST(RpcBufferAllocation, BlocksComeFromTheSystemHeapAndGoBackOnLastRelease) {
  emu::reset();
  quorvix::RpcBuffer a = quorvix::allocRpcBuffer(100);
  ASSERT_TRUE(a);
  quorvix::RpcBuffer b = a;
  const std::vector<emu::BlockInfo> live = emu::liveBlocks();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].addr, a.get());
  EXPECT_EQ(live[0].size, 100);
  a.reset();
  EXPECT_EQ(emu::counters().liveBlocks, 1u);
  b.reset();
  EXPECT_EQ(emu::counters().liveBlocks, 0u);

  // An empty buffer frees nothing: a failed rpcmem_alloc, and a size no block can have.
  emu::failRpcmemAllocAt(1);
  quorvix::RpcBuffer none = quorvix::allocRpcBuffer(100);
  EXPECT_FALSE(none);
  EXPECT_FALSE(quorvix::allocRpcBuffer(0));
  EXPECT_FALSE(quorvix::allocRpcBuffer(-1));
  none.reset();
  const emu::Counters c = emu::counters();
  EXPECT_EQ(c.allocs, 1u);
  EXPECT_EQ(c.frees, 1u);
  EXPECT_EQ(c.misuses, 0u);
}

}  // namespace
