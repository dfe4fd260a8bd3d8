#include "memory_estimate.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace quorvix_run {
namespace {

// The program, its libraries, the model, the library's own records and the emulator: a 640x480
// run of one image without a report peaked at 27 MB resident, frames included (docs/building.md).
constexpr uint64_t kFixedBytes = uint64_t{32} << 20;
// SSIM walks down strips of 128 window centres (138 columns), keeping 4 products of a strip's row,
// a ring of 11 rows of 4 filtered quantities, one row filtered down and the centres' sums, in
// doubles: ssimWorkingBytes in ssim.cpp, whatever the frame's size past 138 columns.
uint64_t ssimBytes(uint32_t width) {
  const uint64_t centres = std::min<uint64_t>(128, width);
  return (4 * (centres + 10) + 11 * 4 * centres + 4 * centres + centres) * sizeof(double);
}
// The report's pictures of one frame: three 8-bit greys and an RGB map with their PNG and
// base64 copies, about eight bytes a pixel at most.
constexpr uint64_t kReportBytesPerPixel = 8;
// A kept frame call of the report (index, microseconds, result).
constexpr uint64_t kCallBytes = 24;

// Under an address-space limit glibc's allocator is held to this many arenas (the main one and
// three more), each of which reserves 64 MB of address space at once (and 128 MB for a moment
// while it aligns it). Left alone it makes one arena per allocating thread, up to 8 a CPU: on 15
// CPUs a demo run reserved 1 GB of arenas for 200 MB of data, failed "out of memory" under
// ulimit -v 1000000, and passed or failed by which thread got an arena first. The cap costs a
// run under a limit about a fifth of its speed (contended arenas); runs without one keep glibc's
// default.
constexpr int kArenasUnderLimit = 4;
constexpr uint64_t kArenaReserve = uint64_t{64} << 20;
// From this size a block is mapped on its own under a limit, so that a frame is charged its
// bytes and not a 64 MB heap of an arena it no longer fits (glibc raises its threshold up to
// 32 MB as blocks are freed, which moves frames into the arenas' heaps).
constexpr int kOwnMappingFrom = 256 << 10;

bool addressSpaceLimited() {
  rlimit as{};
  return getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
}

uint64_t stackBytes() {
  rlimit r{};
  if (getrlimit(RLIMIT_STACK, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return uint64_t{8} << 20;
  return r.rlim_cur;
}

// A value of /proc/meminfo in bytes, or UINT64_MAX.
uint64_t meminfo(const char* key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  uint64_t kib = 0;
  std::string unit;
  while (in >> name >> kib) {
    std::getline(in, unit);
    if (name == key) return kib * 1024;
  }
  return UINT64_MAX;
}

// A number in a file ("max" or nothing: UINT64_MAX).
uint64_t numberIn(const std::string& path) {
  std::ifstream in(path);
  uint64_t v = 0;
  return in >> v ? v : UINT64_MAX;
}

// The room left in the control group (version 2) that the process runs in.
uint64_t cgroupRoom() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("0::", 0) != 0) continue;
    const std::string dir = "/sys/fs/cgroup" + line.substr(3);
    const uint64_t max = numberIn(dir + "/memory.max");
    const uint64_t current = numberIn(dir + "/memory.current");
    if (max == UINT64_MAX || current == UINT64_MAX) return UINT64_MAX;
    return max > current ? max - current : 0;
  }
  return UINT64_MAX;
}

uint64_t mappedNow() {
  std::ifstream in("/proc/self/statm");
  uint64_t pages = 0;
  return in >> pages ? pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

std::string bytesText(uint64_t bytes) {
  char text[32];
  if (bytes >= 10'000'000'000ull) {
    std::snprintf(text, sizeof text, "%.0f GB", static_cast<double>(bytes) / 1e9);
  } else if (bytes >= 1'000'000'000ull) {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  } else if (bytes >= 1'000'000) {
    std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1e6);
  } else if (bytes >= 1'000) {
    // A small frame is not "1 MB": a 6 KB frame and a 1 MB one differ in what to lower.
    std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(bytes),
                  bytes == 1 ? "byte" : "bytes");
  }
  return text;
}

