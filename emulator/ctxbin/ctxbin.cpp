// Reader and writer of the emulator's context-binary format (byte layout: emulator/README.md).
// The reader is the front door for untrusted bytes: the emulated System library hands it whatever
// the library under test read from disk, and the fuzzer hands it anything at all. So every read
// goes through one bounds-checked cursor, every count is bounded before anything is reserved, and
// a count is checked against the bytes that remain so a small file cannot ask for a large vector.
#include "ctxbin.h"

#include <cstring>
#include <limits>

namespace ctxbin {
namespace {

uint32_t floatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

float bitsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size, std::string& error)
      : data_(data), size_(size), error_(error) {}

  size_t offset() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }

  bool u32(uint32_t& value, const std::string& field) {
    if (remaining() < 4) {
      return fail(field, "truncated: 4 bytes needed, " + std::to_string(remaining()) + " left");
    }
    value = static_cast<uint32_t>(data_[pos_]) | static_cast<uint32_t>(data_[pos_ + 1]) << 8 |
            static_cast<uint32_t>(data_[pos_ + 2]) << 16 | static_cast<uint32_t>(data_[pos_ + 3]) << 24;
    pos_ += 4;
    return true;
  }

  bool i32(int32_t& value, const std::string& field) {
    uint32_t raw;
    if (!u32(raw, field)) return false;
    value = static_cast<int32_t>(raw);
    return true;
  }

  bool f32(float& value, const std::string& field) {
    uint32_t raw;
    if (!u32(raw, field)) return false;
    value = bitsFloat(raw);
    return true;
  }

  // A count read from the file: bounded by `limit`, and by the bytes left when each element
  // takes at least `minElementSize` of them.
  bool count(uint32_t& value, const std::string& field, uint32_t limit, size_t minElementSize) {
    const size_t at = pos_;
    if (!u32(value, field)) return false;
    if (value > limit) {
      return failAt(at, field, std::to_string(value) + " exceeds the limit of " + std::to_string(limit));
    }
    if (minElementSize != 0 && value > remaining() / minElementSize) {
      return failAt(at, field,
                    std::to_string(value) + " elements need at least " +
                        std::to_string(static_cast<uint64_t>(value) * minElementSize) + " bytes, " +
                        std::to_string(remaining()) + " left");
    }
    return true;
  }

  bool text(std::string& value, const std::string& field) {
    uint32_t length;
    if (!count(length, field + " length", kMaxNameLength, 1)) return false;
    const char* begin = reinterpret_cast<const char*>(data_ + pos_);
    if (std::memchr(begin, '\0', length) != nullptr) {
      return fail(field, "contains a NUL byte");
    }
    value.assign(begin, length);
    pos_ += length;
    return true;
  }

  bool fail(const std::string& field, const std::string& what) { return failAt(pos_, field, what); }

  bool failAt(size_t at, const std::string& field, const std::string& what) {
    error_ = "offset " + std::to_string(at) + ": " + field + ": " + what;
    return false;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::string& error_;
};

// Smallest encoded tensor: version, id, name length, type, format, data type, definition,
// encoding, rank, memory type.
constexpr size_t kMinTensorSize = 10 * 4;
// Smallest encoded graph: version, name flag, input count, output count.
constexpr size_t kMinGraphSize = 4 * 4;

bool parseTensor(Reader& in, Tensor& t, const std::string& path) {
  if (!in.u32(t.version, path + ".version") || !in.u32(t.id, path + ".id") ||
      !in.text(t.name, path + ".name") || !in.u32(t.type, path + ".type") ||
      !in.u32(t.dataFormat, path + ".dataFormat") || !in.u32(t.dataType, path + ".dataType") ||
      !in.u32(t.quantizeDefinition, path + ".quantizeDefinition") ||
      !in.u32(t.quantizationEncoding, path + ".quantizationEncoding")) {
    return false;
  }
  if (t.quantizationEncoding == qnnsys::kEncodingScaleOffset) {
    if (!in.f32(t.scale, path + ".scale") || !in.i32(t.offset, path + ".offset")) return false;
  } else if (t.quantizationEncoding == qnnsys::kEncodingAxisScaleOffset) {
    uint32_t pairs;
    if (!in.i32(t.axis, path + ".axis") ||
        !in.count(pairs, path + ".scaleOffsets count", kMaxScaleOffsets, 8)) {
      return false;
    }
    t.scaleOffsets.resize(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
      const std::string at = path + ".scaleOffsets[" + std::to_string(i) + "]";
      if (!in.f32(t.scaleOffsets[i].scale, at + ".scale") ||
          !in.i32(t.scaleOffsets[i].offset, at + ".offset")) {
        return false;
      }
    }
  }
  uint32_t rank;
  if (!in.count(rank, path + ".rank", kMaxRank, 4)) return false;
  t.dimensions.resize(rank);
  for (uint32_t i = 0; i < rank; ++i) {
    if (!in.u32(t.dimensions[i], path + ".dimensions[" + std::to_string(i) + "]")) return false;
  }
  return in.u32(t.memType, path + ".memType");
}

