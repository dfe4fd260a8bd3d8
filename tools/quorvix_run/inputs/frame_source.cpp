/*
 * Turns one path, one image in memory or a row-making function into an indexed sequence of equally
 * sized frames. open(), hold() or generate() runs first and fills one source (raw_, tiffPages_,
 * files_, made_ or held_) along with width_, height_ and size_. The const read methods then test
 * which source is filled and go to it, changing no member. Files decoded again during the run are
 * compared with the recorded size, because callers size their buffers from it.
 */
#include "frame_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tiff_io.h"

namespace quorvix_run {
namespace {

std::string sizeText(const Image& i) {
  return std::to_string(i.width) + "x" + std::to_string(i.height);
}

// An image file of a folder, a raw one in `layout`.
bool readFrameFile(const std::string& file, uint32_t rawWidth, uint32_t rawHeight,
                   const RawLayout& layout, Image& frame, std::string& error,
                   const SizeRule* rule = nullptr) {
  // readImage would read a raw file with a default RawLayout, so raw files branch off here to keep
  // the caller's layout.
  if (formatOfPath(file) == ImageFormat::Raw) {
    return readRawImage(file, rawWidth, rawHeight, layout, frame, error, rule);
  }
  return readImage(file, rawWidth, rawHeight, frame, error, rule);
}

// The images of a folder, in the byte order of their names, each checked by reading it once:
// the first against `rule`, the others against the first.
bool listFolder(const std::string& path, uint32_t rawWidth, uint32_t rawHeight,
                const RawLayout& layout, const SizeRule* rule, std::vector<std::string>& files,
                Image& first, std::string& error) {
  std::vector<std::string> names;
  std::error_code ec;
  // A failed open or increment sets ec and ends the loop just as the last entry does, so ec has to
  // be looked at after the loop.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    names.push_back(name);
  }
  if (ec) {
    error = path + ": cannot list the folder: " + ec.message();
    return false;
  }
  if (names.empty()) {
    error = path + ": the folder holds no images; put the frames in it as .png, .pgm, .tif or raw files";
    return false;
  }
  // Directory iteration has no defined order; sorting fixes which file each index means. The order
  // is by bytes, not by number: "f10.png" comes before "f2.png".
  std::sort(names.begin(), names.end());
  // back() needs a non-empty path, which open() ensures: its stat() fails on an empty one.
  const std::string folder = path.back() == '/' ? path : path + "/";
  files.clear();
  Image frame;
  SizeRule sameSize;
  for (const std::string& name : names) {
    const std::string file = folder + name;
    if (!regularFile(file, "a sequence's folder holds its frames' image files only", error)) {
      // For a folder, the general message from regularFile is replaced by one that says nested
      // folders are not read.
      if (std::filesystem::is_directory(file, ec)) {
        error = file + " is a folder inside the input folder; a sequence's folder holds its "
                       "frames' image files only (folders inside it are not read): move it out";
      }
      return false;
    }
    // A raw layout is a raw file's: an image of the folder would be read with it ignored.
    if (formatOfPath(file) != ImageFormat::Raw &&
        (layout.format != RawFormat::U16le || layout.rowBytes != 0)) {
      error = file + " is an image file of the input folder, which says its own sample layout: "
                     "--raw-format and --row-bytes are for raw files only; leave them out";
      return false;
    }
    // files stays empty until the first image has passed, so only that one meets the caller's
    // rule; later ones meet the size it set.
    if (!readFrameFile(file, rawWidth, rawHeight, layout, frame, error,
                       files.empty() ? rule : &sameSize)) {
      return false;
    }
    if (files.empty()) {
      first = frame;
      sameSize.width = first.width;
      sameSize.height = first.height;
      sameSize.why = file + " is " + sizeText(first) + ": every frame of a sequence has one size";
    }
    files.push_back(file);
  }
  return true;
}

}  // namespace

FrameSource::~FrameSource() {
  // 0 is a valid descriptor, so -1 marks "no raw file".
  if (raw_ >= 0) close(raw_);
}

