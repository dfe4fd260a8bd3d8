// 16-bit grayscale TIFF for quorvix-run, through libtiff: one page read as an image, several
// pages as a sequence of frames, and a sequence written as one file of several pages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image_io.h"

namespace quorvix_run {

// What a TIFF file holds, checked page by page before any sample is read: every page 16-bit
// grayscale of one size (the first one's, which `rule` must allow when given), stored
// uncompressed, LZW or Deflate, in strips or tiles. `pageOffsets` gets where each page's
// directory is, so that a page is found without walking the pages before it. False, with a
// line that names the file, the page and what is wrong, and what quorvix-run reads instead.
// `readerBytes` gets what one reader of a page holds beside the frame (libtiff's buffer of the
// file's largest strip or tile, and the codec's tables), for the memory estimate.
bool countTiffPages(const std::string& path, const SizeRule* rule, uint32_t& width,
                    uint32_t& height, std::vector<uint64_t>& pageOffsets, uint64_t& readerBytes,
                    std::string& error);

// Page `page` (its directory at `pageOffset`) of such a file into `image`, whose storage is
// reused. Several threads may read one file at once: each call opens it on its own.
bool readTiffPage(const std::string& path, uint64_t page, uint64_t pageOffset, Image& image,
                  std::string& error);

// A TIFF of one page, as readImage reads it (a folder's frame, a reference): a file of several
// pages is refused, as it is a sequence of its own.
bool readTiff(const std::string& path, Image& image, std::string& error, const SizeRule* rule);

// A TIFF written page by page into a file open for writing and seeking (`path` names it in
// errors): the pages are 16-bit grayscale (8-bit for pictures a person looks at), uncompressed,
// as a frame is written at the speed of the disk. Nothing is complete before close().
class TiffWriter {
 public:
  // `big`: BigTIFF, for pages that together pass classic TIFF's 4 GB of offsets.
  TiffWriter(FILE* f, const std::string& path, bool big = false);
  ~TiffWriter();
  TiffWriter(const TiffWriter&) = delete;
  TiffWriter& operator=(const TiffWriter&) = delete;

  bool addPage(const Pixels& image, std::string& error);
  bool addPage(const Gray8& image, std::string& error);
  // Writes what is left and flushes the file. False, with the reason; the file is then not a
  // whole TIFF and must not take its final name.
  bool close(std::string& error);

  struct State;  // the file, libtiff's handle and what it said

 private:
  std::unique_ptr<State> state_;
  bool addRows(uint32_t width, uint32_t height, unsigned bits, const uint8_t* data,
               std::string& error);
};

// The least size of a TIFF that TiffWriter writes: `pages` pages of width x height samples of
// `sampleBytes` bytes each (as classic TIFF; a BigTIFF is larger).
uint64_t writtenTiffBytes(uint64_t width, uint32_t height, unsigned sampleBytes, uint64_t pages);

// One image as a TIFF of one page.
bool writeTiff(FILE* f, const std::string& path, const Pixels& image, std::string& error);
bool writeTiff8(FILE* f, const std::string& path, const Gray8& image, std::string& error);

}  // namespace quorvix_run
