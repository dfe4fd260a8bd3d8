// quorvix-frame-driver: one instance, a given number of frames, nothing else, so that an
// instruction counter run over it (scripts/callgrind_frame.sh) sees only what a frame costs.
//
//   quorvix-frame-driver <context binary> <width> <height> <frames> [runModel]
//   quorvix-frame-driver --write-binary <MiB> <path>
//
// The first form exits 0 when Init, every frame and Deinit succeeded. The second writes the 1x1
// context binary of at least that many MiB that the Init benchmarks use, for a count of Init.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fastrpc/emu_control.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--write-binary") == 0) {
    std::string error;
    const std::vector<uint8_t> bytes =
        qbench::makeContextBinary(1, 1, static_cast<size_t>(std::atol(argv[2])) << 20, error);
    FILE* f = bytes.empty() ? nullptr : std::fopen(argv[3], "wb");
    bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "%s: no binary written: %s\n", argv[0], error.c_str());
    return ok ? 0 : 1;
  }
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: %s <context binary> <width> <height> <frames> [runModel]\n",
                 argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const long frames = std::atol(argv[4]);
  const int runModel = argc == 6 ? std::atoi(argv[5]) : 0;
  if (width < 1 || height < 1 || frames < 0 || runModel < 0 || runModel > 255) {
    std::fprintf(stderr, "%s: bad width, height, frame count or runModel\n", argv[0]);
    return 2;
  }
  // The call log allocates a record per call; a device's RPC layer keeps none.
  emu::setCallLogEnabled(false);

  qbench::Instance instance(argv[1]);
  if (!instance.ok()) {
    std::fprintf(stderr, "%s: QnnDspAlgoInit failed on %s\n", argv[0], argv[1]);
    return 1;
  }
  // The frame's blocks are taken after Init has given all of its own back, so that the
  // emulator's table of blocks holds the same two entries, in the same shape, whatever the
  // frame's size: a table reshaped by Init's blocks costs a few more steps per look-up.
  qbench::Frame frame(width, height, static_cast<uint8_t>(runModel));
  if (frame.input.data() == nullptr || frame.output.data() == nullptr) {
    std::fprintf(stderr, "%s: no shared memory for the frame\n", argv[0]);
    return 1;
  }
  for (long i = 0; i < frames; ++i) {
    frame.param.frameIndex = static_cast<int32_t>(i);
    if (QnnDspAlgoProcess(instance.get(), &frame.param, sizeof frame.param) != 0) {
      std::fprintf(stderr, "%s: frame %ld failed\n", argv[0], i);
      return 1;
    }
  }
  return 0;
}