bool parseTensors(Reader& in, std::vector<Tensor>& tensors, const std::string& path) {
  uint32_t n;
  if (!in.count(n, path + " count", kMaxTensors, kMinTensorSize)) return false;
  tensors.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (!parseTensor(in, tensors[i], path + "[" + std::to_string(i) + "]")) return false;
  }
  return true;
}

bool parseGraph(Reader& in, Graph& g, const std::string& path) {
  uint32_t hasName;
  if (!in.u32(g.version, path + ".version")) return false;
  const size_t flagAt = in.offset();
  if (!in.u32(hasName, path + ".hasName")) return false;
  if (hasName > 1) {
    return in.failAt(flagAt, path + ".hasName", "must be 0 or 1, is " + std::to_string(hasName));
  }
  g.hasName = hasName == 1;
  if (g.hasName && !in.text(g.name, path + ".name")) return false;
  return parseTensors(in, g.inputs, path + ".inputs") && parseTensors(in, g.outputs, path + ".outputs");
}

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void u32(uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void f32(float v) { u32(floatBits(v)); }
  void text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }

 private:
  std::vector<uint8_t>& out_;
};

bool checkName(const std::string& name, const std::string& path, std::string& error) {
  if (name.size() > kMaxNameLength) {
    error = path + ": length " + std::to_string(name.size()) + " exceeds the limit of " +
            std::to_string(kMaxNameLength);
    return false;
  }
  if (name.find('\0') != std::string::npos) {
    error = path + ": contains a NUL byte";
    return false;
  }
  return true;
}

bool checkTensor(const Tensor& t, const std::string& path, std::string& error) {
  if (!checkName(t.name, path + ".name", error)) return false;
  if (t.quantizationEncoding != qnnsys::kEncodingAxisScaleOffset && !t.scaleOffsets.empty()) {
    // Only encoding 1 stores pairs; writing them anyway would lose them without a word.
    error = path + ".scaleOffsets: pairs are stored only for encoding 1";
    return false;
  }
  if (t.scaleOffsets.size() > kMaxScaleOffsets) {
    error = path + ".scaleOffsets: " + std::to_string(t.scaleOffsets.size()) +
            " pairs exceed the limit of " + std::to_string(kMaxScaleOffsets);
    return false;
  }
  if (t.dimensions.size() > kMaxRank) {
    error = path + ".dimensions: rank " + std::to_string(t.dimensions.size()) +
            " exceeds the limit of " + std::to_string(kMaxRank);
    return false;
  }
  return true;
}

bool checkTensors(const std::vector<Tensor>& tensors, const std::string& path, std::string& error) {
  if (tensors.size() > kMaxTensors) {
    error = path + ": " + std::to_string(tensors.size()) + " tensors exceed the limit of " +
            std::to_string(kMaxTensors);
    return false;
  }
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (!checkTensor(tensors[i], path + "[" + std::to_string(i) + "]", error)) return false;
  }
  return true;
}

void writeTensor(Writer& w, const Tensor& t) {
  w.u32(t.version);
  w.u32(t.id);
  w.text(t.name);
  w.u32(t.type);
  w.u32(t.dataFormat);
  w.u32(t.dataType);
  w.u32(t.quantizeDefinition);
  w.u32(t.quantizationEncoding);
  if (t.quantizationEncoding == qnnsys::kEncodingScaleOffset) {
    w.f32(t.scale);
    w.i32(t.offset);
  } else if (t.quantizationEncoding == qnnsys::kEncodingAxisScaleOffset) {
    w.i32(t.axis);
    w.u32(static_cast<uint32_t>(t.scaleOffsets.size()));
    for (const auto& p : t.scaleOffsets) {
      w.f32(p.scale);
      w.i32(p.offset);
    }
  }
  w.u32(static_cast<uint32_t>(t.dimensions.size()));
  for (uint32_t d : t.dimensions) w.u32(d);
  w.u32(t.memType);
}

