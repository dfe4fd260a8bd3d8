/*
 * Converts between a JSON description and a context binary, in both directions, and runs the
 * command line that offers this. A build parses the text, has fromJson fill a ContextBinary and a
 * PayloadDescription, serializes the fields, fetches the payload and serializes again before it
 * writes the output. A dump parses the binary and prints what toJson makes of it. The readers pass
 * down a JSON path and share one error string, so the message names the exact place of the fault.
 * Faulty content gives exit code 1, a file that cannot be used gives 2.
 */
#include "ctx_json.h"

#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>
#include <poll.h>

#include "explain.h"

namespace quorvix_ctx {
namespace {

using json = nlohmann::ordered_json;

// Every reader below reports the first fault it finds as "<path>: <what>" and returns false.
class Fields {
 public:
  // Keeps references to the object and to the caller's error string, so both must outlive this
  // reader. The path is its own copy, as callers often pass a temporary built from an index.
  Fields(const json& object, std::string path, std::string& error)
      : object_(object), path_(std::move(path)), error_(error) {}

  // A JSON object whose keys are all in `allowed`: a misspelt key is an error, not a default.
  bool isObject(std::initializer_list<const char*> allowed) {
    // This test has to come first: `has` is false for everything on a value that is no object, so
    // the readers below would accept a number or an array and leave all defaults in place.
    if (!object_.is_object()) return fail(path_, "must be an object");
    std::set<std::string> names(allowed.begin(), allowed.end());
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (names.count(it.key()) == 0) return fail(at(it.key()), "unknown field");
    }
    return true;
  }

  // The readers ask this before they index, because operator[] on a const nlohmann object has
  // undefined behaviour when the key is absent.
  bool has(const char* key) const { return object_.contains(key); }
  std::string at(const std::string& key) const { return path_ + "." + key; }

  // An absent key counts as success and leaves `value` as it was, so the default is whatever the
  // caller's struct held before the call. The other keyed readers keep the same rule.
  bool u32(const char* key, uint32_t& value) {
    if (!has(key)) return true;
    const json& v = object_[key];
    return u32Value(v, at(key), value);
  }

  bool i32(const char* key, int32_t& value) {
    if (!has(key)) return true;
    return i32Value(object_[key], at(key), value);
  }

  // A float as a JSON number, or its IEEE-754 bits under "<key>Bits" (the only way to write NaN or
  // infinity, which JSON numbers cannot hold). Not both.
  bool f32(const char* key, float& value) {
    const std::string bitsKey = std::string(key) + "Bits";
    if (has(key) && has(bitsKey.c_str())) return fail(at(bitsKey), "given together with " + std::string(key));
    if (has(bitsKey.c_str())) {
      uint32_t bits = 0;
      if (!u32Value(object_[bitsKey], at(bitsKey), bits)) return false;
      // Copies the bit pattern instead of converting the number: "scaleBits": 2139095040 is
      // 0x7f800000, which becomes positive infinity, and 2143289344 is 0x7fc00000, a NaN.
      std::memcpy(&value, &bits, sizeof value);
      return true;
    }
    if (!has(key)) return true;
    const json& v = object_[key];
    if (!v.is_number()) return fail(at(key), "must be a number");
    const double d = v.get<double>();
    // Tested while still a double, since converting a value beyond the float range is undefined.
    // 1e39 is refused here, while 0.1 passes and is rounded to the nearest float.
    if (std::fabs(d) > std::numeric_limits<float>::max()) {
      return fail(at(key), "out of single-precision range");
    }
    value = static_cast<float>(d);
    return true;
  }

  // An integer from 0 to `limit`; anything else is refused with `refusal` after the value.
  bool upTo(const char* key, uint32_t limit, const std::string& refusal, uint32_t& value) {
    // The value goes through 64 bits, so a negative number is seen as negative and quoted in the
    // message: -5 for extraMicroseconds reads "$.model.extraMicroseconds: -5 is outside 0 to ...".
    if (!has(key)) return true;
    int64_t wide = 0;
    if (!integer(object_[key], at(key), wide)) return false;
    if (wide < 0 || wide > limit) return fail(at(key), std::to_string(wide) + " " + refusal);
    value = static_cast<uint32_t>(wide);
    return true;
  }

