// quorvix-run's call pipeline (runFrames) with each of its failures injected where it happens:
// through the consumer the run passes in, the frame source's file, the shared-memory allocator
// and a library whose entry points the test supplies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fastrpc/emu_control.h"
#include "engine.h"
#include "frame_source.h"

namespace {

using quorvix_run::FrameConsumer;
using quorvix_run::FrameLoop;
using quorvix_run::FrameView;
using quorvix_run::LoopResult;

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kFrames = 8;
constexpr uint64_t kAt = 4;  // the frame that fails
constexpr uint32_t kSide = 4;
constexpr uint32_t kBuffers = 2;

// The library's part, reached from its Init parameter (the first member) and its handle, so that
// no global holds it: Process fails the frame `failFrame` once, Init fails once `initFails`.
struct FakeDsp {
  QnnDspInitParam param{};
  uint64_t failFrame = kNever;
  bool initFails = false;
  int deinits = 0, inits = 0;
  quorvix_run::Library lib;  // the fake's entry points, as a loaded library gives them

  FakeDsp();
};

QnnDspHandle* asHandle(FakeDsp* dsp) { return reinterpret_cast<QnnDspHandle*>(dsp); }

int32_t fakeProcess(QnnDspHandle* handle, const QnnDspProcessParam* param, uint64_t) {
  auto* dsp = reinterpret_cast<FakeDsp*>(handle);
  if (dsp == nullptr) return 3;
  if (static_cast<uint64_t>(param->frameIndex) == dsp->failFrame) {
    dsp->failFrame = kNever;
    return 7;
  }
  auto* out = static_cast<uint16_t*>(param->outputBuffer.addr);
  out[0] = static_cast<uint16_t>(param->frameIndex + 1);
  return 0;
}

int32_t fakeInit(QnnDspHandle** handle, const QnnDspInitParam* param, uint64_t) {
  auto* dsp = const_cast<FakeDsp*>(reinterpret_cast<const FakeDsp*>(param));
  ++dsp->inits;
  if (dsp->initFails) return 5;
  *handle = asHandle(dsp);
  return 0;
}

int32_t fakeDeinit(QnnDspHandle** handle) {
  if (*handle != nullptr) ++reinterpret_cast<FakeDsp*>(*handle)->deinits;
  *handle = nullptr;
  return 0;
}

FakeDsp::FakeDsp() {
  lib.init = fakeInit;
  lib.process = fakeProcess;
  lib.deinit = fakeDeinit;
}

// A loop of kFrames frames of `inputs` on the fake library of `dsp`.
FrameLoop loopOver(FakeDsp& dsp, const quorvix_run::FrameSource& inputs, uint32_t buffers,
                   uint32_t workers) {
  FrameLoop loop;
  loop.lib = &dsp.lib;
  loop.initParam = &dsp.param;
  loop.inputs = &inputs;
  loop.frames = kFrames;
  loop.buffers = buffers;
  loop.workers = workers;
  return loop;
}

// One frame of kSide x kSide held in memory, every sample 1.
void holdOneFrame(quorvix_run::FrameSource& inputs) {
  quorvix_run::Image frame;
  frame.width = kSide;
  frame.height = kSide;
  frame.pixels.assign(kSide * kSide, 1);
  inputs.hold(frame);
}

enum class Fault { None, ReadFails, PrepareFails, PrepareOutOfMemory, CommitFails,
                   CommitOutOfMemory, RecoveryInitFails };

struct Case {
  const char* name;
  Fault fault;
  uint64_t framesDone;     // the frames called, at most; at least kAt + 1 past a failed output
  uint64_t committed;      // the frames committed, in order from 0
  bool readFailed, frameFailed, consumerFailed, outOfMemory;
  const char* error;       // a part of the line for the user; empty: none
};

// The row's name for gtest's messages, rather than its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The frames called when an output fails: the failed frame's own call, and the calls of the
// frames after it whose pairs were free, as far as the call thread got before it saw the
// failure; never one whose pair the failed frame holds.
constexpr uint64_t kCalledPastAFailedOutput = kAt + kBuffers;

class Pipeline : public ::testing::TestWithParam<Case> {};

TEST_P(Pipeline, StopsAtTheFailedFrameWithTheFramesBeforeItCommitted) {
  const Case& c = GetParam();
  // A raw file of kFrames frames; for a read that fails mid-run it loses its second half after
  // it was checked, as a file on a failing disk or cut by another program does.
  char path[] = "/tmp/quorvix-engine-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::vector<uint16_t> pixels(kSide * kSide * kFrames, 1);
  ASSERT_EQ(write(fd, pixels.data(), pixels.size() * 2), static_cast<ssize_t>(pixels.size() * 2));
  quorvix_run::FrameSource inputs;
  std::string error;
  ASSERT_TRUE(inputs.open(path, kSide, kSide, error)) << error;
  if (c.fault == Fault::ReadFails) {
    ASSERT_EQ(ftruncate(fd, kSide * kSide * 2 * kAt), 0);
  }
  close(fd);
  unlink(path);

  FakeDsp dsp;
  if (c.fault == Fault::RecoveryInitFails) {
    dsp.failFrame = kAt;
    dsp.initFails = true;
  }
  FrameLoop loop = loopOver(dsp, inputs, kBuffers, 2);
  // Room for a second restart, which a failed Init must not take: the instance is gone.
  loop.recover = 2;

  std::vector<uint64_t> committed;
  FrameConsumer consume;
  consume.prepare = [&](const FrameView& frame, std::string& why) {
    if (frame.output[0] != frame.index + 1) {
      why = "frame " + std::to_string(frame.index) + " holds another frame's output";
      return false;
    }
    if (frame.index != kAt) return true;
    if (c.fault == Fault::PrepareOutOfMemory) throw std::bad_alloc();
    if (c.fault != Fault::PrepareFails) return true;
    why = "cannot encode frame 4";
    return false;
  };
  consume.commit = [&](const FrameView& frame, std::string& why) {
    if (frame.index == kAt && c.fault == Fault::CommitOutOfMemory) throw std::bad_alloc();
    if (frame.index == kAt && c.fault == Fault::CommitFails) {
      why = "cannot write frame 4";
      return false;
    }
    committed.push_back(frame.index);
    return true;
  };

  QnnDspHandle* handle = asHandle(&dsp);
  LoopResult result;
  ASSERT_TRUE(quorvix_run::runFrames(loop, handle, consume, result)) << result.error;
  if (c.framesDone == kCalledPastAFailedOutput) {
    EXPECT_GE(result.framesDone, kAt + 1);
    EXPECT_LE(result.framesDone, kCalledPastAFailedOutput);
  } else {
    EXPECT_EQ(result.framesDone, c.framesDone);
  }
  std::vector<uint64_t> expected;
  for (uint64_t f = 0; f < c.committed; ++f) expected.push_back(f);
  EXPECT_EQ(committed, expected);
  EXPECT_EQ(result.readFailed, c.readFailed);
  EXPECT_EQ(result.frameFailed, c.frameFailed);
  EXPECT_EQ(result.consumerFailed, c.consumerFailed);
  EXPECT_EQ(result.outOfMemory, c.outOfMemory);
  if (c.error[0] == '\0') {
    EXPECT_EQ(result.error, "");
  } else {
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
  }
  if (c.fault == Fault::RecoveryInitFails) {
    // The failed Init leaves no instance for the session's Deinit to take down twice.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(dsp.deinits, 1);
    EXPECT_EQ(dsp.inits, 1);
  } else {
    EXPECT_EQ(handle, asHandle(&dsp));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Pipeline,
    ::testing::Values(
        Case{"None", Fault::None, kFrames, kFrames, false, false, false, false, ""},
        Case{"ReadFails", Fault::ReadFails, kAt, kAt, true, false, false, false, "frame"},
        Case{"PrepareFails", Fault::PrepareFails, kCalledPastAFailedOutput, kAt, false, false, true, false,
             "cannot encode frame 4"},
        Case{"PrepareOutOfMemory", Fault::PrepareOutOfMemory, kCalledPastAFailedOutput, kAt, false, false, false,
             true, "out of memory at frame 4"},
        Case{"CommitFails", Fault::CommitFails, kCalledPastAFailedOutput, kAt, false, false, true, false,
             "cannot write frame 4"},
        Case{"CommitOutOfMemory", Fault::CommitOutOfMemory, kCalledPastAFailedOutput, kAt, false, false, false,
             true, "out of memory at frame 4"},
        Case{"RecoveryInitFails", Fault::RecoveryInitFails, kAt, kAt, false, true, false, false,
             "the Init of a recovery failed"}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// A committer thread that the system refuses ends the run before any frame, with a line that
// names the limit, and no output committed; the reads already queued finish before the pool goes.
TEST(PipelineStart, RefusedCommitterStopsTheRunBeforeAnyFrame) {
  quorvix_run::FrameSource inputs;
  holdOneFrame(inputs);
  FakeDsp dsp;
  FrameLoop loop = loopOver(dsp, inputs, kBuffers, 2);
  int refusals = 0;
  loop.startCommitter = [&](std::function<void()>) -> std::thread {
    ++refusals;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  int commits = 0;
  FrameConsumer consume;
  consume.commit = [&](const FrameView&, std::string&) { return ++commits, true; };
  QnnDspHandle* handle = asHandle(&dsp);
  LoopResult result;
  EXPECT_FALSE(quorvix_run::runFrames(loop, handle, consume, result));
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(result.error.rfind("cannot start the thread that commits the outputs: ", 0), 0u)
      << result.error;
  EXPECT_NE(result.error.find("(ulimit -u, ulimit -v)"), std::string::npos) << result.error;
  EXPECT_EQ(result.framesDone, 0u);
  EXPECT_EQ(commits, 0);
  EXPECT_EQ(handle, asHandle(&dsp));
}

// A pool that cannot be allocated is refused before any frame, with the figure to change.
TEST(PipelineStart, RefusesAPoolThatCannotBeAllocated) {
  quorvix_run::FrameSource inputs;
  holdOneFrame(inputs);
  FakeDsp dsp;
  const FrameLoop loop = loopOver(dsp, inputs, 2, 1);
  int calls = 0;
  FrameConsumer consume;
  consume.commit = [&](const FrameView&, std::string&) { return ++calls, true; };
  emu::failRpcmemAllocAt(3);  // the second pair's input buffer
  QnnDspHandle* handle = asHandle(&dsp);
  LoopResult result;
  EXPECT_FALSE(quorvix_run::runFrames(loop, handle, consume, result));
  emu::failRpcmemAllocAt(0);
  EXPECT_EQ(result.error,
            "cannot allocate 2 pairs of shared-memory frames of 32 bytes; try fewer --buffers");
  EXPECT_EQ(result.framesDone, 0u);
  EXPECT_EQ(calls, 0);
}

}  // namespace
