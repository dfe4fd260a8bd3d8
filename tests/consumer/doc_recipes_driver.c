/* Runs the recipes of the installed integration guide (its C blocks without a main, gathered into
 * recipes.c by doc_snippets.py) the way a pipeline calls them, on the demo model.
 * processRecovering: every frame through it, while the emulator restarts the DSP every few frame
 * calls (QUORVIX_EMU_RESTART_EVERY, set by the test): each frame must come back 0 with the right
 * pixels, which it only does when the recipe ends the dead instance and makes a new one.
 * Usage: doc_recipes_driver <context binary> <width> <height> <frames> */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quorvix_cdsp.h>
#include <quorvix_rpcmem.h>

#include "recipes.c"

static int frameBuffer(QnnDspBuffer* b, int size) {
  memset(b, 0, sizeof *b);
  b->addr = rpcmem_alloc(25, 1, size);
  b->fd = b->addr != NULL ? rpcmem_to_fd(b->addr) : -1;
  b->size = size;
  return b->fd >= 0;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: doc_recipes_driver <context binary> <width> <height> <frames>\n");
    return 2;
  }
  const int width = atoi(argv[2]), height = atoi(argv[3]), frames = atoi(argv[4]);
  const int size = 2 * width * height;
  QnnDspInitParam init;
  memset(&init, 0, sizeof init);
  init.backendLibPath = "libQnnBackend.so";
  init.cachedBinaryPath = argv[1];
  QnnDspHandle* handle = NULL;
  if (QnnDspAlgoInit(&handle, &init, sizeof init) != 0) return 1;

  QnnDspProcessParam frame;
  memset(&frame, 0, sizeof frame);
  if (!frameBuffer(&frame.inputBuffer, size) || !frameBuffer(&frame.outputBuffer, size)) return 1;
  frame.inWidth = width;
  frame.inHeight = height;
  frame.imgBitWidth = 16;
  frame.runModel = 1;
  /* A flat frame comes back as it is from a smoothing model, away from the borders. */
  uint16_t* in = frame.inputBuffer.addr;
  uint16_t* out = frame.outputBuffer.addr;
  const int centre = (height / 2) * width + width / 2;
  int right = 0;
  for (int i = 0; i < frames; ++i) {
    for (int p = 0; p < width * height; ++p) {
      in[p] = (uint16_t)(1000 + i);
      out[p] = 0;
    }
    frame.frameIndex = i;
    const int32_t result = processRecovering(&handle, &init, &frame, 1);
    printf("frame %d: processRecovering -> %d, centre pixel %u\n", i, result, out[centre]);
    if (result == 0 && out[centre] == 1000 + i) ++right;
  }
  const int32_t deinit = handle != NULL ? QnnDspAlgoDeinit(&handle) : 0;
  rpcmem_free(frame.inputBuffer.addr);
  rpcmem_free(frame.outputBuffer.addr);
  printf("%d of %d frames right\n", right, frames);
  return right == frames && deinit == 0 ? 0 : 1;
}
