// The emulator's context-binary format: what the emulated System library describes and what the
// reference skeleton runs. One parser serves both. The byte layout is documented in
// emulator/README.md; this header is the in-memory form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/qnn_system.h"

namespace ctxbin {

struct Tensor {
  uint32_t version = 1;
  uint32_t id = 0;
  std::string name;
  uint32_t type = qnnsys::kUndefined;
  uint32_t dataFormat = 0;
  uint32_t dataType = qnnsys::kUndefined;
  uint32_t quantizeDefinition = qnnsys::kUndefined;
  uint32_t quantizationEncoding = qnnsys::kUndefined;
  float scale = 0.0f;  // encoding 0
  int32_t offset = 0;  // encoding 0
  int32_t axis = 0;    // encoding 1
  std::vector<qnnsys::ScaleOffset> scaleOffsets;  // encoding 1
  std::vector<uint32_t> dimensions;
  uint32_t memType = qnnsys::kUndefined;
};

struct Graph {
  uint32_t version = 1;
  bool hasName = true;
  std::string name;
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
};

// The reference model: one 3 x 3 integer convolution over the image, edges replicated,
//   out = clamp((sum(kernel[r][c] * in[y + r - 1][x + c - 1]) + bias) >> shift, 0, 2^bits - 1)
// with an arithmetic right shift and bits = the frame's imgBitWidth.
struct Model {
  int32_t kernel[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  int32_t bias = 0;
  uint32_t shift = 0;  // 0 to 31
  // Busy work the skeleton adds to each frame after the model's own, 0 to kMaxExtraMicroseconds:
  // a slowdown of a known size, planted so that a comparison of two models has one to find.
  uint32_t extraMicroseconds = 0;
};

// The opaque weights that follow the graphs: the bulk of a real context binary, which nothing
// on the host side turns into records. A view, never a copy: parse points `data` into the bytes
// it was given (valid only while they are) and records where they start; serialize writes the
// `size` bytes at `data`, wherever they live, and ignores `offset`.
struct Payload {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t offset = 0;  // from the start of the file; set by parse
};

struct ContextBinary {
  uint32_t binaryInfoVersion = 1;  // the version the System library reports
  std::vector<Graph> graphs;
  Model model;
  Payload payload;  // empty in a file of format version 1
};

// Tensor, graph and binary equality; floats compare by their bits, so a NaN scale equals itself.
// Payloads compare by size and bytes (both views must still be valid), not by where they sit.
bool operator==(const Tensor& a, const Tensor& b);
bool operator==(const Graph& a, const Graph& b);
bool operator==(const Model& a, const Model& b);
bool operator==(const Payload& a, const Payload& b);
bool operator==(const ContextBinary& a, const ContextBinary& b);
inline bool operator!=(const ContextBinary& a, const ContextBinary& b) { return !(a == b); }

// The file starts with these four bytes, "QVXC", then the format version: 1 for a binary without
// a payload, 2 for one with a payload of at least one byte; 3 and 4 are 1 and 2 with the model's
// extraMicroseconds word, which is then at least 1. So each binary has one encoding, and one
// without busy work keeps the bytes of the readers that know versions 1 and 2 only, which refuse
// 3 and 4 by their version instead of misreading the word as the first graph.
constexpr uint32_t kMagic = 0x43585651;
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kFormatVersionWithPayload = 2;
constexpr uint32_t kFormatVersionWithExtraWork = 3;
constexpr uint32_t kFormatVersionWithExtraWorkAndPayload = 4;

// Bounds that keep a hostile file from asking for unbounded work or memory.
constexpr uint32_t kMaxGraphs = 64;
constexpr uint32_t kMaxTensors = 64;  // per direction, per graph
constexpr uint32_t kMaxRank = 16;
constexpr uint32_t kMaxNameLength = 255;
constexpr uint32_t kMaxScaleOffsets = 4096;
// One second of busy work per frame. A planted slowdown is a fraction of a frame's call, a few
// milliseconds; a second already makes a run of 300 frames last five minutes. Without a bound a
// corrupted word could hold the skeleton, and the host's thread with it, for 71 minutes a frame,
// and quorvix-run's first interrupt waits for the frame under way to end.
constexpr uint32_t kMaxExtraMicroseconds = 1000000;

// Parses a whole file image; the payload, if any, is not copied (see Payload). On failure returns false, leaves `out` untouched and sets `error` to
// "offset N: <field path>: <what is wrong>". Fields a tensor's encoding does not use (scale and
// offset unless encoding 0, axis and pairs unless encoding 1) are not stored and parse as defaults.
bool parse(const uint8_t* data, size_t size, ContextBinary& out, std::string& error);
// Writes the file image of `binary`. Fails (false, error names the field) when a bound is exceeded,
// a name holds a NUL, or data would be dropped (pairs with an encoding other than 1, name text on
// a graph without a name).
bool serialize(const ContextBinary& binary, std::vector<uint8_t>& out, std::string& error);

// 64-bit FNV-1a of `size` bytes: the payload's fingerprint in quorvix-ctx's dump and in the
// skeleton's report when it keeps no copy of the binary.
uint64_t fnv1a64(const uint8_t* data, size_t size);

}  // namespace ctxbin

namespace ctxbin {
// The 136-byte record that describes graph 0's first input and first output tensor, computed
// from the parsed binary on its own (the skeleton checks what the host sends against it, and
// tests use it as an independent expectation). It follows the library's copy rules: a graph 0 of a
// version other than 1 is copied empty (zero name and counts), a tensor of a version other than 1
// gives the defaults. A missing first input or output leaves its 56 bytes zero here, where the
// library leaves them as the shared memory held them. False when the binary has no graph, or its
// binary-info version is neither 1 nor 2 (the library gives up before it builds a record).
bool expectedFlatRecord(const ContextBinary& binary, uint8_t out[136]);
}  // namespace ctxbin