  // Returns false so that a caller can report and leave in one statement. Each call overwrites the
  // error string, so callers must stop at the first false, which their || chains do.
  bool fail(const std::string& where, const std::string& what) {
    error_ = where + ": " + what;
    return false;
  }

  // Takes the value and its path directly, for array elements, which have an index and no key. The
  // keyed reader above ends here too, so both share one range check.
  bool i32Value(const json& v, const std::string& where, int32_t& value) {
    int64_t wide = 0;
    if (!integer(v, where, wide)) return false;
    if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
      return fail(where, "must be a signed 32-bit integer");
    }
    value = static_cast<int32_t>(wide);
    return true;
  }

  bool u32Value(const json& v, const std::string& where, uint32_t& value) {
    int64_t wide = 0;
    if (!integer(v, where, wide)) return false;
    if (wide < 0 || wide > std::numeric_limits<uint32_t>::max()) {
      return fail(where, "must be an unsigned 32-bit integer");
    }
    value = static_cast<uint32_t>(wide);
    return true;
  }

 private:
  bool integer(const json& v, const std::string& where, int64_t& value) {
    // Unsigned has to be asked first: nlohmann's is_number_integer is true for unsigned numbers as
    // well, and one above the int64_t maximum would turn negative in the second branch. A number
    // written as 1.0 is a float and matches neither, so it is refused.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(where, "out of range");
      value = static_cast<int64_t>(u);
      return true;
    }
    if (v.is_number_integer()) {
      value = v.get<int64_t>();
      return true;
    }
    return fail(where, "must be an integer");
  }

  const json& object_;
  std::string path_;
  std::string& error_;
};

// Has three outcomes: an absent key gives true with a null `array`, a value of another type gives
// false with the error set, and an array gives true with a pointer into `parent`. The pointer is
// valid only as long as `parent` lives unchanged, and callers test it for null where the key is
// optional.
bool arrayAt(const json& parent, const char* key, const std::string& path, std::string& error,
             const json*& array) {
  array = nullptr;
  if (!parent.contains(key)) return true;
  const json& v = parent[key];
  if (!v.is_array()) {
    error = path + "." + key + ": must be an array";
    return false;
  }
  array = &v;
  return true;
}

bool nameAt(const json& v, const std::string& path, std::string& name, std::string& error) {
  if (!v.is_string()) {
    error = path + ": must be a string";
    return false;
  }
  name = v.get<std::string>();
  return true;
}

// Whether `text` is well-formed UTF-8: no stray continuation byte, no truncated or overlong
// sequence, no surrogate, nothing above U+10FFFF. JSON strings can hold nothing else.
bool isUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t more = 0;
    uint32_t cp = 0;
    // The lead byte decides how many continuation bytes follow and which of its bits start the
    // code point. 0xc0 and 0xc1 are left out because they could only begin overlong forms, and
    // bytes above 0xf4 would pass U+10FFFF.
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      more = 1, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence is at i + more and must lie inside the text. A lone 0xc3 at
    // the end has more = 1 with no byte left, and stops here before the loop reads past the end.
    if (i + more >= text.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits. For e2 82 ac the value goes from 0x2 to 0x82 to
      // 0x20ac, the euro sign.
      cp = (cp << 6) | (d & 0x3f);
    }
    // Only the decoded value shows these faults: e0 80 80 gives 0, which is overlong, ed a0 80
    // gives the surrogate 0xd800, and f4 90 80 80 gives 0x110000. Two-byte forms need no test, as
    // the smallest lead, 0xc2, already gives at least 0x80.
    if ((more == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (more == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

std::string hexBytes(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  // The loop variable is unsigned so that the shift gives an index from 0 to 15 even for bytes of
  // 0x80 and above. The bytes ff 41 become "ff41".
  for (unsigned char c : bytes) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 0xf]);
  }
  return s;
}

