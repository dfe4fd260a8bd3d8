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

// Copies the bits through memcpy because reading a float through an integer pointer would break
// C++'s aliasing rules. The sign of zero and the bits of a NaN survive, which the writer, the flat
// record and the equality operators rely on.
uint32_t floatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// The inverse of floatBits. No value is refused here, so an infinity or a NaN in a file reaches
// the parsed tensor unchanged.
float bitsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Where a field sits, as an error message names it ("graphs[0].inputs[1].rank"). Paths live on
// the stack as the reader descends and become text only when a read fails: a large binary has
// hundreds of thousands of fields, and building a string for each cost far more than the reading.
struct Path {
  // A borrowed pointer to a Path in a caller's frame or in the same full expression. A Path must
  // therefore not be kept after the read it was built for.
  const Path* parent = nullptr;
  const char* name = "";
  int64_t index = -1;       // "[index]" after the name when not negative
  const char* suffix = "";  // " count", " length"

  // Copies the path with another suffix, so that text() can blame a string's length word apart
  // from the string itself.
  Path with(const char* otherSuffix) const { return {parent, name, index, otherSuffix}; }

  // Recurses to the outermost parent first, then appends its own part. For the length word of a
  // tensor's name this gives "graphs[0].inputs[1].name length".
  std::string text() const {
    std::string s = parent != nullptr ? parent->text() + "." : std::string();
    s += name;
    if (index >= 0) s += "[" + std::to_string(index) + "]";
    return s + suffix;
  }
};

// A forward-only cursor over bytes it does not own. The invariant is pos_ <= size_: a read either
// checks remaining() first or uses bytes that an earlier count has covered. A failed read writes
// its message to the caller's error string and returns false, so callers can chain reads with ||
// and stop at the first failure.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size, std::string& error)
      : data_(data), size_(size), error_(error) {}

  size_t offset() const { return pos_; }
  // Cannot wrap below zero as long as pos_ stays within size_, which is why skip and checkedU32
  // need their bytes checked beforehand.
  size_t remaining() const { return size_ - pos_; }
  const uint8_t* here() const { return data_ + pos_; }
  void skip(size_t n) { pos_ += n; }  // only over bytes a count has already checked

  bool u32(uint32_t& value, const Path& field) {
    // Checked before the cursor moves, so a truncated field is reported at its own first byte and
    // `value` keeps what it held.
    if (remaining() < 4) return truncated(field, 4);
    value = word();
    return true;
  }

  bool u64(uint64_t& value, const Path& field) {
    if (remaining() < 8) return truncated(field, 8);
    // The low word comes first. Two statements fix the order of the reads; in one expression the
    // operands of | could be evaluated in either order and swap the halves.
    value = word();
    value |= static_cast<uint64_t>(word()) << 32;
    return true;
  }

  bool i32(int32_t& value, const Path& field) {
    uint32_t raw = 0;
    if (!u32(raw, field)) return false;
    // Reinterprets the 32 bits as two's complement: 0xFFFFFFFF becomes -1.
    value = static_cast<int32_t>(raw);
    return true;
  }

  bool f32(float& value, const Path& field) {
    uint32_t raw = 0;
    if (!u32(raw, field)) return false;
    value = bitsFloat(raw);
    return true;
  }

  // Words that a count has already found room for: no check, no path.
  uint32_t checkedU32() { return word(); }

  // A count read from the file: bounded by `limit`, and by the bytes left when each element
  // takes at least `minElementSize` of them.
  bool count(uint32_t& value, const Path& field, uint32_t limit, size_t minElementSize) {
    // Taken before the read, so that a bad count is reported where the count sits and not at the
    // word after it.
    const size_t at = pos_;
    if (!u32(value, field)) return false;
    if (value > limit) {
      return failAt(at, field, std::to_string(value) + " exceeds the limit of " + std::to_string(limit));
    }
    // Dividing what is left, instead of multiplying the count, cannot overflow. With 100 bytes
    // left and 40 per element, 100 / 40 = 2, so a count of 3 is refused. A minElementSize of 0
    // skips this check and leaves it to the caller.
    if (minElementSize != 0 && value > remaining() / minElementSize) {
      return failAt(at, field,
                    std::to_string(value) + " elements need at least " +
                        std::to_string(static_cast<uint64_t>(value) * minElementSize) + " bytes, " +
                        std::to_string(remaining()) + " left");
    }
    return true;
  }

  // Reads a length word and then that many bytes, with no terminator in the file. An empty string
  // is valid. The element size of 1 makes count prove that the whole text is present before memchr
  // and assign touch it.
  bool text(std::string& value, const Path& field) {
    uint32_t length = 0;
    if (!count(length, field.with(" length"), kMaxNameLength, 1)) return false;
    const char* begin = reinterpret_cast<const char*>(data_ + pos_);
    // A NUL would cut the name short for code that treats it as a C string. expectedFlatRecord
    // also relies on its absence when it copies the first bytes of a graph's name.
    if (std::memchr(begin, '\0', length) != nullptr) {
      return fail(field, "contains a NUL byte");
    }
    value.assign(begin, length);
    pos_ += length;
    return true;
  }

  bool fail(const Path& field, const std::string& what) { return failAt(pos_, field, what); }

  // Builds the field's text only here, on the failure path. It returns false so that a caller can
  // report and leave in one statement.
  bool failAt(size_t at, const Path& field, const std::string& what) {
    error_ = "offset " + std::to_string(at) + ": " + field.text() + ": " + what;
    return false;
  }

 private:
  // Assembles a little-endian word byte by byte, so neither the host's byte order nor the
  // alignment of the data matters: 51 56 58 43 reads as 0x43585651. Each byte is widened before
  // its shift, because a top byte of 0x80 or more shifted as an int would run into the sign bit.
  // The caller has already checked the four bytes.
  uint32_t word() {
    const uint8_t* p = data_ + pos_;
    pos_ += 4;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  }

  bool truncated(const Path& field, size_t need) {
    return fail(field, "truncated: " + std::to_string(need) + " bytes needed, " +
                           std::to_string(remaining()) + " left");
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  // Refers to the string handed to parse, which must outlive the reader. Successful reads do not
  // clear it.
  std::string& error_;
};

