// quorvix-run's PNG reader refuses a damaged file, with its name and what is wrong, where libpng
// itself only warns or stops looking: each fixture is a small PNG built byte by byte here, one
// fault each, beside the same file undamaged, which reads back sample for sample.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_io.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// One chunk: length, type, data, and the CRC of type and data (spoiled when `badCrc`).
void chunk(Bytes& png, const char* type, const Bytes& data, bool badCrc = false) {
  put32(png, static_cast<uint32_t>(data.size()));
  const size_t typeAt = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  uLong crc = crc32(0, png.data() + typeAt, static_cast<uInt>(4 + data.size()));
  if (badCrc) crc ^= 1;
  put32(png, static_cast<uint32_t>(crc));
}

// The samples: small, so that each of their bytes is also a valid filter byte, and a row of
// another width decodes (into garbage) instead of failing on a filter, as a real frame's dark
// rows can.
uint32_t sample(uint32_t x, uint32_t y) { return (x + 3 * y) % 5; }

// Rows of `dataWidth` 16-bit samples (filter byte 0, then big-endian samples), as many as
// `dataRows`, deflated.
Bytes deflatedRows(uint32_t dataWidth, uint32_t dataRows) {
  Bytes raw;
  for (uint32_t y = 0; y < dataRows; ++y) {
    raw.push_back(0);
    for (uint32_t x = 0; x < dataWidth; ++x) {
      const uint32_t v = sample(x, y);
      raw.push_back(static_cast<uint8_t>(v >> 8));
      raw.push_back(static_cast<uint8_t>(v));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  out.resize(size);
  return out;
}

struct Fault {
  uint32_t dataWidth = 0, dataRows = 0;  // 0: as the header says
  bool text = false;                     // a tEXt chunk before the data
  bool badTextCrc = false;
  Bytes afterStream;                     // inside the IDAT, after the compressed data
  Bytes afterEnd;                        // after the IEND chunk
  Bytes furtherIdat;                     // a second IDAT after the one that ends the stream
  size_t keep = 0;                       // bytes kept of the file (0: all; a cut copy)
  size_t dropFromEnd = 0;                // bytes cut from its end
};

constexpr uint32_t kWidth = 40, kHeight = 30;

Bytes makePng(const Fault& f) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, kWidth);
  put32(ihdr, kHeight);
  ihdr.insert(ihdr.end(), {16, 0, 0, 0, 0});  // 16 bits, grayscale, deflate, filters, no interlace
  chunk(png, "IHDR", ihdr);
  if (f.text) {
    const char kText[] = "Comment\0frame of a test";
    chunk(png, "tEXt", Bytes(kText, kText + sizeof kText - 1), f.badTextCrc);
  }
  Bytes idat = deflatedRows(f.dataWidth != 0 ? f.dataWidth : kWidth,
                            f.dataRows != 0 ? f.dataRows : kHeight);
  idat.insert(idat.end(), f.afterStream.begin(), f.afterStream.end());
  chunk(png, "IDAT", idat);
  if (!f.furtherIdat.empty()) chunk(png, "IDAT", f.furtherIdat);
  chunk(png, "IEND", {});
  png.insert(png.end(), f.afterEnd.begin(), f.afterEnd.end());
  if (f.keep != 0) png.resize(f.keep);
  png.resize(png.size() - f.dropFromEnd);
  return png;
}

std::string writeFixture(const std::string& name, const Bytes& bytes) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name +
                           "." + std::to_string(getpid()) + ".png";
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return path;
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  return path;
}

TEST(PngDamage, TheUndamagedFixtureReadsBackSampleForSample) {
  Fault none;
  none.text = true;  // a good text chunk is no fault
  const std::string path = writeFixture("intact", makePng(none));
  quorvix_run::Image image;
  std::string error;
  ASSERT_TRUE(quorvix_run::readImage(path, 0, 0, image, error)) << error;
  ASSERT_EQ(image.width, kWidth);
  ASSERT_EQ(image.height, kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) ASSERT_EQ(image.pixels[y * kWidth + x], sample(x, y));
  }
  unlink(path.c_str());
}

