// Context binaries shared by the ctxbin, quorvix-ctx and System library tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ctxbin.h"

namespace ctxbin_fixtures {

// Little-endian bytes written the way the format's layout table reads.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& w(uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  Bytes& s(const std::string& text) {
    v.insert(v.end(), text.begin(), text.end());
    return *this;
  }
};

inline uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

inline ctxbin::Tensor tensor(uint32_t id, const std::string& name, std::vector<uint32_t> dims) {
  ctxbin::Tensor t;
  t.id = id;
  t.name = name;
  t.type = 0;
  t.dataFormat = 0;
  t.dataType = 22;
  t.quantizeDefinition = 1;
  t.quantizationEncoding = 0;
  t.dimensions = std::move(dims);
  t.memType = 0;
  return t;
}

// One graph "g": input "in" (encoding 0, scale 0.5, offset -3, dims 2 x 3), output "out"
// (encoding 1, axis 0, one pair 0.25/1, rank 0, memory type 7). Its bytes are smallBytes().
inline ctxbin::ContextBinary smallBinary() {
  ctxbin::ContextBinary b;
  ctxbin::Graph g;
  g.name = "g";
  ctxbin::Tensor in = tensor(1, "in", {2, 3});
  in.scale = 0.5f;
  in.offset = -3;
  ctxbin::Tensor out = tensor(2, "out", {});
  out.type = 1;
  out.quantizationEncoding = 1;
  out.scaleOffsets = {{0.25f, 1}};
  out.memType = 7;
  g.inputs = {in};
  g.outputs = {out};
  b.graphs = {g};
  return b;
}

// smallBinary() as the format lays it out; the comments give each field's offset.
inline std::vector<uint8_t> smallBytes() {
  Bytes b;
  b.s("QVXC").w(1).w(1).w(1);                  // 0 magic, 4 format, 8 binary-info version, 12 graphs
  b.w(0).w(0).w(0).w(0).w(1).w(0).w(0).w(0).w(0);  // 16 kernel
  b.w(0).w(0);                                 // 52 bias, 56 shift
  b.w(1).w(1).w(1).s("g");                     // 60 graph version, 64 has name, 68 length, 72 name
  b.w(1);                                      // 73 input count
  b.w(1).w(1).w(2).s("in");                    // 77 version, 81 id, 85 name length, 89 name
  b.w(0).w(0).w(22).w(1).w(0);                 // 91 type, format, data type, definition, 107 encoding
  b.w(bits(0.5f)).w(static_cast<uint32_t>(-3)); // 111 scale, 115 offset
  b.w(2).w(2).w(3).w(0);                       // 119 rank, 123 dimensions, 131 memory type
  b.w(1);                                      // 135 output count
  b.w(1).w(2).w(3).s("out");                   // 139 version, 143 id, 147 name length, 151 name
  b.w(1).w(0).w(22).w(1).w(1);                 // 154 type, format, data type, definition, 170 encoding
  b.w(0).w(1).w(bits(0.25f)).w(1);             // 174 axis, 178 pair count, 182 pair
  b.w(0).w(7);                                 // 190 rank, 194 memory type
  return b.v;                                  // 198 bytes
}

// Every kind of field the format carries: two graphs, one without a name; encodings 0, 1 (with
// and without pairs) and 2; a NaN scale; a tensor of version 2; ranks 0 to 6; binary-info version 2.
inline ctxbin::ContextBinary richBinary() {
  ctxbin::ContextBinary b;
  b.binaryInfoVersion = 2;
  b.model = {{1, 2, 1, 2, 4, 2, 1, 2, 1}, -8, 4};
  ctxbin::Graph g0;
  g0.name = "a_graph_name_longer_than_fifteen";
  ctxbin::Tensor in0 = tensor(11, "in0", {1, 4, 5, 1, 2, 3});
  in0.scale = -1.5e-7f;
  in0.offset = std::numeric_limits<int32_t>::min();
  ctxbin::Tensor in1 = tensor(12, "", {});
  in1.quantizationEncoding = 1;
  in1.axis = -1;
  ctxbin::Tensor out0 = tensor(13, "out0", {7});
  out0.quantizationEncoding = 1;
  out0.axis = 3;
  out0.scaleOffsets = {{1.0f, -1}, {std::numeric_limits<float>::infinity(), 2}, {0.125f, 3}};
  ctxbin::Tensor out1 = tensor(14, "out1", {1, 2});
  out1.quantizationEncoding = 2;
  out1.memType = 0x7fffffff;
  g0.inputs = {in0, in1};
  g0.outputs = {out0, out1};
  ctxbin::Graph g1;
  g1.version = 2;
  g1.hasName = false;
  ctxbin::Tensor v2 = tensor(21, "v2", {9, 9});
  v2.version = 2;
  v2.scale = std::numeric_limits<float>::quiet_NaN();
  g1.inputs = {v2};
  b.graphs = {g0, g1};
  return b;
}

// smallBinary() with the payload "wxyz" after its graphs (format version 2); the bytes it is
// written as are payloadBytes().
inline const uint8_t kPayload[] = {'w', 'x', 'y', 'z'};

inline ctxbin::ContextBinary payloadBinary() {
  ctxbin::ContextBinary b = smallBinary();
  b.payload = {kPayload, sizeof kPayload, 0};
  return b;
}

inline std::vector<uint8_t> payloadBytes() {
  Bytes b;
  b.v = smallBytes();
  b.v[4] = 2;                    // 4 format version 2
  b.w(4).w(0).s("wxyz");         // 198 payload size (64 bits), 206 payload
  return b.v;                    // 210 bytes
}

// smallBinary() with 20 ms of busy work per frame (format version 3: the model's word at 60,
// the graphs 4 bytes later); the bytes it is written as are extraWorkBytes().
constexpr uint32_t kExtraMicroseconds = 20000;

inline ctxbin::ContextBinary extraWorkBinary() {
  ctxbin::ContextBinary b = smallBinary();
  b.model.extraMicroseconds = kExtraMicroseconds;
  return b;
}

inline std::vector<uint8_t> extraWorkBytes() {
  std::vector<uint8_t> v = smallBytes();
  v[4] = 3;                                                   // 4 format version 3
  const std::vector<uint8_t> extra = Bytes().w(kExtraMicroseconds).v;
  v.insert(v.begin() + 60, extra.begin(), extra.end());       // 60 extraMicroseconds
  return v;                                                   // 202 bytes, graph 0 at 64
}

}  // namespace ctxbin_fixtures
