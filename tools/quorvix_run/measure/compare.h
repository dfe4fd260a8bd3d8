// Comparing output frames with a reference, and the 8-bit pictures a person looks at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_io.h"

namespace quorvix_run {

// What a run's outputs differ from their references by, summed over every frame compared.
struct Comparison {
  uint32_t tolerance = 0;      // the largest accepted absolute difference
  int bitWidth = 16;           // of the samples, for each frame's PSNR and SSIM
  uint64_t frames = 0;         // frames compared
  uint64_t framesOutside = 0;  // frames with a difference above the tolerance
  uint64_t pixels = 0;         // pixels compared
  uint64_t differing = 0;      // pixels that differ at all
  uint64_t outside = 0;        // pixels that differ by more than the tolerance
  uint32_t maxAbsDiff = 0;
  double sumSquares = 0;
  // Samples above the largest value of bitWidth bits: data of another bit width, whose PSNR
  // against that peak means nothing (it can come out negative).
  uint64_t outputAbove = 0, referenceAbove = 0;
  // The first differing pixel, in frame order, then row order.
  bool hasFirst = false;
  uint64_t firstFrame = 0;
  uint32_t firstX = 0, firstY = 0;
  uint16_t firstOutput = 0, firstReference = 0;
  // Each frame's figures, in the order the frames were added. SSIM is NaN for a frame smaller
  // than its window, PSNR infinite for a frame equal to its reference.
  struct FrameQuality {
    double psnrDb;
    double ssim;
  };
  // Kept only with keepSeries, for the report's plots: without them a run's memory stays the
  // same whatever its frame count.
  bool keepSeries = true;
  std::vector<FrameQuality> perFrame;
  uint64_t ssimFrames = 0;  // frames that have an SSIM
  double ssimSum = 0;
  // The frame furthest from its reference: the lowest SSIM, or without SSIM the lowest PSNR.
  uint64_t worstFrame = 0;
  FrameQuality worst{};
  double ssimLowest = 0;

  // Adds one frame; both have the same size.
  void add(uint64_t frameIndex, const Pixels& output, const Image& reference);
  void add(uint64_t frameIndex, const Pixels& output, const Pixels& reference);
  // Adds the frames that `later` holds, all of them after this one's: frames compared apart, on
  // several threads, merge in frame order into the figures of one pass.
  void merge(const Comparison& later);
  bool matches() const { return outside == 0; }
  std::optional<double> ssimMean() const;
};

// Peak signal-to-noise ratio in dB of `sumSquares` over `pixels`, for samples of `bitWidth` bits;
// infinity when nothing differs.
double psnrDb(double sumSquares, uint64_t pixels, int bitWidth);
double psnrDb(const Image& a, const Image& b, int bitWidth);

// |a - b| as 8 bits, scaled so that the largest difference is white (all black when equal).
Gray8 diffPicture(const Image& a, const Image& b);

// The panels next to each other, left to right, with a mid-grey gap between them and each one's
// label in white in a mid-grey strip above it (lower-case letters; cut at the panel's edge); each
// panel's samples of `bitWidth` bits are scaled to 8 bits (values above the bit width are white).
Gray8 sideBySide(const std::vector<const Image*>& panels, const std::vector<std::string>& labels,
                 int bitWidth);
// The strip of the labels above the panels, in rows.
constexpr uint32_t kSideBySideLabelHeight = 20;
// The width and the height of sideBySide's picture of `panels` frames of `width` x `height`.
uint64_t sideBySideWidth(uint32_t width, size_t panels);
uint64_t sideBySideHeight(uint32_t height);

}  // namespace quorvix_run
