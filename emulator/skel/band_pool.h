// The skeleton's worker threads: a frame is cut into row bands that the calling thread and the
// workers take in turn, as the DSP runs its vector units on several hardware threads. The
// threads are started once and kept; a frame only wakes them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace skel {

class BandPool {
 public:
  // One task over bands [0, count): called once per band, from any of the pool's threads.
  using Task = void (*)(void* context, unsigned band);

  // `workers` threads besides the caller's; 0 runs every band on the caller.
  explicit BandPool(unsigned workers);
  // Stops and joins the workers. No run() may be in progress.
  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  // Runs task(context, b) for every b in [0, bands) and returns when all have returned. The
  // caller takes bands too. A run() that finds another one in progress (two sessions' frames at
  // once) runs all of its bands on its own thread rather than wait.
  void run(unsigned bands, Task task, void* context);

  // The caller and the workers.
  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

 private:
  void work();
  // Takes bands of the current job until none is left.
  void drain(uint64_t generation, Task task, void* context, unsigned bands);

  std::mutex busy_;  // held by the run() that owns the workers

  std::mutex mutex_;
  std::condition_variable wake_;      // workers: a job or the stop
  std::condition_variable finished_;  // the caller: every band done and every worker out
  uint64_t generation_ = 0;           // counts jobs; a worker looks at each job once
  bool stop_ = false;
  Task task_ = nullptr;
  void* context_ = nullptr;
  unsigned bands_ = 0;
  unsigned done_ = 0;  // bands of the current job finished
  // The current job's generation (low 32 bits) in the high half, its next band in the low half.
  std::atomic<uint64_t> next_{0};

  std::vector<std::thread> workers_;
};

// The threads this process may run on (its CPU affinity, so that `taskset` narrows it), at
// least 1.
unsigned usableCpus();

}  // namespace skel
