#include "image_io.h"

#include <fcntl.h>
#include <png.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "raw_formats.h"
#include "read.h"
#include "tiff_io.h"
#include "write_failure.h"

namespace quorvix_run {
namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The extension of the file's name, lower case, without the dot; empty where there is none.
std::string extensionOf(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// "1 byte", "2 bytes".
std::string byteCount(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

File openFile(const std::string& path, std::string& error) {
  const int fd = openImageFile(path, error);
  if (fd < 0) return nullptr;
  File f(fdopen(fd, "rb"));
  if (!f) {
    error = path + ": " + std::strerror(errno);
    ::close(fd);
  }
  return f;
}

bool sizeFits(uint64_t width, uint64_t height, const std::string& path, std::string& error) {
  if (!frameSizeFits(width, height)) {
    error = path + ": image size " + std::to_string(width) + "x" + std::to_string(height) +
            " is outside the supported range (1 to 2^30 - 1 pixels)";
    return false;
  }
  return true;
}

// The size of an open file, so that what a header claims is checked against the bytes that are
// there before anything of that size is allocated.
bool fileSize(FILE* f, const std::string& path, uint64_t& size, std::string& error) {
  struct stat st {};
  if (fstat(fileno(f), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + ": is a folder; give an image file";
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Deflate expands its input at most about 1032 times: a PNG whose samples would need more than
// that of its file size cannot hold them.
constexpr uint64_t kMaxDeflateRatio = 1032;

const char* colourTypeName(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      return "grayscale";
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "grayscale with alpha";
    case PNG_COLOR_TYPE_RGB:
      return "RGB colour";
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return "RGB colour with alpha";
    case PNG_COLOR_TYPE_PALETTE:
      return "palette colour";
    default:
      return "of an unknown colour type";
  }
}

// libpng reports errors through longjmp; this keeps its message for our caller.
struct PngErrorSink {
  std::string message;
  bool warning = false;    // the reader stopped at a warning, not an error
  bool truncated = false;  // the file ended before libpng had what it needed
};

// libpng's own reader says only "Read Error" where the file ends early, which is what a cut
// copy or a download that stopped looks like: this one tells the two apart.
void readPngBytes(png_structp png, png_bytep data, size_t length) {
  FILE* f = static_cast<FILE*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, f) == length) return;
  auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
  sink->truncated = !std::ferror(f);
  png_error(png, std::ferror(f) ? std::strerror(errno) : "the file ends early");
}

void pngError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
  sink->message = message;
  png_longjmp(png, 1);
}

// Writing: libpng warns only just before it fails with an error, which says it all.
void pngWarning(png_structp, png_const_charp) {}

// libpng's own writer says only "Write Error" where the disk is full: this one keeps the
// system's reason for the line that says what to do.
struct PngWriteTarget {
  FILE* f = nullptr;
  int why = 0;  // errno of the write that failed
};
void writePngBytes(png_structp png, png_bytep data, size_t length) {
  auto* target = static_cast<PngWriteTarget*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, target->f) == length) return;
  target->why = errno != 0 ? errno : EIO;
  png_error(png, std::strerror(target->why));
}
void flushPng(png_structp png) {
  auto* target = static_cast<PngWriteTarget*>(png_get_io_ptr(png));
  if (std::fflush(target->f) == 0) return;
  target->why = errno != 0 ? errno : EIO;
  png_error(png, std::strerror(target->why));
}

// Reading: what libpng only warns about is a damaged file all the same (a bad CRC, compressed
// data left over after the last row, rows that do not fill the image), and a frame decoded
// from it would be garbage that passes for a result. The read stops there.
void pngReadWarning(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
  sink->message = message;
  sink->warning = true;
  png_longjmp(png, 1);
}

bool readPng(const std::string& path, Image& image, std::string& error, const SizeRule* rule) {
  File f = openFile(path, error);
  if (!f) return false;
  PngErrorSink sink;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, pngReadWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    error = path + ": out of memory";
    return false;
  }
  // Everything that must survive the longjmp lives outside this frame's automatic variables
  // that libpng could leave stale: the image and the row table are only written before reading.
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    if (sink.truncated) {
      struct stat st {};
      const std::string size = fstat(fileno(f.get()), &st) == 0 ? byteCount(static_cast<uint64_t>(st.st_size)) : "";
      error = path + ": a truncated PNG file (it ends early, after its " + size +
              ", before its end chunk); give the whole file";
    } else {
      error = path + (sink.warning ? ": a damaged PNG file (libpng: " + sink.message +
                                         "); give an undamaged file"
                                   : ": not a readable PNG file (" + sink.message +
                                         "); give an undamaged file");
    }
    return false;
  }
  uint64_t bytesInFile = 0;
  if (!fileSize(f.get(), path, bytesInFile, error)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, f.get(), readPngBytes);
  // libpng's default of 1000000 pixels a side is a guard against huge headers, which the checks
  // below make against the file's size; up to PNG's own limit a valid PNG is read.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int colorType = png_get_color_type(png, info);
  if (depth != 16 || colorType != PNG_COLOR_TYPE_GRAY) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = path + ": a 16-bit grayscale PNG is needed (this one is " + colourTypeName(colorType) +
            ", " + std::to_string(depth) + " bits per sample)";
    return false;
  }
  if (!sizeFits(width, height, path, error)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Each row is a filter byte and two bytes per sample.
  const uint64_t sampleBytes = (uint64_t{width} * 2 + 1) * height;
  if (bytesInFile * kMaxDeflateRatio < sampleBytes) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = path + ": the header claims " + std::to_string(width) + "x" + std::to_string(height) +
            " pixels, more than the file's " + std::to_string(bytesInFile) +
            " bytes can hold; the file is truncated or damaged";
    return false;
  }
  if (!sizeAllowed(rule, path, width, height, error)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // PNG stores samples big-endian; the frames are native 16-bit values.
  png_set_swap(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  image.width = width;
  image.height = height;
  image.pixels.clear();
  if (passes == 1) {
    // Row by row, so that memory grows with the data that decodes rather than with the header.
    for (png_uint_32 y = 0; y < height; ++y) {
      image.pixels.resize(static_cast<size_t>(y + 1) * width);
      png_read_row(png,
                   reinterpret_cast<png_bytep>(image.pixels.data() + static_cast<size_t>(y) * width),
                   nullptr);
    }
  } else {
    image.pixels.assign(static_cast<size_t>(width) * height, 0);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) {
      rows[y] = reinterpret_cast<png_bytep>(image.pixels.data() + static_cast<size_t>(y) * width);
    }
    png_read_image(png, rows.data());
  }
  // With the last row libpng reads the compressed stream to its end and the rest of the chunk
  // that holds it, then skips any further data chunk without a word: a second stream, rows that
  // do not belong to the image, or junk. The chunk that follows must not be one.
  const long streamEnd = std::ftell(f.get());
  char next[8];
  if (streamEnd >= 0 && std::fread(next, 1, sizeof next, f.get()) == sizeof next &&
      std::memcmp(next + 4, "IDAT", 4) == 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = path + ": a damaged PNG file (a further image data chunk at offset " +
            std::to_string(streamEnd) + ", after the compressed image had ended); give an undamaged file";
    return false;
  }
  if (streamEnd < 0 || std::fseek(f.get(), streamEnd, SEEK_SET) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = path + ": cannot read (" + std::strerror(errno) + ")";
    return false;
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  // libpng stops at the end chunk and never looks further: bytes after it are another file
  // appended, or a copy that went wrong.
  const long end = std::ftell(f.get());
  if (end >= 0 && static_cast<uint64_t>(end) != bytesInFile) {
    error = path + ": a damaged PNG file (" + byteCount(bytesInFile - static_cast<uint64_t>(end)) +
            " after its end chunk, at offset " + std::to_string(end) +
            "); give an undamaged file";
    return false;
  }
  return true;
}

// 16-bit frames at `level` (kDefaultPngLevel); 8-bit pictures, one or two a run that compress
// well, at libpng's defaults.
void setPngCompression(png_structp png, unsigned level) {
  if (level == 0) {
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 0);
  } else if (level == 1) {
    // Measured on 4K camera-like frames (quorvix-png-compare, docs/performance.md): the low bits
    // of a camera's samples are noise, in which string matching spends its time and finds little.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_HUFFMAN_ONLY);
  } else {
    png_set_compression_level(png, static_cast<int>(std::min(level, kMaxPngLevel)));
  }
}

