// The model's extraMicroseconds word: its place in the bytes, the older files it leaves alone, and
// the files that carry it wrongly.
#include <gtest/gtest.h>

#include "ctxbin.h"
#include "ctxbin_fixtures.h"

namespace {

using ctxbin_fixtures::Bytes;
using ctxbin_fixtures::extraWorkBinary;
using ctxbin_fixtures::extraWorkBytes;
using ctxbin_fixtures::kExtraMicroseconds;

std::vector<uint8_t> word(uint32_t x) { return Bytes().w(x).v; }

bool parsed(const std::vector<uint8_t>& bytes, ctxbin::ContextBinary& out, std::string& error) {
  return ctxbin::parse(bytes.data(), bytes.size(), out, error);
}

// Version 3 carries the word after the shift, version 4 also a payload after the graphs; both
// read back to the binary they were written from and are written back byte for byte.
TEST(CtxbinExtraWork, HasTheDocumentedBytesWithAndWithoutAPayload) {
  ctxbin::ContextBinary withPayload = extraWorkBinary();
  withPayload.payload = {ctxbin_fixtures::kPayload, sizeof ctxbin_fixtures::kPayload, 0};
  std::vector<uint8_t> withPayloadBytes = extraWorkBytes();
  withPayloadBytes[4] = 4;  // format version 4
  const std::vector<uint8_t> payload = Bytes().w(4).w(0).s("wxyz").v;
  withPayloadBytes.insert(withPayloadBytes.end(), payload.begin(), payload.end());

  const std::pair<ctxbin::ContextBinary, std::vector<uint8_t>> cases[] = {
      {extraWorkBinary(), extraWorkBytes()}, {withPayload, withPayloadBytes}};
  for (const auto& [binary, bytes] : cases) {
    std::vector<uint8_t> written;
    std::string error;
    ASSERT_TRUE(ctxbin::serialize(binary, written, error)) << error;
    EXPECT_EQ(written, bytes);
    ctxbin::ContextBinary back;
    ASSERT_TRUE(parsed(bytes, back, error)) << error;
    EXPECT_EQ(back.model.extraMicroseconds, kExtraMicroseconds);
    EXPECT_TRUE(back == binary);
  }
}

// Files of versions 1 and 2, laid out as every binary was before the word existed, read as 0;
// and a model of 0 is written in exactly those bytes, so that readers that know only versions 1
// and 2 go on reading every binary without busy work.
TEST(CtxbinExtraWork, OlderBinariesReadAsZeroAndZeroKeepsTheirBytes) {
  for (const std::vector<uint8_t>& old : {ctxbin_fixtures::smallBytes(), ctxbin_fixtures::payloadBytes()}) {
    ctxbin::ContextBinary binary = extraWorkBinary();
    std::string error;
    ASSERT_TRUE(parsed(old, binary, error)) << error;
    EXPECT_EQ(binary.model.extraMicroseconds, 0u);
    std::vector<uint8_t> written;
    ASSERT_TRUE(ctxbin::serialize(binary, written, error)) << error;
    EXPECT_EQ(written, old);
  }
}

TEST(CtxbinExtraWork, WrongWordsAreNamedWithTheirOffset) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;  // extraWorkBytes() or smallBytes(), the replacement written over it
    size_t offset;
    std::vector<uint8_t> replacement;
    const char* error;
  };
  const Case cases[] = {
      // A version 3 of 0 would be a second encoding of the version 1 file.
      {"zero", extraWorkBytes(), 60, word(0),
       "offset 60: model.extraMicroseconds: 0 in a binary of format version 3"},
      {"above the limit", extraWorkBytes(), 60, word(1000001),
       "offset 60: model.extraMicroseconds: 1000001 exceeds the limit of 1000000"},
      {"the whole word", extraWorkBytes(), 60, word(0xffffffff),
       "offset 60: model.extraMicroseconds: 4294967295 exceeds the limit of 1000000"},
      // A version 1 file relabelled: graph 0's version is taken for the word and the rest is read
      // 4 bytes off, which the reader refuses instead of describing another graph.
      {"version 1 bytes as version 3", ctxbin_fixtures::smallBytes(), 4, word(3),
       "offset 72: graphs[0].name length: 359 exceeds the limit of 255"},
      {"a version past the last", extraWorkBytes(), 4, word(5),
       "offset 4: formatVersion: 5 is not supported (expected 1 to 4)"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = c.bytes;
    std::copy(c.replacement.begin(), c.replacement.end(), bytes.begin() + static_cast<long>(c.offset));
    ctxbin::ContextBinary out;
    out.binaryInfoVersion = 77;
    std::string error;
    EXPECT_FALSE(parsed(bytes, out, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(out.binaryInfoVersion, 77u) << c.what;
  }
  // Cut at the word: a shortfall like any other field's.
  const std::vector<uint8_t> bytes = extraWorkBytes();
  ctxbin::ContextBinary out;
  std::string error;
  EXPECT_FALSE(ctxbin::parse(bytes.data(), 62, out, error));
  EXPECT_EQ(error, "offset 60: model.extraMicroseconds: truncated: 4 bytes needed, 2 left");
}

// The limit itself is written; one more is refused before a byte is, as the reader would refuse it.
TEST(CtxbinExtraWork, SerializeTakesUpToTheLimit) {
  ctxbin::ContextBinary binary = extraWorkBinary();
  binary.model.extraMicroseconds = ctxbin::kMaxExtraMicroseconds;
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(ctxbin::serialize(binary, out, error)) << error;
  ctxbin::ContextBinary back;
  ASSERT_TRUE(parsed(out, back, error)) << error;
  EXPECT_EQ(back.model.extraMicroseconds, ctxbin::kMaxExtraMicroseconds);

  binary.model.extraMicroseconds = ctxbin::kMaxExtraMicroseconds + 1;
  out = {1, 2, 3};
  EXPECT_FALSE(ctxbin::serialize(binary, out, error));
  EXPECT_EQ(error, "model.extraMicroseconds: 1000001 exceeds the limit of 1000000");
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
