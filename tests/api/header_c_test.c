/* The exported header as a C caller sees it: it compiles as C11 (its layout checks included),
 * the entry points have the declared C types, and they are reachable in the shared library. */
#include <stdio.h>

#include "quorvix_cdsp.h"

int main(void) {
  int32_t (*init)(QnnDspHandle**, const QnnDspInitParam*, uint64_t) = QnnDspAlgoInit;
  int32_t (*process)(QnnDspHandle*, const QnnDspProcessParam*, uint64_t) = QnnDspAlgoProcess;
  int32_t (*deinit)(QnnDspHandle**) = QnnDspAlgoDeinit;
  QnnDspHandle* slot = NULL;
  QnnDspInitParam initParam = {0};
  QnnDspProcessParam processParam = {0};

  /* Arguments every entry point refuses without touching the platform. */
  if (init(&slot, &initParam, sizeof initParam - 1) != -1 || slot != NULL) {
    fprintf(stderr, "QnnDspAlgoInit accepted a wrong record size\n");
    return 1;
  }
  if (process(NULL, &processParam, sizeof processParam) != -1) {
    fprintf(stderr, "QnnDspAlgoProcess accepted a null handle\n");
    return 1;
  }
  if (deinit(&slot) != -1) {
    fprintf(stderr, "QnnDspAlgoDeinit accepted an empty slot\n");
    return 1;
  }
  return 0;
}