void putWord(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One 56-byte tensor part, as the library's copy of `t` reads once flattened: a tensor of a
// version other than 1 is copied with its defaults only.
void flatTensor(const Tensor& t, uint8_t* part) {
  uint32_t words[14] = {0, qnnsys::kUndefined, 0, qnnsys::kUndefined, qnnsys::kUndefined,
                        qnnsys::kUndefined, 0, 0, 0, 0, 0, 0, 0, 0};
  if (t.version == 1) {
    words[0] = t.id;
    words[1] = t.type;
    words[2] = t.dataFormat;
    words[3] = t.dataType;
    words[4] = t.quantizeDefinition;
    if (t.quantizationEncoding == qnnsys::kEncodingScaleOffset) {
      words[5] = t.quantizationEncoding;
      words[6] = floatBits(t.scale);
      words[7] = static_cast<uint32_t>(t.offset);
    } else if (t.quantizationEncoding == qnnsys::kEncodingAxisScaleOffset) {
      words[5] = t.quantizationEncoding;
      words[6] = static_cast<uint32_t>(t.axis);
      words[7] = static_cast<uint32_t>(t.scaleOffsets.size());
    }
    words[8] = static_cast<uint32_t>(t.dimensions.size());
    for (size_t i = 0; i < 4 && i < t.dimensions.size(); ++i) words[9 + i] = t.dimensions[i];
  }
  for (int i = 0; i < 14; ++i) putWord(part + 4 * i, words[i]);
}

bool sameFloat(float a, float b) { return floatBits(a) == floatBits(b); }

}  // namespace

bool operator==(const Tensor& a, const Tensor& b) {
  if (a.scaleOffsets.size() != b.scaleOffsets.size()) return false;
  for (size_t i = 0; i < a.scaleOffsets.size(); ++i) {
    if (!sameFloat(a.scaleOffsets[i].scale, b.scaleOffsets[i].scale) ||
        a.scaleOffsets[i].offset != b.scaleOffsets[i].offset) {
      return false;
    }
  }
  return a.version == b.version && a.id == b.id && a.name == b.name && a.type == b.type &&
         a.dataFormat == b.dataFormat && a.dataType == b.dataType &&
         a.quantizeDefinition == b.quantizeDefinition &&
         a.quantizationEncoding == b.quantizationEncoding && sameFloat(a.scale, b.scale) &&
         a.offset == b.offset && a.axis == b.axis && a.dimensions == b.dimensions &&
         a.memType == b.memType;
}

bool operator==(const Graph& a, const Graph& b) {
  return a.version == b.version && a.hasName == b.hasName && a.name == b.name &&
         a.inputs == b.inputs && a.outputs == b.outputs;
}

bool operator==(const Model& a, const Model& b) {
  return std::memcmp(a.kernel, b.kernel, sizeof a.kernel) == 0 && a.bias == b.bias &&
         a.shift == b.shift;
}

bool operator==(const ContextBinary& a, const ContextBinary& b) {
  return a.binaryInfoVersion == b.binaryInfoVersion && a.graphs == b.graphs && a.model == b.model;
}

