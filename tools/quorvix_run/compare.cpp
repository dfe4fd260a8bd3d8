/*
 * Measures how far output frames lie from their references and renders images as 8-bit pictures.
 * Comparison::add is called once per frame and updates running totals, the first differing pixel
 * and the worst frame, taking its figures from psnrDb and ssim; ssimMean can be asked at any
 * point. The loops take their bounds from the first image and index the others alike, so images
 * passed together must have the same size.
 */
#include "compare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "ssim.h"

namespace quorvix_run {

void Comparison::add(uint64_t frameIndex, const Image& output, const Image& reference) {
  ++frames;
  bool frameOutside = false;
  double frameSquares = 0;
  for (size_t i = 0; i < output.pixels.size(); ++i) {
    const int o = output.pixels[i], r = reference.pixels[i];
    const uint32_t d = static_cast<uint32_t>(std::abs(o - r));
    if (d == 0) continue;
    ++differing;
    frameSquares += static_cast<double>(d) * d;
    maxAbsDiff = std::max(maxAbsDiff, d);
    if (d > tolerance) {
      ++outside;
      frameOutside = true;
    }
    // Pixels are visited row by row, so this is the topmost, then leftmost difference: at width
    // 100, index 250 is x 50, y 2.
    if (!hasFirst) {
      hasFirst = true;
      firstFrame = frameIndex;
      firstX = static_cast<uint32_t>(i % output.width);
      firstY = static_cast<uint32_t>(i / output.width);
      firstOutput = static_cast<uint16_t>(o);
      firstReference = static_cast<uint16_t>(r);
    }
  }
  sumSquares += frameSquares;
  pixels += output.pixels.size();
  if (frameOutside) ++framesOutside;

  const FrameQuality q{psnrDb(frameSquares, output.pixels.size(), bitWidth),
                       ssim(output, reference, bitWidth).value_or(std::nan(""))};
  const bool hasSsim = !std::isnan(q.ssim);
  if (hasSsim) {
    ++ssimFrames;
    ssimSum += q.ssim;
  }
  // SSIM decides when the frame has one, PSNR otherwise. The strict comparison keeps the earlier
  // frame on a tie, and worstSlot relies on push_back coming afterwards.
  const bool worst = perFrame.empty() || (hasSsim ? q.ssim < ssimLowest
                                                  : q.psnrDb < perFrame[worstSlot].psnrDb);
  if (worst) {
    worstFrame = frameIndex;
    worstSlot = perFrame.size();
    if (hasSsim) ssimLowest = q.ssim;
  }
  perFrame.push_back(q);
}

std::optional<double> Comparison::ssimMean() const {
  if (ssimFrames == 0) return std::nullopt;
  return ssimSum / static_cast<double>(ssimFrames);
}

double psnrDb(double sumSquares, uint64_t pixels, int bitWidth) {
  // Equal images have no error to divide by. Otherwise a mean squared error of 1 at 10 bits (peak
  // 1023) gives about 60.2 dB.
  if (sumSquares == 0 || pixels == 0) return std::numeric_limits<double>::infinity();
  const double peak = static_cast<double>((uint32_t{1} << bitWidth) - 1);
  const double mse = sumSquares / static_cast<double>(pixels);
  return 10.0 * std::log10(peak * peak / mse);
}

double psnrDb(const Image& a, const Image& b, int bitWidth) {
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    sum += d * d;
  }
  return psnrDb(sum, a.pixels.size(), bitWidth);
}

Gray8 diffPicture(const Image& a, const Image& b) {
  Gray8 out{a.width, a.height, std::vector<uint8_t>(a.pixels.size(), 0)};
  uint32_t largest = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    largest = std::max(largest, static_cast<uint32_t>(std::abs(a.pixels[i] - b.pixels[i])));
  }
  // Equal images stay black; the scaling below would divide by zero.
  if (largest == 0) return out;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const uint32_t d = static_cast<uint32_t>(std::abs(a.pixels[i] - b.pixels[i]));
    // Adding half the divisor rounds to nearest: a difference of 3 with a largest of 10 gives 770
    // / 10 = 77.
    out.pixels[i] = static_cast<uint8_t>((d * 255 + largest / 2) / largest);
  }
  return out;
}

Gray8 sideBySide(const std::vector<const Image*>& panels, int bitWidth) {
  constexpr uint32_t kGap = 8;
  constexpr uint8_t kGapGrey = 128;
  Gray8 out;
  if (panels.empty()) return out;
  const uint32_t w = panels[0]->width, h = panels[0]->height;
  const auto n = static_cast<uint32_t>(panels.size());
  out.width = w * n + kGap * (n - 1);
  out.height = h;
  out.pixels.assign(static_cast<size_t>(out.width) * h, kGapGrey);
  const uint32_t peak = (uint32_t{1} << bitWidth) - 1;
  for (uint32_t p = 0; p < n; ++p) {
    const uint32_t left = p * (w + kGap);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Samples above the peak are clamped, or the scaled value would pass 255 and wrap in the
        // cast.
        const uint32_t v = std::min<uint32_t>(panels[p]->pixels[static_cast<size_t>(y) * w + x], peak);
        out.pixels[static_cast<size_t>(y) * out.width + left + x] =
            static_cast<uint8_t>((v * 255 + peak / 2) / peak);
      }
    }
  }
  return out;
}

}  // namespace quorvix_run
