#include "band_pool.h"

#include <sched.h>

#include <exception>

namespace skel {

BandPool::BandPool(unsigned workers) {
  // A thread the system refuses (a limit on processes or on address space, as `ulimit -v` sets)
  // leaves fewer workers, not an aborted host: the bands run on the threads there are, the
  // caller's at least.
  try {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::exception&) {
  }
}

BandPool::~BandPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

// A band is taken by counting `next_` up within its job: a worker that copied an older job's
// task and context finds another generation in `next_` and takes nothing of the new job.
void BandPool::drain(uint64_t generation, Task task, void* context, unsigned bands) {
  for (;;) {
    uint64_t current = next_.load(std::memory_order_relaxed);
    unsigned band;
    do {
      band = static_cast<unsigned>(current & 0xffffffffu);
      if ((current >> 32) != (generation & 0xffffffffu) || band >= bands) return;
    } while (!next_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    task(context, band);
    std::lock_guard<std::mutex> lock(mutex_);
    if (++done_ == bands) finished_.notify_one();
  }
}

void BandPool::work() {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    const Task task = task_;
    void* const context = context_;
    const unsigned bands = bands_;
    lock.unlock();
    drain(seen, task, context, bands);
    lock.lock();
  }
}

void BandPool::run(unsigned bands, Task task, void* context) {
  std::unique_lock<std::mutex> own(busy_, std::try_to_lock);
  if (!own.owns_lock() || workers_.empty() || bands < 2) {
    for (unsigned band = 0; band < bands; ++band) task(context, band);
    return;
  }
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = ++generation_;
    task_ = task;
    context_ = context;
    bands_ = bands;
    done_ = 0;
    next_.store((generation & 0xffffffffu) << 32, std::memory_order_relaxed);
  }
  wake_.notify_all();
  drain(generation, task, context, bands);
  // Once every band is done no thread runs this job's task again: a worker late to wake finds
  // its bands taken.
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] { return done_ == bands; });
}

unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace skel
