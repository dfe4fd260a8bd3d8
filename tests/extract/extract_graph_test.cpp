/*
 * Runs quorvix::extractGraphInfo on context binaries written to a scratch directory and checks its
 * return code, out parameters, log lines, shared-memory calls and System library calls. The
 * fixture loads the System library into si and holds the out parameters, and run() passes them on.
 * Failures are injected through an environment setting for the System library and through the
 * number of the shared-memory allocation that is to fail, both set before the call. The emulator
 * is reset ahead of the call under test, so blocks that must not count as its allocations are
 * taken before the reset. The last test puts functions of its own in place of the System library.
 */
#include "extract/extract_graph.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ctxbin.h"
#include "fastrpc/emu_control.h"
#include "log_capture.h"
#include "source_records.h"
#include "test_env.h"

namespace {

using quorvix::GraphFlatBuffer;
using quorvix::GraphInfo;
using quorvix::RpcBuffer;
using quorvix::SystemInterface;
using quorvix::test::errorLine;
using quorvix::test::infoLine;
using quorvix::test::kSystemLib;
using quorvix::test::libraryLog;
using quorvix::test::LogCapture;
using quorvix::test::LogRecord;
using quorvix::test::ScopedEnv;
using quorvix::test::ScratchDir;
using quorvix::test::SystemCounters;
using Log = std::vector<LogRecord>;
using Record = std::array<uint8_t, 136>;

constexpr uint8_t kPrior = 0xcd;  // the flat record's bytes before the driver runs

// Two graphs; graph 0's first tensors use both quantization encodings and a rank above four.
ctxbin::ContextBinary twoGraphs() {
  ctxbin::Tensor in;
  in.id = 3;
  in.name = "image_in";
  in.type = 0;
  in.dataType = 0x0416;
  in.quantizeDefinition = 1;
  in.quantizationEncoding = 0;
  in.scale = 0.0078125f;
  in.offset = -128;
  in.dimensions = {1, 2160, 3840, 1};
  // Differs from the first input only in id and name, so a record built from the wrong input shows
  // up in those fields. The same tensor is graph 1's only input.
  ctxbin::Tensor in2 = in;
  in2.id = 4;
  in2.name = "gain";
  ctxbin::Tensor out;
  out.id = 9;
  out.name = "image_out";
  out.type = 1;
  out.dataType = 0x0216;
  out.quantizeDefinition = 1;
  out.quantizationEncoding = 1;
  out.axis = 3;
  out.scaleOffsets = {{0.5f, 1}, {0.25f, -2}};
  // Six dimensions, while the flat record has room for four.
  out.dimensions = {1, 1, 2160, 3840, 1, 1};
  ctxbin::ContextBinary b;
  b.graphs.resize(2);
  // Its 18 characters are cut to "quorvix_enhance", which fills the 15 exactly.
  b.graphs[0].name = "quorvix_enhance_4k";  // longer than the record's 15 characters
  b.graphs[0].inputs = {in, in2};
  b.graphs[0].outputs = {out};
  b.graphs[1].name = "second";
  b.graphs[1].inputs = {in2};
  b.graphs[1].outputs = {in};
  return b;
}

// A failure here is reported with EXPECT, since gtest's ASSERT macros need a function that returns
// void; the calling test goes on with whatever bytes were written.
std::vector<uint8_t> serialized(const ctxbin::ContextBinary& b) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(ctxbin::serialize(b, bytes, error)) << error;
  return bytes;
}

// The expected bytes are worked out from the model description by the ctxbin helper and not by the
// extraction code, so the two can be compared.
Record expectedRecord(const ctxbin::ContextBinary& b) {
  Record r;
  EXPECT_TRUE(ctxbin::expectedFlatRecord(b, r.data()));
  return r;
}

// Stands for a record nobody wrote to: a flat buffer that equals it after a call kept its fill
// pattern in all 136 bytes.
Record priorRecord() {
  Record r;
  r.fill(kPrior);
  return r;
}