// A name as a string under "name", or, when its bytes are not UTF-8 (which a JSON string cannot
// carry), as hexadecimal digits under "nameHex". Not both, and not neither. A null is a value of
// the wrong type like any other: only a graph's caller reads "name": null, as "no name".
bool namedAt(const json& j, const std::string& path, std::string& name, std::string& error) {
  if (j.contains("name") && j.contains("nameHex")) {
    error = path + ".nameHex: given together with name";
    return false;
  }
  if (j.contains("name")) return nameAt(j["name"], path + ".name", name, error);
  if (!j.contains("nameHex")) {
    error = path + ".name: missing (every tensor has a name)";
    return false;
  }
  std::string digits;
  if (!nameAt(j["nameHex"], path + ".nameHex", digits, error)) return false;
  // With the digits checked here, std::stoi below cannot throw or stop early on a pair. "ff41"
  // gives the two bytes 0xff and 0x41, and an empty string gives an empty name.
  if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
    error = path + ".nameHex: must be an even number of lowercase hexadecimal digits";
    return false;
  }
  name.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    name.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// The counterpart of namedAt. The test is needed because nlohmann's dump throws on a string that
// is not UTF-8, so one odd name would otherwise lose the whole description.
void nameJson(const std::string& name, json& object) {
  if (isUtf8(name)) {
    object["name"] = name;
  } else {
    object["nameHex"] = hexBytes(name);
  }
}

// Fills a tensor that the caller has just created. Only the name is required; other absent fields
// keep the tensor's defaults, and a list that is absent stays empty.
bool tensorFromJson(const json& j, const std::string& path, ctxbin::Tensor& t, std::string& error) {
  Fields f(j, path, error);
  if (!f.isObject({"version", "id", "name", "nameHex", "type", "dataFormat", "dataType", "quantizeDefinition",
                   "quantizationEncoding", "scale", "scaleBits", "offset", "axis", "scaleOffsets",
                   "dimensions", "memType"})) {
    return false;
  }
  // quantizationEncoding must be read before the checks below, which decide from it which
  // quantization fields may appear.
  if (!f.u32("version", t.version) || !f.u32("id", t.id) || !f.u32("type", t.type) ||
      !f.u32("dataFormat", t.dataFormat) || !f.u32("dataType", t.dataType) ||
      !f.u32("quantizeDefinition", t.quantizeDefinition) ||
      !f.u32("quantizationEncoding", t.quantizationEncoding)) {
    return false;
  }
  if (!namedAt(j, path, t.name, error)) return false;

  // The binary stores only what the encoding uses; a field it would drop is refused here.
  const bool scaleOffset = t.quantizationEncoding == qnnsys::kEncodingScaleOffset;
  const bool perAxis = t.quantizationEncoding == qnnsys::kEncodingAxisScaleOffset;
  // Under an encoding that is neither of the two, both loops refuse their keys. With encoding 1,
  // an "offset" directly on the tensor is an error, while one inside an entry of "scaleOffsets" is
  // read further down.
  for (const char* key : {"scale", "scaleBits", "offset"}) {
    if (!scaleOffset && f.has(key)) return f.fail(f.at(key), "used only with quantizationEncoding 0");
  }
  for (const char* key : {"axis", "scaleOffsets"}) {
    if (!perAxis && f.has(key)) return f.fail(f.at(key), "used only with quantizationEncoding 1");
  }
  if (!f.f32("scale", t.scale) || !f.i32("offset", t.offset) || !f.i32("axis", t.axis)) return false;

  const json* pairs;
  if (!arrayAt(j, "scaleOffsets", path, error, pairs)) return false;
  if (pairs != nullptr) {
    for (size_t i = 0; i < pairs->size(); ++i) {
      Fields p((*pairs)[i], f.at("scaleOffsets") + "[" + std::to_string(i) + "]", error);
      // An entry may leave out either field, which then stays 0.
      qnnsys::ScaleOffset pair{0.0f, 0};
      if (!p.isObject({"scale", "scaleBits", "offset"}) || !p.f32("scale", pair.scale) ||
          !p.i32("offset", pair.offset)) {
        return false;
      }
      t.scaleOffsets.push_back(pair);
    }
  }
  const json* dims;
  if (!arrayAt(j, "dimensions", path, error, dims)) return false;
  if (dims != nullptr) {
    for (size_t i = 0; i < dims->size(); ++i) {
      uint32_t d;
      if (!f.u32Value((*dims)[i], f.at("dimensions") + "[" + std::to_string(i) + "]", d)) return false;
      t.dimensions.push_back(d);
    }
  }
  return f.u32("memType", t.memType);
}