// Writes 8- or 16-bit grayscale rows, row y starting at rows[y].
bool writePngRows(FILE* f, const std::string& path, uint32_t width, uint32_t height, int depth,
                  std::vector<png_bytep>& rows, std::string& error,
                  unsigned level = kDefaultPngLevel) {
  PngErrorSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, pngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    error = path + ": out of memory";
    return false;
  }
  PngWriteTarget target{f};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    error = target.why != 0 ? quorvix_files::writeFailure(path, target.why) : path + ": cannot write PNG (" + sink.message + ")";
    return false;
  }
  png_set_write_fn(png, &target, writePngBytes, flushPng);
  png_set_IHDR(png, info, width, height, depth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (depth == 16) setPngCompression(png, level);
  png_write_info(png, info);
  if (depth == 16) png_set_swap(png);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fflush(f) != 0 || std::ferror(f) != 0) {
    error = quorvix_files::writeFailure(path, errno);
    return false;
  }
  return true;
}

bool writePng(FILE* f, const std::string& path, const Pixels& image, std::string& error,
              unsigned level) {
  // libpng copies each row before it swaps the bytes: the samples are only read.
  std::vector<png_bytep> rows(image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(
        const_cast<uint16_t*>(image.data + static_cast<size_t>(y) * image.width));
  }
  return writePngRows(f, path, image.width, image.height, 16, rows, error, level);
}

// Writes `count` samples in the byte order asked for, through a small buffer when it is not the
// host's, so that a frame in shared memory is written without a copy of its own.
bool writeSamples(FILE* f, const uint16_t* samples, size_t count, bool bigEndian) {
  const bool hostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  if (bigEndian == hostBig) return std::fwrite(samples, 2, count, f) == count;
  uint16_t chunk[16384];
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(count - done, sizeof chunk / sizeof chunk[0]);
    for (size_t i = 0; i < n; ++i) chunk[i] = __builtin_bswap16(samples[done + i]);
    if (std::fwrite(chunk, 2, n, f) != n) return false;
    done += n;
  }
  return true;
}

// Reads one header number of a PGM file, skipping blanks and '#' comments before it.
bool pgmNumber(FILE* f, uint64_t& value) {
  int c = std::fgetc(f);
  for (;;) {
    while (c != EOF && std::isspace(c)) c = std::fgetc(f);
    if (c != '#') break;
    while (c != EOF && c != '\n') c = std::fgetc(f);
  }
  if (c == EOF || !std::isdigit(c)) return false;
  value = 0;
  while (c != EOF && std::isdigit(c)) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xffffffffu) return false;
    c = std::fgetc(f);
  }
  // Exactly one blank ends the header's last number; the samples follow it directly.
  return c != EOF && std::isspace(c);
}

bool readPgm(const std::string& path, Image& image, std::string& error, const SizeRule* rule) {
  File f = openFile(path, error);
  if (!f) return false;
  char magic[2] = {0, 0};
  uint64_t width = 0, height = 0, maxval = 0;
  if (std::fread(magic, 1, 2, f.get()) != 2 || magic[0] != 'P' || magic[1] != '5') {
    error = path + ": not a binary PGM file (P5 header expected)";
    return false;
  }
  if (!pgmNumber(f.get(), width) || !pgmNumber(f.get(), height) || !pgmNumber(f.get(), maxval)) {
    error = path + ": its P5 header does not give the width, the height and the maximum value as "
                   "whole numbers up to 4294967295, each followed by a blank";
    return false;
  }
  if (maxval < 256 || maxval > 65535) {
    error = path + ": a 16-bit PGM is needed (maximum value 256 to 65535; this one has " +
            std::to_string(maxval) + ")";
    return false;
  }
  if (!sizeFits(width, height, path, error)) return false;
  const size_t count = static_cast<size_t>(width * height);
  uint64_t total = 0;
  if (!fileSize(f.get(), path, total, error)) return false;
  const long headerEnd = std::ftell(f.get());
  const uint64_t left = headerEnd < 0 || total < static_cast<uint64_t>(headerEnd)
                            ? 0
                            : total - static_cast<uint64_t>(headerEnd);
  // As in a raw file, the samples fill the rest of the file exactly.
  if (left != uint64_t{count} * 2) {
    error = path + ": a " + std::to_string(width) + "x" + std::to_string(height) +
            " 16-bit PGM has " + std::to_string(uint64_t{count} * 2) +
            " bytes of samples after its header; the file has " + byteCount(left);
    return false;
  }
  if (!sizeAllowed(rule, path, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                   error)) {
    return false;
  }
  std::vector<uint8_t> bytes(count * 2);
  if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
    error = path + ": read failed: " + std::strerror(errno);
    return false;
  }
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  image.pixels.resize(count);
  for (size_t i = 0; i < count; ++i) {
    image.pixels[i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return true;
}

bool writePgm(FILE* f, const std::string& path, const Pixels& image, std::string& error) {
  if (std::fprintf(f, "P5\n%u %u\n65535\n", image.width, image.height) < 0 ||
      !writeSamples(f, image.data, image.count(), true) || std::fflush(f) != 0) {
    error = quorvix_files::writeFailure(path, errno);
    return false;
  }
  return true;
}

bool writeRaw(FILE* f, const std::string& path, const Pixels& image, std::string& error) {
  if (!writeSamples(f, image.data, image.count(), false) || std::fflush(f) != 0) {
    error = quorvix_files::writeFailure(path, errno);
    return false;
  }
  return true;
}

}  // namespace