// Smallest encoded tensor: version, id, name length, type, format, data type, definition,
// encoding, rank, memory type.
constexpr size_t kMinTensorSize = 10 * 4;
// Smallest encoded graph: version, name flag, input count, output count.
constexpr size_t kMinGraphSize = 4 * 4;
// One scale and one offset, four bytes each.
constexpr size_t kPairSize = 8;

// Reads the fields in the order writeTensor writes them; the two must change together, along with
// kMinTensorSize if a field present in each tensor is added or removed. Type, format and encoding
// codes are stored as found, without a check against known values.
bool parseTensor(Reader& in, Tensor& t, const Path& path) {
  if (!in.u32(t.version, {&path, "version"}) || !in.u32(t.id, {&path, "id"}) ||
      !in.text(t.name, {&path, "name"}) || !in.u32(t.type, {&path, "type"}) ||
      !in.u32(t.dataFormat, {&path, "dataFormat"}) || !in.u32(t.dataType, {&path, "dataType"}) ||
      !in.u32(t.quantizeDefinition, {&path, "quantizeDefinition"}) ||
      !in.u32(t.quantizationEncoding, {&path, "quantizationEncoding"})) {
    return false;
  }
  // The encoding decides which words follow. Any value other than these two has no parameters in
  // the file, so the next word is already the rank.
  if (t.quantizationEncoding == qnnsys::kEncodingScaleOffset) {
    if (!in.f32(t.scale, {&path, "scale"}) || !in.i32(t.offset, {&path, "offset"})) return false;
  } else if (t.quantizationEncoding == qnnsys::kEncodingAxisScaleOffset) {
    uint32_t pairs = 0;
    if (!in.i32(t.axis, {&path, "axis"}) ||
        !in.count(pairs, {&path, "scaleOffsets", -1, " count"}, kMaxScaleOffsets, kPairSize)) {
      return false;
    }
    // The count has made sure every pair is there, so the pairs are read without a check.
    t.scaleOffsets.resize(pairs);
    for (qnnsys::ScaleOffset& pair : t.scaleOffsets) {
      pair.scale = bitsFloat(in.checkedU32());
      pair.offset = static_cast<int32_t>(in.checkedU32());
    }
  }
  uint32_t rank = 0;
  // Proves that all dimensions are present, four bytes each, so the loop below can read them
  // unchecked. Rank 0 is accepted and leaves the list empty.
  if (!in.count(rank, {&path, "rank"}, kMaxRank, 4)) return false;
  t.dimensions.resize(rank);
  for (uint32_t& d : t.dimensions) d = in.checkedU32();
  return in.u32(t.memType, {&path, "memType"});
}

