#include "compare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "ssim.h"

namespace quorvix_run {

namespace {

// The per-pixel figures of a frame, summed over runs of its samples.
struct Tally {
  uint64_t differ = 0, over = 0, squares = 0, outAbove = 0, refAbove = 0;
  uint32_t largest = 0;
  uint16_t peak = 0;
  uint32_t tolerance = 0;

  // Branch-free passes that the compiler vectorises on 16-bit lanes: most frames of a golden
  // run match, and the pass should cost no more than reading the samples. Counts and sums are
  // taken in 32-bit lanes over chunks short enough that none can overflow; a square, below
  // 2^32, is summed as its high and its low 16 bits, so a frame's squares stay exact in the 64
  // bits they are added up in (2^30 pixels of at most 65535^2).
  void add(const uint16_t* out, const uint16_t* ref, size_t n) {
    constexpr size_t kChunk = 32768;  // 32768 * 65535 < 2^32
    for (size_t at = 0; at < n; at += kChunk) addChunk(out + at, ref + at, std::min(kChunk, n - at));
  }

  void addChunk(const uint16_t* out, const uint16_t* ref, size_t n) {
    // A tolerance of 65535 or more accepts every difference, as 65535 does.
    const auto tol = static_cast<uint16_t>(std::min<uint32_t>(tolerance, 65535));
    uint32_t d0 = 0, o0 = 0, oa = 0, ra = 0, high = 0, low = 0;
    uint16_t most = 0;
    for (size_t i = 0; i < n; ++i) {
      oa += out[i] > peak;
      ra += ref[i] > peak;
      const auto d = static_cast<uint16_t>(out[i] > ref[i] ? out[i] - ref[i] : ref[i] - out[i]);
      d0 += d != 0;
      o0 += d > tol;
      const uint32_t square = uint32_t{d} * d;
      high += square >> 16;
      low += square & 0xffff;
      most = std::max(most, d);
    }
    const uint64_t s0 = (uint64_t{high} << 16) + low;
    differ += d0;
    over += o0;
    squares += s0;
    outAbove += oa;
    refAbove += ra;
    largest = std::max<uint32_t>(largest, most);
  }
};

}  // namespace

void Comparison::add(uint64_t frameIndex, const Pixels& output, const Image& reference) {
  add(frameIndex, output, pixelsOf(reference));
}

void Comparison::add(uint64_t frameIndex, const Pixels& output, const Pixels& reference) {
  const size_t n = output.count();
  const uint16_t* out = output.data;
  const uint16_t* ref = reference.data;
  const auto peak = static_cast<uint16_t>((uint32_t{1} << bitWidth) - 1);
  // Two passes over the frames, each at the speed of its own loops: taking the differences
  // inside the SSIM's walk down its strips, while the samples are in the cache, costs more in
  // the short runs of a strip's row than it saves in reading (docs/performance.md).
  Tally tally;
  tally.peak = peak;
  tally.tolerance = tolerance;
  tally.add(out, ref, n);
  const uint64_t differ = tally.differ, over = tally.over;
  // Equal frames have an SSIM of 1 by its definition (the summed shortfalls give exactly that):
  // most frames of a golden run, or of a baseline that left the pictures as they were, are
  // equal, and they then cost the one pass above.
  const bool windowFits = output.width >= kSsimWindow && output.height >= kSsimWindow;
  double frameSsim = std::nan("");  // a frame smaller than the window has none
  if (differ != 0) {
    frameSsim = ssim(out, ref, output.width, output.height, bitWidth).value_or(std::nan(""));
  } else if (windowFits) {
    frameSsim = 1.0;
  }
  const uint32_t largest = tally.largest;
  Comparison frame;
  frame.frames = 1;
  frame.pixels = n;
  frame.differing = differ;
  frame.outside = over;
  frame.framesOutside = over != 0 ? 1 : 0;
  frame.maxAbsDiff = largest;
  frame.sumSquares = static_cast<double>(tally.squares);
  frame.outputAbove = tally.outAbove;
  frame.referenceAbove = tally.refAbove;
  if (differ != 0) {
    size_t i = 0;
    while (out[i] == ref[i]) ++i;
    frame.hasFirst = true;
    frame.firstFrame = frameIndex;
    frame.firstX = static_cast<uint32_t>(i % output.width);
    frame.firstY = static_cast<uint32_t>(i / output.width);
    frame.firstOutput = out[i];
    frame.firstReference = ref[i];
  }
  const FrameQuality q{psnrDb(frame.sumSquares, n, bitWidth), frameSsim};
  if (!std::isnan(q.ssim)) {
    frame.ssimFrames = 1;
    frame.ssimSum = q.ssim;
    frame.ssimLowest = q.ssim;
  }
  frame.worstFrame = frameIndex;
  frame.worst = q;
  frame.perFrame.push_back(q);
  merge(frame);
}

void Comparison::merge(const Comparison& later) {
  if (later.frames == 0) return;
  // The worst frame is the first of the lowest: a later one takes its place only when lower.
  const bool worse = frames == 0 || (later.ssimFrames != 0 ? later.worst.ssim < ssimLowest
                                                            : later.worst.psnrDb < worst.psnrDb);
  if (worse) {
    worstFrame = later.worstFrame;
    worst = later.worst;
    if (later.ssimFrames != 0) ssimLowest = later.ssimLowest;
  }
  if (keepSeries) perFrame.insert(perFrame.end(), later.perFrame.begin(), later.perFrame.end());
  ssimFrames += later.ssimFrames;
  ssimSum += later.ssimSum;
  frames += later.frames;
  framesOutside += later.framesOutside;
  pixels += later.pixels;
  differing += later.differing;
  outside += later.outside;
  maxAbsDiff = std::max(maxAbsDiff, later.maxAbsDiff);
  sumSquares += later.sumSquares;
  outputAbove += later.outputAbove;
  referenceAbove += later.referenceAbove;
  if (!hasFirst && later.hasFirst) {
    hasFirst = true;
    firstFrame = later.firstFrame;
    firstX = later.firstX;
    firstY = later.firstY;
    firstOutput = later.firstOutput;
    firstReference = later.firstReference;
  }
}

std::optional<double> Comparison::ssimMean() const {
  if (ssimFrames == 0) return std::nullopt;
  return ssimSum / static_cast<double>(ssimFrames);
}

double psnrDb(double sumSquares, uint64_t pixels, int bitWidth) {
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
  if (largest == 0) return out;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const uint32_t d = static_cast<uint32_t>(std::abs(a.pixels[i] - b.pixels[i]));
    out.pixels[i] = static_cast<uint8_t>((d * 255 + largest / 2) / largest);
  }
  return out;
}

