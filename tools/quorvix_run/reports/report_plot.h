// The frame of the report's plots, shared by the sections that draw them: a linear or
// logarithmic scale, ticks at 1, 2 and 5 times a power of ten, the axes and labels of one SVG
// plot, level lines, and a series over the frame index drawn point by point or by bucket.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "report_parts.h"

namespace quorvix_run {
namespace report_parts {

struct Scale {
  double d0 = 0, d1 = 1, r0 = 0, r1 = 1;
  double operator()(double v) const { return d1 == d0 ? (r0 + r1) / 2 : r0 + (v - d0) * (r1 - r0) / (d1 - d0); }
};

// The fewest ticks an axis of values gets: with one, nothing on the page says what a unit is.
inline constexpr size_t kFewestTicks = 3;

// Ticks at 1, 2 or 5 times a power of ten, about `target` of them over [lo, hi], and at least
// kFewestTicks where the span allows (whole numbers: at least a step of 1).
inline std::vector<double> ticks(double lo, double hi, int target, bool integers, double& step) {
  const double span = hi > lo ? hi - lo : 1;
  const double raw = span / target;
  double p = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / p;
  int mantissa = f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10;
  std::vector<double> out;
  for (;;) {
    step = mantissa * p;
    if (integers) step = std::max(1.0, std::round(step));
    out.clear();
    // Each tick as a multiple of the step, not a sum of steps, which drifts off the grid.
    for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k += 1) {
      const double t = k * step;
      out.push_back(std::fabs(t) < step * 1e-9 ? 0 : t);
    }
    if (out.size() >= kFewestTicks || (integers && step <= 1)) break;
    // The next smaller step: 10 -> 5 -> 2 -> 1 -> 0.5 ...
    if (mantissa == 1) {
      mantissa = 5;
      p /= 10;
    } else {
      mantissa = mantissa == 10 ? 5 : mantissa == 5 ? 2 : 1;
    }
  }
  return out;
}

inline int decimalsFor(double step) { return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9)); }

// Ticks and their labels over [lo, hi].
inline std::vector<std::pair<double, std::string>> linearTicks(double lo, double hi, int target, bool integers) {
  double step = 1;
  const std::vector<double> at = ticks(lo, hi, target, integers, step);
  const int decimals = integers ? 0 : decimalsFor(step);
  std::vector<std::pair<double, std::string>> out;
  for (double t : at) out.emplace_back(t, num(t, decimals));
  return out;
}

// Over [lo, hi] in log10 of the values: 1, 2 and 5 times each power of ten, or the powers of ten
// alone where those would be more than `most`.
inline std::vector<std::pair<double, std::string>> logTicks(double lo, double hi, int most) {
  std::vector<std::pair<double, std::string>> out;
  for (const bool decadesOnly : {false, true}) {
    out.clear();
    for (int k = static_cast<int>(std::floor(lo)); k <= static_cast<int>(std::ceil(hi)); ++k) {
      for (const double m : {1.0, 2.0, 5.0}) {
        if (decadesOnly && m != 1.0) continue;
        const double at = k + std::log10(m);
        if (at < lo - 1e-9 || at > hi + 1e-9) continue;
        out.emplace_back(at, num(m * std::pow(10.0, k), std::max(0, -k)));
      }
    }
    if (static_cast<int>(out.size()) <= most) break;
  }
  return out;
}

// One plot: its frame, axes and marks; the body gets the marks in data coordinates through x, y.
struct Plot {
  double width = 960, height = 280;
  double left = 70, right = 110, top = 14, bottom = 46;
  Scale x, y;
  bool xIntegers = false;
  bool yIntegers = false;
  bool yTicks = true;  // false: lanes, not values, up the side
  // A logarithmic axis: its scale's domain is in log10 of the values, its ticks at 1, 2 and 5
  // times a power of ten (powers of ten alone over a wide span).
  bool xLog = false, yLog = false;
  // No y tick above this: the line of equal frames (PSNR infinite) has no number.
  double yTickMax = std::numeric_limits<double>::infinity();
  std::string body;

  Plot(double x0, double x1, double y0, double y1) {
    x = {x0, x1, left, width - right};
    y = {y0, y1, height - bottom, top};
  }
  // Over frame indexes: whole-number ticks, and a little room at both ends so that the first
  // and the last frame's marks are not cut by the frame of the plot.
  void framesAlongX() {
    xIntegers = true;
    const double pad = std::max(0.02 * (x.d1 - x.d0), 0.04);
    x.d0 -= pad;
    x.d1 += pad;
  }
  double plotLeft() const { return left; }
  double plotRight() const { return width - right; }

