// The skeleton's banded, vectorised model against the scalar model it replaced, and the pool of
// threads its bands run on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "band_pool.h"
#include "refused_threads.h"
#include "ctxbin/ctxbin.h"
#include "reference_model.h"
#include "scalar_model.h"

namespace {

// A frame whose top two rows are all 0xffff, so that some 3 x 3 windows reach the kernel's
// largest (or, for negative weights, smallest) sum, and whose other pixels are noise over the
// whole 16-bit range, with runs of 0 and 0xffff: the model takes any 16-bit pixel, whatever the
// bit width it clamps to.
std::vector<uint16_t> testFrame(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint16_t> frame(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < frame.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t noise = seed >> 8;
    if (i < 2 * static_cast<size_t>(width) || noise % 11 == 0) {
      frame[i] = 0xffff;
    } else {
      frame[i] = noise % 13 == 0 ? 0 : static_cast<uint16_t>(noise);
    }
  }
  return frame;
}

// The first pixel where two frames differ, as "(x, y): got G, expected E; N pixels differ".
std::string difference(const std::vector<uint16_t>& got, const std::vector<uint16_t>& expected,
                       uint32_t width) {
  size_t count = 0, first = 0;
  for (size_t i = got.size(); i-- > 0;) {
    if (got[i] != expected[i]) {
      ++count;
      first = i;
    }
  }
  if (count == 0) return "";
  return "(" + std::to_string(first % width) + ", " + std::to_string(first / width) +
         "): got " + std::to_string(got[first]) + ", expected " +
         std::to_string(expected[first]) + "; " + std::to_string(count) + " pixels differ";
}

struct KernelCase {
  const char* name;
  ctxbin::Model model;
};

// Weights at the edge of what 32-bit sums hold: 32768 * 0xffff + 32767 is INT32_MAX exactly, and
// -32768 * 0xffff - 32768 is INT32_MIN.
const KernelCase kKernels[] = {
    {"demo blur", {{1, 2, 1, 2, 4, 2, 1, 2, 1}, 8, 4}},
    {"signed, asymmetric", {{-3, 7, 0, 11, -1, 5, 2, -9, 4}, -100, 2}},
    {"sharpen with a large bias", {{0, -1, 0, -1, 5, -1, 0, -1, 0}, 1 << 20, 5}},
    {"largest sum that fits 32 bits", {{0, 0, 0, 0, 32768, 0, 0, 0, 0}, 32767, 16}},
    {"one past the largest 32-bit sum", {{0, 0, 0, 0, 32768, 0, 0, 0, 0}, 32768, 16}},
    {"smallest sum that fits 32 bits", {{1, 0, 0, 0, -32768, 0, 0, 0, 0}, -32768, 0}},
    {"one below the smallest 32-bit sum", {{1, 0, 0, 0, -32768, 0, 0, 0, 0}, -32769, 0}},
    {"extreme weights and bias", {{INT32_MAX, INT32_MIN, 1, -1, INT32_MAX, 0, 0, INT32_MIN, 3},
                                  INT32_MIN, 31}},
    {"shift 0", {{1, 1, 1, 1, 1, 1, 1, 1, 1}, -5, 0}},
};

struct Size {
  uint32_t width, height;
};

const Size kSizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 5}, {17, 9}, {64, 33}, {301, 257}};

TEST(ReferenceModel, MatchesTheScalarModelPixelForPixel) {
  skel::BandPool pool(3);
  std::vector<uint16_t> scratch;
  for (const KernelCase& k : kKernels) {
    for (const Size size : kSizes) {
      const uint32_t width = size.width, height = size.height;
      const std::vector<uint16_t> input = testFrame(width, height, width * 31 + height);
      // Every bit width; one row per band, a few bands and one band, each in place and not.
      for (uint32_t bits = 1; bits <= 16; ++bits) {
        const unsigned bandChoices[] = {1, 2, 3, height, 7};
        const unsigned bands = bandChoices[bits % 5];
        const bool inPlace = bits % 2 == 0;
        SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(width) + "x" +
                     std::to_string(height) + ", " + std::to_string(bits) + " bits, " +
                     std::to_string(bands) + " bands" + (inPlace ? ", in place" : ""));
        std::vector<uint16_t> expected(input.size());
        std::vector<uint16_t> oracleScratch(scalar_model::convolutionScratch(width));
        scalar_model::convolve(k.model, input.data(), expected.data(), width, height, bits,
                               oracleScratch.data());

        std::vector<uint16_t> output = input;
        if (!inPlace) output.assign(input.size(), 0xdead);
        scratch.resize(skel::convolutionScratch(width, bands, inPlace));
        skel::convolve(k.model, inPlace ? output.data() : input.data(), output.data(), width,
                       height, bits, bands, pool, scratch.data());
        EXPECT_EQ(difference(output, expected, width), "");
      }
    }
  }
}