class ExtractGraph : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body but still run TearDown.
  void SetUp() override {
    ASSERT_TRUE(counters.ready());
    ASSERT_EQ(quorvix::getModelSysCommonFrom(si, kSystemLib.c_str()), 0);
    flat.fill(kPrior);
  }
  void TearDown() override {
    // The handle is still null when SetUp stopped before the library was loaded.
    if (si.libraryHandle != nullptr) dlclose(si.libraryHandle);
    EXPECT_EQ(graphsInfo, nullptr) << "the graph list must not outlive the call";
  }

  // The 136 bytes of flat are passed as the record itself: 16 for the name, 4 + 4 for the two
  // counts and 2 * 56 for the two tensors.
  int32_t run(const char* path) {
    return quorvix::extractGraphInfo(&si, &graphsCount, &graphsInfo, &binaryBufferRPC, &holder,
                                     &binarySize, reinterpret_cast<GraphFlatBuffer*>(flat.data()),
                                     path);
  }
  // The rpcmem calls since the last emu::reset(). Each allocation is named in order ("A", "B",
  // ...), a free by the block it releases, and the holder's block from before is "held". Names
  // go by allocation rather than address, since a freed address is soon handed out again.
  std::vector<std::string> rpcmemCalls(const void* held) const {
    std::map<const void*, std::string> names;
    if (held != nullptr) names[held] = "held";
    char next = 'A';
    std::vector<std::string> calls;
    for (const emu::CallRecord& r : emu::callLog()) {
      if (r.kind == emu::CallKind::RpcmemAlloc) {
        // Assigning replaces an older name for the same address. If "held" is freed and its
        // address comes back as the second allocation, a later free of it reads "free B".
        names[r.addr] = std::string(1, next++);
        calls.push_back("alloc " + names[r.addr] + " " + std::to_string(r.size));
      } else if (r.kind == emu::CallKind::RpcmemFree) {
        // A free of an address that no logged allocation returned, and that is not the held block,
        // becomes "free unknown" and so fails the comparison.
        const auto found = names.find(r.addr);
        calls.push_back("free " + (found != names.end() ? found->second : "unknown"));
      }
    }
    return calls;
  }

  SystemCounters counters;
  SystemInterface si{};
  ScratchDir dir;
  uint32_t graphsCount = 0;
  GraphInfo** graphsInfo = nullptr;
  // Borrows the block that holder owns: on success both give the same address, and only holder
  // releases it.
  uint8_t* binaryBufferRPC = nullptr;
  RpcBuffer holder;
  uint32_t binarySize = 0;
  Record flat;
};