  std::string svg(const std::string& id, const std::string& title, const std::string& xLabel,
                  const std::string& yLabel) const {
    std::string s = "<svg class=\"plot\" data-plot=\"" + id + "\" viewBox=\"0 0 " + px(width) + " " +
                    px(height) + "\" role=\"img\" aria-label=\"" + esc(title) + "\">";
    // Horizontal grid and y ticks.
    // Over the part of the axis that has values: above yTickMax lies the line of equal frames.
    const double yTop = std::min(y.d1, yTickMax);
    const std::vector<std::pair<double, std::string>> yt =
        !yTicks || yTop < y.d0 ? std::vector<std::pair<double, std::string>>()
        : yLog                 ? logTicks(y.d0, yTop, 4)
                               : linearTicks(y.d0, yTop, 5, yIntegers);
    for (const auto& [t, text] : yt) {
      const double py = y(t);
      s += "<line class=\"grid\" x1=\"" + px(left) + "\" x2=\"" + px(plotRight()) + "\" y1=\"" +
           px(py) + "\" y2=\"" + px(py) + "\"/>";
      s += "<text class=\"tick\" x=\"" + px(left - 6) + "\" y=\"" + px(py + 4) +
           "\" text-anchor=\"end\">" + text + "</text>";
    }
    const std::vector<std::pair<double, std::string>> xt =
        xLog ? logTicks(x.d0, x.d1, 10) : linearTicks(x.d0, x.d1, 8, xIntegers);
    for (const auto& [t, text] : xt) {
      const double pxv = x(t);
      s += "<line class=\"axis\" x1=\"" + px(pxv) + "\" x2=\"" + px(pxv) + "\" y1=\"" +
           px(height - bottom) + "\" y2=\"" + px(height - bottom + 5) + "\"/>";
      s += "<text class=\"tick\" x=\"" + px(pxv) + "\" y=\"" + px(height - bottom + 18) +
           "\" text-anchor=\"middle\">" + text + "</text>";
    }
    s += "<line class=\"axis\" x1=\"" + px(left) + "\" x2=\"" + px(plotRight()) + "\" y1=\"" +
         px(height - bottom) + "\" y2=\"" + px(height - bottom) + "\"/>";
    s += "<line class=\"axis\" x1=\"" + px(left) + "\" x2=\"" + px(left) + "\" y1=\"" + px(top) +
         "\" y2=\"" + px(height - bottom) + "\"/>";
    s += "<text class=\"label\" x=\"" + px((left + plotRight()) / 2) + "\" y=\"" + px(height - 6) +
         "\" text-anchor=\"middle\">" + esc(xLabel) + "</text>";
    s += "<text class=\"label\" transform=\"translate(16 " + px((top + height - bottom) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + esc(yLabel) + "</text>";
    s += "<g clip-path=\"url(#clip-" + id + ")\">" + body + "</g>";
    s += "<clipPath id=\"clip-" + id + "\"><rect x=\"" + px(left - 4) + "\" y=\"" + px(top - 4) +
         "\" width=\"" + px(plotRight() - left + 8) + "\" height=\"" + px(height - bottom - top + 8) +
         "\"/></clipPath>";
    s += overlay;
    // The labels of level lines in the right margin, moved apart where their lines are close.
    std::vector<std::pair<double, std::string>> labels = levelLabels;
    std::sort(labels.begin(), labels.end());
    for (size_t i = 1; i < labels.size(); ++i) {
      labels[i].first = std::max(labels[i].first, labels[i - 1].first + 13);
    }
    // Lines close to the bottom push their labels up instead, to stay above the axis's ticks.
    for (size_t i = labels.size(); i-- > 0;) {
      const double below = i + 1 < labels.size() ? labels[i + 1].first - 13 : height - bottom;
      labels[i].first = std::min(labels[i].first, below);
    }
    for (const auto& [py, text] : labels) {
      s += text.substr(0, text.find("@Y@")) + px(py + 4) + text.substr(text.find("@Y@") + 3);
    }
    s += "</svg>";
    return s;
  }
  std::string overlay;  // drawn over the clip
  std::vector<std::pair<double, std::string>> levelLabels;  // y and the text, "@Y@" for its y
};

// A horizontal line across the plot with its label in the right margin.
inline void levelLine(Plot& p, double value, const std::string& label, const std::string& cls) {
  const double py = p.y(value);
  p.body += "<line class=\"" + cls + "\" x1=\"" + px(p.plotLeft()) + "\" x2=\"" + px(p.plotRight()) +
            "\" y1=\"" + px(py) + "\" y2=\"" + px(py) + "\"><title>" + label + "</title></line>";
  p.levelLabels.emplace_back(py, "<text class=\"level " + cls + "\" x=\"" + px(p.plotRight() + 6) +
                                     "\" y=\"@Y@\">" + label + "</text>");
}

// The bins and the frame of a histogram of call times in milliseconds, of one run or of several
// on one axis. Times over more than a factor of 20, a slow tail behind a fast bulk, are binned in
// equal ratios so that neither ends up in one bar; counts over more than a factor of 100 (a
// million calls in one bar, one in another) stand on a logarithmic axis too, from half a call, so
// that a bar of one call still shows.
struct CallHistogram {
  static constexpr size_t kBins = 40;
  bool logX = false, logY = false;
  double from = 0, to = 0, binWidth = 0;  // on the x axis: milliseconds or their logarithm
  double base = 0;                        // the bars' foot on the y axis

  // Bins over the times from `lo` to `hi` (milliseconds).
  CallHistogram(double lo, double hi) : logX(lo > 0 && hi / lo > 20) {
    from = at(lo);
    to = at(hi);
    if (to - from < 1e-6) {
      from -= 0.5e-3;
      to += 0.5e-3;
    }
    binWidth = (to - from) / kBins;
  }
  double at(double ms) const { return logX ? std::log10(ms) : ms; }
  double value(double x) const { return logX ? std::pow(10.0, x) : x; }
  size_t bin(double ms) const {
    return std::min(kBins - 1, static_cast<size_t>(std::max(0.0, (at(ms) - from) / binWidth)));
  }
  double height(uint64_t count) const {
    return logY ? std::log10(static_cast<double>(count)) : static_cast<double>(count);
  }
  // A bin's edge as its tooltip gives it.
  std::string edge(size_t k) const {
    const double ms = value(from + static_cast<double>(k) * binWidth);
    return num(ms, ms < 0.01 ? 4 : 3);
  }
  // The plot for bars of these counts (each a vector of kBins), its y axis chosen by them. Half a
  // bin of room at both ends: the first bar stands clear of the y axis, the last of the plot's
  // right edge.
  Plot frame(std::initializer_list<const std::vector<uint64_t>*> counts) {
    uint64_t most = 0, fewest = UINT64_MAX;
    for (const std::vector<uint64_t>* c : counts) {
      for (uint64_t n : *c) {
        if (n != 0) most = std::max(most, n), fewest = std::min(fewest, n);
      }
    }
    logY = most / fewest >= 100;
    base = logY ? std::log10(0.5) : 0;
    Plot p(from - binWidth / 2, to + binWidth / 2, base,
           logY ? height(most) + 0.15 : static_cast<double>(most) * 1.1);
    p.xLog = logX;
    p.yLog = logY;
    p.yIntegers = true;
    return p;
  }
  const char* xLabel() const { return logX ? "milliseconds per call (log scale)" : "milliseconds per call"; }
  const char* yLabel() const { return logY ? "calls (log scale)" : "calls"; }
};

// A series over the frame index: every point while there are few, else the minimum, mean and
// maximum of each bucket of consecutive points, so that a spike in a million frames stays in
// sight. `label(i)` is the tooltip of point i.
struct Series {
  std::vector<double> x, y;
};

template <typename Label>
void drawSeries(Plot& p, const Series& s, const std::string& cls, Label label,
                const std::string& unit, int decimals) {
  const size_t n = s.x.size();
  if (n == 0) return;
  if (n <= kMaxPlotPoints) {
    std::string path;
    for (size_t i = 0; i < n; ++i) {
      path += (i == 0 ? "M" : "L") + px(p.x(s.x[i])) + " " + px(p.y(s.y[i]));
    }
    if (n > 1) p.body += "<path class=\"line " + cls + "\" d=\"" + path + "\"/>";
    const double r = n > 600 ? 1.6 : 2.6;
    for (size_t i = 0; i < n; ++i) {
      p.body += "<circle class=\"mark " + cls + "\" cx=\"" + px(p.x(s.x[i])) + "\" cy=\"" +
                px(p.y(s.y[i])) + "\" r=\"" + px(r) + "\"><title>" + label(i) + "</title></circle>";
    }
    return;
  }
  std::string upper, lower, mean;
  const double bucketWidth = (p.plotRight() - p.plotLeft()) / kPlotBuckets;
  for (size_t b = 0; b < kPlotBuckets; ++b) {
    const size_t from = n * b / kPlotBuckets, to = n * (b + 1) / kPlotBuckets;
    if (from == to) continue;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0;
    for (size_t i = from; i < to; ++i) {
      lo = std::min(lo, s.y[i]);
      hi = std::max(hi, s.y[i]);
      sum += s.y[i];
    }
    const double avg = sum / static_cast<double>(to - from);
    const double cx = p.x((s.x[from] + s.x[to - 1]) / 2);
    upper += (upper.empty() ? "M" : "L") + px(cx) + " " + px(p.y(hi));
    lower = "L" + px(cx) + " " + px(p.y(lo)) + lower;
    mean += (mean.empty() ? "M" : "L") + px(cx) + " " + px(p.y(avg));
    p.body += "<rect class=\"mark hover\" x=\"" + px(cx - bucketWidth / 2) + "\" y=\"" + px(p.top) +
              "\" width=\"" + px(bucketWidth) + "\" height=\"" + px(p.height - p.bottom - p.top) +
              "\"><title>frames " + num(s.x[from], 0) + " to " + num(s.x[to - 1], 0) + " (" +
              std::to_string(to - from) + " values): min " + num(lo, decimals) + unit + ", mean " +
              num(avg, decimals) + unit + ", max " + num(hi, decimals) + unit + "</title></rect>";
  }
  p.body = "<path class=\"band " + cls + "\" d=\"" + upper + lower + "Z\"/><path class=\"line " + cls +
           "\" d=\"" + mean + "\"/>" + p.body;
}

}  // namespace report_parts
}  // namespace quorvix_run