bool parseTensors(Reader& in, std::vector<Tensor>& tensors, const Path& graph, const char* name) {
  uint32_t n = 0;
  // The count is held to both kMaxTensors and the bytes left before resize allocates anything.
  // Three tensors, for example, need at least 120 bytes.
  if (!in.count(n, {&graph, name, -1, " count"}, kMaxTensors, kMinTensorSize)) return false;
  tensors.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (!parseTensor(in, tensors[i], {&graph, name, i})) return false;
  }
  return true;
}

// Reads one graph: version, name flag, the name if flagged, then inputs and outputs, each list
// behind its own count. Names are not compared with each other, so duplicates pass.
bool parseGraph(Reader& in, Graph& g, const Path& path) {
  uint32_t hasName = 0;
  if (!in.u32(g.version, {&path, "version"})) return false;
  // Kept because the cursor has moved past the flag by the time its value is judged.
  const size_t flagAt = in.offset();
  const Path flag{&path, "hasName"};
  if (!in.u32(hasName, flag)) return false;
  // Accepting any nonzero value as true would let one graph have several encodings, and writing it
  // back would change its bytes.
  if (hasName > 1) return in.failAt(flagAt, flag, "must be 0 or 1, is " + std::to_string(hasName));
  g.hasName = hasName == 1;
  if (g.hasName && !in.text(g.name, {&path, "name"})) return false;
  return parseTensors(in, g.inputs, path, "inputs") && parseTensors(in, g.outputs, path, "outputs");
}

// Appends little-endian words to a vector, the mirror of Reader. It has no failure path, so
// serialize checks the bounds before it creates one.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void u32(uint32_t v) {
    // Lowest byte first: 0x43585651 is appended as 51 56 58 43.
    for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void f32(float v) { u32(floatBits(v)); }
  void text(const std::string& s) {
    // The length fits 32 bits because checkName has limited it to kMaxNameLength.
    u32(static_cast<uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }

 private:
  std::vector<uint8_t>& out_;
};

// Holds a name to the rules Reader::text applies, so that a name that passes here can be read
// back.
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

// Applies the reader's limits to one tensor before anything is written. A scale, offset or axis
// that the encoding does not use is not refused; writeTensor leaves it out.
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

// Checks the list's size before its elements, so the work stays bounded, and adds the index to the
// path for messages such as "graphs[0].inputs[1].name: ...".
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

// Must emit exactly the words parseTensor expects, in the same order. The casts of the sizes lose
// nothing because checkTensor has bounded them.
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

// Writes the record's words as little-endian bytes whatever the host's byte order, and `at` needs
// no alignment.
void putWord(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One 56-byte tensor part, as the library's copy of `t` reads once flattened: a tensor of a
// version other than 1 is copied with its defaults only.
void flatTensor(const Tensor& t, uint8_t* part) {
  // The defaults are set first and then overwritten, so an encoding other than the two handled
  // below keeps word 5 undefined and words 6 and 7 zero.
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
      // For the per-axis encoding the record carries only the number of pairs, not the pairs
      // themselves.
      words[7] = static_cast<uint32_t>(t.scaleOffsets.size());
    }
    words[8] = static_cast<uint32_t>(t.dimensions.size());
    // Word 8 holds the full rank, but only four dimensions have room. Dimensions {1, 2, 3, 4, 5}
    // give word 8 = 5 and words 9 to 12 = 1, 2, 3, 4; word 13 stays zero.
    for (size_t i = 0; i < 4 && i < t.dimensions.size(); ++i) words[9 + i] = t.dimensions[i];
  }
  for (int i = 0; i < 14; ++i) putWord(part + 4 * i, words[i]);
}