TEST_F(ExtractGraph, SuccessHandsOutACopyAndKeepsTwoBlocksAtMost) {
  // No injected failure, as nullopt also means in the failure table below.
  ScopedEnv fail(emusys::kFailEnv, std::nullopt);
  const ctxbin::ContextBinary model = twoGraphs();
  const std::vector<uint8_t> bytes = serialized(model);
  const std::string path = dir.file("model.ctx", bytes);
  const int len = static_cast<int>(bytes.size());
  // A holder that already owns a block of the same length: it is dropped before the new block
  // is taken, so the peak stays at two blocks.
  holder = quorvix::allocRpcBuffer(len);
  ASSERT_TRUE(holder);
  const void* held = holder.get();
  // Resetting after the holder's allocation keeps that block out of the call log, so "A" is the
  // first block the extraction takes. The block itself still counts as live.
  emu::reset();
  emu::resetPeak();

  LogCapture capture;
  ASSERT_EQ(run(path.c_str()), 0);
  EXPECT_EQ(libraryLog(capture),
            (Log{infoLine("[ReadBinaryFromFile.L] lengthC = " + std::to_string(len)),
                 infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 0"),
                 infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 1")}));
  EXPECT_EQ(flat, expectedRecord(model));
  ASSERT_TRUE(holder);
  EXPECT_EQ(binaryBufferRPC, holder.get());
  EXPECT_EQ(binarySize, static_cast<uint32_t>(len));
  // Compares the handed-out block with the file's bytes, which shows that the second block was
  // filled and not just allocated.
  EXPECT_EQ(std::vector<uint8_t>(holder.get(), holder.get() + len), bytes);
  EXPECT_EQ(graphsCount, 2u);

  // The block the System library parsed (A) is released before the return, and is not the one
  // handed out (B).
  const std::string size = std::to_string(len);
  EXPECT_EQ(rpcmemCalls(held), (std::vector<std::string>{"alloc A " + size, "free held",
                                                         "alloc B " + size, "free A"}));
  const emu::Counters c = emu::counters();
  // Traced in live blocks: the held one makes 1, A makes 2, freeing the held one 1, B 2 and
  // freeing A 1. The peak is therefore 2 * len; taking B before dropping the held block would make
  // it 3 * len.
  EXPECT_EQ(c.liveBlocks, 1u);
  EXPECT_EQ(c.peakLiveBytes, 2u * static_cast<uint64_t>(len));
  const QuorvixEmuSysCounts sys = counters.counts();
  // Plain totals are enough because this test runs the extraction once; the failure table repeats
  // it and has to compare differences.
  EXPECT_EQ(sys.create, 1u);
  EXPECT_EQ(sys.getBinaryInfo, 1u);
  EXPECT_EQ(sys.free, 1u);
  EXPECT_EQ(sys.liveContexts, 0u);
}

// The rows follow the order of the steps, each failing at the same step as the row before or a
// later one: read, create, get info, copy, free, second block. The expected counts, holder and
// record show how far the call got and that it cleaned up what it had taken.
TEST_F(ExtractGraph, FailureTable) {
  const ctxbin::ContextBinary model = twoGraphs();
  const std::vector<uint8_t> bytes = serialized(model);
  const std::string good = dir.file("model.ctx", bytes);
  const std::string lengthLine = "[ReadBinaryFromFile.L] lengthC = " + std::to_string(bytes.size());
  ctxbin::ContextBinary v3 = model;
  // The file is well formed and the System library accepts it, so the version is refused only when
  // the graph list is copied, after create and get info have succeeded.
  v3.binaryInfoVersion = 3;
  const std::string version3 = dir.file("v3.ctx", serialized(v3));
  ctxbin::ContextBinary noGraphs = model;
  noGraphs.graphs.clear();
  const std::vector<uint8_t> noGraphBytes = serialized(noGraphs);
  const std::string graphless = dir.file("nographs.ctx", noGraphBytes);
  const std::string missing = dir.path() + "/absent.ctx";
  const std::string empty = dir.file("empty.ctx", {});

  const LogRecord copyLine = errorLine(
      "[extractGraphInfo.L] interface copyMetadataToGraphsInfo function, failed Error code 0 \n");
  const Log extracting = {infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 0"),
                          infoLine("[copyGraphsInfo.L] Extracting graphsInfo for graph Idx: 1")};
  // A failed read leaves two lines, the reader's own with the cause and then this one from the
  // caller with the path.
  auto readFailed = [](const std::string& p) {
    return errorLine("[extractGraphInfo.L] ReadBinaryFromFile failed, filePath = " + p);
  };
  // Takes the first log by value and returns the joined copy, so the shared pieces such as
  // extracting stay as they are for other rows.
  auto with = [](Log a, const Log& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    const char* what;
    std::string path;
    // Pairs of call and error code separated by commas, such as "getinfo:88,free:66"; nullopt
    // injects nothing.
    std::optional<std::string> fail;  // the System library's injected failures
    // 0 fails no allocation, 1 the block the file is read into, 2 the block for the copy that is
    // handed out.
    int failRpcmemAt;
    Log log;
    // Calls made during this row alone. A failed create gives 1, 0, 0 because there is no context
    // to free; once create has succeeded, the free is expected even if a later step fails.
    uint32_t creates, getInfos, frees;
    bool holderReplaced;  // false: the holder still owns its earlier block
    // Only the "second block" row expects a filled record: it is written after the context is
    // freed and before the last allocation fails. A failed free therefore still leaves the earlier
    // bytes.
    Record flat;
  };
  const std::vector<Case> cases = {
      {"no file",
       missing,
       std::nullopt,
       0,
       {errorLine("[ReadBinaryFromFile.L] open file = " + missing +
                  " failed!, ERROR 2: No such file or directory [No such file or directory]"),
        readFailed(missing)},
       0,
       0,
       0,
       false,
       priorRecord()},
      {"empty file",
       empty,
       std::nullopt,
       0,
       {errorLine("[ReadBinaryFromFile.L] ftell failed!, ERROR 0: Success [Success]"),
        readFailed(empty)},
       0,
       0,
       0,
       false,
       priorRecord()},
      {"first block",
       good,
       std::nullopt,
       1,
       {errorLine("[ReadBinaryFromFile.L] malloc failed!"), readFailed(good)},
       0,
       0,
       0,
       false,
       priorRecord()},
      {"create",
       good,
       "create:77",
       0,
       {infoLine(lengthLine),
        errorLine("[extractGraphInfo.L] interface systemContextCreate function, "
                  "systemContextCreate failed Error code 77")},
       1,
       0,
       0,
       false,
       priorRecord()},
      // The code of the failed call is logged, not that of the free that follows it.
      {"get binary info",
       good,
       "getinfo:88,free:66",
       0,
       {infoLine(lengthLine),
        errorLine("[extractGraphInfo.L] interface systemContextGetBinaryInfo function, failed "
                  "Error code 88")},
       1,
       1,
       1,
       false,
       priorRecord()},
      {"copy: binary-info version 3",
       version3,
       std::nullopt,
       0,
       {infoLine(lengthLine), copyLine},
       1,
       1,
       1,
       false,
       priorRecord()},
      {"copy: no graph array",
       graphless,
       std::nullopt,
       0,
       {infoLine("[ReadBinaryFromFile.L] lengthC = " + std::to_string(noGraphBytes.size())),
        copyLine},
       1,
       1,
       1,
       false,
       priorRecord()},
      // The copied list is released here too (TearDown checks it is gone).
      {"free after a good copy", good, "free:99", 0,
       with(with({infoLine(lengthLine)}, extracting),
            {errorLine("[extractGraphInfo.L] interface systemContextFree function, failed Error "
                       "code 99 \n")}),
       1, 1, 1, false, priorRecord()},
      {"second block", good, std::nullopt, 2,
       with(with({infoLine(lengthLine)}, extracting),
            {errorLine("[extractGraphInfo.L] [QUORVIX] extractGraphInfo sharedPtr is nullptr \n")}),
       1, 1, 1, true, expectedRecord(model)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv fail(emusys::kFailEnv, c.fail);
    flat.fill(kPrior);
    // Gives the holder a block to lose. It must be taken before the failure is armed, or it would
    // itself be counted as allocation 1.
    holder = quorvix::allocRpcBuffer(16);
    ASSERT_TRUE(holder);
    const uint8_t* held = holder.get();
    binaryBufferRPC = reinterpret_cast<uint8_t*>(&flat);  // sentinels: written only on success
    binarySize = 12345;
    emu::reset();
    emu::failRpcmemAllocAt(c.failRpcmemAt);
    // The System library's counters run on from row to row, so each row compares against this
    // snapshot.
    QuorvixEmuSysCounts before = counters.counts();
    LogCapture capture;
    // The empty-file row logs the error number the thread already had and expects 0. Without this
    // line, the ENOENT left by the missing-file row could appear there.
    errno = 0;

    EXPECT_EQ(run(c.path.c_str()), -1);
    EXPECT_EQ(libraryLog(capture), c.log);
    const QuorvixEmuSysCounts after = counters.counts();
    EXPECT_EQ(after.create - before.create, c.creates);
    EXPECT_EQ(after.getBinaryInfo - before.getBinaryInfo, c.getInfos);
    EXPECT_EQ(after.free - before.free, c.frees);
    // Zero holds even for the rows whose free call reports an error: the emulated library no
    // longer counts the context as live.
    EXPECT_EQ(after.liveContexts, 0u);
    EXPECT_EQ(graphsInfo, nullptr);
    EXPECT_EQ(flat, c.flat);
    EXPECT_EQ(binaryBufferRPC, reinterpret_cast<uint8_t*>(&flat));
    EXPECT_EQ(binarySize, 12345u);
    // Only the holder's block may be left, and only when the holder was not replaced.
    if (c.holderReplaced) {
      // The earlier block is dropped before the second allocation is tried, so when that fails the
      // holder ends up empty and the old block cannot be recovered.
      EXPECT_FALSE(holder);
      EXPECT_EQ(emu::counters().liveBlocks, 0u);
    } else {
      EXPECT_EQ(holder.get(), held);
      EXPECT_EQ(emu::counters().liveBlocks, 1u);
    }
    // Disarms the failure so that the next row's 16-byte holder allocation cannot be the one that
    // fails.
    emu::failRpcmemAllocAt(0);
    holder.reset();
    graphsInfo = nullptr;  // a leaked list is reported by the leak checker, not hidden here
  }
}

// Each row spoils one argument and leaves the others valid, so the refusal can only come from that
// argument. The rows share one holder and one record without restoring them, because no row may
// change either.
TEST_F(ExtractGraph, InvalidInputTouchesNothing) {
  const std::string path = dir.file("model.ctx", serialized(twoGraphs()));
  holder = quorvix::allocRpcBuffer(16);
  const uint8_t* held = holder.get();
  auto* record = reinterpret_cast<GraphFlatBuffer*>(flat.data());
  SystemInterface noFree = si;
  // Only the copy loses its entry; si keeps its full table for the other rows. The missing
  // function must be noticed up front, before the file is read or a context is created.
  noFree.entries.systemContextFree = nullptr;
  struct Case {
    const char* what;
    const SystemInterface* system;
    uint32_t* count;
    GraphInfo*** list;
    GraphFlatBuffer* flat;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"system interface", nullptr, &graphsCount, &graphsInfo, record, path.c_str()},
      {"graph count", &si, nullptr, &graphsInfo, record, path.c_str()},
      {"graph list", &si, &graphsCount, nullptr, record, path.c_str()},
      {"flat record", &si, &graphsCount, &graphsInfo, nullptr, path.c_str()},
      {"path", &si, &graphsCount, &graphsInfo, record, nullptr},
      {"interface without its free function", &noFree, &graphsCount, &graphsInfo, record,
       path.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu::reset();
    LogCapture capture;
    EXPECT_EQ(quorvix::extractGraphInfo(c.system, c.count, c.list, &binaryBufferRPC, &holder,
                                        &binarySize, c.flat, c.path),
              -1);
    EXPECT_EQ(libraryLog(capture),
              Log{errorLine("[extractGraphInfo.L] extractGraphInfo get invalid input (nullptr)")});
    EXPECT_EQ(emu::counters().allocs, 0u);  // the file was not read
    EXPECT_EQ(counters.counts().create, 0u);
    EXPECT_EQ(holder.get(), held);
    EXPECT_EQ(flat, priorRecord());
  }
}

// A System library that describes a binary with a graph array but no graphs. The emulated one
// never does (it hands out a null array then), so this one stands in for it.
struct EmptyListSystem {
  // Its address serves as the context handle, which lets free recognise the handle that create
  // gave out.
  static inline int context = 0;
  static inline qnnsys::GraphInfoRecord unread{};
  // Static because the caller receives a pointer to it and reads it after getInfo has returned.
  static inline qnnsys::BinaryInfoRecord info{};
  static inline int frees = 0;
  static uint64_t create(qnnsys::SystemContext* slot) {
    *slot = &context;
    return 0;
  }
  static uint64_t getInfo(qnnsys::SystemContext, const void*, uint64_t,
                          const qnnsys::BinaryInfoRecord** out, uint64_t* size) {
    info.version = 1;
    info.numGraphs = 0;
    // A non-null array with a count of 0 passes a null check, so only a check of the count can
    // stop graph 0 from being read.
    info.graphs = &unread;
    *out = &info;
    *size = sizeof(info);
    return 0;
  }
  static uint64_t free(qnnsys::SystemContext c) {
    ++frees;
    // A foreign handle gives error 1, which would make the extraction log a failed free and break
    // the log comparison.
    return c == &context ? 0 : 1;
  }
};

TEST_F(ExtractGraph, EmptyGraphListFailsWithoutReadingAGraph) {
  const std::string path = dir.file("model.ctx", {1, 2, 3, 4});
  SystemInterface fake{};
  fake.entries.systemContextCreate = &EmptyListSystem::create;
  fake.entries.systemContextGetBinaryInfo = &EmptyListSystem::getInfo;
  fake.entries.systemContextFree = &EmptyListSystem::free;
  EmptyListSystem::frees = 0;
  emu::reset();
  LogCapture capture;
  // Spelled out because run() always passes the fixture's si.
  EXPECT_EQ(quorvix::extractGraphInfo(&fake, &graphsCount, &graphsInfo, &binaryBufferRPC, &holder,
                                      &binarySize, reinterpret_cast<GraphFlatBuffer*>(flat.data()),
                                      path.c_str()),
            -1);
  // No "Extracting graphsInfo" line is expected, as there is no graph to copy, and the error is
  // not the one for a failed copy: an empty list is refused by a check of its own.
  EXPECT_EQ(libraryLog(capture),
            (Log{infoLine("[ReadBinaryFromFile.L] lengthC = 4"),
                 errorLine("[extractGraphInfo.L] the context binary describes no graph, nothing to "
                           "hand to the DSP")}));
  EXPECT_EQ(EmptyListSystem::frees, 1);
  EXPECT_EQ(graphsCount, 0u);
  EXPECT_EQ(flat, priorRecord());
  // The holder was empty from the start, so this shows that no copy was handed out; the live count
  // below shows that the 4-byte block read from the file was released.
  EXPECT_FALSE(holder);
  EXPECT_EQ(emu::counters().liveBlocks, 0u);
}

}  // namespace
