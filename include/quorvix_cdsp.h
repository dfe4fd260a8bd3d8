/*
 * libquorvix_cdsp.so: the application-processor half of the Quorvix image algorithm.
 *
 * Lifecycle: QnnDspAlgoInit once, QnnDspAlgoProcess once per frame, QnnDspAlgoDeinit once.
 * Every call runs to completion on the caller's thread and returns 0 on success, -1 on failure.
 * The library keeps no global state; instances are independent of one another. The caller must
 * not run Deinit on an instance while a Process call on it is still running.
 *
 * All three records are packed, little-endian, and read only; the library keeps no pointer into
 * them once a call returns. Each call takes the size of the caller's record type and refuses any
 * other size, so a caller built against another layout is turned away instead of misread.
 */
#ifndef QUORVIX_CDSP_H
#define QUORVIX_CDSP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QNNDSP_EXPORT __attribute__((visibility("default")))
#else
#define QNNDSP_EXPORT
#endif

#pragma pack(push, 1)

/* One image buffer in shared memory that the caller allocated and that a file descriptor names.
 * It must hold at least 2 * inWidth * inHeight bytes and stay valid for the whole Process call. */
typedef struct QnnDspBuffer {
  void* addr;       /* address of the buffer in the calling process */
  int32_t fd;       /* file descriptor of the shared-memory allocation behind the buffer */
  int32_t size;     /* length of the buffer in bytes */
  int32_t reserved; /* not read */
} QnnDspBuffer;

/* Argument of QnnDspAlgoInit; 293 bytes. Both paths must stay valid for the duration of Init. */
typedef struct QnnDspInitParam {
  const char* backendLibPath;   /* backend library path, handed to the DSP; must not be null */
  const char* cachedBinaryPath; /* cached context binary, read during Init and handed to the DSP */
  uint64_t reserved0;           /* not read */
  int32_t stride;               /* handed to the DSP unchanged */
  int32_t sliceHeight;          /* handed to the DSP unchanged */
  int32_t perfMode;             /* handed to the DSP unchanged */
  uint8_t testPower;            /* handed to the DSP unchanged, as 8 bits */
  uint8_t reserved[256];        /* not read */
} QnnDspInitParam;

/* Argument of QnnDspAlgoProcess; 354 bytes. Most fields lie at odd offsets. */
typedef struct QnnDspProcessParam {
  uint8_t reserved0;         /* not read */
  int32_t frameIndex;        /* frame number, handed to the DSP unchanged */
  uint8_t reserved1[24];     /* not read */
  int32_t inWidth;           /* image width in pixels */
  int32_t inHeight;          /* image height in pixels; width * height pixels travel each way */
  int32_t stride;            /* handed to the DSP unchanged */
  int32_t sliceHeight;       /* handed to the DSP unchanged */
  int32_t imgBitWidth;       /* significant bits per pixel, handed to the DSP unchanged */
  int32_t intK;              /* handed to the DSP unchanged */
  int32_t intB;              /* handed to the DSP unchanged */
  QnnDspBuffer inputBuffer;  /* input image, 16-bit pixels; read by the DSP */
  QnnDspBuffer outputBuffer; /* output image, 16-bit pixels; written by the DSP */
  uint8_t runModel;          /* 0: the DSP passes the input through; otherwise it runs the model */
  uint8_t reserved[256];     /* not read */
} QnnDspProcessParam;

#pragma pack(pop)

/* One instance of the algorithm. Opaque: keep the pointer Init gives you and pass it back. */
typedef struct QnnDspHandle QnnDspHandle;

/* Creates an instance. `handle` is the caller's slot: on success it receives the new instance;
 * once the arguments have passed their test it is set to null and stays null on every failure.
 * A slot that already holds an instance is overwritten without teardown: Deinit it first.
 * `sizeOfParam` must be sizeof(QnnDspInitParam). */
QNNDSP_EXPORT int32_t QnnDspAlgoInit(QnnDspHandle** handle, const QnnDspInitParam* param,
                                     uint64_t sizeOfParam);

/* Runs one frame on an instance (the pointer itself, not the slot). Both buffers are registered
 * with the RPC layer only for the duration of the call. A failed frame leaves the instance
 * usable. `sizeOfParam` must be sizeof(QnnDspProcessParam). */
QNNDSP_EXPORT int32_t QnnDspAlgoProcess(QnnDspHandle* handle, const QnnDspProcessParam* param,
                                        uint64_t sizeOfParam);

/* Ends the instance in the slot: closes its remote session, frees it and sets the slot to null.
 * Returns 0 whenever the slot and the instance in it were non-null, also when the DSP reports a
 * failure on the way; -1 otherwise. */
QNNDSP_EXPORT int32_t QnnDspAlgoDeinit(QnnDspHandle** handle);

#ifdef __cplusplus
}
#endif

/* The layout is the contract with every caller: check it wherever the header is compiled. */
#ifdef __cplusplus
#define QNNDSP_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QNNDSP_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
QNNDSP_STATIC_ASSERT(sizeof(void*) == 8, "the records are laid out for 64-bit processes");
QNNDSP_STATIC_ASSERT(sizeof(QnnDspBuffer) == 20, "QnnDspBuffer is 20 bytes");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspBuffer, fd) == 8, "QnnDspBuffer.fd");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspBuffer, size) == 12, "QnnDspBuffer.size");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspBuffer, reserved) == 16, "QnnDspBuffer.reserved");
QNNDSP_STATIC_ASSERT(sizeof(QnnDspInitParam) == 293, "QnnDspInitParam is 293 bytes");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspInitParam, cachedBinaryPath) == 8, "cachedBinaryPath");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspInitParam, reserved0) == 16, "InitParam.reserved0");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspInitParam, stride) == 24, "InitParam.stride");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspInitParam, sliceHeight) == 28, "InitParam.sliceHeight");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspInitParam, perfMode) == 32, "InitParam.perfMode");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspInitParam, testPower) == 36, "InitParam.testPower");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspInitParam, reserved) == 37, "InitParam.reserved");
QNNDSP_STATIC_ASSERT(sizeof(QnnDspProcessParam) == 354, "QnnDspProcessParam is 354 bytes");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, frameIndex) == 1, "frameIndex");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, reserved1) == 5, "ProcessParam.reserved1");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, inWidth) == 29, "inWidth");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, inHeight) == 33, "inHeight");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, stride) == 37, "ProcessParam.stride");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, sliceHeight) == 41, "ProcessParam.sliceHeight");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, imgBitWidth) == 45, "imgBitWidth");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, intK) == 49, "intK");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, intB) == 53, "intB");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, inputBuffer) == 57, "inputBuffer");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, outputBuffer) == 77, "outputBuffer");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, runModel) == 97, "runModel");
QNNDSP_STATIC_ASSERT(offsetof(QnnDspProcessParam, reserved) == 98, "ProcessParam.reserved");

#endif /* QUORVIX_CDSP_H */