// Stricter than == in one case: +0.0 and -0.0 differ here, since they are different bytes in a
// file.
bool sameFloat(float a, float b) { return floatBits(a) == floatBits(b); }

}  // namespace

// Compares the fields an encoding does not use as well. A tensor of undefined encoding with scale
// 0.5 therefore differs from its parsed copy, whose scale is the default 0.
bool operator==(const Tensor& a, const Tensor& b) {
  // The sizes must match before the loop indexes both lists with one counter.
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
         a.shift == b.shift && a.extraMicroseconds == b.extraMicroseconds;
}

bool operator==(const Payload& a, const Payload& b) {
  return a.size == b.size &&
         (a.size == 0 || a.data == b.data || std::memcmp(a.data, b.data, a.size) == 0);
}

bool operator==(const ContextBinary& a, const ContextBinary& b) {
  // The payload is compared last, so a difference in the small fields is found without walking the
  // weights.
  return a.binaryInfoVersion == b.binaryInfoVersion && a.graphs == b.graphs && a.model == b.model &&
         a.payload == b.payload;
}

// XORs each byte in before the multiplication, which is what makes it FNV-1a and not FNV-1;
// swapping the two steps would change the fingerprints. The product wraps modulo 2^64 by design.
// Size 0 returns the starting value and does not touch `data`.
uint64_t fnv1a64(const uint8_t* data, size_t size) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3u;
  }
  return hash;
}