bool FrameSource::open(const std::string& path, uint32_t rawWidth, uint32_t rawHeight,
                       std::string& error, const SizeRule* rule) {
  path_ = path;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    Image first;
    if (!listFolder(path, rawWidth, rawHeight, rawLayout_, rule, files_, first, error)) {
      return false;
    }
    width_ = first.width;
    height_ = first.height;
    size_ = files_.size();
    return true;
  }
  if (!regularFile(path, "give an image file, a folder of them or a raw file of frames", error)) {
    return false;
  }
  if (formatOfPath(path) == ImageFormat::Raw) {
    uint64_t count = 0;
    // The size compared with the rule is the one the caller gave, since that is what the frames
    // are cut by.
    if (!countRawFrames(path, rawWidth, rawHeight, rawLayout_, count, error) ||
        !sizeAllowed(rule, path, rawWidth, rawHeight, error)) {
      return false;
    }
    // The descriptor stays open for the object's lifetime and serves each later read; O_CLOEXEC
    // keeps it out of programs the process starts.
    raw_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw_ < 0) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    width_ = rawWidth;
    height_ = rawHeight;
    size_ = static_cast<size_t>(count);
    return true;
  }
  if (formatOfPath(path) == ImageFormat::Tiff) {
    std::vector<uint64_t> pages;
    uint64_t readerBytes = 0;
    if (!countTiffPages(path, rule, width_, height_, pages, readerBytes, error)) return false;
    // A TIFF of one page falls through and is decoded once into held_, so it can be read in bands
    // like other single images.
    if (pages.size() > 1) {
      tiffPages_ = std::move(pages);
      readerBytes_ = readerBytes;
      size_ = tiffPages_.size();
      return true;
    }
  }
  Image frame;
  if (!readImage(path, rawWidth, rawHeight, frame, error, rule)) return false;
  hold(std::move(frame));
  return true;
}

// path_ is left alone: after open() it names the image's file, and after a direct call it is
// empty, so files() returns nothing.
void FrameSource::hold(Image frame) {
  width_ = frame.width;
  height_ = frame.height;
  size_ = 1;
  held_ = std::move(frame);
}

void FrameSource::generate(uint32_t width, uint32_t height, size_t frames, RowMaker rows) {
  width_ = width;
  height_ = height;
  size_ = frames;
  made_ = std::move(rows);
}

std::vector<std::string> FrameSource::files() const {
  if (!files_.empty()) return files_;
  return path_.empty() ? std::vector<std::string>() : std::vector<std::string>{path_};
}

// Guards the buffers as well as the sequence: readInto copies as many samples as were decoded into
// space sized for width_ x height_.
bool FrameSource::checkSize(const std::string& file, const Image& frame, std::string& error) const {
  if (frame.width == width_ && frame.height == height_) return true;
  error = file + " is now " + sizeText(frame) + ", but the sequence is " + std::to_string(width_) +
          "x" + std::to_string(height_) + ": the file changed during the run";
  return false;
}

// index is not checked here and must be below size(). A held image ignores it.
bool FrameSource::read(size_t index, Image& frame, std::string& error) const {
  if (raw_ >= 0) {
    frame.width = width_;
    frame.height = height_;
    frame.pixels.resize(size_t{width_} * height_);
    return readRawRowsAt(raw_, path_, width_, height_, rawLayout_, index, 0, height_,
                         frame.pixels.data(), error);
  }
  if (!tiffPages_.empty()) {
    // The size is compared only after a successful decode, so a decoder's own error message is
    // kept.
    return readTiffPage(path_, index, tiffPages_[index], frame, error) &&
           checkSize(path_, frame, error);
  }
  if (!files_.empty()) {
    const std::string& file = files_[index];
    return readFrameFile(file, width_, height_, rawLayout_, frame, error) &&
           checkSize(file, frame, error);
  }
  if (made_) {
    frame.width = width_;
    frame.height = height_;
    frame.pixels.resize(size_t{width_} * height_);
    made_(index, 0, height_, frame.pixels.data());
    return true;
  }
  frame.width = held_.width;
  frame.height = held_.height;
  // Copies the samples, so the caller may change its frame while held_ stays intact for other
  // reads.
  frame.pixels.assign(held_.pixels.begin(), held_.pixels.end());
  return true;
}

// Call only where readsRows() is true: a folder or a multi-page TIFF would fall through to held_,
// which is empty for them. The rows asked for must lie within height_.
bool FrameSource::readRowsInto(size_t index, uint32_t firstRow, uint32_t rows, uint16_t* pixels,
                               std::string& error) const {
  if (raw_ >= 0) {
    return readRawRowsAt(raw_, path_, width_, height_, rawLayout_, index, firstRow, rows, pixels,
                         error);
  }
  if (made_) {
    made_(index, firstRow, rows, pixels);
    return true;
  }
  // Offsets count samples, the copy counts bytes: at width 640, rows 2 to 4 start at sample 1280
  // and take 3 * 640 * 2 = 3840 bytes.
  const size_t offset = size_t{firstRow} * width_;
  std::memcpy(pixels, held_.pixels.data() + offset, size_t{rows} * width_ * sizeof(uint16_t));
  return true;
}

bool FrameSource::readInto(size_t index, uint16_t* pixels, Image& decoded,
                           std::string& error) const {
  // Sources readable by rows are written straight to pixels as one band of full height, and
  // decoded is left untouched.
  if (readsRows()) return readRowsInto(index, 0, height_, pixels, error);
  if (!read(index, decoded, error)) return false;
  // read() has already matched the decoded frame to width_ x height_, so this copy fills pixels
  // exactly.
  std::memcpy(pixels, decoded.pixels.data(), decoded.pixels.size() * sizeof(uint16_t));
  return true;
}

}  // namespace quorvix_run
