#include "engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fastrpc.h"
#include "problems.h"
#include "workers.h"

namespace quorvix_run {
namespace {

// One frame buffer in shared memory, as the camera pipeline allocates it: system heap, default
// flags, named by the descriptor that rpcmem_to_fd gives.
struct SharedFrame {
  void* addr = nullptr;
  int fd = -1;
  int bytes = 0;

  SharedFrame() = default;
  SharedFrame(const SharedFrame&) = delete;
  SharedFrame& operator=(const SharedFrame&) = delete;
  ~SharedFrame() {
    if (addr != nullptr) rpcmem_free(addr);
  }

  bool allocate(int size) {
    addr = rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, size);
    if (addr == nullptr) return false;
    fd = rpcmem_to_fd(addr);
    bytes = size;
    return fd >= 0;
  }
  uint16_t* pixels() const { return static_cast<uint16_t*>(addr); }
};

// One frame in flight: its pair of shared-memory buffers and where the frame is on its way.
struct Slot {
  enum class Stage {
    Free,      // waiting for its next frame
    Reading,   // a worker reads the frame into the input buffer
    Ready,     // read (or failed to be read): the call thread takes it
    Called,    // the output is there; a worker prepares it
    Prepared,  // the committer takes it
  };
  SharedFrame in, out;
  SharedFrame baselineIn, baselineOut;  // against a baseline only: A's pair
  Stage stage = Stage::Free;
  uint64_t frame = 0;
  bool failed = false;  // reading or preparing the frame failed, with `error`
  bool outOfMemory = false;  // for want of memory, and `error` may be empty
  std::string error;
  Image input;  // the frame as read, for the consumer, or an image file on its way to `in`
  uint32_t bandsLeft = 0;  // of the frame's reading
};

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Memory that runs out (a limit on address space, ulimit -v) in any of the loop's threads fails
// the frame: the run stops there and ends as after any failed frame, Deinit included. The
// threads only raise a flag, as building a message needs memory too; the call thread says it
// once the loop is over.
// A commit runs behind the calls: its frame is then earlier than the frames done (the calls that
// returned, as the summary and the timings count them), and the line says both.
std::string outOfMemory(uint64_t frame, bool writing, uint64_t done, uint64_t frames) {
  return "out of memory at frame " + std::to_string(frame) +
         (writing ? " while its output was made or written (" + std::to_string(done) + " of " +
                        std::to_string(frames) + " frames done; the files of frames before " +
                        std::to_string(frame) + " are kept)"
                  : std::string()) +
         "; give fewer --workers and --buffers, or more memory (ulimit -v)";
}

}  // namespace

Library::~Library() {
  if (handle != nullptr) dlclose(handle);
}

bool Library::load(const std::string& path) {
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    sayProblem("cannot load the library %s: %s", path.c_str(), why != nullptr ? why : "unknown error");
    return false;
  }
  init = reinterpret_cast<decltype(init)>(dlsym(handle, "QnnDspAlgoInit"));
  process = reinterpret_cast<decltype(process)>(dlsym(handle, "QnnDspAlgoProcess"));
  deinit = reinterpret_cast<decltype(deinit)>(dlsym(handle, "QnnDspAlgoDeinit"));
  if (init == nullptr || process == nullptr || deinit == nullptr) {
    // Name what is missing: a build that lacks one entry point is another fault than a library
    // of another interface.
    std::vector<const char*> missing;
    if (init == nullptr) missing.push_back("QnnDspAlgoInit");
    if (process == nullptr) missing.push_back("QnnDspAlgoProcess");
    if (deinit == nullptr) missing.push_back("QnnDspAlgoDeinit");
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
      names += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + std::string(missing[i]);
    }
    std::fprintf(stderr, "quorvix-run: %s does not export %s\n", path.c_str(), names.c_str());
    return false;
  }
  return true;
}

