// The threads that read, compare and write frames for quorvix-run while the library's calls run on
// the instance's own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvix_run {

// The CPUs this process may run on (its affinity mask, so that `taskset -c 0,1` gives 2), at
// least 1.
uint32_t usableCpus();

// A fixed set of threads taking tasks first in, first out. Tasks must not throw: a task says its
// failure through what it writes, as the frame loop reads it.
class WorkerPool {
 public:
  explicit WorkerPool(uint32_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Runs the tasks still queued, then joins every thread.
  ~WorkerPool();

  void submit(std::function<void()> task);
  // The tasks that run at once: the threads, or 1 when submit() runs them itself.
  uint32_t size() const { return threads_.empty() ? 1 : static_cast<uint32_t>(threads_.size()); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvix_run