std::vector<MemoryPart> estimateMemory(const RunShape& s) {
  const uint64_t pixels = uint64_t{s.width} * s.height;
  const uint64_t frame = pixels * 2;
  const uint64_t pairs = s.buffers;
  std::vector<MemoryPart> parts;
  auto add = [&parts](std::string what, uint64_t bytes, std::string lower, bool addressOnly = false) {
    if (bytes != 0) parts.push_back({std::move(what), bytes, std::move(lower), addressOnly});
  };
  const std::string n = std::to_string(pairs) + (pairs == 1 ? " pair" : " pairs");
  add("the buffer pool (" + n + " of an input and an output frame of " + bytesText(frame) + ")",
      pairs * 2 * frame, "--buffers");
  uint64_t perPair = 0;
  if (s.decodedFiles) perPair += frame;
  if (s.keptInputs) perPair += frame;
  if (s.comparing) perPair += frame;
  add("the frames read, kept and compared beside the pool (" + n + ")", pairs * perPair,
      "--buffers");
  // Held for the whole run: the demo's clean chart (its noisy frames are made as they are read),
  // one image, one reference.
  add("the frames held for the whole run", (s.demo || s.heldInput ? 1 : 0) * frame +
      (s.comparing ? frame : 0) + (s.lastOutput ? frame : 0), "smaller frames");
  if (s.readerBytes != 0) {
    // A TIFF page is decoded whole by one worker at a time: libtiff holds the stored bytes of
    // a strip or tile while it decodes it, beside the frame. No more readers than workers, pairs
    // or frames.
    const uint64_t readers =
        std::min({uint64_t{s.workers}, uint64_t{std::max<uint32_t>(s.buffers, 1)},
                  std::max<uint64_t>(s.frames, 1)});
    add("the TIFF decoder's strip or tile buffers (" + bytesText(s.readerBytes) + " on each of " +
            std::to_string(readers) + (readers == 1 ? " reading worker)" : " reading workers)"),
        readers * s.readerBytes, "--workers");
  }
  // A call's input and output are copied by the RPC layer on a host, mapped on a device.
  add("the running call's copies of its frames", 2 * frame, "smaller frames");
  if (s.comparing || (s.report && s.demo)) {
    // A frame is compared by one worker, and a pair's frame is compared before the pair is
    // reused: no more run SSIM at once than workers, pairs or frames compared (one image is
    // compared once).
    const uint64_t compared = s.heldInput && s.comparing ? 1 : s.frames;
    const uint64_t at = std::min({uint64_t{s.workers}, uint64_t{s.buffers}, compared});
    add("SSIM on " + std::to_string(at) + (at == 1 ? " worker" : " workers"),
        at * ssimBytes(s.width), "--workers");
  }
  if (s.pictures) add("the frame the pictures show (input, output, reference)", 3 * frame, "--diff and --side-by-side");
  if (s.report) {
    add("the report's worst frame and its pictures", 3 * frame + pixels * kReportBytesPerPixel +
        s.frames * kCallBytes, "--report");
  }
  if (s.baseline) {
    // The baseline's own pair in each slot (its input is a copy of the subject's: the DSP may
    // write its input buffer), its output compared with the subject's on the workers (a frame
    // against it per pair with --expect), the most differing frame's two outputs, the two
    // instances' call times for the statistics and its model and records.
    add("the baseline's buffer pairs and its frames compared (" + n + ")",
        pairs * (2 * frame + (s.comparing ? frame : 0)), "--buffers");
    add("the baseline's most differing frame, its call times and its model",
        2 * frame + s.frames * 2 * sizeof(int64_t) + kFixedBytes / 4, "--frames");
  }
  add("the program, its libraries and the model", kFixedBytes, "");
  // Every thread reserves a whole stack: the workers, the library's calls, the committer and
  // the emulator's band threads (one a CPU but the caller's).
  const uint64_t threads = uint64_t{s.workers} + 2 + s.bandThreads;
  add("the stacks of " + std::to_string(threads) + " threads", threads * stackBytes(), "--workers",
      true);
  if (s.arenasBounded) {
    add("the allocator's " + std::to_string(kArenasUnderLimit - 1) + " further arenas",
        kArenasUnderLimit * kArenaReserve, "", true);
  }
  return parts;
}

