// quorvix-run's worker pool where the system refuses it threads.
#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace
