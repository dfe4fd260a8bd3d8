#include "raw_formats.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvix_run {
namespace {

constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// A band of rows is read in chunks of about this many bytes, so that a reader's scratch stays
// far below a frame whatever the band's size.
constexpr size_t kChunkBytes = size_t{256} << 10;

std::string byteCount(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

bool defaultLayout(const RawLayout& layout) {
  return layout.format == RawFormat::U16le && layout.rowBytes == 0;
}

// "640x480" for the 16-bit rows of before, "raw10 640x480" otherwise, and the row's length where
// it is not a plain 16-bit one, so that a message on a packed or padded file says what it
// counted with.
std::string frameName(const RawLayout& layout, uint32_t width, uint32_t height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return defaultLayout(layout) ? size : std::string(rawFormatName(layout.format)) + " " + size;
}
std::string rowsNote(const RawLayout& layout, uint32_t width) {
  if (defaultLayout(layout)) return "";
  return " (rows of " + std::to_string(rowStride(layout, width)) + " bytes)";
}

const char* checkHint(const RawLayout& layout) {
  return defaultLayout(layout) ? "check --width and --height"
                               : "check --width, --height, --raw-format and --row-bytes";
}

// The checks every raw file's reader makes before its size is looked at.
bool layoutAllowed(const std::string& path, uint32_t width, uint32_t height,
                   const RawLayout& layout, std::string& error) {
  if (width == 0 || height == 0) {
    error = path + ": a raw image needs --width and --height";
    return false;
  }
  if (!frameSizeFits(width, height)) {
    error = path + ": image size " + std::to_string(width) + "x" + std::to_string(height) +
            " is outside the supported range (1 to 2^30 - 1 pixels)";
    return false;
  }
  const uint64_t packed = packedRowBytes(layout.format, width);
  if (layout.rowBytes != 0 && layout.rowBytes < packed) {
    error = path + ": --row-bytes " + std::to_string(layout.rowBytes) + " is shorter than a " +
            rawFormatName(layout.format) + " row of " + std::to_string(width) + " pixels, " +
            std::to_string(packed) + " bytes; give --row-bytes " + std::to_string(packed) +
            " or more (the row and its padding), or leave it out for rows without padding";
    return false;
  }
  return true;
}

bool fileSizeOf(int fd, const std::string& path, uint64_t& size, std::string& error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The descriptor of an open file, closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool readFully(int fd, const std::string& path, uint64_t index, uint64_t offset, uint8_t* bytes,
               size_t length, std::string& error) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = path + ": reading frame " + std::to_string(index) + " failed: " +
              (n < 0 ? std::string(std::strerror(errno)) : std::string("the file is shorter"));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void unpackU16(const uint8_t* __restrict in, uint32_t width, uint16_t* __restrict out,
               bool bigEndian) {
  if (bigEndian != !kHostLittleEndian) {
    for (uint32_t i = 0; i < width; ++i) {
      out[i] = static_cast<uint16_t>(bigEndian ? (in[2 * i] << 8) | in[2 * i + 1]
                                               : in[2 * i] | (in[2 * i + 1] << 8));
    }
  } else {
    std::memcpy(out, in, size_t{width} * 2);
  }
}

// Sixteen bytes and eight 16-bit samples in one vector register (GCC's and Clang's vector
// extensions): a group's bytes are spread into 16-bit lanes by one fixed shuffle, and the low
// bits moved to their place by a multiply, the same on every lane. The shuffle is one
// instruction on Arm's NEON and on x86 from SSSE3 on; x86's baseline, SSE2, has no byte shuffle
// and would spend ten times the scalar loop's time on it, so x86 takes the vector loop only
// where the processor has SSSE3.
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Samples8 = uint16_t __attribute__((vector_size(16)));
#if defined(__x86_64__) || defined(__i386__)
#define QUORVIX_BYTE_SHUFFLES __attribute__((target("ssse3")))
bool byteShuffles() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has && kHostLittleEndian;
}
#else
#define QUORVIX_BYTE_SHUFFLES
bool byteShuffles() { return kHostLittleEndian; }
#endif

// The pixels of the first whole steps of a row that the vector loops unpack; the sixteen-byte
// load of the last step stays inside the row. Returns how many pixels are done.
QUORVIX_BYTE_SHUFFLES uint32_t unpackRaw10Vector(const uint8_t* in, uint32_t width,
                                                 uint16_t* out) {
  const uint64_t rowBytes = packedRowBytes(RawFormat::Raw10, width);
  const Bytes16 zero = {};
  const Samples8 place = {64, 16, 4, 1, 64, 16, 4, 1};  // pixel k's low bits to 7:6, then >> 6
  uint32_t x = 0;
  // Two groups (ten bytes, eight pixels) a step.
  for (; x + 8 <= width && uint64_t{x} / 4 * 5 + 16 <= rowBytes; x += 8) {
    Bytes16 v;
    std::memcpy(&v, in + uint64_t{x} / 4 * 5, sizeof v);
    Samples8 high, low;
    const Bytes16 h = __builtin_shufflevector(v, zero, 0, 16, 1, 16, 2, 16, 3, 16, 5, 16, 6, 16,
                                              7, 16, 8, 16);
    const Bytes16 l = __builtin_shufflevector(v, zero, 4, 16, 4, 16, 4, 16, 4, 16, 9, 16, 9, 16,
                                              9, 16, 9, 16);
    std::memcpy(&high, &h, sizeof high);
    std::memcpy(&low, &l, sizeof low);
    const Samples8 p = (high << 2) | (((low * place) >> 6) & 3);
    std::memcpy(out + x, &p, sizeof p);
  }
  return x;
}

QUORVIX_BYTE_SHUFFLES uint32_t unpackRaw12Vector(const uint8_t* in, uint32_t width,
                                                 uint16_t* out) {
  const uint64_t rowBytes = packedRowBytes(RawFormat::Raw12, width);
  const Bytes16 zero = {};
  const Samples8 place = {16, 1, 16, 1, 16, 1, 16, 1};  // pixel k's low bits to 7:4, then >> 4
  uint32_t x = 0;
  // Four groups (twelve bytes, eight pixels) a step.
  for (; x + 8 <= width && uint64_t{x} / 2 * 3 + 16 <= rowBytes; x += 8) {
    Bytes16 v;
    std::memcpy(&v, in + uint64_t{x} / 2 * 3, sizeof v);
    Samples8 high, low;
    const Bytes16 h = __builtin_shufflevector(v, zero, 0, 16, 1, 16, 3, 16, 4, 16, 6, 16, 7, 16,
                                              9, 16, 10, 16);
    const Bytes16 l = __builtin_shufflevector(v, zero, 2, 16, 2, 16, 5, 16, 5, 16, 8, 16, 8, 16,
                                              11, 16, 11, 16);
    std::memcpy(&high, &h, sizeof high);
    std::memcpy(&low, &l, sizeof low);
    const Samples8 p = (high << 4) | (((low * place) >> 4) & 15);
    std::memcpy(out + x, &p, sizeof p);
  }
  return x;
}

// Pixel i of a group from its high byte and the group's low-bits byte.
uint16_t raw10Pixel(const uint8_t* group, uint32_t i) {
  return static_cast<uint16_t>((group[i] << 2) | ((group[4] >> (2 * i)) & 3));
}
uint16_t raw12Pixel(const uint8_t* group, uint32_t i) {
  return static_cast<uint16_t>((group[i] << 4) | ((group[2] >> (4 * i)) & 15));
}

// What the vector loop leaves: whole groups, then the group that the row's end cuts.
void unpackRaw10(const uint8_t* in, uint32_t width, uint16_t* out) {
  uint32_t x = byteShuffles() ? unpackRaw10Vector(in, width, out) : 0;
  for (; x + 4 <= width; x += 4) {
    const uint8_t* b = in + uint64_t{x} / 4 * 5;
    const unsigned low = b[4];
    out[x] = static_cast<uint16_t>((b[0] << 2) | (low & 3));
    out[x + 1] = static_cast<uint16_t>((b[1] << 2) | ((low >> 2) & 3));
    out[x + 2] = static_cast<uint16_t>((b[2] << 2) | ((low >> 4) & 3));
    out[x + 3] = static_cast<uint16_t>((b[3] << 2) | (low >> 6));
  }
  for (; x < width; ++x) out[x] = raw10Pixel(in + uint64_t{x} / 4 * 5, x % 4);
}

void unpackRaw12(const uint8_t* in, uint32_t width, uint16_t* out) {
  uint32_t x = byteShuffles() ? unpackRaw12Vector(in, width, out) : 0;
  for (; x + 2 <= width; x += 2) {
    const uint8_t* b = in + uint64_t{x} / 2 * 3;
    out[x] = static_cast<uint16_t>((b[0] << 4) | (b[2] & 15));
    out[x + 1] = static_cast<uint16_t>((b[1] << 4) | (b[2] >> 4));
  }
  if (x < width) out[x] = raw12Pixel(in + uint64_t{x} / 2 * 3, 0);
}

}  // namespace

std::optional<RawFormat> rawFormatNamed(const std::string& name) {
  for (RawFormat f : {RawFormat::U16le, RawFormat::U16be, RawFormat::Raw10, RawFormat::Raw12}) {
    if (name == rawFormatName(f)) return f;
  }
  return std::nullopt;
}

const char* rawFormatName(RawFormat format) {
  switch (format) {
    case RawFormat::U16le:
      return "u16le";
    case RawFormat::U16be:
      return "u16be";
    case RawFormat::Raw10:
      return "raw10";
    case RawFormat::Raw12:
      return "raw12";
  }
  return "u16le";
}

int rawFormatBits(RawFormat format) {
  switch (format) {
    case RawFormat::Raw10:
      return 10;
    case RawFormat::Raw12:
      return 12;
    case RawFormat::U16le:
    case RawFormat::U16be:
      break;
  }
  return 0;
}

uint64_t packedRowBytes(RawFormat format, uint64_t width) {
  switch (format) {
    case RawFormat::Raw10:
      return (width + 3) / 4 * 5;
    case RawFormat::Raw12:
      return (width + 1) / 2 * 3;
    case RawFormat::U16le:
    case RawFormat::U16be:
      break;
  }
  return width * 2;
}

uint64_t rowStride(const RawLayout& layout, uint64_t width) {
  return layout.rowBytes != 0 ? layout.rowBytes : packedRowBytes(layout.format, width);
}

void unpackRow(RawFormat format, const uint8_t* packed, uint32_t width, uint16_t* pixels) {
  switch (format) {
    case RawFormat::U16le:
    case RawFormat::U16be:
      return unpackU16(packed, width, pixels, format == RawFormat::U16be);
    case RawFormat::Raw10:
      return unpackRaw10(packed, width, pixels);
    case RawFormat::Raw12:
      return unpackRaw12(packed, width, pixels);
  }
}

bool countRawFrames(const std::string& path, uint32_t width, uint32_t height,
                    const RawLayout& layout, uint64_t& frames, std::string& error) {
  if (!layoutAllowed(path, width, height, layout, error)) return false;
  Fd f{openImageFile(path, error)};
  uint64_t size = 0;
  if (f.fd < 0 || !fileSizeOf(f.fd, path, size, error)) return false;
  const uint64_t frameBytes = rowStride(layout, width) * height;
  const std::string frame = frameName(layout, width, height);
  if (size == 0) {
    error = path + ": the file is empty; a raw " + frame + " frame has " +
            std::to_string(frameBytes) + " bytes" + rowsNote(layout, width);
    return false;
  }
  const uint64_t count = size / frameBytes;
  if (size % frameBytes != 0) {
    error = path + ": " + std::to_string(size) + " bytes are " + std::to_string(count) +
            " whole " + frame + (count == 1 ? " frame of " : " frames of ") +
            std::to_string(frameBytes) + " bytes" + rowsNote(layout, width) + " and " +
            byteCount(size % frameBytes) + " more; a raw file holds whole frames (" +
            checkHint(layout) + ")";
    return false;
  }
  frames = count;
  return true;
}

bool readRawRowsAt(int fd, const std::string& path, uint32_t width, uint32_t height,
                   const RawLayout& layout, uint64_t index, uint32_t firstRow, uint32_t rows,
                   uint16_t* pixels, std::string& error) {
  const uint64_t stride = rowStride(layout, width);
  const uint64_t start = index * stride * height + uint64_t{firstRow} * stride;
  // Little-endian rows back to back on a little-endian host are the samples themselves: read
  // straight into the frame, without a copy.
  if (layout.format == RawFormat::U16le && stride == uint64_t{width} * 2 && kHostLittleEndian) {
    return readFully(fd, path, index, start, reinterpret_cast<uint8_t*>(pixels),
                     size_t{width} * rows * 2, error);
  }
  const size_t packed = static_cast<size_t>(packedRowBytes(layout.format, width));
  const size_t chunkRows = std::clamp<size_t>(kChunkBytes / stride, 1, rows);
  // The last row of a chunk is read without its padding, which nothing looks at.
  std::vector<uint8_t> chunk(static_cast<size_t>((chunkRows - 1) * stride) + packed);
  for (uint32_t row = 0; row < rows;) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(chunkRows, rows - row));
    const size_t bytes = static_cast<size_t>((n - 1) * stride) + packed;
    if (!readFully(fd, path, index, start + row * stride, chunk.data(), bytes, error)) {
      return false;
    }
    for (uint32_t r = 0; r < n; ++r) {
      unpackRow(layout.format, chunk.data() + r * stride, width,
                pixels + size_t{row + r} * width);
    }
    row += n;
  }
  return true;
}

bool readRawImage(const std::string& path, uint32_t width, uint32_t height,
                  const RawLayout& layout, Image& image, std::string& error,
                  const SizeRule* rule) {
  if (!layoutAllowed(path, width, height, layout, error)) return false;
  Fd f{openImageFile(path, error)};
  uint64_t size = 0;
  if (f.fd < 0 || !fileSizeOf(f.fd, path, size, error)) return false;
  const uint64_t frameBytes = rowStride(layout, width) * height;
  if (size != frameBytes) {
    error = path + ": a raw " + frameName(layout, width, height) + " image has " +
            std::to_string(frameBytes) + " bytes" + rowsNote(layout, width) + "; the file has " +
            byteCount(size);
    return false;
  }
  if (!sizeAllowed(rule, path, width, height, error)) return false;
  image.width = width;
  image.height = height;
  // The frame's own storage is reused: a sequence read frame by frame allocates nothing per frame.
  image.pixels.resize(size_t{width} * height);
  return readRawRowsAt(f.fd, path, width, height, layout, 0, 0, height, image.pixels.data(),
                       error);
}

}  // namespace quorvix_run
