// Host half of the remote interface `quorvix`: one FastRPC call per method. Stateless; every
// operation returns the FastRPC call's result unchanged (0 on success, otherwise an error code).
#pragma once

#include <cstdint>

namespace quorvix {

// The session URI: the skeleton library, its invoke entry, the interface version, the domain.
constexpr char kSessionUri[] =
    "file:///libquorvix_skel.so?quorvix_skel_handle_invoke&_modver=1.0"
    "&_dom=cdsp";

int quorvix_open(const char* uri, uint64_t* h);
int quorvix_close(uint64_t h);
int quorvix_backend_init(uint64_t h, const char* backendLibPath, const char* cachedBinaryPath,
                         uint8_t* binaryBuffer, uint32_t binaryBufferLen, uint8_t* graphInfoBuffer,
                         uint32_t graphInfoBufferLen, int32_t stride, int32_t sliceHeight,
                         int32_t perfMode, uint8_t testPower);
int quorvix_singleThread(uint64_t h, int32_t frameIndex, int32_t intK, int32_t intB,
                         int32_t inWidth, int32_t inHeight, int32_t stride, int32_t sliceHeight,
                         int32_t imgBitWidth, const uint16_t* inputBuffer, uint32_t inputBufferLen,
                         uint16_t* outputBuffer, uint32_t outputBufferLen, int32_t runModel);
int quorvix_deinit(uint64_t h);

}  // namespace quorvix
