// The per-frame path in counts rather than time: the heap allocations one QnnDspAlgoProcess
// makes, and the bytes the RPC layer copies for it.
//
// Allocations are counted by replacing the global allocation functions of this program. Each
// one notes its caller's return address, so that an allocation made by the library's own code
// is told apart from one made by the emulator underneath it; and the whole count of a frame is
// compared with that of the same calls made directly, which also catches an allocation the
// library causes through a function of the C++ runtime.
#include <link.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "fastrpc/emu_control.h"
#include "platform/fastrpc.h"

#if defined(__SANITIZE_ADDRESS__)
#define QBENCH_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QBENCH_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef QBENCH_COUNTS_ALLOCATIONS
#define QBENCH_COUNTS_ALLOCATIONS 1
#endif

#if QBENCH_COUNTS_ALLOCATIONS
namespace {

// Where the allocations of a stretch of code came from, by the object their caller lies in.
struct Tally {
  uint64_t library = 0;   // libquorvix_cdsp.so
  uint64_t rpc = 0;       // the emulated RPC layer, libcdsprpc.so
  uint64_t skeleton = 0;  // the reference skeleton, libquorvix_skel.so
  uint64_t other = 0;     // anything else: the C++ runtime, the C library, this program
  bool operator==(const Tally& o) const {
    return library == o.library && rpc == o.rpc && skeleton == o.skeleton && other == o.other;
  }
};

std::ostream& operator<<(std::ostream& os, const Tally& t) {
  return os << "{library " << t.library << ", rpc " << t.rpc << ", skeleton " << t.skeleton
            << ", other " << t.other << "}";
}

struct Range {
  const char* name;
  uintptr_t begin = 0;
  uintptr_t end = 0;
  bool holds(uintptr_t at) const { return at >= begin && at < end; }
};

enum Object { kLibrary, kRpc, kSkeleton, kObjects };
Range gRanges[kObjects] = {{"libquorvix_cdsp.so"}, {"libcdsprpc.so"}, {"libquorvix_skel.so"}};

std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gCounts[kObjects + 1];

inline void noteAllocation(void* caller) {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  const auto at = reinterpret_cast<uintptr_t>(caller);
  int object = 0;
  while (object < kObjects && !gRanges[object].holds(at)) ++object;
  gCounts[object].fetch_add(1, std::memory_order_relaxed);
}

// Counts the allocations `op` makes.
template <typename Op>
Tally countAllocations(Op&& op) {
  for (auto& c : gCounts) c = 0;
  gCounting = true;
  op();
  gCounting = false;
  return Tally{gCounts[kLibrary], gCounts[kRpc], gCounts[kSkeleton], gCounts[kObjects]};
}

// The executable ranges of the loaded objects that the tally tells apart.
int findObjects(dl_phdr_info* info, size_t, void*) {
  for (Range& r : gRanges) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, r.name) == nullptr) continue;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
      const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
      if (r.begin == 0 || begin < r.begin) r.begin = begin;
      if (begin + ph.p_memsz > r.end) r.end = begin + ph.p_memsz;
    }
  }
  return 0;
}

// Call with the skeleton loaded, that is with a session open.
bool locateObjects() {
  for (Range& r : gRanges) r = Range{r.name};
  dl_iterate_phdr(findObjects, nullptr);
  for (const Range& r : gRanges) {
    if (r.begin >= r.end) return false;
  }
  return true;
}

}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  noteAllocation(__builtin_return_address(0));
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  noteAllocation(__builtin_return_address(0));
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  noteAllocation(__builtin_return_address(0));
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  noteAllocation(__builtin_return_address(0));
  return __libc_memalign(alignment, n);
}
void* memalign(size_t alignment, size_t n) {
  noteAllocation(__builtin_return_address(0));
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  noteAllocation(__builtin_return_address(0));
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}  // extern "C"

