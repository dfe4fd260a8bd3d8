/* A minimal imaging host: Init on a context binary, one frame in shared memory, Deinit.
 * Usage: imaging_host <context binary> <width> <height>
 * Prints one line per step and exits 0 only when every step did what it should. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quorvix_cdsp.h>
/* The shared-memory calls of libcdsprpc.so, as a host package declares them; a device build
 * includes the platform's rpcmem header here instead. */
#include <quorvix_rpcmem.h>

enum { kHeapIdSystem = 25, kFlagsDefault = 1 }; /* the system heap; default flags (cached) */

static int frameBuffer(QnnDspBuffer* b, int size) {
  b->addr = rpcmem_alloc(kHeapIdSystem, kFlagsDefault, size);
  b->fd = b->addr != NULL ? rpcmem_to_fd(b->addr) : -1;
  b->size = size;
  b->reserved = 0;
  return b->fd >= 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: imaging_host <context binary> <width> <height>\n");
    return 2;
  }
  const int width = atoi(argv[2]);
  const int height = atoi(argv[3]);
  const int size = 2 * width * height;

  QnnDspInitParam init;
  memset(&init, 0, sizeof(init));
  init.backendLibPath = "libQnnBackend.so";
  init.cachedBinaryPath = argv[1];
  QnnDspHandle* handle = NULL;
  const int32_t initResult = QnnDspAlgoInit(&handle, &init, sizeof(init));
  printf("QnnDspAlgoInit -> %d\n", initResult);
  if (initResult != 0) return 1;

  QnnDspProcessParam frame;
  memset(&frame, 0, sizeof(frame));
  if (!frameBuffer(&frame.inputBuffer, size) || !frameBuffer(&frame.outputBuffer, size)) {
    fprintf(stderr, "imaging_host: rpcmem_alloc of %d bytes or rpcmem_to_fd failed\n", size);
    return 1;
  }
  /* A flat grey frame: any smoothing model gives the same grey back away from the borders, and
   * the output starts as something else. */
  uint16_t* in = frame.inputBuffer.addr;
  uint16_t* out = frame.outputBuffer.addr;
  for (int i = 0; i < width * height; ++i) {
    in[i] = 1000;
    out[i] = 0;
  }
  frame.inWidth = width;
  frame.inHeight = height;
  frame.imgBitWidth = 16;
  frame.runModel = 1;
  const int32_t processResult = QnnDspAlgoProcess(handle, &frame, sizeof(frame));
  const uint16_t centre = out[(height / 2) * width + width / 2];
  printf("QnnDspAlgoProcess -> %d, centre pixel %u\n", processResult, centre);

  const int32_t deinitResult = QnnDspAlgoDeinit(&handle);
  printf("QnnDspAlgoDeinit -> %d\n", deinitResult);
  rpcmem_free(frame.inputBuffer.addr);
  rpcmem_free(frame.outputBuffer.addr);
  return processResult == 0 && centre == 1000 && deinitResult == 0 && handle == NULL ? 0 : 1;
}