TEST(ReferenceModel, BandsGrowWithTheFrameAndTheThreads) {
  struct Case {
    uint32_t width, height;
    unsigned threads, bands;
  };
  const Case cases[] = {
      {3840, 2160, 15, 60},  // four per thread
      {3840, 2160, 1, 1},    // one thread: no bands
      {640, 480, 15, 4},     // at least 65536 pixels each
      {255, 256, 15, 1},     // too small to share
      {65536, 3, 15, 3},     // no more bands than rows
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skel::bandsFor(c.width, c.height, c.threads), c.bands)
        << c.width << "x" << c.height << " on " << c.threads << " threads";
  }
}

struct Tally {
  std::vector<std::atomic<int>> runs;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  explicit Tally(size_t bands) : runs(bands) {}
  static void count(void* context, unsigned band) {
    // Long enough for two callers' jobs to overlap.
    for (volatile int spin = 0; spin < 2000; spin = spin + 1) {
    }
    auto* tally = static_cast<Tally*>(context);
    tally->runs[band].fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(tally->mutex);
    tally->threads.insert(std::this_thread::get_id());
  }
};

// Each job's bands run exactly once, also when two callers share the pool (one of them then
// runs its bands alone) and when jobs follow each other faster than the workers wake.
TEST(BandPool, RunsEveryBandOnceAlsoForTwoCallersAtOnce) {
  skel::BandPool pool(3);
  EXPECT_EQ(pool.threads(), 4u);
  constexpr int kJobs = 200;
  constexpr unsigned kBands = 37;
  std::vector<int> wrong(2, 0);
  auto caller = [&](int which) {
    for (int job = 0; job < kJobs; ++job) {
      Tally tally(kBands);
      pool.run(kBands, Tally::count, &tally);
      for (const std::atomic<int>& runs : tally.runs) {
        if (runs.load() != 1) ++wrong[which];
      }
    }
  };
  std::thread other(caller, 1);
  caller(0);
  other.join();
  EXPECT_EQ(wrong, std::vector<int>(2, 0));
}

// Two bands that each wait for the other to start finish only if they run at once.
TEST(BandPool, RunsBandsOnSeveralThreadsAtOnce) {
  skel::BandPool pool(1);
  struct Meeting {
    std::atomic<int> started{0};
    std::atomic<int> met{0};
  } meeting;
  pool.run(2, [](void* context, unsigned) {
    auto* m = static_cast<Meeting*>(context);
    m->started.fetch_add(1);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m->started.load() < 2 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
    }
    if (m->started.load() == 2) m->met.fetch_add(1);
  }, &meeting);
  EXPECT_EQ(meeting.met.load(), 2);

  skel::BandPool callerOnly(0);
  Tally tally(5);
  callerOnly.run(5, Tally::count, &tally);
  EXPECT_EQ(tally.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace

namespace {

// A machine that refuses the pool its threads (ulimit -u, ulimit -v) gets every band run on the
// threads there are, not an aborted host.
TEST(BandPool, RunsEveryBandWhenTheSystemRefusesItsThreads) {
  if (quorvix_test::RefusedThreads::kUnderQemu) {
    GTEST_SKIP() << "held by the native runs: qemu takes tens of seconds to refuse a thread";
  }
  const quorvix_test::RefusedThreads refused;
  ASSERT_TRUE(quorvix_test::RefusedThreads::inEffect());
  skel::BandPool pool(3);
  EXPECT_EQ(pool.threads(), 1u);
  Tally tally(9);
  pool.run(9, Tally::count, &tally);
  for (const std::atomic<int>& runs : tally.runs) EXPECT_EQ(runs.load(), 1);
}

}  // namespace
