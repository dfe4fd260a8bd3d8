// Sequences of frames: what a run reads (one image, a folder of images, a raw file of several
// frames) and where its outputs go (one file, a numbered pattern, one raw file of every frame).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image_io.h"
#include "output_files.h"

namespace quorvix_run {

// The frames of a run, read one at a time as the pool asks for them, so that memory does not grow
// with the sequence: one image held in memory; the images of a folder, taken in the byte order of
// their names (names starting with '.' are skipped); or each frame of a raw file (width and
// height given).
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
  // One frame that is already in memory (the demo's).
  void hold(Image frame);

  size_t size() const { return size_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Frame `index` (below size()) into `frame`, whose storage is reused. Several threads may read
  // frames at once.
  bool read(size_t index, Image& frame, std::string& error) const;
  // The same straight into `pixels` (width() * height() samples): a raw file's frame is read
  // there directly, an image file is decoded into `decoded` on the way.
  bool readInto(size_t index, uint16_t* pixels, Image& decoded, std::string& error) const;
  // Whether a frame can be read in bands of rows, each on a thread of its own: a raw file's or
  // a held image's can, an image file has to be decoded whole.
  bool readsRows() const { return files_.empty(); }
  // Rows firstRow to firstRow + rows - 1 of frame `index` into `pixels` (width() * rows
  // samples), where readsRows().
  bool readRowsInto(size_t index, uint32_t firstRow, uint32_t rows, uint16_t* pixels,
                    std::string& error) const;
  // The files the frames come from (none for a frame held in memory).
  std::vector<std::string> files() const;

 private:
  std::string path_;
  uint32_t width_ = 0, height_ = 0;
  size_t size_ = 0;
  std::vector<std::string> files_;  // a folder's images, in order
  bool checkSize(const std::string& file, const Image& frame, std::string& error) const;

  int raw_ = -1;                    // a raw file of frames
  Image held_;                      // one image, read up front
};

// Where the outputs of a run go.
class OutputSink {
 public:
  enum class Mode {
    Last,     // one file: the last frame's output
    Pattern,  // one file per frame, numbered by the frame index
    RawAll,   // one raw file, every frame one after the other
  };
  // A pattern for a pattern path, all frames for a raw path when the input is a sequence, the
  // last frame otherwise; a sequence into one PNG or PGM file is an error.
  static bool chooseMode(const FileNamePattern& path, bool sequence, size_t sequenceLength,
                         Mode& mode, std::string& error);

  // `files` holds the output as `id` and outlives the sink. Nothing is written before add().
  // PNG files are compressed at `pngLevel` (image_io.h).
  OutputSink(const OutputFiles& files, OutputFiles::Id id, Mode mode,
             unsigned pngLevel = kDefaultPngLevel)
      : files_(files), id_(id), mode_(mode), pngLevel_(pngLevel) {}
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  // The work of frame `index` that needs no other frame, on any thread and in any order: a
  // pattern's file is written into `staged`, beside its name.
  bool write(uint64_t index, const Pixels& output, StagedFile& staged, std::string& error) const;
  // Then, in frame order: a pattern's file takes its name, the raw file of every frame gets the
  // frame, mode Last keeps it.
  bool add(const Pixels& output, StagedFile& staged, std::string& error);
  // Writes the last frame (mode Last) or completes the raw file of every frame, and puts it
  // under its name. Without finish(), nothing but a pattern's files appears.
  bool finish(std::string& error);
  // The first half of finish(): the file is written whole beside its name, which still keeps
  // what it had; finish() then puts it there, and dropping the sink leaves the name as it was.
  bool stage(std::string& error);
  Mode mode() const { return mode_; }
  uint64_t written() const { return written_; }

 private:
  const OutputFiles& files_;
  OutputFiles::Id id_;
  Mode mode_;
  unsigned pngLevel_;
  StagedFile raw_;
  StagedFile lastFile_;  // mode Last's, once staged
  Image last_;
  bool haveLast_ = false;
  uint64_t written_ = 0;
};

}  // namespace quorvix_run