std::string Library::loadedFile() const {
  // dladdr, not dlinfo: it is on every platform the tool runs on. The object holding an entry
  // point is the one dlopen gave, also when a name without a slash was found by its search.
  Dl_info info{};
  if (init == nullptr || dladdr(reinterpret_cast<void*>(init), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  return info.dli_fname;
}

namespace {

// The frame loop's threads and what they share. The call thread (runFrames' caller) runs every
// library call; workers read frames and prepare outputs; the committer commits outputs in frame
// order and hands each freed pair to the next frame. Frame f always takes pair f % buffers, so
// the frames of a pair follow each other and each stage waits for one pair's stage only.
class Pipeline {
 public:
  Pipeline(const FrameLoop& loop, const FrameConsumer& consume, std::vector<Slot>& slots)
      : loop_(loop), consume_(consume), slots_(slots), workers_(workerCount(loop)) {}

  // Touches every page of the pool once, on the workers, before the loop's clock starts: a
  // camera allocates its buffers before it streams, and the first frames would otherwise pay
  // for the pages' first faults, which at 4K cost more than a frame call.
  void touchBuffers() {
    size_t left = slots_.size();
    size_t submitted = 0;
    try {
      for (Slot& slot : slots_) {
        workers_.submit([this, &slot, &left] {
          std::memset(slot.in.addr, 0, static_cast<size_t>(slot.in.bytes));
          std::memset(slot.out.addr, 0, static_cast<size_t>(slot.out.bytes));
          if (slot.baselineIn.addr != nullptr) {
            std::memset(slot.baselineIn.addr, 0, static_cast<size_t>(slot.baselineIn.bytes));
            std::memset(slot.baselineOut.addr, 0, static_cast<size_t>(slot.baselineOut.bytes));
          }
          {
            std::lock_guard<std::mutex> lock(mutex_);
            --left;
          }
          changed_.notify_all();
        });
        ++submitted;
      }
    } catch (const std::bad_alloc&) {
      // The tasks queued hold `left`: they run to the end before it goes.
      std::unique_lock<std::mutex> lock(mutex_);
      left -= slots_.size() - submitted;
      changed_.wait(lock, [&] { return left == 0; });
      throw;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return left == 0; });
  }

  void start() {
    for (uint64_t f = 0; f < loop_.frames && f < slots_.size(); ++f) read(f);
    auto commit = [this] { commitInOrder(); };
    committer_ = loop_.startCommitter ? loop_.startCommitter(commit) : std::thread(commit);
  }

  // The pair of frame f once read; null once the committer stopped the run.
  Slot* ready(uint64_t f) {
    Slot& slot = slotOf(f);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return commitFailed_ || (slot.frame == f && slot.stage == Slot::Stage::Ready);
    });
    return commitFailed_ ? nullptr : &slot;
  }

  // Frame f's output is there: prepare it on a worker.
  void called(Slot& slot) {
    // Without a preparation the committer takes the frame at once, a hand-over fewer.
    if (!consume_.prepare) return setStage(slot, Slot::Stage::Prepared);
    setStage(slot, Slot::Stage::Called);
    try {
      submitPreparation(slot);
    } catch (const std::bad_alloc&) {  // the committer waits for this frame: it gets its failure
      slot.failed = true;
      slot.outOfMemory = true;
      setStage(slot, Slot::Stage::Prepared);
    }
  }

  void submitPreparation(Slot& slot) {
    workers_.submit([this, &slot] {
      if (loop_.trace != nullptr) loop_.trace->nameWorkerOnce("worker");
      std::string error;
      bool prepared;
      try {
        prepared = consume_.prepare(view(slot), error);
      } catch (const std::bad_alloc&) {  // an exception would end the process from this thread
        prepared = false;
        slot.outOfMemory = true;
      }
      if (!prepared) {
        slot.failed = true;
        slot.error = std::move(error);
      }
      setStage(slot, Slot::Stage::Prepared);
    });
  }

  // The call thread is done: frames below `framesCalled` are committed (unless a commit fails),
  // then the committer and every worker finish.
  void finish(uint64_t framesCalled) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callsEnded_ = true;
      framesCalled_ = framesCalled;
    }
    changed_.notify_all();
    // A start that ran out of memory may have started no committer.
    if (committer_.joinable()) committer_.join();
  }

  bool commitFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commitFailed_;
  }
  const std::string& commitError() const { return commitError_; }
  // The frame whose commit failed for want of memory, if that was why.
  std::optional<uint64_t> commitOutOfMemory() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commitOutOfMemory_ ? std::optional<uint64_t>(failedFrame_) : std::nullopt;
  }

 private:
  static uint32_t workerCount(const FrameLoop& loop) {
    return loop.workers != 0 ? loop.workers : usableCpus();
  }

  Slot& slotOf(uint64_t f) { return slots_[static_cast<size_t>(f % slots_.size())]; }

  void setStage(Slot& slot, Slot::Stage stage) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.stage = stage;
    }
    changed_.notify_all();
  }

  FrameView view(const Slot& slot) const {
    FrameView v;
    v.index = slot.frame;
    v.slot = static_cast<uint32_t>(&slot - slots_.data());
    v.input = &slot.input;
    v.output = slot.out.pixels();
    v.baselineOutput = slot.baselineOut.addr != nullptr ? slot.baselineOut.pixels() : nullptr;
    v.width = loop_.inputs->width();
    v.height = loop_.inputs->height();
    return v;
  }

  // Reads frame f into its pair on the workers, as a camera fills the buffers it is handed
  // back. A frame that reads in rows is read in bands, one per worker up to one per 256 KiB, so
  // that each frame is there soon after its pair is free and frames get ready in their order:
  // read whole, side by side, the first frame shared the memory's speed with all the others and
  // came last.
  void read(uint64_t f) {
    Slot& slot = slotOf(f);
    const FrameSource& inputs = *loop_.inputs;
    const uint32_t bands =
        inputs.readsRows()
            ? std::clamp<uint32_t>(static_cast<uint32_t>(slot.in.bytes >> 18), 1,
                                   std::min(workers_.size(), inputs.height()))
            : 1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.frame = f;
      slot.failed = false;
      slot.outOfMemory = false;
      slot.error.clear();
      slot.stage = Slot::Stage::Reading;
      slot.bandsLeft = bands;
    }
    if (loop_.keepInputs && inputs.readsRows()) {
      slot.input.width = inputs.width();
      slot.input.height = inputs.height();
      slot.input.pixels.resize(size_t{inputs.width()} * inputs.height());
    }
    for (uint32_t band = 0; band < bands; ++band) {
      workers_.submit([this, &slot, band, bands] { readBand(slot, band, bands); });
    }
  }

  void readBand(Slot& slot, uint32_t band, uint32_t bands) {
    const FrameSource& inputs = *loop_.inputs;
    const auto index = static_cast<size_t>(slot.frame % inputs.size());
    const uint32_t height = inputs.height();
    const uint32_t firstRow = static_cast<uint32_t>(uint64_t{height} * band / bands);
    const uint32_t endRow = static_cast<uint32_t>(uint64_t{height} * (band + 1) / bands);
    const size_t offset = size_t{firstRow} * inputs.width();
    const size_t count = size_t{endRow - firstRow} * inputs.width();
    if (loop_.trace != nullptr) loop_.trace->nameWorkerOnce("worker");
    const auto frame = static_cast<int64_t>(slot.frame);
    std::string error;
    bool ok;
    bool noMemory = false;
    try {
      TraceScope step(loop_.trace, "read and decode", frame);
      if (bands > 1 && loop_.trace != nullptr) {  // no string built per band without a trace
        step.detail("rows " + std::to_string(firstRow) + " to " + std::to_string(endRow - 1));
      }
      if (!inputs.readsRows()) {
        ok = loop_.keepInputs ? inputs.read(index, slot.input, error)
                              : inputs.readInto(index, slot.in.pixels(), slot.input, error);
      } else {
        ok = inputs.readRowsInto(index, firstRow, endRow - firstRow, slot.in.pixels() + offset,
                                 error);
      }
    } catch (const std::bad_alloc&) {  // an exception would end the process from this thread
      ok = false;
      noMemory = true;
    }
    if (ok) {
      TraceScope step(loop_.trace, "fill buffers", frame);
      if (loop_.keepInputs && !inputs.readsRows()) {
        std::memcpy(slot.in.addr, slot.input.pixels.data(), count * sizeof(uint16_t));
      } else if (loop_.keepInputs) {
        std::memcpy(slot.input.pixels.data() + offset, slot.in.pixels() + offset,
                    count * sizeof(uint16_t));
      }
      // A frame that the DSP does not write must not show the previous frame's output. A pair's
      // first frame finds it cleared by touchBuffers, so the first frames, whose reading
      // the first calls wait for, write half as much.
      if (slot.frame >= slots_.size()) {
        std::memset(slot.out.pixels() + offset, 0, count * sizeof(uint16_t));
      }
      // A's input is B's, copied from the one read: the DSP may write the buffer it is given,
      // and each instance must see the frame as read.
      if (slot.baselineIn.addr != nullptr) {
        std::memcpy(slot.baselineIn.pixels() + offset, slot.in.pixels() + offset,
                    count * sizeof(uint16_t));
        if (slot.frame >= slots_.size()) {
          std::memset(slot.baselineOut.pixels() + offset, 0, count * sizeof(uint16_t));
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ok && !slot.failed) {
        slot.failed = true;
        slot.outOfMemory = noMemory;
        slot.error = std::move(error);
      }
      if (--slot.bandsLeft == 0) slot.stage = Slot::Stage::Ready;
    }
    changed_.notify_all();
  }

  void commitInOrder() {
    if (loop_.trace != nullptr) loop_.trace->nameThread("committer");
    for (uint64_t f = 0;; ++f) {
      Slot& slot = slotOf(f);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
          return (callsEnded_ && f >= framesCalled_) ||
                 (slot.frame == f && slot.stage == Slot::Stage::Prepared);
        });
        if (callsEnded_ && f >= framesCalled_) return;
      }
      std::string error = std::move(slot.error);
      if (slot.failed || !commitAndReadNext(f, slot, error)) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          commitFailed_ = true;
          commitOutOfMemory_ = commitOutOfMemory_ || slot.outOfMemory;
          failedFrame_ = f;
          commitError_ = std::move(error);
        }
        changed_.notify_all();
        return;
      }
    }
  }

  // Commits frame f and hands its pair to the frame that follows it in the pair.
  bool commitAndReadNext(uint64_t f, Slot& slot, std::string& error) {
    try {
      if (!consume_.commit(view(slot), error)) return false;
      setStage(slot, Slot::Stage::Free);
      if (f + slots_.size() < loop_.frames) read(f + slots_.size());
      return true;
    } catch (const std::bad_alloc&) {  // an exception would end the process from this thread
      std::lock_guard<std::mutex> lock(mutex_);
      commitOutOfMemory_ = true;
      return false;
    }
  }

  const FrameLoop& loop_;
  const FrameConsumer& consume_;
  std::vector<Slot>& slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool callsEnded_ = false;
  uint64_t framesCalled_ = 0;
  bool commitFailed_ = false;
  std::string commitError_;
  bool commitOutOfMemory_ = false;  // the failed commit's frame ran out of memory
  uint64_t failedFrame_ = 0;
  std::thread committer_;
  // Last: destroyed first, so that every task has run before the slots and the lock go.
  WorkerPool workers_;
};

}  // namespace