bool tensorsFromJson(const json& graph, const char* key, const std::string& path,
                     std::vector<ctxbin::Tensor>& tensors, std::string& error) {
  const json* array;
  if (!arrayAt(graph, key, path, error, array)) return false;
  if (array == nullptr) return true;
  // Sized once before the loop, so each tensor is filled in its place. A fault in the third input
  // of the first graph is reported under "$.graphs[0].inputs[2]".
  tensors.resize(array->size());
  for (size_t i = 0; i < array->size(); ++i) {
    if (!tensorFromJson((*array)[i], path + "." + key + "[" + std::to_string(i) + "]", tensors[i], error)) {
      return false;
    }
  }
  return true;
}

// Every finite float is exact as a double, so reading the number back and narrowing it gives the
// same float. NaN and infinity go out as bits under the second key, the form that Fields::f32
// accepts.
void floatJson(float v, json& object, const char* key) {
  if (std::isfinite(v)) {
    object[key] = static_cast<double>(v);
  } else {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    object[std::string(key) + "Bits"] = bits;
  }
}

json tensorJson(const ctxbin::Tensor& t) {
  json j = json::object();
  j["version"] = t.version;
  j["id"] = t.id;
  nameJson(t.name, j);
  j["type"] = t.type;
  j["dataFormat"] = t.dataFormat;
  j["dataType"] = t.dataType;
  j["quantizeDefinition"] = t.quantizeDefinition;
  j["quantizationEncoding"] = t.quantizationEncoding;
  // Writes just the quantization fields that tensorFromJson accepts for this encoding. Writing the
  // others as well would make a dump that cannot be built again.
  if (t.quantizationEncoding == qnnsys::kEncodingScaleOffset) {
    floatJson(t.scale, j, "scale");
    j["offset"] = t.offset;
  } else if (t.quantizationEncoding == qnnsys::kEncodingAxisScaleOffset) {
    j["axis"] = t.axis;
    json pairs = json::array();
    for (const auto& p : t.scaleOffsets) {
      json pair = json::object();
      floatJson(p.scale, pair, "scale");
      pair["offset"] = p.offset;
      pairs.push_back(pair);
    }
    j["scaleOffsets"] = pairs;
  }
  j["dimensions"] = t.dimensions;
  j["memType"] = t.memType;
  return j;
}

std::string hex64(uint64_t v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(16, '0');
  // Fills the digits from the right, four bits at a time, and keeps leading zeros: 0x1f becomes
  // fourteen zeros and "1f". payloadFromJson insists on all 16 digits.
  for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = kDigits[v & 0xf];
  return s;
}

