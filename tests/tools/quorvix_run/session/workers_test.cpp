// quorvix-run's worker pool where the system refuses it threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "refused_threads.h"
#include "workers.h"

namespace {

// A machine that refuses threads (ulimit -u, ulimit -v) gets a run whose tasks all run, on the
// submitting thread, not an exception through the frame loop after Init.
TEST(WorkerPool, RunsEveryTaskWhenTheSystemRefusesItsThreads) {
  if (quorvix_test::RefusedThreads::kUnderQemu) {
    GTEST_SKIP() << "held by the native runs: qemu takes tens of seconds to refuse a thread";
  }
  const quorvix_test::RefusedThreads refused;
  ASSERT_TRUE(quorvix_test::RefusedThreads::inEffect());
  std::atomic<int> ran{0};
  {
    quorvix_run::WorkerPool pool(4);
    EXPECT_EQ(pool.size(), 1u);
    for (int i = 0; i < 5; ++i) pool.submit([&ran] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 5);
}

// Tasks run first in, first out, and closing the pool runs every task still queued before its
// threads end: the frames a run queued are read and written, not dropped at the end of the
// loop. Guards against workers that leave on closing with tasks in the queue.
TEST(WorkerPool, ClosingRunsTheQueuedTasksInOrder) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::vector<int> order;
  std::thread release;
  {
    quorvix_run::WorkerPool pool(1);
    // The one thread is held in the first task until the pool is being closed, so that every
    // later task is still queued then.
    pool.submit([&] {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return released; });
    });
    for (int i = 0; i < 100; ++i) {
      pool.submit([&order, &m, i] {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
      });
    }
    release = std::thread([&] {
      std::lock_guard<std::mutex> lock(m);
      released = true;
      cv.notify_all();
    });
    // The pool closes here, with the tasks queued or running.
  }
  release.join();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

}  // namespace