// Reads the header, the model, the graphs and then the optional payload, and demands that nothing
// is left over. Everything goes into a local binary that is moved to `out` only at the end.
bool parse(const uint8_t* data, size_t size, ContextBinary& out, std::string& error) {
  // A null pointer with size 0 passes on to the reader, which reports "offset 0: magic: truncated:
  // 4 bytes needed, 0 left".
  if (data == nullptr && size != 0) {
    error = "no data";
    return false;
  }
  Reader in(data, size, error);
  ContextBinary binary;
  uint32_t magic = 0;
  if (!in.u32(magic, {nullptr, "magic"})) return false;
  if (magic != kMagic) return in.failAt(0, {nullptr, "magic"}, "not a context binary of this emulator");
  uint32_t formatVersion = 0;
  const Path version{nullptr, "formatVersion"};
  if (!in.u32(formatVersion, version)) return false;
  // The range test depends on the four version constants being consecutive, 1 to 4. A new version
  // has to be added here and to the two flags below.
  if (formatVersion < kFormatVersion || formatVersion > kFormatVersionWithExtraWorkAndPayload) {
    return in.failAt(4, version, std::to_string(formatVersion) + " is not supported (expected " +
                                     std::to_string(kFormatVersion) + " to " +
                                     std::to_string(kFormatVersionWithExtraWorkAndPayload) + ")");
  }
  const bool withExtraWork = formatVersion == kFormatVersionWithExtraWork ||
                             formatVersion == kFormatVersionWithExtraWorkAndPayload;
  const bool withPayload = formatVersion == kFormatVersionWithPayload ||
                           formatVersion == kFormatVersionWithExtraWorkAndPayload;
  uint32_t graphs = 0;
  const Path graphsCount{nullptr, "graphs", -1, " count"};
  if (!in.u32(binary.binaryInfoVersion, {nullptr, "binaryInfoVersion"}) ||
      !in.count(graphs, graphsCount, kMaxGraphs, 0)) {
    return false;
  }
  const Path model{nullptr, "model"};
  for (int i = 0; i < 9; ++i) {
    if (!in.i32(binary.model.kernel[i], {&model, "kernel", i})) return false;
  }
  if (!in.i32(binary.model.bias, {&model, "bias"})) return false;
  const size_t shiftAt = in.offset();
  const Path shift{&model, "shift"};
  if (!in.u32(binary.model.shift, shift)) return false;
  // The same bound that serialize applies; whoever shifts by this value can rely on it being 0 to
  // 31.
  if (binary.model.shift > 31) {
    return in.failAt(shiftAt, shift, std::to_string(binary.model.shift) + " exceeds 31");
  }
  if (withExtraWork) {
    const size_t extraAt = in.offset();
    const Path extra{&model, "extraMicroseconds"};
    if (!in.u32(binary.model.extraMicroseconds, extra)) return false;
    if (binary.model.extraMicroseconds == 0) {
      // A binary without busy work is written as version 1 or 2; one encoding per binary.
      return in.failAt(extraAt, extra, "0 in a binary of format version " + std::to_string(formatVersion));
    }
    if (binary.model.extraMicroseconds > kMaxExtraMicroseconds) {
      return in.failAt(extraAt, extra, std::to_string(binary.model.extraMicroseconds) +
                                           " exceeds the limit of " + std::to_string(kMaxExtraMicroseconds));
    }
  }
  // The check postponed from the graph count, made before resize allocates. Two graphs need at
  // least 32 bytes; with 31 left, 31 / 16 = 1 and the file is refused. The error names offset 12,
  // where the count follows magic, format version and binary-info version.
  if (graphs > in.remaining() / kMinGraphSize) {
    return in.failAt(12, graphsCount,
                     std::to_string(graphs) + " elements need at least " +
                         std::to_string(static_cast<uint64_t>(graphs) * kMinGraphSize) + " bytes, " +
                         std::to_string(in.remaining()) + " left");
  }
  binary.graphs.resize(graphs);
  for (uint32_t i = 0; i < graphs; ++i) {
    if (!parseGraph(in, binary.graphs[i], {nullptr, "graphs", i})) return false;
  }
  if (withPayload) {
    // The payload closes the file: its size, then its bytes, which are pointed at, not copied.
    const size_t sizeAt = in.offset();
    const Path payloadSize{nullptr, "payload", -1, " size"};
    uint64_t n = 0;
    if (!in.u64(n, payloadSize)) return false;
    if (n == 0) {
      // A binary without a payload is written as format version 1 or 3; one encoding per binary.
      return in.failAt(sizeAt, payloadSize, "0 in a binary of format version " + std::to_string(formatVersion));
    }
    // Compared in 64 bits before the size is narrowed to size_t for skip, so the cast below cannot
    // drop any bits.
    if (n > in.remaining()) {
      return in.failAt(sizeAt, payloadSize,
                       std::to_string(n) + " bytes needed, " + std::to_string(in.remaining()) + " left");
    }
    // Must be set before skip, since both here() and offset() depend on the cursor still standing
    // at the payload's first byte.
    binary.payload = {in.here(), n, in.offset()};
    in.skip(static_cast<size_t>(n));
    if (in.remaining() != 0) {
      return in.fail({nullptr, "end"}, std::to_string(in.remaining()) + " unread bytes after the payload");
    }
  }
  // Catches trailing bytes in a file without a payload; one with a payload has already been
  // checked above.
  if (in.remaining() != 0) {
    return in.fail({nullptr, "end"}, std::to_string(in.remaining()) + " unread bytes after the last graph");
  }
  out = std::move(binary);
  return true;
}

