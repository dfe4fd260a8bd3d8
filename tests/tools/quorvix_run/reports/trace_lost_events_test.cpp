// The trace recorder when memory runs out: each of its entry points drops the event, lets no
// exception out (they run in destructors and inside the emulator's calls), and the trace's
// finish fails with the reason, so that a trace with holes is not kept as whole. The allocations
// are refused by this program's own operator new while a test asks for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "trace.h"

namespace {
thread_local bool tRefuseAllocations = false;
}  // namespace

// Out of line, as replaced allocation functions are everywhere else: gcc at -Os inlines them into
// the deletes it can see and then takes a std::free of this new's block for a mismatch.
__attribute__((noinline)) void* operator new(size_t size) {
  if (tRefuseAllocations) throw std::bad_alloc();
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quorvix_run {
namespace {

// Refuses every allocation of the calling thread while it lives.
struct RefusedAllocations {
  RefusedAllocations() { tRefuseAllocations = true; }
  ~RefusedAllocations() { tRefuseAllocations = false; }
  RefusedAllocations(const RefusedAllocations&) = delete;
  RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};

// Guards against a lost event that leaves the trace called whole.
TEST(TraceLostEvents, AnEventLostForWantOfMemoryFailsTheFinish) {
  const std::string detail(200, 'd');  // longer than a string keeps inline
  const std::string name(200, 'n');
  struct Row {
    const char* what;
    std::function<void(TraceRecorder&)> record;
  };
  const Row rows[] = {
      {"a span", [&](TraceRecorder& t) { t.span("compute", TraceCategory::Tool, 0, 1, 0, std::nullopt, detail); }},
      {"an instant", [&](TraceRecorder& t) { t.instant("recovery", TraceCategory::Tool, 0, 0, false, detail); }},
      {"a thread's name", [&](TraceRecorder& t) { t.nameThread(name); }},
      {"a worker's name", [&](TraceRecorder& t) { t.nameWorkerOnce("worker"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string error;
    bool finished = true;
    {
      TraceRecorder trace(10);
      trace.streamTo(file);
      {
        const RefusedAllocations refused;
        row.record(trace);
      }
      trace.span("after", TraceCategory::Tool, 2, 3, 0);
      finished = trace.finish(error);
    }
    std::fclose(file);
    EXPECT_FALSE(finished);
    EXPECT_EQ(error, "events were lost for want of memory; give fewer --workers and --buffers, or more "
                     "memory (ulimit -v)");
  }
}

}  // namespace
}  // namespace quorvix_run