bool boundAllocatorUnderLimit() {
  if (!addressSpaceLimited()) return false;
  mallopt(M_ARENA_MAX, kArenasUnderLimit);
  mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  return true;
}

MemoryRoom memoryRoom() {
  MemoryRoom room;
  const uint64_t available = meminfo("MemAvailable:");
  if (available != UINT64_MAX) {
    room.resident = available;
    room.residentSource = "MemAvailable in /proc/meminfo";
  }
  const uint64_t group = cgroupRoom();
  if (group < room.resident) {
    room.resident = group;
    room.residentSource = "the control group's memory.max less its memory.current";
  }
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    const uint64_t mapped = mappedNow();
    room.addressSpace = as.rlim_cur > mapped ? as.rlim_cur - mapped : 0;
    room.addressSpaceSource = "the address-space limit (ulimit -v, RLIMIT_AS) of " +
                              bytesText(as.rlim_cur) + " less the " + bytesText(mapped) + " mapped now";
  }
  return room;
}

bool memoryFits(const std::vector<MemoryPart>& parts, const MemoryRoom& room, std::string& error) {
  uint64_t resident = 0, address = 0;
  for (const MemoryPart& p : parts) {
    if (!p.addressSpaceOnly) resident += p.bytes;
    address += p.bytes;
  }
  const bool residentShort = resident > room.resident;
  const bool addressShort = address > room.addressSpace;
  if (!residentShort && !addressShort) return true;
  std::vector<MemoryPart> sorted;
  for (const MemoryPart& p : parts) {
    if (residentShort && !addressShort && p.addressSpaceOnly) continue;
    sorted.push_back(p);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MemoryPart& a, const MemoryPart& b) { return a.bytes > b.bytes; });
  std::ostringstream line;
  const uint64_t need = addressShort ? address : resident;
  const uint64_t have = addressShort ? room.addressSpace : room.resident;
  std::string needText = bytesText(need), haveText = bytesText(have);
  // "needs about 1.4 GB, and 1.4 GB is there" hides the gap: as many digits as show it.
  if (needText == haveText) {
    char a[40], b[40];
    const double unit = need >= 1'000'000'000ull ? 1e9 : need >= 1'000'000 ? 1e6 : 1e3;
    const char* name = unit == 1e9 ? "GB" : unit == 1e6 ? "MB" : "KB";
    for (int digits = 1; digits <= 6 && needText == haveText; ++digits) {
      std::snprintf(a, sizeof a, "%.*f %s", digits, static_cast<double>(need) / unit, name);
      std::snprintf(b, sizeof b, "%.*f %s", digits, static_cast<double>(have) / unit, name);
      needText = a;
      haveText = b;
    }
    if (needText == haveText) {
      needText = std::to_string(need) + " bytes";
      haveText = std::to_string(have) + " bytes";
    }
  }
  line << "the run needs about " << needText
       << (addressShort ? " of address space" : " of memory") << ", and " << haveText
       << " is there ("
       << (addressShort ? room.addressSpaceSource : room.residentSource) << "): ";
  std::vector<std::string> levers;
  for (size_t i = 0; i < sorted.size(); ++i) {
    line << (i == 0 ? "" : ", ") << sorted[i].what << " " << bytesText(sorted[i].bytes);
    const std::string& lever = sorted[i].lower;
    if (!lever.empty() && std::find(levers.begin(), levers.end(), lever) == levers.end() && levers.size() < 2) {
      levers.push_back(lever);
    }
  }
  for (size_t i = 0; i < levers.size(); ++i) {
    const std::string& l = levers[i];
    line << (i == 0 ? "; " : ", or ")
         << (l == "--report" || l == "--diff and --side-by-side" ? "leave out " + l
             : l == "smaller frames"                             ? "give smaller frames"
                                                                 : "lower " + l);
  }
  line << " (nothing was started)";
  error = line.str();
  return false;
}

}  // namespace quorvix_run