int openImageFile(const std::string& path, std::string& error) {
  quorvix_files::ReadFailure failure;
  const int fd = quorvix_files::openRegularFile(path, failure);
  if (fd < 0) {
    const int why = failure.openErrno != 0 ? failure.openErrno : failure.statErrno;
    const mode_t mode = failure.mode;
    error = path + (S_ISDIR(mode) ? std::string(": is a folder; give an image file")
                    : mode != 0 ? std::string(": is ") + kindOf(mode) +
                                      ", not a regular file; give an image file"
                                : ": " + std::string(std::strerror(why)));
  }
  return fd;
}

bool frameSizeFits(uint64_t width, uint64_t height) {
  return width != 0 && height != 0 && width <= kMaxFramePixels && height <= kMaxFramePixels &&
         width * height <= kMaxFramePixels;
}

bool appendRawFrame(FILE* f, const std::string& path, const Pixels& image, std::string& error) {
  if (!writeSamples(f, image.data, image.count(), false)) {
    error = quorvix_files::writeFailure(path, errno);
    return false;
  }
  return true;
}

bool writeGray8(FILE* f, const std::string& path, const Gray8& image, std::string& error) {
  switch (formatOfPath(path)) {
    case ImageFormat::Png: {
      std::vector<png_bytep> rows(image.height);
      for (uint32_t y = 0; y < image.height; ++y) {
        rows[y] = const_cast<png_bytep>(image.pixels.data() + static_cast<size_t>(y) * image.width);
      }
      return writePngRows(f, path, image.width, image.height, 8, rows, error);
    }
    case ImageFormat::Tiff:
      return writeTiff8(f, path, image, error);
    case ImageFormat::Pgm:
    case ImageFormat::Raw:
      break;
  }
  if ((formatOfPath(path) == ImageFormat::Pgm &&
       std::fprintf(f, "P5\n%u %u\n255\n", image.width, image.height) < 0) ||
      std::fwrite(image.pixels.data(), 1, image.pixels.size(), f) != image.pixels.size() ||
      std::fflush(f) != 0) {
    error = quorvix_files::writeFailure(path, errno);
    return false;
  }
  return true;
}

ImageFormat formatOfPath(const std::string& path) {
  const std::string ext = extensionOf(path);
  if (ext == "png") return ImageFormat::Png;
  if (ext == "pgm") return ImageFormat::Pgm;
  if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
  return ImageFormat::Raw;
}

