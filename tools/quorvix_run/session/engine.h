// The part of quorvix-run that drives the library: loading it, the shared-memory frames, and the
// frame loop with its buffer pool and its recovery from failed frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "image_io.h"
#include "quorvix_cdsp.h"
#include "frame_source.h"
#include "trace.h"

namespace quorvix_run {

// The three entry points, resolved from the library that dlopen loaded.
struct Library {
  void* handle = nullptr;
  decltype(&QnnDspAlgoInit) init = nullptr;
  decltype(&QnnDspAlgoProcess) process = nullptr;
  decltype(&QnnDspAlgoDeinit) deinit = nullptr;

  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();
  // False, with a line on stderr, when the library does not load or lacks an entry point.
  bool load(const std::string& path);
  // The file the loader took, as it names it (dlopen finds a name without a slash by its own
  // search, which includes the libraries already loaded); empty if it cannot say.
  std::string loadedFile() const;
};

struct FrameLoop {
  Library* lib = nullptr;
  const QnnDspInitParam* initParam = nullptr;  // for the Init of a recovery
  QnnDspProcessParam frameParam{};             // everything but the buffers and the frame index
  const FrameSource* inputs = nullptr;         // frame i is frame i % size
  uint64_t frames = 0;
  uint32_t buffers = 3;  // shared-memory buffer pairs in the pool: the frames in flight at once
  uint32_t workers = 0;  // threads that read and hand on frames; 0: one per usable CPU
  uint32_t recover = 0;  // restarts allowed in a row for one frame
  bool keepInputs = false;  // the consumer sees each frame's input as read
  bool verbose = false;
  // Non-zero once the run is to stop: no new frame is taken, the running call returns first.
  const std::atomic<int>* stop = nullptr;
  TraceRecorder* trace = nullptr;  // the run's timeline, or null
  // Against a baseline: A's instance, called beside `handle`'s on every frame, the two in the
  // order A B, B A, A B, ... so that a drift of the machine's speed falls on both alike. Null:
  // one instance. Its input buffer is its own, filled from the same read: the DSP may write
  // its input. A failed call of it is recovered as the subject's are, on its own instance.
  Library* baselineLib = nullptr;
  const QnnDspInitParam* baselineInitParam = nullptr;
  QnnDspHandle** baselineHandle = nullptr;
  // Each QnnDspAlgoProcess call as it returns, on the calling thread; may be empty: the
  // subject's, and the baseline's.
  std::function<void(const FrameCall&)> onCall;
  std::function<void(const FrameCall&)> onBaselineCall;
  // Each recovered frame once its retry succeeded, on the calling thread; may be empty.
  std::function<void(const Recovery&)> onRecovery;
  // Starts the thread that commits the outputs; empty: std::thread. Tests pass one that refuses,
  // as a limit on threads (ulimit -u) does, by throwing std::system_error.
  std::function<std::thread(std::function<void()>)> startCommitter;
};

struct LoopResult {
  LatencyHistogram latency;  // of the successful calls
  Recoveries recoveries;
  uint64_t framesDone = 0;
  uint64_t failedCalls = 0;
  bool frameFailed = false;  // a frame failed for good: the run stopped there
  bool baselineFailed = false;  // that frame's failing call was the baseline's
  // Against a baseline, A's: its successful calls, its recoveries and its failed calls.
  LatencyHistogram baselineLatency;
  Recoveries baselineRecoveries;
  uint64_t baselineFailedCalls = 0;
  bool consumerFailed = false;
  bool readFailed = false;   // an input frame could not be read: the run stopped there
  bool interrupted = false;  // loop.stop was set: the run stopped before the frames were done
  bool outOfMemory = false;  // the call thread ran out of memory: the run stopped there
  std::string error;         // why the run stopped early, for the user
  double loopMs = 0;
};

// A frame's output as the consumer sees it, valid until its commit returns.
struct FrameView {
  uint64_t index = 0;
  uint32_t slot = 0;            // the buffer pair it holds, below FrameLoop::buffers
  const Image* input = nullptr;  // the frame as read, with FrameLoop::keepInputs (the DSP may use
                                 // the input buffer as it likes), else empty
  const uint16_t* output = nullptr;
  const uint16_t* baselineOutput = nullptr;  // A's output against a baseline, else null
  uint32_t width = 0, height = 0;
};

// What a run does with each output. `prepare` runs on a worker, for several frames at once and
// in any order: the work that needs this frame alone; it may be empty, when there is none.
// `commit` runs after it, one frame at a time in frame order: what follows the order of the
// frames. A slot's frames follow each other, so state kept per slot needs no lock. False from
// either stops the run there, with `error` for the user.
struct FrameConsumer {
  std::function<bool(const FrameView& frame, std::string& error)> prepare;
  std::function<bool(const FrameView& frame, std::string& error)> commit;
};

// Runs loop.frames frames on `handle`. Workers read each input frame into a free buffer pair
// ahead of the running frame and prepare outputs behind it; outputs are committed in frame order;
// no more frames are held than the pool has pairs; every library call stays on the calling
// thread. A failed frame is retried after Deinit and Init while loop.recover allows it; `handle`
// is then the new instance (null when an Init failed). False when the pool cannot be allocated.
bool runFrames(const FrameLoop& loop, QnnDspHandle*& handle, const FrameConsumer& consume,
               LoopResult& result);

}  // namespace quorvix_run