namespace {

constexpr uint32_t kGap = 8;  // between the panels of a side-by-side picture
constexpr uint8_t kGapGrey = 128;
constexpr uint8_t kLabelWhite = 255;

// The letters of the panels' labels, 5 wide and 7 high, a row a string; drawn kLabelScale times
// as large in a strip above each panel, so that no pixel of a panel is covered.
struct Glyph {
  char letter;
  const char* rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####"}},
    {'c', {".....", ".....", ".####", "#....", "#....", "#....", ".####"}},
    {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###."}},
    {'f', {"..##.", ".#...", "####.", ".#...", ".#...", ".#...", ".#..."}},
    {'i', {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###."}},
    {'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'n', {".....", ".....", "####.", "#...#", "#...#", "#...#", "#...#"}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."}},
    {'p', {".....", ".....", "####.", "#...#", "####.", "#....", "#...."}},
    {'r', {".....", ".....", "#.##.", "##...", "#....", "#....", "#...."}},
    {'s', {".....", ".....", ".####", "#....", ".###.", "....#", "####."}},
    {'t', {".#...", ".#...", "####.", ".#...", ".#...", ".#..#", "..##."}},
    {'u', {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#"}},
    {'y', {".....", ".....", "#...#", "#...#", ".####", "....#", ".###."}},
};
constexpr uint32_t kLabelScale = 2;
constexpr uint32_t kLabelMargin = 3;  // around the text, in the strip's pixels
constexpr uint32_t kGlyphAdvance = 6 * kLabelScale;

const Glyph* glyphOf(char c) {
  for (const Glyph& g : kGlyphs) {
    if (g.letter == c) return &g;
  }
  return nullptr;
}

// `text` in white from column `left` of the strip, cut at column `right`.
void drawLabel(Gray8& out, const std::string& text, uint32_t left, uint32_t right) {
  for (size_t i = 0; i < text.size(); ++i) {
    const Glyph* g = glyphOf(text[i]);
    if (g == nullptr) continue;  // a space, or a letter no label uses
    const uint32_t x0 = left + kLabelMargin + static_cast<uint32_t>(i) * kGlyphAdvance;
    for (uint32_t row = 0; row < 7; ++row) {
      for (uint32_t col = 0; col < 5; ++col) {
        if (g->rows[row][col] != '#') continue;
        for (uint32_t dy = 0; dy < kLabelScale; ++dy) {
          for (uint32_t dx = 0; dx < kLabelScale; ++dx) {
            const uint32_t x = x0 + col * kLabelScale + dx;
            const uint32_t y = kLabelMargin + row * kLabelScale + dy;
            if (x < right) out.pixels[static_cast<size_t>(y) * out.width + x] = kLabelWhite;
          }
        }
      }
    }
  }
}

}  // namespace

uint64_t sideBySideWidth(uint32_t width, size_t panels) {
  return panels == 0 ? 0 : uint64_t{width} * panels + uint64_t{kGap} * (panels - 1);
}

uint64_t sideBySideHeight(uint32_t height) { return uint64_t{height} + kSideBySideLabelHeight; }

Gray8 sideBySide(const std::vector<const Image*>& panels, const std::vector<std::string>& labels,
                 int bitWidth) {
  Gray8 out;
  if (panels.empty()) return out;
  const uint32_t w = panels[0]->width, h = panels[0]->height;
  const auto n = static_cast<uint32_t>(panels.size());
  out.width = w * n + kGap * (n - 1);
  out.height = h + kSideBySideLabelHeight;
  out.pixels.assign(static_cast<size_t>(out.width) * out.height, kGapGrey);
  const uint32_t peak = (uint32_t{1} << bitWidth) - 1;
  for (uint32_t p = 0; p < n; ++p) {
    const uint32_t left = p * (w + kGap);
    if (p < labels.size()) drawLabel(out, labels[p], left, left + w);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t v = std::min<uint32_t>(panels[p]->pixels[static_cast<size_t>(y) * w + x], peak);
        out.pixels[static_cast<size_t>(y + kSideBySideLabelHeight) * out.width + left + x] =
            static_cast<uint8_t>((v * 255 + peak / 2) / peak);
      }
    }
  }
  return out;
}

}  // namespace quorvix_run