TEST(PngDamage, EachFaultIsRefusedWithTheFileAndWhatIsWrong) {
  struct Case {
    const char* name;
    Fault fault;
    const char* said;  // what the message says is wrong
  };
  Fault twiceTheRows, wider, narrower, badCrc, afterStream, afterEnd, secondStream, idatJunk,
      moreRows;
  twiceTheRows.dataRows = 2 * kHeight;  // a header of 40x30 over data of 60 rows
  wider.dataWidth = kWidth + kWidth / 2;  // rows of another width: more bytes
  narrower.dataWidth = kWidth / 2;        // fewer
  badCrc.text = true;
  badCrc.badTextCrc = true;
  afterStream.afterStream = {0x55, 0x55, 0x55, 0x55};
  afterEnd.afterEnd = {'m', 'o', 'r', 'e'};
  Fault oneAfterEnd;
  oneAfterEnd.afterEnd = {'\n'};
  // A further IDAT after a whole stream, which libpng skips without a warning.
  secondStream.furtherIdat = deflatedRows(kWidth, kHeight);
  idatJunk.furtherIdat = {0x55, 0x55, 0x55, 0x55};
  moreRows.furtherIdat = deflatedRows(kWidth, 2);
  // Cut copies: libpng says only "Read Error".
  Fault cut8, cut20, cut33, cut50, noEnd, lastCrcByte;
  cut8.keep = 8;    // the signature alone
  cut20.keep = 20;  // inside the header chunk
  cut33.keep = 33;  // after it
  cut50.keep = 50;  // inside the data
  noEnd.dropFromEnd = 12;
  lastCrcByte.dropFromEnd = 1;
  const std::string noEndSize = std::to_string(makePng(noEnd).size());
  const std::string lastCrcSize = std::to_string(makePng(lastCrcByte).size());
  const std::string truncated = "a truncated PNG file (it ends early, after its ";
  const std::string cutSaid[] = {truncated + "8 bytes, before its end chunk); give the whole file",
                                 truncated + "20 bytes, before", truncated + "33 bytes, before",
                                 truncated + "50 bytes, before", truncated + noEndSize + " bytes, before",
                                 truncated + lastCrcSize + " bytes, before"};
  const Case cases[] = {
      {"more_rows", twiceTheRows, "damaged PNG file (libpng: "},
      {"wider_rows", wider, "damaged PNG file (libpng: "},
      {"narrower_rows", narrower, "not a readable PNG file (Not enough image data); give an undamaged file"},
      {"text_crc", badCrc, "damaged PNG file (libpng: "},
      {"after_stream", afterStream, "damaged PNG file (libpng: "},
      {"after_end", afterEnd, "damaged PNG file (4 bytes after its end chunk"},
      {"second_stream", secondStream, "damaged PNG file (a further image data chunk at offset "},
      {"idat_junk", idatJunk, "damaged PNG file (a further image data chunk at offset "},
      {"more_rows_in_idat", moreRows, "damaged PNG file (a further image data chunk at offset "},
      {"cut_at_8", cut8, cutSaid[0].c_str()},
      {"cut_at_20", cut20, cutSaid[1].c_str()},
      {"cut_at_33", cut33, cutSaid[2].c_str()},
      {"cut_at_50", cut50, cutSaid[3].c_str()},
      {"no_end_chunk", noEnd, cutSaid[4].c_str()},
      {"last_crc_byte_missing", lastCrcByte, cutSaid[5].c_str()},
      {"one_byte_after_end", oneAfterEnd, "damaged PNG file (1 byte after its end chunk"},
  };
  for (const Case& c : cases) {
    const std::string path = writeFixture(c.name, makePng(c.fault));
    quorvix_run::Image image;
    std::string error;
    EXPECT_FALSE(quorvix_run::readImage(path, 0, 0, image, error)) << c.name;
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.said), std::string::npos) << c.name << ": " << error;
    std::printf("%s: %s\n", c.name, error.c_str());
    unlink(path.c_str());
  }
}

// libpng's default limit of 1000000 pixels a side refused a valid PNG as "damaged"; a row of
// 2000000 samples reads back.
TEST(PngDamage, ARowWiderThanLibpngsDefaultLimitReads) {
  constexpr uint32_t kWide = 2'000'000;
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, kWide);
  put32(ihdr, 1);
  ihdr.insert(ihdr.end(), {16, 0, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", deflatedRows(kWide, 1));
  chunk(png, "IEND", {});
  const std::string path = writeFixture("wide", png);
  quorvix_run::Image image;
  std::string error;
  EXPECT_TRUE(quorvix_run::readImage(path, 0, 0, image, error)) << error;
  EXPECT_EQ(image.width, kWide);
  EXPECT_EQ(image.pixels.size(), size_t{kWide});
  if (image.pixels.size() == kWide) {
    EXPECT_EQ(image.pixels[kWide - 1], sample(kWide - 1, 0));
  }
  unlink(path.c_str());
}

}  // namespace
