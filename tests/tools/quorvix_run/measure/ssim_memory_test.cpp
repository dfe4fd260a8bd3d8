// The comparison's working memory, counted: every byte a frame's comparison allocates goes
// through the global allocation functions, which this program replaces to count them. A 4K
// frame's SSIM must take a few of its rows, not a copy of it, whatever the frame's height.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "compare.h"
#include "ssim.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<size_t> allocated{0};

// Out of line, so that gcc does not pair a replaced operator new inlined at its caller with the
// free in operator delete and take the two for a mismatch.
[[gnu::noinline]] void* countedAlloc(size_t size) noexcept {
  if (counting) allocated += size;
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

void* throwingAlloc(size_t size) {
  if (void* p = countedAlloc(size)) return p;
  throw std::bad_alloc();
}

// The memory resources allocate through the aligned forms.
void* alignedAlloc(size_t size, std::align_val_t alignment) {
  if (counting) allocated += size;
  const auto a = static_cast<size_t>(alignment);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return throwingAlloc(n); }
void* operator new[](size_t n) { return throwingAlloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void* operator new(size_t n, std::align_val_t a) { return alignedAlloc(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return alignedAlloc(n, a); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }

namespace quorvix_run {
namespace {

// Bytes the global allocation functions hand out while `work` runs.
template <typename Work>
size_t bytesAllocatedBy(Work&& work) {
  allocated = 0;
  counting = true;
  work();
  counting = false;
  return allocated;
}

// One frame's comparison (SSIM, PSNR, differences) at 3840 wide, 11 rows and 1000: the same
// bytes at both heights, those of ssimWorkingBytes and the frame's own figures, and below eight
// rows of the frame's width in doubles. Guards against a ring or a buffer sized by the height
// (a copy of the frame), and against memory taken around the reported size.
TEST(SsimMemory, AFramesComparisonTakesAFewRowsWhateverItsHeight) {
  constexpr uint32_t kWidth = 3840;
  const size_t working = ssimWorkingBytes(kWidth);
  EXPECT_GT(working, 0u);
  EXPECT_LE(working, 8 * sizeof(double) * kWidth);
  for (const uint32_t height : {11u, 1000u}) {
    SCOPED_TRACE(std::to_string(height) + " rows");
    Image a{kWidth, height, std::vector<uint16_t>(size_t{kWidth} * height)};
    Image b = a;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
      a.pixels[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
      b.pixels[i] = static_cast<uint16_t>(a.pixels[i] ^ (i % 7 == 0 ? 0x100 : 0));
    }
    std::optional<double> s;
    EXPECT_EQ(bytesAllocatedBy([&] { s = ssim(a, b, 16); }), working);
    EXPECT_TRUE(s.has_value());
    Comparison c;
    c.keepSeries = false;
    // The frame's own figures: one entry of its series.
    EXPECT_EQ(bytesAllocatedBy([&] {
                c.add(0, Pixels{kWidth, height, a.pixels.data()}, b);
              }),
              working + sizeof(Comparison::FrameQuality));
    EXPECT_EQ(c.differing, (a.pixels.size() + 6) / 7);
  }
  // Narrower than the window: no SSIM and nothing taken for it.
  EXPECT_EQ(ssimWorkingBytes(kSsimWindow - 1), 0u);
}

}  // namespace
}  // namespace quorvix_run