bool parse(const uint8_t* data, size_t size, ContextBinary& out, std::string& error) {
  if (data == nullptr && size != 0) {
    error = "no data";
    return false;
  }
  Reader in(data, size, error);
  ContextBinary binary;
  uint32_t magic;
  if (!in.u32(magic, "magic")) return false;
  if (magic != kMagic) return in.failAt(0, "magic", "not a context binary of this emulator");
  uint32_t formatVersion;
  if (!in.u32(formatVersion, "formatVersion")) return false;
  if (formatVersion != kFormatVersion) {
    return in.failAt(4, "formatVersion", std::to_string(formatVersion) + " is not supported (expected " +
                                             std::to_string(kFormatVersion) + ")");
  }
  uint32_t graphs;
  if (!in.u32(binary.binaryInfoVersion, "binaryInfoVersion") ||
      !in.count(graphs, "graphs count", kMaxGraphs, 0)) {
    return false;
  }
  for (int i = 0; i < 9; ++i) {
    if (!in.i32(binary.model.kernel[i], "model.kernel[" + std::to_string(i) + "]")) return false;
  }
  if (!in.i32(binary.model.bias, "model.bias")) return false;
  const size_t shiftAt = in.offset();
  if (!in.u32(binary.model.shift, "model.shift")) return false;
  if (binary.model.shift > 31) {
    return in.failAt(shiftAt, "model.shift", std::to_string(binary.model.shift) + " exceeds 31");
  }
  if (graphs > in.remaining() / kMinGraphSize) {
    return in.failAt(12, "graphs count",
                     std::to_string(graphs) + " elements need at least " +
                         std::to_string(static_cast<uint64_t>(graphs) * kMinGraphSize) + " bytes, " +
                         std::to_string(in.remaining()) + " left");
  }
  binary.graphs.resize(graphs);
  for (uint32_t i = 0; i < graphs; ++i) {
    if (!parseGraph(in, binary.graphs[i], "graphs[" + std::to_string(i) + "]")) return false;
  }
  if (in.remaining() != 0) {
    return in.fail("end", std::to_string(in.remaining()) + " unread bytes after the last graph");
  }
  out = std::move(binary);
  return true;
}

bool serialize(const ContextBinary& binary, std::vector<uint8_t>& out, std::string& error) {
  if (binary.graphs.size() > kMaxGraphs) {
    error = "graphs: " + std::to_string(binary.graphs.size()) + " graphs exceed the limit of " +
            std::to_string(kMaxGraphs);
    return false;
  }
  if (binary.model.shift > 31) {
    error = "model.shift: " + std::to_string(binary.model.shift) + " exceeds 31";
    return false;
  }
  for (size_t i = 0; i < binary.graphs.size(); ++i) {
    const Graph& g = binary.graphs[i];
    const std::string path = "graphs[" + std::to_string(i) + "]";
    if (g.hasName && !checkName(g.name, path + ".name", error)) return false;
    if (!g.hasName && !g.name.empty()) {
      error = path + ".name: a graph without a name carries no name text";
      return false;
    }
    if (!checkTensors(g.inputs, path + ".inputs", error) ||
        !checkTensors(g.outputs, path + ".outputs", error)) {
      return false;
    }
  }
  std::vector<uint8_t> bytes;
  Writer w(bytes);
  w.u32(kMagic);
  w.u32(kFormatVersion);
  w.u32(binary.binaryInfoVersion);
  w.u32(static_cast<uint32_t>(binary.graphs.size()));
  for (int32_t k : binary.model.kernel) w.i32(k);
  w.i32(binary.model.bias);
  w.u32(binary.model.shift);
  for (const Graph& g : binary.graphs) {
    w.u32(g.version);
    w.u32(g.hasName ? 1 : 0);
    if (g.hasName) w.text(g.name);
    w.u32(static_cast<uint32_t>(g.inputs.size()));
    for (const Tensor& t : g.inputs) writeTensor(w, t);
    w.u32(static_cast<uint32_t>(g.outputs.size()));
    for (const Tensor& t : g.outputs) writeTensor(w, t);
  }
  out = std::move(bytes);
  return true;
}

bool expectedFlatRecord(const ContextBinary& binary, uint8_t out[136]) {
  if (binary.graphs.empty()) return false;
  if (binary.binaryInfoVersion != 1 && binary.binaryInfoVersion != 2) return false;
  const Graph& g = binary.graphs[0];
  std::memset(out, 0, 136);
  if (g.version != 1) return true;
  if (g.hasName) {
    // A name in this format never holds a NUL, so its first bytes are the text the copy holds.
    std::memcpy(out, g.name.data(), g.name.size() < 15 ? g.name.size() : 15);
  }
  putWord(out + 16, static_cast<uint32_t>(g.inputs.size()));
  putWord(out + 20, static_cast<uint32_t>(g.outputs.size()));
  if (!g.inputs.empty()) flatTensor(g.inputs[0], out + 24);
  if (!g.outputs.empty()) flatTensor(g.outputs[0], out + 80);
  return true;
}

}  // namespace ctxbin
