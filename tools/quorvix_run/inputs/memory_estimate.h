// What a run will need of memory, estimated before Init from its frame size and settings, and
// what the machine gives it: a run that cannot fit is refused before it starts, with what to
// lower, instead of failing after gigabytes and seconds (docs/building.md lists the parts).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvix_run {

// The settings that decide a run's memory.
struct RunShape {
  uint32_t width = 0, height = 0;
  uint64_t frames = 0;
  uint32_t buffers = 0, workers = 0;
  bool demo = false;          // the clean chart is held
  bool heldInput = false;     // one image held for every frame
  bool decodedFiles = false;  // frames decoded from image files, one per buffer pair at once
  bool keptInputs = false;    // each pair keeps a copy of its input (pictures, report)
  bool comparing = false;     // --expect: a reference per pair, SSIM on the workers
  bool pictures = false;      // --diff, --side-by-side or the demo: the frame shown is kept
  bool report = false;        // --report: the worst frame kept, its pictures encoded
  bool lastOutput = false;    // the output is one file of the last frame, kept until the end
  uint32_t bandThreads = 0;   // the emulator's threads that share a frame's rows
  bool arenasBounded = false; // boundAllocatorUnderLimit() held the allocator to a few arenas
  bool baseline = false;      // --baseline: a second instance beside the first
  uint64_t readerBytes = 0;   // what each reading worker's decoder holds beside the frame
};

// One part of the estimate: what it is, its bytes, and the option that makes it smaller.
struct MemoryPart {
  std::string what;
  uint64_t bytes = 0;
  std::string lower;
  bool addressSpaceOnly = false;  // reserved, not resident: thread stacks
};

std::vector<MemoryPart> estimateMemory(const RunShape& shape);

// Under an address-space limit (ulimit -v) holds glibc's allocator to the few arenas that the
// estimate charges and maps large blocks on their own; true if it did. Call before the run's
// threads start.
bool boundAllocatorUnderLimit();

// What the run may still take: the least of MemAvailable, the control group's room and, for the
// address space, RLIMIT_AS less what is mapped now. `source` says which one.
struct MemoryRoom {
  uint64_t resident = UINT64_MAX;
  std::string residentSource;
  uint64_t addressSpace = UINT64_MAX;
  std::string addressSpaceSource;
};
MemoryRoom memoryRoom();

// False, with a line that says how much, of what, against which limit and what to lower.
bool memoryFits(const std::vector<MemoryPart>& parts, const MemoryRoom& room, std::string& error);

// Bytes as a person reads them: "537 MB", "10.9 GB".
std::string bytesText(uint64_t bytes);

}  // namespace quorvix_run
