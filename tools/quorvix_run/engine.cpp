#include "engine.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/fastrpc.h"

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

struct BufferPair {
  SharedFrame in, out;
  uint64_t frame = 0;
  Image input;  // the frame as read, for the consumer: the DSP may use the input buffer as it likes
};

// A queue between two threads; pop waits for an entry and gives false once the queue is closed
// and empty.
template <typename T>
class Channel {
 public:
  void push(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
  }
  bool pop(T& value) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    value = std::move(items_.front());
    items_.pop_front();
    return true;
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

Library::~Library() {
  if (handle != nullptr) dlclose(handle);
}

bool Library::load(const std::string& path) {
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "quorvix-run: cannot load the library %s: %s\n", path.c_str(),
                 why != nullptr ? why : "unknown error");
    return false;
  }
  init = reinterpret_cast<decltype(init)>(dlsym(handle, "QnnDspAlgoInit"));
  process = reinterpret_cast<decltype(process)>(dlsym(handle, "QnnDspAlgoProcess"));
  deinit = reinterpret_cast<decltype(deinit)>(dlsym(handle, "QnnDspAlgoDeinit"));
  if (init == nullptr || process == nullptr || deinit == nullptr) {
    std::fprintf(stderr,
                 "quorvix-run: %s does not export QnnDspAlgoInit, QnnDspAlgoProcess and "
                 "QnnDspAlgoDeinit\n",
                 path.c_str());
    return false;
  }
  return true;
}

bool runFrames(const FrameLoop& loop, QnnDspHandle*& handle, const FrameConsumer& consume,
               LoopResult& result) {
  FrameSource& inputs = *loop.inputs;
  const size_t pixels = size_t{inputs.width()} * inputs.height();
  // The image readers keep width * height below 2^30, so the byte length fits the signed 32
  // bits that the shared-memory allocator and the buffer descriptor take.
  const int bytes = static_cast<int>(pixels * sizeof(uint16_t));
  std::vector<std::unique_ptr<BufferPair>> pairs;
  for (uint32_t i = 0; i < loop.buffers; ++i) {
    pairs.push_back(std::make_unique<BufferPair>());
    if (!pairs.back()->in.allocate(bytes) || !pairs.back()->out.allocate(bytes)) {
      result.error = "cannot allocate " + std::to_string(loop.buffers) +
                     " pairs of shared-memory frames of " + std::to_string(bytes) +
                     " bytes; try fewer --buffers";
      return false;
    }
  }

  Channel<BufferPair*> empty, filled, done;
  for (auto& p : pairs) empty.push(p.get());

  // The producer, as a camera fills the buffers it is handed back.
  std::string readError;  // written by the producer before it closes `filled`
  std::thread producer([&] {
    for (uint64_t i = 0; i < loop.frames; ++i) {
      BufferPair* p = nullptr;
      if (!empty.pop(p)) break;
      p->frame = i;
      if (!inputs.read(static_cast<size_t>(i % inputs.size()), p->input, readError)) {
        empty.push(p);
        break;
      }
      std::memcpy(p->in.addr, p->input.pixels.data(), static_cast<size_t>(bytes));
      // A frame that the DSP does not write must not show the previous frame's output.
      std::memset(p->out.addr, 0, static_cast<size_t>(bytes));
      filled.push(p);
    }
    filled.close();
  });

  // The consumer: outputs leave in frame order, and their buffers go back to the producer.
  std::mutex consumerMutex;
  bool consumerStopped = false;
  std::string consumerError;
  std::thread consumer([&] {
    BufferPair* p = nullptr;
    while (done.pop(p)) {
      std::string error;
      bool ok;
      {
        std::lock_guard<std::mutex> lock(consumerMutex);
        ok = !consumerStopped;
      }
      if (ok && !consume(p->frame, p->input, p->out.pixels(), error)) {
        std::lock_guard<std::mutex> lock(consumerMutex);
        consumerStopped = true;
        consumerError = error;
      }
      empty.push(p);
    }
  });

  QnnDspProcessParam param = loop.frameParam;
  const auto loopStart = Clock::now();
  auto lastProgress = loopStart;
  BufferPair* p = nullptr;
  while (filled.pop(p)) {
    {
      std::lock_guard<std::mutex> lock(consumerMutex);
      if (consumerStopped) {
        result.consumerFailed = true;
        result.error = consumerError;
        empty.push(p);
        break;
      }
    }
    param.frameIndex = static_cast<int32_t>(p->frame);
    param.inputBuffer = QnnDspBuffer{p->in.addr, p->in.fd, bytes, 0};
    param.outputBuffer = QnnDspBuffer{p->out.addr, p->out.fd, bytes, 0};
    uint32_t restarts = 0;
    Clock::time_point failedAt{};
    bool ok = false;
    for (;;) {
      const auto start = Clock::now();
      const int32_t r = loop.lib->process(handle, &param, sizeof param);
      const auto end = Clock::now();
      const double ms = msBetween(start, end);
      result.calls.push_back({p->frame, ms * 1000.0, r});
      if (loop.verbose || r != 0) {
        std::printf("QnnDspAlgoProcess frame %llu -> %d (%.3f ms)\n",
                    static_cast<unsigned long long>(p->frame), r, ms);
      }
      if (r == 0) {
        result.frameMs.push_back(ms);
        if (restarts > 0) result.recoveries.push_back({p->frame, restarts, msBetween(failedAt, end)});
        ok = true;
        break;
      }
      ++result.failedCalls;
      if (restarts == 0) failedAt = end;
      if (restarts >= loop.recover) break;
      ++restarts;
      // The instance may be lost with the DSP: start it again, as the pipeline would.
      const int32_t deinitResult = loop.lib->deinit(&handle);
      const int32_t initResult = loop.lib->init(&handle, loop.initParam, sizeof *loop.initParam);
      std::printf("recovery %u of frame %llu: QnnDspAlgoDeinit -> %d, QnnDspAlgoInit -> %d\n",
                  restarts, static_cast<unsigned long long>(p->frame), deinitResult, initResult);
      if (initResult != 0) {
        handle = nullptr;
        result.error = "the Init of a recovery failed; the library log names the failing step";
        break;
      }
    }
    if (!ok) {
      result.frameFailed = true;
      empty.push(p);
      break;
    }
    ++result.framesDone;
    done.push(p);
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
  // Stop the producer (it may wait for a buffer) and let the consumer finish what is done.
  empty.close();
  producer.join();
  done.close();
  consumer.join();
  result.loopMs = msBetween(loopStart, Clock::now());
  if (!result.consumerFailed && consumerStopped) {
    result.consumerFailed = true;
    result.error = consumerError;
  }
  // The producer closed `filled` early: the frames before the one it could not read have run.
  if (!readError.empty() && !result.frameFailed && !result.consumerFailed) {
    result.readFailed = true;
    result.error = readError;
  }
  return true;
}

}  // namespace quorvix_run