bool runFrames(const FrameLoop& loop, QnnDspHandle*& handle, const FrameConsumer& consume,
               LoopResult& result) {
  const FrameSource& inputs = *loop.inputs;
  const size_t pixels = size_t{inputs.width()} * inputs.height();
  // The image readers keep width * height below 2^30, so the byte length fits the signed 32
  // bits that the shared-memory allocator and the buffer descriptor take.
  const int bytes = static_cast<int>(pixels * sizeof(uint16_t));
  std::vector<Slot> slots(loop.buffers);
  for (Slot& slot : slots) {
    TraceScope step(loop.trace, "allocate a buffer pair");
    const bool baseline = loop.baselineHandle != nullptr;
    if (!slot.in.allocate(bytes) || !slot.out.allocate(bytes) ||
        (baseline && (!slot.baselineIn.allocate(bytes) || !slot.baselineOut.allocate(bytes)))) {
      result.error = "cannot allocate " + std::to_string(loop.buffers * (baseline ? 2 : 1)) +
                     " pairs of shared-memory frames of " + std::to_string(bytes) +
                     " bytes" + (baseline ? " (the subject's and the baseline's)" : "") +
                     "; try fewer --buffers";
      return false;
    }
  }

  std::optional<TraceScope> starting;  // the pool's threads, which the pipeline owns
  starting.emplace(loop.trace, "start the workers");
  Pipeline pipeline(loop, consume, slots);
  starting.reset();
  QnnDspProcessParam param = loop.frameParam;
  auto loopStart = Clock::now();
  try {
    {
      TraceScope step(loop.trace, "clear the buffer pool");
      pipeline.touchBuffers();
    }
    loopStart = Clock::now();
    TraceScope step(loop.trace, "queue the first reads");
    pipeline.start();
  } catch (const std::system_error& e) {
    // The workers' tasks queued so far finish when the pipeline goes; no frame has run.
    result.error = std::string("cannot start the thread that commits the outputs: ") + e.what() +
                   "; the limit on threads or on address space (ulimit -u, ulimit -v) is reached";
    pipeline.finish(0);
    return false;
  } catch (const std::bad_alloc&) {
    pipeline.finish(0);
    result.error = outOfMemory(0, false, 0, loop.frames);
    return false;
  }
  // One instance's side of the loop: its library, its handle, its frame's parameters and what
  // its calls give. The subject's figures are the loop's own; a baseline's its own fields.
  struct Instance {
    Library* lib;
    const QnnDspInitParam* initParam;
    QnnDspHandle** handle;
    QnnDspProcessParam* param;
    const std::function<void(const FrameCall&)>* onCall;
    LatencyHistogram* latency;
    Recoveries* recoveries;
    uint64_t* failedCalls;
    bool isBaseline;
    const char *process, *deinit, *init;
  };
  Instance subject{loop.lib, loop.initParam, &handle, &param, &loop.onCall, &result.latency,
                   &result.recoveries, &result.failedCalls, false, "QnnDspAlgoProcess",
                   "QnnDspAlgoDeinit", "QnnDspAlgoInit"};
  QnnDspProcessParam baselineParam = loop.frameParam;
  std::optional<Instance> baseline;
  if (loop.baselineHandle != nullptr) {
    baseline = Instance{loop.baselineLib, loop.baselineInitParam, loop.baselineHandle,
                        &baselineParam, &loop.onBaselineCall, &result.baselineLatency,
                        &result.baselineRecoveries, &result.baselineFailedCalls, true,
                        "QnnDspAlgoProcess (baseline)", "QnnDspAlgoDeinit (baseline)",
                        "QnnDspAlgoInit (baseline)"};
  }
  const char* const who = loop.baselineHandle != nullptr ? " (subject)" : "";
  // Frame f's call on one instance, with its recoveries: true once it returned 0.
  const auto callInstance = [&](Instance& in, uint64_t f) {
    const char* const tag = in.isBaseline ? " (baseline)" : who;
    uint32_t restarts = 0;
    Clock::time_point failedAt{};
    for (;;) {
      int32_t r;
      Clock::time_point start, end;
      {
        LibraryCall call(loop.trace, in.process, static_cast<int64_t>(f));
        start = Clock::now();
        r = in.lib->process(*in.handle, in.param, sizeof *in.param);
        end = Clock::now();
        call.result(r);
      }
      const double ms = msBetween(start, end);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
      if (*in.onCall) (*in.onCall)({f, ms * 1000.0, r, (ns + 50) / 100});
      if (loop.verbose || r != 0) {
        std::printf("QnnDspAlgoProcess frame %llu%s -> %d (%.3f ms)\n",
                    static_cast<unsigned long long>(f), tag, r, ms);
      }
      if (r == 0) {
        in.latency->add(ms);
        if (restarts > 0) {
          const Recovery recovery{f, restarts, msBetween(failedAt, end)};
          in.recoveries->add(recovery);
          if (loop.onRecovery && !in.isBaseline) loop.onRecovery(recovery);
          if (loop.trace != nullptr) {
            loop.trace->instant("recovered", TraceCategory::Tool, loop.trace->now(),
                                static_cast<int64_t>(f), false,
                                "after " + std::to_string(restarts) + " restart" +
                                    (restarts == 1 ? "" : "s") + tag);
          }
        }
        return true;
      }
      ++*in.failedCalls;
      // A recovery is timed from the start of the call that failed first: what the frame cost
      // beyond a good call includes that call.
      if (restarts == 0) failedAt = start;
      if (restarts >= loop.recover) break;
      if (loop.stop != nullptr && loop.stop->load() != 0) {
        result.interrupted = true;
        break;
      }
      ++restarts;
      // The instance may be lost with the DSP: start it again, as the pipeline would.
      if (loop.trace != nullptr) {
        loop.trace->instant("recovery", TraceCategory::Tool, loop.trace->now(),
                            static_cast<int64_t>(f), false,
                            "Deinit and Init, " + std::to_string(restarts) + " of at most " +
                                std::to_string(loop.recover) + tag);
      }
      int32_t deinitResult, initResult;
      {
        LibraryCall call(loop.trace, in.deinit, static_cast<int64_t>(f));
        deinitResult = in.lib->deinit(in.handle);
        call.result(deinitResult);
      }
      {
        LibraryCall call(loop.trace, in.init, static_cast<int64_t>(f));
        initResult = in.lib->init(in.handle, in.initParam, sizeof *in.initParam);
        call.result(initResult);
      }
      std::printf("recovery %u of frame %llu%s: QnnDspAlgoDeinit -> %d, QnnDspAlgoInit -> %d\n",
                  restarts, static_cast<unsigned long long>(f), tag, deinitResult, initResult);
      if (initResult != 0) {
        *in.handle = nullptr;
        result.error = std::string("the Init of a recovery") +
                       (in.isBaseline ? " of the baseline" : "") +
                       " failed; the library log names the failing step";
        break;
      }
    }
    if (in.isBaseline) result.baselineFailed = true;
    return false;
  };
  auto lastProgress = loopStart;
  std::string readError;  // frame f could not be read: the frames before it have run
  try {
    for (uint64_t f = 0; f < loop.frames; ++f) {
      Slot* p;
      {
        TraceScope step(loop.trace, "wait for the frame", static_cast<int64_t>(f));
        p = pipeline.ready(f);
      }
      if (p == nullptr) break;  // a commit failed: the committer said why
      if (p->failed) {
        if (p->outOfMemory) result.outOfMemory = true;
        readError = std::move(p->error);
        break;
      }
      if (loop.stop != nullptr && loop.stop->load() != 0) {
        result.interrupted = true;
        break;
      }
      param.frameIndex = static_cast<int32_t>(f);
      param.inputBuffer = QnnDspBuffer{p->in.addr, p->in.fd, bytes, 0};
      param.outputBuffer = QnnDspBuffer{p->out.addr, p->out.fd, bytes, 0};
      subject.param = &param;
      bool ok;
      if (baseline.has_value()) {
        baselineParam.frameIndex = param.frameIndex;
        baselineParam.inputBuffer = QnnDspBuffer{p->baselineIn.addr, p->baselineIn.fd, bytes, 0};
        baselineParam.outputBuffer =
            QnnDspBuffer{p->baselineOut.addr, p->baselineOut.fd, bytes, 0};
        // A B on even frames, B A on odd ones: each instance runs first as often as second, and
        // a change of the machine's speed between two calls falls on both alike.
        Instance& first = f % 2 == 0 ? *baseline : subject;
        Instance& second = f % 2 == 0 ? subject : *baseline;
        ok = callInstance(first, f);
        if (ok) ok = callInstance(second, f);
      } else {
        ok = callInstance(subject, f);
      }
      if (!ok && result.interrupted) break;
      if (!ok) {
        result.frameFailed = true;
        break;
      }
      ++result.framesDone;
      pipeline.called(*p);
      const auto now = Clock::now();
      if (now - lastProgress >= std::chrono::seconds(1) && result.framesDone < loop.frames) {
        lastProgress = now;
        const double elapsed = msBetween(loopStart, now) / 1000.0;
        std::printf("  ... %llu/%llu frames, %.1f frames per second\n",
                    static_cast<unsigned long long>(result.framesDone),
                    static_cast<unsigned long long>(loop.frames), result.framesDone / elapsed);
        std::fflush(stdout);
      }
    }
  } catch (const std::bad_alloc&) {
    // The frames called so far are committed as after any failed frame.
    result.outOfMemory = true;
  }
  // The frames that ran are committed, unless a commit fails first.
  {
    TraceScope step(loop.trace, "wait for the outputs");
    pipeline.finish(result.framesDone);
  }
  result.loopMs = msBetween(loopStart, Clock::now());
  const std::optional<uint64_t> commitOutOfMemory = pipeline.commitOutOfMemory();
  if (result.outOfMemory || commitOutOfMemory) {
    // Whichever thread it was, one line; the frames before it are committed.
    result.outOfMemory = true;
    result.error = outOfMemory(commitOutOfMemory.value_or(result.framesDone),
                               commitOutOfMemory.has_value(), result.framesDone, loop.frames);
    return true;
  }
  if (pipeline.commitFailed()) {
    result.consumerFailed = true;
    result.error = pipeline.commitError();
  }
  if (!readError.empty() && !result.frameFailed && !result.consumerFailed) {
    result.readFailed = true;
    result.error = readError;
  }
  return true;
}

}  // namespace quorvix_run
