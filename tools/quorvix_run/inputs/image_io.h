// 16-bit grayscale images for quorvix-run: PNG, binary PGM (P5), TIFF (tiff_io.h) and headerless
// raw files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quorvix_run {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> pixels;  // row after row, one 16-bit value per pixel
};

// Samples that something else owns (an Image, a frame in shared memory), row after row.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint16_t* data = nullptr;
  size_t count() const { return size_t{width} * height; }
};
inline Pixels pixelsOf(const Image& image) { return {image.width, image.height, image.pixels.data()}; }

// An 8-bit picture for a person to look at (differences, side-by-side views).
struct Gray8 {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// Frames travel as one shared-memory block whose byte length is a signed 32-bit value, so a frame
// has at most 2^30 - 1 pixels.
constexpr uint64_t kMaxFramePixels = (uint64_t{1} << 30) - 1;
bool frameSizeFits(uint64_t width, uint64_t height);

enum class ImageFormat { Png, Pgm, Tiff, Raw };

// libpng's own limit on a PNG's width and on its height, read or written: a larger picture
// fails only once its pixels are there, so outputs are held to it before Init.
constexpr uint32_t kMaxPngSide = 1000000;

// An image output's name, before anything runs: .png, .pgm, .raw or .bin (case-insensitive), or
// .tif or .tiff, or a device or a pipe that takes raw samples; and a PNG no larger than kMaxPngSide a side for a
// width x height picture. False, with what is wrong and what to give (`option`: "-o").
// `toStream`: the name reaches the standard output, a stream whatever it is now.
bool imageOutputAllowed(const std::string& path, const std::string& option, uint64_t width,
                        uint64_t height, std::string& error,
                        bool toStream = false);

// By extension, case-insensitive: .png, .pgm, .tif or .tiff; anything else is raw.
ImageFormat formatOfPath(const std::string& path);

// The bytes of a PGM or raw file of width x height samples of `sampleBytes` each, its PGM
// header included; nullopt for a PNG, whose size is known only once it is compressed.
std::optional<uint64_t> uncompressedFileBytes(const std::string& path, uint64_t width,
                                              uint64_t height, unsigned sampleBytes);

// The size an image must have, compared with what its header says before any sample is read:
// a 777 KB PNG can claim 20000 x 20000 pixels and take gigabytes to decode.
struct SizeRule {
  uint32_t width = 0, height = 0;  // 0: any size
  std::string subject;             // before the path in the message ("the reference ")
  std::string why;                 // ends "<path> is 8x8, but <why>"
};

// False, with the reason and what to do (`give`: "give an image file"), for a path that is not
// a regular file: a folder, a FIFO (whose open would wait for a writer), a device (whose reads
// never end). Nothing is opened.
bool regularFile(const std::string& path, const std::string& give, std::string& error);

// Opens `path` to read when it is a regular file, looked at on the open descriptor (a FIFO is
// refused without waiting for its writer); -1, with the reason and what to give, otherwise.
int openImageFile(const std::string& path, std::string& error);

// Reads a 16-bit grayscale image. Raw files are little-endian and need width and height (0 when
// not given); PNG and PGM carry their own. An image that `rule` (when given) refuses is refused
// before its samples are read. On failure returns false and says why in `error`.
bool readImage(const std::string& path, uint32_t rawWidth, uint32_t rawHeight, Image& image,
               std::string& error, const SizeRule* rule = nullptr);
// False, with the reason, when `rule` refuses a width x height image at `path`.
bool sizeAllowed(const SizeRule* rule, const std::string& path, uint32_t width, uint32_t height,
                 std::string& error);

// Raw files, in every layout they come in: raw_formats.h.

// How a 16-bit PNG is compressed, 0 to 9: 0 stores the samples, 1 codes rows under the Sub filter
// with Huffman codes only (4 to 22 times faster than libpng's default on camera frames, files at
// most 3 % of the raw size larger; docs/performance.md), 2 to 9 are zlib's levels with libpng's
// choice of filter per row (6 is libpng's default, 9 the smallest files).
constexpr unsigned kDefaultPngLevel = 1;
constexpr unsigned kMaxPngLevel = 9;

// Writes `image` to `f` in the format that the extension of `path` (its name) selects.
bool writeImage(FILE* f, const std::string& path, const Pixels& image, std::string& error,
                unsigned pngLevel = kDefaultPngLevel);
bool writeImage(FILE* f, const std::string& path, const Image& image, std::string& error,
                unsigned pngLevel = kDefaultPngLevel);
// Appends one frame to an open raw file (`path` names it in the error).
bool appendRawFrame(FILE* f, const std::string& path, const Pixels& image, std::string& error);
// An 8-bit picture: PNG, PGM (maximum value 255), TIFF or raw bytes, by extension.
bool writeGray8(FILE* f, const std::string& path, const Gray8& image, std::string& error);

}  // namespace quorvix_run
