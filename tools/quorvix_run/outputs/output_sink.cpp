/*
 * Puts a run's frames into one output: a file per frame, the last frame alone, or the frames in
 * turn in one raw or TIFF file. For a pattern, write() encodes into the caller's staged file and
 * add() commits that same file, so write() comes first. In the other modes write() does nothing,
 * add() keeps or appends the frame, and finish() commits the file after stage() has completed it.
 */
#include "output_sink.h"

#include <cstring>

namespace quorvix_run {

bool OutputSink::chooseMode(const FileNamePattern& path, bool sequence, size_t sequenceLength,
                            const char* option, Mode& mode, std::string& error) {
  if (path.hasField()) {
    mode = Mode::Pattern;
  } else if (!sequence) {
    mode = Mode::Last;
  } else if (formatOfPath(path.expand(0)) == ImageFormat::Tiff) {
    mode = Mode::TiffAll;
  } else if (formatOfPath(path.expand(0)) != ImageFormat::Raw) {
    error = path.text() + ": the input is a sequence of " + std::to_string(sequenceLength) +
            " frames; give " + option +
            " a pattern with one %d field (out_%04d.png), a TIFF or a raw file";
    return false;
  } else {
    mode = Mode::RawAll;
  }
  return true;
}

bool OutputSink::write(uint64_t index, const Pixels& output, StagedFile& staged,
                       std::string& error) const {
  if (mode_ != Mode::Pattern) return true;
  return files_.stage(id_, index, staged, error) &&
         writeImage(staged.file(), staged.name(), output, error, pngLevel_);
}

bool OutputSink::add(const Pixels& output, StagedFile& staged, std::string& error) {
  switch (mode_) {
    case Mode::Last:
      last_.width = output.width;
      last_.height = output.height;
      last_.pixels.assign(output.data, output.data + output.count());
      haveLast_ = true;
      return true;
    case Mode::Pattern:
      if (!staged.commit(error)) return false;
      ++written_;
      return true;
    case Mode::RawAll:
      if (!raw_.isOpen() && !files_.stage(id_, raw_, error)) return false;
      if (!appendRawFrame(raw_.file(), raw_.name(), output, error)) return false;
      ++written_;
      return true;
    case Mode::TiffAll:
      if (!raw_.isOpen()) {
        if (!files_.stage(id_, raw_, error)) return false;
        // Classic TIFF's offsets are 32-bit; each page adds its directory to the samples.
        const uint64_t bytes = frames_ * (output.count() * 2 + 512);
        // The size is estimated from the first frame: at 1,000,000 samples a page takes 2,000,512
        // bytes, so 2146 frames stay below 4 GiB and 2147 pass it.
        tiff_ = std::make_unique<TiffWriter>(raw_.file(), raw_.name(), bytes >= (uint64_t{1} << 32));
      }
      if (!tiff_->addPage(output, error)) return false;
      ++written_;
      return true;
  }
  return true;
}

bool OutputSink::stage(std::string& error) {
  // isWritten() keeps finish() from encoding the frame again when stage() has already run.
  if (mode_ == Mode::Last && haveLast_ && !lastFile_.isWritten()) {
    if (!files_.stage(id_, lastFile_, error) ||
        !writeImage(lastFile_.file(), lastFile_.name(), last_, error, pngLevel_) ||
        !lastFile_.finishWriting(error)) {
      return false;
    }
  }
  // The TIFF writer writes through raw_'s stream, so it closes before finishWriting() closes that
  // stream.
  if (tiff_ != nullptr) {
    const bool closed = tiff_->close(error);
    tiff_.reset();
    if (!closed) return false;
  }
  return !raw_.isOpen() || raw_.finishWriting(error);
}

bool OutputSink::finish(std::string& error) {
  if (!stage(error)) return false;
  if (lastFile_.isWritten()) {
    if (!lastFile_.commit(error)) return false;
    written_ = 1;
  }
  // When no frame came, nothing was opened, and this succeeds without creating a file.
  return !raw_.isWritten() || raw_.commit(error);
}

}  // namespace quorvix_run
