// Sequences of frames: what a run reads (one image, a folder of images, a raw file of several
// frames, a TIFF of several pages).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "image_io.h"
#include "raw_formats.h"

namespace quorvix_run {

// The frames of a run, read one at a time as the pool asks for them, so that memory does not grow
// with the sequence: one image held in memory; the images of a folder, taken in the byte order of
// their names (names starting with '.' are skipped); or each frame of a raw file (width and
// height given), or each page of a TIFF.
class FrameSource {
 public:
  FrameSource() = default;
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;
  ~FrameSource();

  // Checks every frame before the run starts, as a run that stops at frame 900 for a file that
  // was bad from the start helps nobody: each image of a folder is read once and its size
  // compared, a raw file must hold whole frames. On failure the error names the file and what
  // to do.
  // Every frame must have the size `rule` gives, when given.
  bool open(const std::string& path, uint32_t rawWidth, uint32_t rawHeight, std::string& error,
            const SizeRule* rule = nullptr);
  // How raw files are laid out (before open(); default: 16-bit little-endian rows back to back).
  void setRawLayout(const RawLayout& layout) { rawLayout_ = layout; }
  // One frame that is already in memory.
  void hold(Image frame);
  // `frames` frames made as they are read, each from its index (the demo's: a noise draw a
  // frame): `rows` writes rows firstRow to firstRow + count - 1 of frame `index` into `pixels`,
  // on the reading thread, and gives the same rows for the same arguments.
  using RowMaker =
      std::function<void(size_t index, uint32_t firstRow, uint32_t count, uint16_t* pixels)>;
  void generate(uint32_t width, uint32_t height, size_t frames, RowMaker rows);

  size_t size() const { return size_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Frame `index` (below size()) into `frame`, whose storage is reused. Several threads may read
  // frames at once.
  bool read(size_t index, Image& frame, std::string& error) const;
  // The same straight into `pixels` (width() * height() samples): a raw file's frame is read
  // there directly, an image file is decoded into `decoded` on the way.
  bool readInto(size_t index, uint16_t* pixels, Image& decoded, std::string& error) const;
  // Whether a frame can be read in bands of rows, each on a thread of its own: a raw file's, a
  // held image's or a made one's can, an image file (a TIFF page too) has to be decoded whole.
  bool readsRows() const { return files_.empty() && tiffPages_.empty(); }
  // Rows firstRow to firstRow + rows - 1 of frame `index` into `pixels` (width() * rows
  // samples), where readsRows().
  bool readRowsInto(size_t index, uint32_t firstRow, uint32_t rows, uint16_t* pixels,
                    std::string& error) const;
  // What one reading worker holds beside the frame while it decodes one (a TIFF page's decoder
  // buffers); 0 where nothing is counted.
  uint64_t readerBytes() const { return readerBytes_; }
  // The files the frames come from (none for a frame held in memory).
  std::vector<std::string> files() const;

 private:
  std::string path_;
  uint32_t width_ = 0, height_ = 0;
  size_t size_ = 0;
  std::vector<std::string> files_;  // a folder's images, in order
  bool checkSize(const std::string& file, const Image& frame, std::string& error) const;

  int raw_ = -1;                    // a raw file of frames
  RawLayout rawLayout_;
  Image held_;                      // one image, read up front
  std::vector<uint64_t> tiffPages_;  // a TIFF of several pages: where each one's directory is
  uint64_t readerBytes_ = 0;
  RowMaker made_;                   // frames made as they are read
};

}  // namespace quorvix_run