bool payloadFromJson(const json& j, PayloadDescription& wanted, std::string& error) {
  Fields f(j, "$.payload", error);
  if (!f.isObject({"size", "file", "fnv1a64"})) return false;
  wanted.present = true;
  // Whether a size was given is kept apart from its value, so that an explicit 0 can be refused
  // while an absent size is allowed next to a file.
  wanted.hasSize = f.has("size");
  if (!f.u32("size", wanted.size)) return false;
  // A binary with an empty payload would be written in the format of one without a payload.
  if (wanted.hasSize && wanted.size == 0) {
    return f.fail(f.at("size"), "0, but a payload has at least one byte; leave out payload for a binary without one");
  }
  if (f.has("file") && !nameAt(j["file"], f.at("file"), wanted.file, error)) return false;
  if (f.has("file") && wanted.file.empty()) return f.fail(f.at("file"), "must not be empty");
  if (!wanted.hasSize && wanted.file.empty()) return f.fail("$.payload", "needs a size or a file");
  if (f.has("fnv1a64")) {
    std::string digits;
    if (!nameAt(j["fnv1a64"], f.at("fnv1a64"), digits, error)) return false;
    // std::stoull alone would accept a sign or a "0x" and stop quietly at a stray character.
    // Sixteen checked digits always fit 64 bits, so it cannot overflow either.
    if (digits.size() != 16 || digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return f.fail(f.at("fnv1a64"), "must be 16 lowercase hexadecimal digits");
    }
    wanted.hasChecksum = true;
    wanted.fnv1a64 = std::stoull(digits, nullptr, 16);
  }
  return true;
}

