// The memory refusal's figures: a need and a room that round to one text would say "needs
// about 1.4 GB, and 1.4 GB is there", which does not show what to lower.
#include <gtest/gtest.h>

#include <string>

#include "memory_estimate.h"

namespace {

using quorvix_run::MemoryPart;
using quorvix_run::MemoryRoom;

TEST(MemoryLine, TheFiguresShowTheGap) {
  struct Row {
    uint64_t need, have;
    std::string said;
  };
  const Row rows[] = {
      {1'430'000'000, 1'400'000'000, "needs about 1.43 GB of memory, and 1.40 GB is there"},
      {1'400'000'100, 1'400'000'000,
       "needs about 1400000100 bytes of memory, and 1400000000 bytes is there"},
      // Figures that differ as printed keep their short form.
      {2'000'000'000, 1'000'000'000, "needs about 2.0 GB of memory, and 1.0 GB is there"},
  };
  for (const Row& row : rows) {
    MemoryRoom room;
    room.resident = row.have;
    room.residentSource = "MemAvailable";
    std::string error;
    EXPECT_FALSE(quorvix_run::memoryFits({MemoryPart{"the buffer pool", row.need, "--buffers"}},
                                         room, error));
    EXPECT_NE(error.find(row.said), std::string::npos) << error;
  }
}

}  // namespace