namespace {
void* newOrThrow(size_t n, void* caller) {
  noteAllocation(caller);
  void* p = __libc_malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* newAligned(size_t n, std::align_val_t a, void* caller) {
  noteAllocation(caller);
  return __libc_memalign(static_cast<size_t>(a), n != 0 ? n : 1);
}
}  // namespace

void* operator new(size_t n) { return newOrThrow(n, __builtin_return_address(0)); }
void* operator new[](size_t n) { return newOrThrow(n, __builtin_return_address(0)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  noteAllocation(__builtin_return_address(0));
  return __libc_malloc(n != 0 ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  noteAllocation(__builtin_return_address(0));
  return __libc_malloc(n != 0 ? n : 1);
}
void* operator new(size_t n, std::align_val_t a) {
  void* p = newAligned(n, a, __builtin_return_address(0));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n, std::align_val_t a) {
  void* p = newAligned(n, a, __builtin_return_address(0));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return newAligned(n, a, __builtin_return_address(0));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return newAligned(n, a, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
#endif  // QBENCH_COUNTS_ALLOCATIONS

namespace {

class PerfFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // A device's RPC layer keeps no call log; the emulator's allocates one record per call.
    emu::setCallLogEnabled(false);
    emu::reset();
  }
  void TearDown() override { emu::setCallLogEnabled(true); }
};

// A context binary whose model takes width x height frames, on disk for the test's duration.
struct ModelFile {
  ModelFile(uint32_t width, uint32_t height) {
    std::string error;
    const std::vector<uint8_t> bytes = qbench::makeContextBinary(width, height, 0, error);
    EXPECT_FALSE(bytes.empty()) << error;
    file = std::make_unique<qbench::TempFile>(bytes);
    EXPECT_TRUE(file->ok());
  }
  std::unique_ptr<qbench::TempFile> file;
};

#if QBENCH_COUNTS_ALLOCATIONS
// Process may allocate nothing, on its first frame (when lazy bindings are resolved) as on its
// ten-thousandth, neither in its own code nor through the C++ runtime; in steady state a frame
// costs exactly the allocations of the same calls made directly.
TEST_F(PerfFrame, ProcessAllocatesNothingAtTheFirstAndTheTenThousandthFrame) {
  ModelFile model(1, 1);
  qbench::Instance instance(model.file->path());
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(locateObjects());
  qbench::Frame frame(1, 1, 1);
  auto process = [&] {
    EXPECT_EQ(QnnDspAlgoProcess(instance.get(), &frame.param, sizeof frame.param), 0);
  };
  auto direct = [&] { EXPECT_EQ(qbench::directFrame(instance.session(), frame.param), 0); };

  const Tally first = countAllocations(process);
  for (int i = 2; i < 10000; ++i) process();
  const Tally tenThousandth = countAllocations(process);
  const Tally direct10001 = countAllocations(direct);

  EXPECT_EQ((std::pair{first.library, first.other}), (std::pair<uint64_t, uint64_t>{0, 0}))
      << first;
  EXPECT_EQ(tenThousandth, direct10001);
  EXPECT_EQ((std::pair{tenThousandth.library, tenThousandth.other}),
            (std::pair<uint64_t, uint64_t>{0, 0}));
  // What the emulator allocates per frame underneath, for the record of the run.
  RecordProperty("frame_allocations_below_the_library",
                 std::to_string(tenThousandth.rpc + tenThousandth.skeleton));
}

// The tally sees an allocation that the library makes: Init allocates its record with new.
TEST_F(PerfFrame, AllocationTallySeesTheLibrarysOwnAllocations) {
  ModelFile model(1, 1);
  qbench::Instance warm(model.file->path());  // loads the skeleton, so that it can be located
  ASSERT_TRUE(warm.ok());
  ASSERT_TRUE(locateObjects());
  QnnDspHandle* handle = nullptr;
  const QnnDspInitParam p = qbench::initParamFor(model.file->path().c_str());
  const Tally init = countAllocations([&] { ASSERT_EQ(QnnDspAlgoInit(&handle, &p, sizeof p), 0); });
  EXPECT_GE(init.library, 1u) << init;
  EXPECT_EQ(QnnDspAlgoDeinit(&handle), 0);
}
#else
TEST_F(PerfFrame, ProcessAllocatesNothingAtTheFirstAndTheTenThousandthFrame) {
  GTEST_SKIP() << "the sanitizer owns the allocation functions";
}
#endif  // QBENCH_COUNTS_ALLOCATIONS

// With both images registered, the RPC layer copies the 44-byte primary block and nothing else:
// the image bytes are mapped, in and out, whatever the frame's size.
TEST_F(PerfFrame, RegisteredFrameCopiesOnlyThePrimaryBlock) {
  struct Case {
    uint32_t width, height;
  };
  for (const Case& c : {Case{1, 1}, Case{4, 3}, Case{640, 480}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ModelFile model(c.width, c.height);
    qbench::Instance instance(model.file->path());
    ASSERT_TRUE(instance.ok());
    qbench::Frame frame(static_cast<int32_t>(c.width), static_cast<int32_t>(c.height), 1);
    ASSERT_EQ(QnnDspAlgoProcess(instance.get(), &frame.param, sizeof frame.param), 0);
    const emu::InvokeStats stats = emu::counters().lastInvoke;
    const uint64_t imageBytes = 2ull * c.width * c.height;
    EXPECT_EQ((std::pair{stats.bytesCopied, stats.bytesMapped}),
              (std::pair<uint64_t, uint64_t>{44, 2 * imageBytes}));
  }
}

// The same frame with its images in plain heap memory, not registered: the counter then shows
// every image byte copied in and out, so the figure above is not one it gives regardless.
TEST_F(PerfFrame, UnregisteredHeapFrameIsCopied) {
  ModelFile model(4, 3);
  qbench::Instance instance(model.file->path());
  ASSERT_TRUE(instance.ok());
  std::vector<uint16_t> in(12, 7), out(12, 0);
  uint32_t block[11] = {1, 1, 0, 4, 3, 8, 3, 10, 12, 12, 0};
  RemoteArg args[3];
  args[0].buf = {block, sizeof block};
  args[1].buf = {in.data(), 24};
  args[2].buf = {out.data(), 24};
  ASSERT_EQ(remote_handle64_invoke(instance.session(), 0x03020100, args), 0);
  const emu::InvokeStats stats = emu::counters().lastInvoke;
  EXPECT_EQ((std::pair{stats.bytesCopied, stats.bytesMapped}),
            (std::pair<uint64_t, uint64_t>{44 + 24 + 24, 0}));
}

}  // namespace