// Validates the whole binary first and only then writes, choosing the lowest format version that
// can carry it. The limits match those of parse, so a change to one side needs the same change on
// the other.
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
  if (binary.model.extraMicroseconds > kMaxExtraMicroseconds) {
    error = "model.extraMicroseconds: " + std::to_string(binary.model.extraMicroseconds) +
            " exceeds the limit of " + std::to_string(kMaxExtraMicroseconds);
    return false;
  }
  for (size_t i = 0; i < binary.graphs.size(); ++i) {
    const Graph& g = binary.graphs[i];
    const std::string path = "graphs[" + std::to_string(i) + "]";
    if (g.hasName && !checkName(g.name, path + ".name", error)) return false;
    // The name would not be written, and the graph read back would no longer equal this one.
    if (!g.hasName && !g.name.empty()) {
      error = path + ".name: a graph without a name carries no name text";
      return false;
    }
    if (!checkTensors(g.inputs, path + ".inputs", error) ||
        !checkTensors(g.outputs, path + ".outputs", error)) {
      return false;
    }
  }
  if (binary.payload.size != 0 && binary.payload.data == nullptr) {
    error = "payload: " + std::to_string(binary.payload.size) + " bytes announced, none given";
    return false;
  }
  // Checked before the 64-bit size is used for pointer arithmetic and for growing the vector. The
  // half leaves room to add the header and graphs in front without the sum wrapping size_t.
  if (binary.payload.size > std::numeric_limits<size_t>::max() / 2) {
    error = "payload: " + std::to_string(binary.payload.size) + " bytes do not fit in memory";
    return false;
  }
  const bool withPayload = binary.payload.size != 0;
  const bool withExtraWork = binary.model.extraMicroseconds != 0;
  // Derived from the content, not chosen by the caller: 5000 extra microseconds without a payload
  // gives version 3, and neither of the two gives version 1.
  const uint32_t formatVersion =
      withExtraWork ? (withPayload ? kFormatVersionWithExtraWorkAndPayload : kFormatVersionWithExtraWork)
                    : (withPayload ? kFormatVersionWithPayload : kFormatVersion);
  // Built apart from `out`, so a payload view that points into the old contents of `out` is still
  // readable while it is copied. After the final assignment such a view is no longer valid.
  std::vector<uint8_t> bytes;
  Writer w(bytes);
  w.u32(kMagic);
  w.u32(formatVersion);
  w.u32(binary.binaryInfoVersion);
  w.u32(static_cast<uint32_t>(binary.graphs.size()));
  for (int32_t k : binary.model.kernel) w.i32(k);
  w.i32(binary.model.bias);
  w.u32(binary.model.shift);
  // Omitted when zero, because parse refuses a zero word here and versions 1 and 2 have no place
  // for it.
  if (withExtraWork) w.u32(binary.model.extraMicroseconds);
  for (const Graph& g : binary.graphs) {
    w.u32(g.version);
    w.u32(g.hasName ? 1 : 0);
    if (g.hasName) w.text(g.name);
    w.u32(static_cast<uint32_t>(g.inputs.size()));
    for (const Tensor& t : g.inputs) writeTensor(w, t);
    w.u32(static_cast<uint32_t>(g.outputs.size()));
    for (const Tensor& t : g.outputs) writeTensor(w, t);
  }
  if (withPayload) {
    // Low word first, as Reader::u64 expects: a size of 0x100000002 is written as 2 and then 1.
    w.u32(static_cast<uint32_t>(binary.payload.size));
    w.u32(static_cast<uint32_t>(binary.payload.size >> 32));
    bytes.insert(bytes.end(), binary.payload.data, binary.payload.data + binary.payload.size);
  }
  out = std::move(bytes);
  return true;
}

// Lays out 16 bytes of name, the two counts at 16 and 20, the input part at 24 and the output part
// at 80; each part is 56 bytes, so the record ends at 136. When it returns false, `out` has not
// been touched.
bool expectedFlatRecord(const ContextBinary& binary, uint8_t out[136]) {
  if (binary.graphs.empty()) return false;
  if (binary.binaryInfoVersion != 1 && binary.binaryInfoVersion != 2) return false;
  const Graph& g = binary.graphs[0];
  // Zeroing first supplies the name's terminator, as at most 15 characters are copied:
  // "classification_head" is kept as "classification_" and byte 15 stays 0. It also covers the
  // early return and a missing tensor.
  std::memset(out, 0, 136);
  if (g.version != 1) return true;
  if (g.hasName) {
    // A name in this format never holds a NUL, so its first bytes are the text the copy holds.
    std::memcpy(out, g.name.data(), g.name.size() < 15 ? g.name.size() : 15);
  }
  // These are the graph's full tensor counts, although only the first tensor of each list is
  // described below.
  putWord(out + 16, static_cast<uint32_t>(g.inputs.size()));
  putWord(out + 20, static_cast<uint32_t>(g.outputs.size()));
  if (!g.inputs.empty()) flatTensor(g.inputs[0], out + 24);
  if (!g.outputs.empty()) flatTensor(g.outputs[0], out + 80);
  return true;
}

}  // namespace ctxbin
