// Where the outputs of a run go: one file, a numbered pattern, one raw file of every frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "image_io.h"
#include "output_files.h"
#include "tiff_io.h"

namespace quorvix_run {

// Where the outputs of a run go.
class OutputSink {
 public:
  enum class Mode {
    Last,     // one file: the last frame's output
    Pattern,  // one file per frame, numbered by the frame index
    RawAll,   // one raw file, every frame one after the other
    TiffAll,  // one TIFF, a page each frame
  };
  // A pattern for a pattern path, all frames for a raw path when the input is a sequence, the
  // pages for a TIFF path, the last frame otherwise; a sequence into one PNG or PGM file is an
  // error, which names `option` (-o, --baseline-output) as the one to change.
  static bool chooseMode(const FileNamePattern& path, bool sequence, size_t sequenceLength,
                         const char* option, Mode& mode, std::string& error);

  // `files` holds the output as `id` and outlives the sink. Nothing is written before add().
  // PNG files are compressed at `pngLevel` (image_io.h). `frames` (for TiffAll) is how many the
  // run gives: past 4 GB of them the TIFF is a BigTIFF.
  OutputSink(const OutputFiles& files, OutputFiles::Id id, Mode mode,
             unsigned pngLevel = kDefaultPngLevel, uint64_t frames = 0)
      : files_(files), id_(id), mode_(mode), pngLevel_(pngLevel), frames_(frames) {}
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
  uint64_t frames_;
  StagedFile raw_;  // RawAll's and TiffAll's file
  std::unique_ptr<TiffWriter> tiff_;  // TiffAll's pages, on raw_
  StagedFile lastFile_;  // mode Last's, once staged
  Image last_;
  bool haveLast_ = false;
  uint64_t written_ = 0;
};

}  // namespace quorvix_run