// The folder that a relative payload file is read from: the description's own.
std::string folderOf(const std::string& path) {
  // The slash is kept so that the file name can simply be appended: "in/a.json" with the file
  // "p.bin" gives "in/p.bin". A description without a folder gives an empty prefix, hence a path
  // relative to the working directory.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The payload's bytes. 0 when done, else the exit code, with the message written to `err`.
// The payload's bytes, at most `room` of them (what is left of the largest binary the library
// loads). 0 when done, else the exit code, with the message written to `err`.
int payloadBytes(const PayloadDescription& wanted, const std::string& input,
                 const std::string& output, uint64_t room, std::vector<uint8_t>& bytes,
                 std::ostream& err) {
  const auto tooLarge = [&](const std::string& field, uint64_t size) {
    // `kMaxFileBytes - room` recovers what the rest of the binary takes. With 1008 bytes of fields
    // and size field, a payload of `size` bytes is reported as a binary of 1008 + size bytes.
    err << "quorvix-ctx: " << input << ": " << field << size << " bytes make a binary of "
        << (kMaxFileBytes - room + size) << " bytes; the library loads at most " << kMaxFileBytes << "\n";
    return 1;
  };
  if (!wanted.file.empty()) {
    const std::string path = wanted.file[0] == '/' ? wanted.file : folderOf(input) + wanted.file;
    // Compared before anything is read, since writing the output would replace the payload file
    // that the description still names.
    if (sameFile(path, output)) {
      err << "quorvix-ctx: " << output << ": is the payload file ($.payload.file) it is built "
          << "from; give -o another name\n";
      return 2;
    }
    // Bounded by the room before a byte is read (the size on the open file, then the read
    // stopped there should the file grow): a file over it was read whole, up to 2 GiB, only to
    // be refused.
    std::string text, error;
    uint64_t oversize = 0;
    if (!readWholeFile(path, text, error, room, &oversize)) {
      // A nonzero `oversize` marks the one read failure that is the description's fault and exits
      // with 1; any other failure to read the file exits with 2.
      if (oversize != 0) return tooLarge("$.payload.file: " + path + "'s ", oversize);
      err << "quorvix-ctx: " << error << "\n";
      return 2;
    }
    if (text.empty()) {
      err << "quorvix-ctx: " << input << ": $.payload.file: " << path
          << " is empty, but a payload has at least one byte; leave out payload for a binary without one\n";
      return 1;
    }
    // With a file, the size is optional and serves as a check on it. Without one, it says how many
    // pattern bytes to make.
    if (wanted.hasSize && text.size() != wanted.size) {
      err << "quorvix-ctx: " << input << ": $.payload.size: " << wanted.size << " bytes, but " << path
          << " holds " << text.size() << "\n";
      return 1;
    }
    bytes.assign(text.begin(), text.end());
  } else {
    if (wanted.size > room) return tooLarge("$.payload.size: ", wanted.size);
    bytes = payloadPattern(wanted.size);
  }
  // Computed over the final bytes, whichever way they were obtained, so a checksum in the
  // description also guards the generated pattern.
  const uint64_t sum = ctxbin::fnv1a64(bytes.data(), bytes.size());
  if (wanted.hasChecksum && sum != wanted.fnv1a64) {
    err << "quorvix-ctx: " << input << ": $.payload.fnv1a64: the bytes give " << hex64(sum) << ", not "
        << hex64(wanted.fnv1a64) << (wanted.file.empty() ? " (the pattern's; other bytes need a file)" : "")
        << "\n";
    return 1;
  }
  return 0;
}

int build(const std::string& input, const std::string& output, std::ostream& err) {
  if (sameFile(input, output)) {
    err << "quorvix-ctx: " << output << ": is the description it is built from; give -o another "
        << "name\n";
    return 2;
  }
  std::string text, error;
  if (!readWholeFile(input, text, error)) {
    err << "quorvix-ctx: " << error << "\n";
    return 2;
  }
  json description;
  try {
    description = json::parse(text);
  } catch (const json::parse_error& e) {
    err << "quorvix-ctx: " << input << ": not JSON: " << e.what() << "\n";
    return 1;
  }
  ctxbin::ContextBinary binary;
  PayloadDescription wanted;
  std::vector<uint8_t> bytes;
  if (!fromJson(description, binary, wanted, error)) {
    err << "quorvix-ctx: " << input << ": " << error << "\n";
    return 1;
  }
  // The writer names fields from the top of the binary; as JSON paths they start at "$.".
  const auto serialized = [&] {
    if (ctxbin::serialize(binary, bytes, error)) return true;
    err << "quorvix-ctx: " << input << ": $." << error << "\n";
    return false;
  };
  // Written first without the payload: its fields are checked before any payload is made or
  // read, and its size says how much payload a binary the library loads has room for.
  if (!serialized()) return 1;
  std::vector<uint8_t> payload;
  if (wanted.present) {
    constexpr uint64_t kPayloadSizeField = 8;
    // The inner min keeps the unsigned subtraction from wrapping when the fields alone exceed the
    // limit; the room is then 0. With fields of 1000 bytes, the payload may have kMaxFileBytes -
    // 1008.
    const uint64_t room = kMaxFileBytes - std::min<uint64_t>(kMaxFileBytes, bytes.size() + kPayloadSizeField);
    if (const int code = payloadBytes(wanted, input, output, room, payload, err); code != 0) {
      return code;
    }
    // Refers to the bytes in `payload` without owning them, so the vector must stay alive and
    // unchanged until the second serialization is done.
    binary.payload = {payload.data(), payload.size(), 0};
    if (!serialized()) return 1;
  }
  if (!writeWholeFile(output, bytes.data(), bytes.size(), error)) {
    err << "quorvix-ctx: " << error << "\n";
    return 2;
  }
  return 0;
}

}  // namespace

bool readerGone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // A timeout of 0 makes this a look without waiting. POLLERR is reported whether or not it was
  // asked for, and on the writing end of a pipe it means the reading end is closed. A failed poll,
  // or one with nothing to report, counts as a reader still there.
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

