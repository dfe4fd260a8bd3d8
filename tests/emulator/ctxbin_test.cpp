// The context-binary format: exact layout, round trip, hostile files, and the expected flat record.
#include <gtest/gtest.h>

#include <new>
#include <regex>
#include <tuple>

#include "ctxbin.h"
#include "ctxbin_fixtures.h"

// Allocations are counted by replacing the global operator new, which a sanitizer build owns.
#if defined(__SANITIZE_ADDRESS__)
#define CTXBIN_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This test is nested because a preprocessor without __has_feature could not parse the call if it
// shared a line with the defined() check.
#define CTXBIN_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef CTXBIN_COUNTS_ALLOCATIONS
// This is also reached by a compiler that has __has_feature but builds without the address
// sanitizer, since neither branch above has then defined the macro.
#define CTXBIN_COUNTS_ALLOCATIONS 1
#endif

namespace {
// Only the difference between two readings means anything, because the test framework and the
// fixtures allocate through the same operator. Where the replacement is compiled out, it stays 0.
size_t gAllocations = 0;  // this test program is single-threaded
}  // namespace

#if CTXBIN_COUNTS_ALLOCATIONS
extern "C" {
// These are glibc's own entry points beneath malloc and free, so the counting operators build only
// against that library.
void* __libc_malloc(size_t);
void __libc_free(void*);
}
// A request for zero bytes must still yield a non-null pointer, so it is raised to one byte. The
// default array and nothrow forms forward here, so a vector's or string's storage is counted as
// well.
void* operator new(size_t n) {
  ++gAllocations;
  if (void* p = __libc_malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms are replaced together with operator new so that memory from __libc_malloc goes back
// to __libc_free. The sized form is the one a compiler may call when it knows the object's size.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
#endif

namespace {

using ctxbin_fixtures::bits;
using ctxbin_fixtures::Bytes;
using ctxbin_fixtures::payloadBinary;
using ctxbin_fixtures::payloadBytes;
using ctxbin_fixtures::richBinary;
using ctxbin_fixtures::smallBinary;
using ctxbin_fixtures::smallBytes;

// EXPECT is used because ASSERT returns without a value and cannot stand in a function that
// returns one. After a failure the caller therefore still receives whatever is in out, and its own
// comparison runs on that.
std::vector<uint8_t> serialized(const ctxbin::ContextBinary& b) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(ctxbin::serialize(b, out, error)) << error;
  return out;
}

// A parse target that already holds something, to show that a failed parse leaves it alone.
ctxbin::ContextBinary sentinel() {
  // 77 differs from the 1 and 2 the fixtures use, so a target that was reset or partly filled no
  // longer equals the sentinel.
  ctxbin::ContextBinary b;
  b.binaryInfoVersion = 77;
  return b;
}

TEST(CtxbinFormat, SmallBinaryHasTheDocumentedBytes) {
  // Writer and reader are each held against bytes laid out by hand. A round trip alone would pass
  // if both made the same mistake, such as swapping two fields.
  EXPECT_EQ(serialized(smallBinary()), smallBytes());
  ctxbin::ContextBinary parsed;
  std::string error;
  const std::vector<uint8_t> bytes = smallBytes();
  ASSERT_TRUE(ctxbin::parse(bytes.data(), bytes.size(), parsed, error)) << error;
  EXPECT_TRUE(parsed == smallBinary());
}

TEST(CtxbinFormat, EveryFieldSurvivesARoundTrip) {
  const std::vector<uint8_t> bytes = serialized(richBinary());
  ctxbin::ContextBinary parsed;
  std::string error;
  ASSERT_TRUE(ctxbin::parse(bytes.data(), bytes.size(), parsed, error)) << error;
  // The fixture holds a NaN scale, which the float operator == would call unequal to itself, so
  // this passes only if the comparison treats identical NaNs as equal.
  EXPECT_TRUE(parsed == richBinary());
  // Comparing bytes as well catches a field that operator == might overlook.
  EXPECT_EQ(serialized(parsed), bytes);
}

TEST(CtxbinFormat, EveryTruncationFailsAndLeavesTheTargetAlone) {
  const std::vector<uint8_t> bytes = smallBytes();
  // regex_match must cover the whole message: an offset, a field name without a colon, then any
  // text ending in the bytes left. "offset 198: payload size: truncated: 8 bytes needed, 0 left"
  // fits.
  const std::regex shape("offset [0-9]+: [^:]+: .* left");
  // The lengths run from 0 to 197. The full 198 bytes are left out because they parse.
  for (size_t n = 0; n < bytes.size(); ++n) {
    ctxbin::ContextBinary out = sentinel();
    std::string error;
    EXPECT_FALSE(ctxbin::parse(bytes.data(), n, out, error)) << "length " << n;
    EXPECT_TRUE(std::regex_match(error, shape)) << "length " << n << ": " << error;
    EXPECT_TRUE(out == sentinel()) << "length " << n;
  }
}

struct Corruption {
  const char* what;
  size_t offset;
  std::vector<uint8_t> replacement;  // written over the bytes at `offset`; past the end appends
  // The complete message is compared, so rewording a parser error means changing these tables too.
  const char* error;
};

// The vector is copied out before the temporary Bytes is destroyed at the end of the full
// expression.
std::vector<uint8_t> word(uint32_t x) { return Bytes().w(x).v; }

// The bytes are taken by value, so the caller's copy stays intact for the next case. Appending
// does not fill a gap: an offset beyond the end would put the bytes at the end, not at that
// offset. The cases that append therefore use an offset equal to the file's size, such as 198 with
// one byte, which gives 199.
std::vector<uint8_t> corrupted(std::vector<uint8_t> bytes, const Corruption& c) {
  for (size_t i = 0; i < c.replacement.size(); ++i) {
    if (c.offset + i < bytes.size()) {
      bytes[c.offset + i] = c.replacement[i];
    } else {
      bytes.push_back(c.replacement[i]);
    }
  }
  return bytes;
}

TEST(CtxbinFormat, CorruptedFieldsAreNamedWithTheirOffset) {
  // Each "left" figure counts from where the elements would start. Graphs start at 60, after the
  // kernel, bias and shift, so 20 graphs of at least 16 bytes need 320 while 198 - 60 = 138
  // remain. The name starts at 72, leaving 126, and the pairs at 182, leaving 16. In the encoding
  // case the scale and offset take 174 to 181, so the rank is read at 182, where the bits of
  // 0.25f, 0x3e800000, are 1048576000.
  const Corruption cases[] = {
      {"magic", 0, word(0), "offset 0: magic: not a context binary of this emulator"},
      {"format version", 4, word(5), "offset 4: formatVersion: 5 is not supported (expected 1 to 4)"},
      // Version 2 says a payload follows the graphs; here the file ends where its size should be.
      {"version 2 without a payload", 4, word(2),
       "offset 198: payload size: truncated: 8 bytes needed, 0 left"},
      {"graph count bound", 12, word(65), "offset 12: graphs count: 65 exceeds the limit of 64"},
      {"graph count beyond the file", 12, word(20),
       "offset 12: graphs count: 20 elements need at least 320 bytes, 138 left"},
      {"shift", 56, word(32), "offset 56: model.shift: 32 exceeds 31"},
      {"name flag", 64, word(2), "offset 64: graphs[0].hasName: must be 0 or 1, is 2"},
      {"name length bound", 68, word(256), "offset 68: graphs[0].name length: 256 exceeds the limit of 255"},
      {"name beyond the file", 68, word(200),
       "offset 68: graphs[0].name length: 200 elements need at least 200 bytes, 126 left"},
      {"NUL in a name", 72, {0}, "offset 72: graphs[0].name: contains a NUL byte"},
      {"tensor count bound", 73, word(65), "offset 73: graphs[0].inputs count: 65 exceeds the limit of 64"},
      {"rank bound", 119, word(17), "offset 119: graphs[0].inputs[0].rank: 17 exceeds the limit of 16"},
      {"rank beyond the file", 190, word(16),
       "offset 190: graphs[0].outputs[0].rank: 16 elements need at least 64 bytes, 4 left"},
      {"pair count bound", 178, word(4097),
       "offset 178: graphs[0].outputs[0].scaleOffsets count: 4097 exceeds the limit of 4096"},
      {"pairs beyond the file", 178, word(3),
       "offset 178: graphs[0].outputs[0].scaleOffsets count: 3 elements need at least 24 bytes, 16 left"},
      // Encoding 0 stores 8 bytes where encoding 1 stored 16, so the pair's scale is read as rank.
      {"encoding changes the layout", 170, word(0),
       "offset 182: graphs[0].outputs[0].rank: 1048576000 exceeds the limit of 16"},
      {"trailing byte", 198, {0}, "offset 198: end: 1 unread bytes after the last graph"},
  };
  for (const Corruption& c : cases) {
    const std::vector<uint8_t> bytes = corrupted(smallBytes(), c);
    // A fresh sentinel for each case keeps one case's damage from showing up in the next.
    ctxbin::ContextBinary out = sentinel();
    std::string error;
    EXPECT_FALSE(ctxbin::parse(bytes.data(), bytes.size(), out, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_TRUE(out == sentinel()) << c.what;
  }
}

// The payload is pointed at where it lies in the parsed bytes, not copied, and written back from
// wherever it lives.
TEST(CtxbinPayload, IsAViewIntoTheParsedBytesAndRoundTrips) {
  EXPECT_EQ(serialized(payloadBinary()), payloadBytes());
  const std::vector<uint8_t> bytes = payloadBytes();
  ctxbin::ContextBinary parsed;
  std::string error;
  ASSERT_TRUE(ctxbin::parse(bytes.data(), bytes.size(), parsed, error)) << error;
  // The graphs end at 198 and the 64-bit size takes 8 bytes, so the payload starts at 206. Since
  // the pointer leads into bytes, that vector must outlive every use of parsed.payload, including
  // the serialization below.
  EXPECT_EQ((std::tuple{parsed.payload.data, parsed.payload.size, parsed.payload.offset}),
            (std::tuple{bytes.data() + 206, uint64_t{4}, uint64_t{206}}));
  // The fixture's payload has offset 0 and lives in another array, while the parsed one has offset
  // 206. Equality must therefore ignore both the position and the address.
  EXPECT_TRUE(parsed == payloadBinary());
  EXPECT_EQ(serialized(parsed), bytes);
  // Equality looks at the payload's bytes, not only at its size.
  const uint8_t other[] = {'w', 'x', 'y', 'Z'};
  ctxbin::ContextBinary changed = payloadBinary();
  changed.payload.data = other;
  EXPECT_FALSE(changed == payloadBinary());
}

// The published FNV-1a 64-bit values, so that the dump's checksums are the ones other tools give.
TEST(CtxbinPayload, ChecksumIsFnv1a64) {
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"", 0xcbf29ce484222325u}, {"a", 0xaf63dc4c8601ec8cu}, {"foobar", 0x85944171f73967e8u}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ctxbin::fnv1a64(reinterpret_cast<const uint8_t*>(text.data()), text.size()), expected) << text;
  }
}

TEST(CtxbinPayload, HostileSizesAndTruncationsFail) {
  const std::vector<uint8_t> good = payloadBytes();
  const std::regex shape("offset [0-9]+: [^:]+: .* left");
  // Every cut inside the payload section (its size and its bytes) is caught as a shortfall.
  for (size_t n = 198; n < good.size(); ++n) {
    ctxbin::ContextBinary out = sentinel();
    std::string error;
    EXPECT_FALSE(ctxbin::parse(good.data(), n, out, error)) << "length " << n;
    EXPECT_TRUE(std::regex_match(error, shape)) << "length " << n << ": " << error;
    EXPECT_TRUE(out == sentinel()) << "length " << n;
  }
  // Each word replaces half of the 64-bit size. Writing 1 at 202 keeps the low half at 4, giving
  // 4294967296 + 4 = 4294967300. A parser that kept only 32 bits would see 4 and accept the file.
  const Corruption cases[] = {
      {"empty payload", 198, word(0), "offset 198: payload size: 0 in a binary of format version 2"},
      {"size past the end", 198, word(5), "offset 198: payload size: 5 bytes needed, 4 left"},
      {"size in the high word", 202, word(1), "offset 198: payload size: 4294967300 bytes needed, 4 left"},
      {"trailing byte", 210, {0}, "offset 210: end: 1 unread bytes after the payload"},
  };
  for (const Corruption& c : cases) {
    const std::vector<uint8_t> bytes = corrupted(good, c);
    ctxbin::ContextBinary out = sentinel();
    std::string error;
    EXPECT_FALSE(ctxbin::parse(bytes.data(), bytes.size(), out, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_TRUE(out == sentinel()) << c.what;
  }
}

// Parsing allocates per tensor (its name, pairs and dimensions), never per pair or dimension: a
// tensor of 4096 pairs and rank 16 costs what one of a single pair and rank 1 costs.
TEST(CtxbinFormat, ParseAllocatesNothingPerElement) {
#if !CTXBIN_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "the sanitizer owns the allocation functions";
#endif
  // Builds and serializes a binary with the given pair count and rank, then returns how many
  // allocations parsing it took.
  auto allocationsToParse = [](uint32_t pairs, uint32_t rank) {
    ctxbin::ContextBinary b = smallBinary();
    // The output is used because it has encoding 1, the only encoding whose pairs can be stored.
    ctxbin::Tensor& t = b.graphs[0].outputs[0];
    // A name too long for a string's inline buffer makes the name cost an allocation in both
    // measurements.
    t.name = "a_name_longer_than_any_short_string";
    t.scaleOffsets.assign(pairs, {0.5f, 1});
    t.dimensions.assign(rank, 3);
    const std::vector<uint8_t> bytes = serialized(b);
    ctxbin::ContextBinary parsed;
    std::string error;
    // The reading is taken after the binary is built and serialized, so that work stays out of the
    // difference.
    const size_t before = gAllocations;
    EXPECT_TRUE(ctxbin::parse(bytes.data(), bytes.size(), parsed, error)) << error;
    return gAllocations - before;
  };
  // Two counts are compared, not one count with a fixed number, so the result does not depend on
  // how often the standard library allocates for a tensor. The small case uses 1 and 1 because
  // empty vectors would need no storage and lower its count.
  EXPECT_EQ(allocationsToParse(ctxbin::kMaxScaleOffsets, ctxbin::kMaxRank), allocationsToParse(1, 1));
}

// The format has one encoding for each binary, so every file the parser accepts is written back
// byte for byte. Checked over every byte of the small file, with and without the model's busy
// work, set to each of a few values.
TEST(CtxbinFormat, AnyAcceptedMutationIsCanonical) {
  // The second file is of format version 3, so its extra word and the graphs shifted by 4 bytes
  // are mutated too.
  for (const std::vector<uint8_t>& original : {smallBytes(), ctxbin_fixtures::extraWorkBytes()}) {
    int accepted = 0;
    for (size_t at = 0; at < original.size(); ++at) {
      for (uint8_t value : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
        std::vector<uint8_t> bytes = original;
        bytes[at] = value;
        ctxbin::ContextBinary out;
        std::string error;
        if (!ctxbin::parse(bytes.data(), bytes.size(), out, error)) {
          // rfind with position 0 tests for a prefix: a refusal must start with the offset of the
          // fault.
          EXPECT_EQ(error.rfind("offset ", 0), 0u) << error;
          continue;
        }
        ++accepted;
        // int{value} prints the byte as a number, where a plain uint8_t would be printed as a
        // character.
        EXPECT_EQ(serialized(out), bytes) << "byte " << at << " = " << int{value};
      }
    }
    // Without this the test would pass if the parser refused every mutation and the comparison
    // above never ran.
    EXPECT_GT(accepted, 0);
  }
}

TEST(CtxbinFormat, SerializeRefusesWhatItCannotStore) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(ctxbin::ContextBinary&);
    // These messages have no offset, since no file exists yet; they start with the path of the
    // field at fault.
    const char* error;
  };
  // Numeric cases sit one past their limit: 256 characters, 4097 pairs, rank 17, 65 tensors or
  // graphs, shift 32. The NUL case passes its length of 3, because a string built from the literal
  // alone would stop at "o".
  const Case cases[] = {
      {"long name", [](ctxbin::ContextBinary& b) { b.graphs[0].name.assign(256, 'n'); },
       "graphs[0].name: length 256 exceeds the limit of 255"},
      {"NUL in a tensor name", [](ctxbin::ContextBinary& b) { b.graphs[0].outputs[0].name = std::string("o\0t", 3); },
       "graphs[0].outputs[0].name: contains a NUL byte"},
      {"pairs with encoding 0", [](ctxbin::ContextBinary& b) { b.graphs[0].inputs[0].scaleOffsets = {{1.0f, 0}}; },
       "graphs[0].inputs[0].scaleOffsets: pairs are stored only for encoding 1"},
      {"too many pairs", [](ctxbin::ContextBinary& b) { b.graphs[0].outputs[0].scaleOffsets.resize(4097); },
       "graphs[0].outputs[0].scaleOffsets: 4097 pairs exceed the limit of 4096"},
      {"rank", [](ctxbin::ContextBinary& b) { b.graphs[0].inputs[0].dimensions.resize(17); },
       "graphs[0].inputs[0].dimensions: rank 17 exceeds the limit of 16"},
      {"tensors", [](ctxbin::ContextBinary& b) { b.graphs[0].outputs.resize(65); },
       "graphs[0].outputs: 65 tensors exceed the limit of 64"},
      {"graphs", [](ctxbin::ContextBinary& b) { b.graphs.resize(65); }, "graphs: 65 graphs exceed the limit of 64"},
      {"shift", [](ctxbin::ContextBinary& b) { b.model.shift = 32; }, "model.shift: 32 exceeds 31"},
      {"payload without bytes", [](ctxbin::ContextBinary& b) { b.payload.size = 3; },
       "payload: 3 bytes announced, none given"},
      {"text on a nameless graph",
       [](ctxbin::ContextBinary& b) { b.graphs[0].hasName = false; },
       "graphs[0].name: a graph without a name carries no name text"},
  };
  for (const Case& c : cases) {
    ctxbin::ContextBinary b = smallBinary();
    c.change(b);
    // The output starts non-empty so that a serializer that clears or partly fills it before
    // failing is noticed.
    std::vector<uint8_t> out = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(ctxbin::serialize(b, out, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << c.what;
  }
}

// 136 bytes: the name field, the two counts, then the input and the output part, 14 words each.
std::vector<uint8_t> flat(const std::string& name16, uint32_t inputs, uint32_t outputs,
                          const std::vector<uint32_t>& in, const std::vector<uint32_t>& out) {
  Bytes b;
  b.s(name16);
  // Pads the name with zeros to its 16 bytes. A text longer than 16 would be cut here, so the rows
  // pass names already shortened to at most 15 characters.
  b.v.resize(16, 0);
  b.w(inputs).w(outputs);
  for (uint32_t x : in) b.w(x);
  for (uint32_t x : out) b.w(x);
  // 16 + 2 x 4 + 2 x 14 x 4 = 136, so a row with a missing or surplus word is reported here and
  // not as a puzzling mismatch later.
  EXPECT_EQ(b.v.size(), 136u);
  return b.v;
}

const std::vector<uint32_t> kAbsent(14, 0);
constexpr uint32_t U = 0x7fffffff;
// A tensor of a version other than 1 flattens to its defaults.
const std::vector<uint32_t> kDefaults = {0, U, 0, U, U, U, 0, 0, 0, 0, 0, 0, 0, 0};

// The rows give the layout: id, type, data format, data type, definition, encoding, two words that
// depend on the encoding, rank, then dimensions. Those two words are scale and offset for encoding
// 0, axis and pair count for encoding 1, and zero for encoding 2, whose encoding word becomes U.
// Only the first input and output are stored, though the counts cover them all. The rank 6 row
// keeps the rank but just the first four dimensions, 1, 4, 5, 1, and the output's memory type 7
// appears nowhere.
TEST(CtxbinFlatRecord, FollowsTheCopyRules) {
  struct Case {
    const char* what;
    ctxbin::ContextBinary binary;
    std::vector<uint8_t> expected;
  };
  ctxbin::ContextBinary odd = smallBinary();
  odd.graphs[0].inputs[0].version = 2;
  odd.graphs[0].outputs[0] = ctxbin_fixtures::tensor(5, "o", {8, 9});
  odd.graphs[0].outputs[0].quantizationEncoding = 2;
  ctxbin::ContextBinary noOutputs = smallBinary();
  noOutputs.graphs[0].outputs.clear();
  noOutputs.graphs[0].hasName = false;
  noOutputs.graphs[0].name.clear();
  ctxbin::ContextBinary graphV2 = smallBinary();
  // Only the graph's version changes, yet the expected record loses the name and both counts too.
  graphV2.graphs[0].version = 2;

  const Case cases[] = {
      {"encodings 0 and 1", smallBinary(),
       flat("g", 1, 1, {1, 0, 0, 22, 1, 0, bits(0.5f), static_cast<uint32_t>(-3), 2, 2, 3, 0, 0, 0},
            {2, 1, 0, 22, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"name cut to 15, rank 6, negative offset and axis", richBinary(),
       flat("a_graph_name_lo", 2, 2, {11, 0, 0, 22, 1, 0, bits(-1.5e-7f), 0x80000000u, 6, 1, 4, 5, 1, 0},
            {13, 0, 0, 22, 1, 1, 3, 3, 1, 7, 0, 0, 0, 0})},
      {"tensor of version 2, encoding 2", odd,
       flat("g", 1, 1, kDefaults, {5, 0, 0, 22, 1, U, 0, 0, 2, 8, 9, 0, 0, 0})},
      {"no outputs, no name", noOutputs,
       flat("", 1, 0, {1, 0, 0, 22, 1, 0, bits(0.5f), static_cast<uint32_t>(-3), 2, 2, 3, 0, 0, 0}, kAbsent)},
      {"graph 0 of version 2 is copied empty", graphV2, flat("", 0, 0, kAbsent, kAbsent)},
  };
  for (const Case& c : cases) {
    // The 0xee filling shows any byte the function leaves unwritten, including the zeros expected
    // for absent parts.
    std::vector<uint8_t> record(136, 0xee);
    EXPECT_TRUE(ctxbin::expectedFlatRecord(c.binary, record.data())) << c.what;
    EXPECT_EQ(record, c.expected) << c.what;
  }
}

TEST(CtxbinFlatRecord, NoRecordWithoutAGraphOrWithAnUnreadableBinaryInfo) {
  ctxbin::ContextBinary empty;
  ctxbin::ContextBinary version3 = smallBinary();
  // Version 2 is still readable, as the richBinary() row of the previous test shows, so 3 is the
  // first version refused.
  version3.binaryInfoVersion = 3;
  uint8_t record[136];
  EXPECT_FALSE(ctxbin::expectedFlatRecord(empty, record));
  EXPECT_FALSE(ctxbin::expectedFlatRecord(version3, record));
}

}  // namespace
