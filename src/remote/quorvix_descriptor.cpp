#include "remote/quorvix_descriptor.h"

namespace quorvix::descriptor {
namespace {

// Everything below is constant-initialised, so the tables sit in read-only data and need no
// start-up code.

constexpr TypeRecord kElement8 = {1, TypeWord{uintptr_t{0}}, 1, kTypeCodeInteger, 1, kIn, 0};
constexpr TypeRecord kElement16 = {2, TypeWord{uintptr_t{0}}, 1, kTypeCodeInteger, 2, kIn, 0};

constexpr TypeRecord kString = {16, TypeWord{uintptr_t{0}}, 0, kTypeCodeString, 8, kIn, 0};
constexpr TypeRecord kHandleRout = {8, TypeWord{kHandleMarker}, 0, kTypeCodeHandle, 8, kRout, 0};
constexpr TypeRecord kHandleIn = {8, TypeWord{kHandleMarker}, 0, kTypeCodeHandle, 8, kIn, 0};
constexpr TypeRecord kSeq8Rout = {16, TypeWord{&kElement8}, 0, kTypeCodeSequence, 8, kRout, 0};
constexpr TypeRecord kSeq16In = {16, TypeWord{&kElement16}, 0, kTypeCodeSequence, 8, kIn, 0};
constexpr TypeRecord kSeq16Rout = {16, TypeWord{&kElement16}, 0, kTypeCodeSequence, 8, kRout, 0};
constexpr TypeRecord kInt32 = {4, TypeWord{uintptr_t{0}}, 1, kTypeCodeInteger, 4, kIn, 0};
constexpr TypeRecord kInt8 = {1, TypeWord{uintptr_t{0}}, 1, kTypeCodeInteger, 1, kIn, 0};

constexpr const TypeRecord* kOpenParams[] = {&kString, &kHandleRout};
constexpr const TypeRecord* kCloseParams[] = {&kHandleIn};
constexpr const TypeRecord* kBackendInitParams[] = {
    &kString, &kString, &kSeq8Rout, &kSeq8Rout, &kInt32, &kInt32, &kInt32, &kInt8};
constexpr const TypeRecord* kSingleThreadParams[] = {
    &kInt32, &kInt32, &kInt32, &kInt32, &kInt32, &kInt32, &kInt32, &kInt32,
    &kSeq16In, &kSeq16Rout, &kInt32};

// open: two input buffers (its block holds the length of `uri`, then the text), one output handle.
constexpr MethodRecord kOpen = {0x00020001, 4, 0, 2, 2, kOpenParams, 4, 1};
constexpr MethodRecord kClose = {0x00000010, 0, 0, 1, 1, kCloseParams, 1, 0};
// 29: the block without the three bytes of padding after testPower; the stub sends 32.
constexpr MethodRecord kBackendInit = {0x00030200, 29, 0, 12, 8, kBackendInitParams, 4, 1};
constexpr MethodRecord kSingleThread = {0x00020100, 44, 0, 14, 11, kSingleThreadParams, 4, 1};
constexpr MethodRecord kDeinit = {0, 0, 0, 0, 0, nullptr, 0, 0};

constexpr const MethodRecord* kMethods[kMethodCount] = {&kOpen, &kClose, &kBackendInit,
                                                        &kSingleThread, &kDeinit};

// Longest name first; a name that ends another one shares its bytes: `h` is the last letter of
// `cachedBinaryPath`.
constexpr char kNames[kNamePoolSize + 1] =
    "cachedBinaryPath\0graphInfoBuffer\0backendLibPath\0singleThread\0outputBuffer\0"
    "backend_init\0binaryBuffer\0sliceHeight\0imgBitWidth\0inputBuffer\0frameIndex\0"
    "testPower\0inHeight\0runModel\0perfMode\0inWidth\0stride\0deinit\0close\0intK\0intB\0"
    "open\0uri";

// singleThread and its eleven parameters, backend_init and its eight, open, uri, h, close, h,
// deinit.
constexpr uint16_t kNameOffsets[kNameCount] = {
    48,  136, 212, 217, 184, 157, 192, 100, 112, 124, 61, 166,  // singleThread ...
    74,  33,  0,   87,  17,  192, 100, 175, 147,                // backend_init ...
    222, 227, 15,                                               // open, uri, h
    206, 15,                                                    // close, h
    199,                                                        // deinit
};
constexpr uint16_t kMethodStart[kMethodCount] = {21, 24, 12, 0, 26};

constexpr InterfaceRecord kInterface = {
    kMethodCount, kMethods, 0, nullptr, kMethodStart, kNameOffsets, kNames,
};

}  // namespace

const InterfaceRecord& quorvixInterface() { return kInterface; }

}  // namespace quorvix::descriptor