namespace {

int dump(const std::string& input, const std::string& output, std::ostream& out, std::ostream& err) {
  if (!output.empty() && sameFile(input, output)) {
    err << "quorvix-ctx: " << output << ": is the binary being dumped; give -o another name\n";
    return 2;
  }
  std::string bytes, error;
  if (!readWholeFile(input, bytes, error)) {
    err << "quorvix-ctx: " << error << "\n";
    return 2;
  }
  ctxbin::ContextBinary binary;
  if (!ctxbin::parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), binary, error)) {
    err << "quorvix-ctx: " << input << ": " << error << "\n";
    return 1;
  }
  const std::string text = toJson(binary).dump(2) + "\n";
  if (output.empty()) {
    // Cleared so that an errno left by an earlier call is not taken for the cause of a failed
    // write. The flush then forces the write to happen here, where its result can still change the
    // exit code.
    errno = 0;
    out << text << std::flush;
    if (!out) {
      // Ends without a message, as a reader that stops early is no fault of the dump. This is
      // reached only where SIGPIPE does not end the process first.
      if (errno == EPIPE) return kExitClosedPipe;
      // A full disk loses the description: that is a failed dump.
      err << "quorvix-ctx: cannot write the description to standard output"
          << (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()) << "\n";
      return 2;
    }
    return 0;
  }
  if (!writeWholeFile(output, text.data(), text.size(), error)) {
    err << "quorvix-ctx: " << error << "\n";
    return 2;
  }
  return 0;
}

}  // namespace

std::vector<uint8_t> payloadPattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  // Depends on the index alone, so equal sizes give equal bytes and equal checksums. Byte 250 is
  // 250 and byte 251 starts again at 0.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  return bytes;
}

bool fromJson(const json& description, ctxbin::ContextBinary& out, PayloadDescription& payload,
              std::string& error) {
  // Everything is read into locals and moved out at the very end, so on failure `out` and
  // `payload` keep what they held and only `error` changes.
  ctxbin::ContextBinary binary;
  PayloadDescription wanted;
  Fields top(description, "$", error);
  if (!top.isObject({"binaryInfoVersion", "model", "graphs", "payload"}) ||
      !top.u32("binaryInfoVersion", binary.binaryInfoVersion)) {
    return false;
  }
  if (description.contains("model")) {
    const json& m = description["model"];
    Fields model(m, "$.model", error);
    const std::string limit = std::to_string(ctxbin::kMaxExtraMicroseconds);
    if (!model.isObject({"kernel", "bias", "shift", "extraMicroseconds"}) ||
        !model.i32("bias", binary.model.bias) || !model.u32("shift", binary.model.shift) ||
        !model.upTo("extraMicroseconds", ctxbin::kMaxExtraMicroseconds,
                    "is outside 0 to " + limit + ": the busy work added to each frame is at most "
                    "one second; give a whole number of microseconds from 0 (none) to " + limit,
                    binary.model.extraMicroseconds)) {
      return false;
    }
    if (m.contains("kernel")) {
      const json& k = m["kernel"];
      // A kernel is given whole or left out; a shorter list is refused rather than filled up with
      // defaults.
      if (!k.is_array() || k.size() != 9) {
        return model.fail("$.model.kernel", "must be an array of 9 integers");
      }
      for (size_t i = 0; i < 9; ++i) {
        if (!model.i32Value(k[i], "$.model.kernel[" + std::to_string(i) + "]", binary.model.kernel[i])) {
          return false;
        }
      }
    }
    if (binary.model.shift > 31) return model.fail("$.model.shift", "must be 0 to 31");
  }
  // Because absence is refused here, arrayAt below cannot leave `graphs` null, and it is used
  // without a test. An empty array is accepted at this point.
  if (!description.contains("graphs")) return top.fail("$.graphs", "missing");
  const json* graphs;
  if (!arrayAt(description, "graphs", "$", error, graphs)) return false;
  binary.graphs.resize(graphs->size());
  for (size_t i = 0; i < graphs->size(); ++i) {
    const json& gj = (*graphs)[i];
    const std::string path = "$.graphs[" + std::to_string(i) + "]";
    ctxbin::Graph& g = binary.graphs[i];
    Fields f(gj, path, error);
    if (!f.isObject({"version", "name", "nameHex", "inputs", "outputs"}) || !f.u32("version", g.version)) {
      return false;
    }
    // A graph without a name is written as "name": null (or without the field).
    g.hasName = (gj.contains("name") && !gj["name"].is_null()) || gj.contains("nameHex");
    // A null "name" beside a "nameHex" still counts as named, and namedAt then refuses the pair as
    // given together.
    if (g.hasName && !namedAt(gj, path, g.name, error)) return false;
    if (!tensorsFromJson(gj, "inputs", path, g.inputs, error) ||
        !tensorsFromJson(gj, "outputs", path, g.outputs, error)) {
      return false;
    }
  }
  if (description.contains("payload") && !payloadFromJson(description["payload"], wanted, error)) {
    return false;
  }
  out = std::move(binary);
  payload = std::move(wanted);
  return true;
}