bool imageOutputAllowed(const std::string& path, const std::string& option, uint64_t width,
                        uint64_t height, std::string& error, bool toStream) {
  const std::string ext = extensionOf(path);
  // A device or a pipe has no name to go by: it takes the samples as they are (/dev/null).
  struct stat st {};
  const bool stream = toStream || (stat(path.c_str(), &st) == 0 &&
                                   (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)));
  // "o/.png" is a hidden file named by its extension alone: a name left out (of a pattern or a
  // script's variable), and a folder read as a sequence would skip it as one of our temporaries.
  const size_t slash = path.find_last_of('/');
  if (!stream && !ext.empty() && path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                                              "." + path.substr(path.size() - ext.size())) == 0) {
    error = option + " " + path + ": a name that is only an extension, with nothing before it; "
            "give the file a name, as in out." + path.substr(path.size() - ext.size());
    return false;
  }
  if (ext != "png" && ext != "pgm" && ext != "tif" && ext != "tiff" && ext != "raw" &&
      ext != "bin" && !stream) {
    // Written as raw, a .jpg would be a file that no viewer opens and nobody asked for.
    error = option + " " + path + ": " +
            (ext.empty() ? std::string("a name without an extension")
                         : "." + path.substr(path.find_last_of('.') + 1) + " is no format quorvix-run writes") +
            "; give a name ending in .png, .pgm (P5), .tif, .raw or .bin (raw samples, little-endian), "
            "or a device or a pipe";
    return false;
  }
  // libtiff writes a page's directory after its samples and links it back from the header or
  // the page before: it seeks, which a pipe or a device cannot, and would fail after the run.
  const bool tiff = ext == "tif" || ext == "tiff";
  struct stat target {};
  if (tiff && stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
    error = option + " " + path + ": is " + (S_ISFIFO(target.st_mode) ? "a pipe" : "no regular file") +
            ", and a TIFF is written with seeks (its directories are linked back once written); "
            "give " + option + " a regular file's name, or a .pgm or raw name for a pipe";
    return false;
  }
  if (ext == "png" && !stream && (width > kMaxPngSide || height > kMaxPngSide)) {
    error = option + " " + path + ": the picture is " + std::to_string(width) + "x" +
            std::to_string(height) + ", and a PNG holds at most " + std::to_string(kMaxPngSide) +
            " pixels a side (libpng's limit); give " + option + " a .pgm, .tif or raw name";
    return false;
  }
  return true;
}

bool readImage(const std::string& path, uint32_t rawWidth, uint32_t rawHeight, Image& image,
               std::string& error, const SizeRule* rule) {
  switch (formatOfPath(path)) {
    case ImageFormat::Png:
      return readPng(path, image, error, rule);
    case ImageFormat::Pgm:
      return readPgm(path, image, error, rule);
    case ImageFormat::Tiff:
      return readTiff(path, image, error, rule);
    case ImageFormat::Raw:
      break;
  }
  return readRawImage(path, rawWidth, rawHeight, RawLayout{}, image, error, rule);
}

bool sizeAllowed(const SizeRule* rule, const std::string& path, uint32_t width, uint32_t height,
                 std::string& error) {
  if (rule == nullptr || rule->width == 0 || (width == rule->width && height == rule->height)) {
    return true;
  }
  error = rule->subject + path + " is " + std::to_string(width) + "x" + std::to_string(height) +
          ", but " + rule->why;
  return false;
}

bool regularFile(const std::string& path, const std::string& give, std::string& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  error = path + ": is " + kindOf(st.st_mode) +
          (S_ISDIR(st.st_mode) ? std::string() : std::string(", not a regular file")) + "; " + give;
  return false;
}

std::optional<uint64_t> uncompressedFileBytes(const std::string& path, uint64_t width,
                                              uint64_t height, unsigned sampleBytes) {
  const uint64_t samples = width * height * sampleBytes;
  switch (formatOfPath(path)) {
    case ImageFormat::Png:
    case ImageFormat::Tiff:  // its directories add to the samples
      return std::nullopt;
    case ImageFormat::Pgm:
      // As writePgm and writeGray8 write it: "P5\n<w> <h>\n<max>\n".
      return samples + 3 + std::to_string(width).size() + 1 + std::to_string(height).size() + 1 +
             (sampleBytes == 1 ? 3 : 5) + 1;
    case ImageFormat::Raw:
      break;
  }
  return samples;
}

bool writeImage(FILE* f, const std::string& path, const Pixels& image, std::string& error,
                unsigned pngLevel) {
  switch (formatOfPath(path)) {
    case ImageFormat::Png:
      return writePng(f, path, image, error, pngLevel);
    case ImageFormat::Pgm:
      return writePgm(f, path, image, error);
    case ImageFormat::Tiff:
      return writeTiff(f, path, image, error);
    case ImageFormat::Raw:
      break;
  }
  return writeRaw(f, path, image, error);
}

bool writeImage(FILE* f, const std::string& path, const Image& image, std::string& error,
                unsigned pngLevel) {
  return writeImage(f, path, pixelsOf(image), error, pngLevel);
}

}  // namespace quorvix_run
