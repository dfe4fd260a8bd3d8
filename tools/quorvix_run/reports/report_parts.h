// The parts of the HTML report that its page puts together: the data (report_data.cpp: text made
// safe, numbers, pictures as data URIs), the plots (report_plots.cpp: inline SVG) and the section
// against a baseline (report_baseline.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image_io.h"
#include "report.h"

namespace quorvix_run {
namespace report_parts {

// ---- Data ----

// HTML text of `s`: markup characters escaped, and bytes that are not UTF-8 (a file name is
// bytes) replaced by U+FFFD, so that the page stays valid whatever a path or a log line holds.
std::string esc(const std::string& s);
std::string num(double v, int decimals);
// Coordinates in the SVG: a tenth of a pixel is enough.
std::string px(double v);
std::string ms(double v);
std::string base64(const std::string& bytes);
// A frame as 8-bit grey, its samples of `bitWidth` bits scaled to 0 to 255.
std::string grayUri(const Image& image, int bitWidth);
// |a - b| on the colour scale, the largest difference brightest; `largest` is where the first
// of the largest differences is.
std::string heatUri(const Image& a, const Image& b, uint32_t& largest, size_t& at);

// ---- Plots ----

// Past this many events a plot draws each one as a tick along an edge (report_plots.cpp).
constexpr size_t kMaxEventLines = 50;

std::string latencyPlot(const RunReport& r);
std::string histogramPlot(const RunReport& r);
// PSNR or SSIM per frame. Infinite PSNR (a frame equal to its reference) is drawn on the top edge.
std::string qualityPlot(const RunReport& r, bool psnr);
// One line of a plot of PSNR or SSIM per frame: a comparison's frames, drawn in the style `cls`,
// `name` in each tooltip (empty: the plot's one line).
struct QualityLine {
  const Comparison* comparison;
  std::string cls;
  std::string name;
};
struct QualityPlot {
  std::string id;
  bool psnr = true;
  std::vector<QualityLine> lines;
  std::string equalTo = "its reference";  // what a frame of infinite PSNR equals
  std::string allEqualText = "all frames equal to their references";
  int64_t ringed = -1;  // the frame ringed on each line (-1: none), and the ring's tooltip
  std::string ringText = "the one shown below";
};
std::string qualityPlot(const QualityPlot& plot);
// The style of each colour of the timeline: the step's box, its text, its legend swatch.
std::string spanColourStyle();
// The first frames of the timeline: one lane per thread, a step inside another drawn below it.
// `legend` gets each step's colour and name.
std::string timelinePlot(const std::vector<TimelineSpan>& spans,
                         const std::vector<TimelineInstant>& instants, std::string& caption,
                         std::string& legend);

// ---- Against a baseline (report_baseline.cpp) ----

// The section of a run against a baseline (none without one), and the style of its marks.
std::string baselineSection(const RunReport& r);
std::string baselineStyle();

}  // namespace report_parts
}  // namespace quorvix_run