json toJson(const ctxbin::ContextBinary& binary) {
  json j = json::object();
  j["binaryInfoVersion"] = binary.binaryInfoVersion;
  // nlohmann reads a braced list whose elements are all pairs starting with a string as an object,
  // so this makes named fields and not nested arrays.
  j["model"] = {{"kernel", std::vector<int32_t>(binary.model.kernel, binary.model.kernel + 9)},
                {"bias", binary.model.bias},
                {"shift", binary.model.shift},
                {"extraMicroseconds", binary.model.extraMicroseconds}};
  json graphs = json::array();
  for (const auto& g : binary.graphs) {
    json gj = json::object();
    gj["version"] = g.version;
    if (g.hasName) {
      nameJson(g.name, gj);
    } else {
      gj["name"] = nullptr;
    }
    json inputs = json::array(), outputs = json::array();
    for (const auto& t : g.inputs) inputs.push_back(tensorJson(t));
    for (const auto& t : g.outputs) outputs.push_back(tensorJson(t));
    gj["inputs"] = inputs;
    gj["outputs"] = outputs;
    graphs.push_back(gj);
  }
  j["graphs"] = graphs;
  // Only the size and checksum are written, not the bytes. Building from a dump therefore makes
  // the pattern again, and a binary with any other payload fails on the checksum until a "file" is
  // added to its description.
  if (binary.payload.size != 0) {
    j["payload"] = {{"size", binary.payload.size},
                    {"fnv1a64", hex64(ctxbin::fnv1a64(binary.payload.data,
                                                      static_cast<size_t>(binary.payload.size)))}};
  }
  return j;
}

int runTool(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // explain reads its codes itself: "-1" is a code to refuse, not an option.
  if (argc > 1 && std::strcmp(argv[1], "explain") == 0) return explainTool(argc - 1, argv + 1, out, err);
  CLI::App app{"Builds and dumps context binaries of the platform emulator, and explains result codes",
               "quorvix-ctx"};
  app.require_subcommand(1);
  app.footer(
      "Each file written appears under its name whole or not at all: an interrupted or failed run\n"
      "leaves the earlier file as it was. Exit codes: 0 done; 1 a malformed description or binary\n"
      "(explain: an unknown code); 2 a file that cannot be read or written (a folder, a FIFO or a\n"
      "device, one of more than 2147483647 bytes, a read-only file, or an output that is the\n"
      "file read); 3 explain: a text that is no code; 141 standard output's reader closed the\n"
      "pipe; any other value is a command-line error.");
  // Both subcommands bind to these two strings, which works because a run takes exactly one of
  // them. An output left empty sends a dump to standard output.
  std::string input, output;
  CLI::App* buildCmd = app.add_subcommand("build", "Write the binary that a JSON description gives");
  buildCmd->add_option("description", input, "JSON description")->required();
  buildCmd->add_option("-o,--output", output, "Binary to write")->required();
  CLI::App* dumpCmd = app.add_subcommand("dump", "Print a binary as a JSON description");
  dumpCmd->add_option("file", input, "Context binary")->required();
  dumpCmd->add_option("-o,--output", output, "JSON file to write instead of standard output");
  // Listed for --help; the command itself never reaches the parser (above).
  app.add_subcommand("explain", "Name and meaning of result codes; every code without one (explain --help)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help, so this is not only the error path: exit prints the help to
    // `out` or the message to `err` and returns the matching code.
    return app.exit(e, out, err);
  }
  if (buildCmd->parsed()) return build(input, output, err);
  return dump(input, output, out, err);
}

}  // namespace quorvix_ctx
