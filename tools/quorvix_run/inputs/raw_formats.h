// Headerless raw frames as cameras and our own outputs store them: 16-bit samples in either byte
// order, or packed 10- and 12-bit samples with the low bits of each group in its last byte, rows
// optionally padded to a stride.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image_io.h"

namespace quorvix_run {

enum class RawFormat {
  U16le,  // two bytes a sample, low byte first (what quorvix-run writes)
  U16be,  // two bytes a sample, high byte first
  Raw10,  // four pixels in five bytes: bytes 0-3 their high 8 bits, byte 4 their low 2 bits
          // (pixel 0 in bits 1:0)
  Raw12,  // two pixels in three bytes: bytes 0-1 their high 8 bits, byte 2 their low 4 bits
          // (pixel 0 in bits 3:0)
};

// How the rows of a raw file are laid out.
struct RawLayout {
  RawFormat format = RawFormat::U16le;
  uint64_t rowBytes = 0;  // bytes from one row's start to the next; 0: the packed row's length
};

// "u16le", "u16be", "raw10", "raw12" and back; nullopt for any other name.
std::optional<RawFormat> rawFormatNamed(const std::string& name);
const char* rawFormatName(RawFormat format);
// The significant bits a packed format carries (10, 12); 0 for the 16-bit ones, which say nothing.
int rawFormatBits(RawFormat format);

// The bytes a row of `width` pixels takes without padding. A packed row is whole groups: a last
// group that the row's end cuts still takes its five (RAW10) or three (RAW12) bytes, the pixels
// past the row's end being padding, as camera stacks store them.
uint64_t packedRowBytes(RawFormat format, uint64_t width);
// The row stride of `layout` for `width` pixels.
uint64_t rowStride(const RawLayout& layout, uint64_t width);

// Unpacks one row of `width` pixels from `packed` (packedRowBytes bytes) into `pixels`, LSB-aligned
// native 16-bit samples.
void unpackRow(RawFormat format, const uint8_t* packed, uint32_t width, uint16_t* pixels);

// How many whole width x height frames a raw file in `layout` holds; a file with bytes left over,
// an empty one, or a --row-bytes shorter than a row is an error. Nothing of the samples is read.
bool countRawFrames(const std::string& path, uint32_t width, uint32_t height,
                    const RawLayout& layout, uint64_t& frames, std::string& error);
// Rows firstRow to firstRow + rows - 1 of frame `index` of such a file, open as `fd` (`path`
// names it in the error), into `pixels` (width * rows samples). Several threads may read one
// descriptor at once.
bool readRawRowsAt(int fd, const std::string& path, uint32_t width, uint32_t height,
                   const RawLayout& layout, uint64_t index, uint32_t firstRow, uint32_t rows,
                   uint16_t* pixels, std::string& error);
// A raw file of exactly one frame; an image that `rule` (when given) refuses is refused before
// its samples are read.
bool readRawImage(const std::string& path, uint32_t width, uint32_t height,
                  const RawLayout& layout, Image& image, std::string& error,
                  const SizeRule* rule = nullptr);

}  // namespace quorvix_run
