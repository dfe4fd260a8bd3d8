#include "report.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace quorvix_run {
namespace {

// ---- Text ----

// HTML text of `s`: markup characters escaped, and bytes that are not UTF-8 (a file name is
// bytes) replaced by U+FFFD, so that the page stays valid whatever a path or a log line holds.
std::string esc(const std::string& s) {
  // Both kinds of quote are escaped, so the result fits a quoted attribute as well as element
  // text. Apply it once per string: a second pass would turn &lt; into &amp;lt;.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
          // Control characters other than newline and tab are not valid page text and are replaced
          // like broken bytes. The two exceptions keep the layout of indented text, such as the
          // JSON summary shown in a pre block.
          if (c < 0x20 && c != '\n' && c != '\t') {
            out += "\xEF\xBF\xBD";
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A well-formed sequence: a lead byte, its continuation bytes, no overlong form, no
    // surrogate, nothing above U+10FFFF.
    size_t n = 0;
    // Gathers the code point for the range tests below. For the euro sign, bytes E2 82 AC, the
    // lead gives 0x2, the next byte makes it 0x82 and the last 0x20AC. A byte that cannot start a
    // sequence leaves n at 0 and fails.
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    }
    // The length test comes first, so a sequence cut off by the end of the string is rejected
    // before the loop reads past it.
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Three-byte forms must reach 0x800 and avoid the surrogates; four-byte forms must lie within
    // 0x10000 to 0x10FFFF. Two-byte forms need no test here, since leads C0 and C1, which could
    // only begin overlong forms, were not accepted above.
    ok = ok && !(n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
         !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Steps over one byte and not the whole failed sequence, so that readable text after the
      // break survives: E2 82 41 becomes two replacement characters and then A.
      ++i;
    }
  }
  return out;
}

// The result is markup: infinity comes back as a character entity, which esc would spoil. NaN
// gives n/a, so callers can pass a missing measurement straight through.
std::string num(double v, int decimals) {
  if (std::isnan(v)) return "n/a";
  if (std::isinf(v)) return v > 0 ? "&#8734;" : "-&#8734;";
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// Coordinates in the SVG: a tenth of a pixel is enough.
std::string px(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Keeps about four significant digits as latencies grow: 9.5 gives 9.500 ms, 42 gives 42.00 ms and
// 123.4 gives 123.4 ms. NaN fails both comparisons and ends up as n/a ms.
std::string ms(double v) { return num(v, v < 10 ? 3 : v < 100 ? 2 : 1) + " ms"; }

// ---- Pictures ----

std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final length: three bytes make four digits and a partial group is padded to four, so
  // 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes form one 24-bit number that is read back as four 6-bit digits. The casts to
    // uint8_t keep a char above 0x7F from being sign-extended into the other bytes. The text Man
    // is 0x4D616E and becomes TWFu.
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  // One or two bytes are left over. Their missing bits count as zero and '=' fills the group: a
  // lone M becomes TQ==, and Ma becomes TWE=.
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (two ? static_cast<uint8_t>(bytes[i + 1]) << 8 : 0);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], two ? kDigits[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

// libpng hands over the encoded file piece by piece. Its io pointer is the string that encodePng
// registered with png_set_write_fn.
void appendPng(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// libpng's default handlers print "libpng error: ..." on stderr, a line the run's reader cannot
// place; a picture that fails is said in the page instead.
void quietPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quietPngWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: nothing with a destructor lives in this frame.
bool encodePng(uint32_t width, uint32_t height, int channels, const uint8_t* pixels, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quietPngError, quietPngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendPng, nullptr);
  png_set_IHDR(png, info, width, height, 8, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels + static_cast<size_t>(y) * width * channels));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Returns an empty string when encoding fails and drops whatever had been written by then.
// `pixels` must hold width * height * channels bytes, as the encoder has no length to check
// against.
std::string pngUri(uint32_t width, uint32_t height, int channels, const std::vector<uint8_t>& pixels) {
  std::string bytes;
  if (!encodePng(width, height, channels, pixels.data(), &bytes)) return "";
  return "data:image/png;base64," + base64(bytes);
}

// A frame as 8-bit grey, its samples of `bitWidth` bits scaled to 0 to 255.
std::string grayUri(const Image& image, int bitWidth) {
  // The largest sample value: 1023 for 10 bits. `bitWidth` must be at least 1, since 0 would make
  // the divisor below zero.
  const uint32_t peak = (uint32_t{1} << bitWidth) - 1;
  std::vector<uint8_t> g(image.pixels.size());
  for (size_t i = 0; i < g.size(); ++i) {
    // Samples above the peak are clamped first, so the result stays within a byte. Adding half the
    // peak rounds to nearest: at 10 bits, 512 gives (130560 + 511) / 1023 = 128.
    g[i] = static_cast<uint8_t>((std::min<uint32_t>(image.pixels[i], peak) * 255 + peak / 2) / peak);
  }
  return pngUri(image.width, image.height, 1, g);
}

// A perceptually ordered dark-to-bright colour scale (black, purple, red, orange, pale yellow).
struct Rgb {
  uint8_t r, g, b;
};
Rgb heat(double t) {
  static constexpr Rgb kStops[] = {{0, 0, 4}, {87, 16, 110}, {188, 55, 84}, {249, 142, 9}, {252, 255, 164}};
  constexpr int kLast = static_cast<int>(sizeof kStops / sizeof kStops[0]) - 1;
  // Stretches 0 to 1 over the four gaps between the five stops. 0.5 becomes 2 and hits the middle
  // stop exactly; 0.6 becomes 2.4, four tenths of the way from {188, 55, 84} to {249, 142, 9},
  // which is {212, 90, 54}.
  t = std::clamp(t, 0.0, 1.0) * kLast;
  // At t = 1 the scaled value is 4, which has no stop after it. Holding the index at 3 makes the
  // fraction 1 and yields the last stop without reading past the table.
  const int i = std::min(static_cast<int>(t), kLast - 1);
  const double f = t - i;
  auto mix = [f](uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::lround(a + (b - a) * f)); };
  return {mix(kStops[i].r, kStops[i + 1].r), mix(kStops[i].g, kStops[i + 1].g),
          mix(kStops[i].b, kStops[i + 1].b)};
}

// |a - b| on the colour scale, the largest difference brightest; `largest` is where the first
// of the largest differences is.
std::string heatUri(const Image& a, const Image& b, uint32_t& largest, size_t& at) {
  // `b` needs at least as many pixels as `a`, whose size drives both loops. The strict comparison
  // below keeps the earliest position among equal differences; for equal pictures both results
  // stay 0.
  largest = 0;
  at = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const auto d = static_cast<uint32_t>(std::abs(a.pixels[i] - b.pixels[i]));
    if (d > largest) largest = d, at = i;
  }
  std::vector<uint8_t> rgb(a.pixels.size() * 3);
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const uint32_t d = static_cast<uint32_t>(std::abs(a.pixels[i] - b.pixels[i]));
    // The scale is stretched to this picture's own maximum, so one colour means different amounts
    // in different reports and the caption has to state the maximum. Equal pictures come out in
    // the darkest colour, without a division by zero.
    const Rgb c = heat(largest == 0 ? 0.0 : static_cast<double>(d) / largest);
    rgb[3 * i] = c.r, rgb[3 * i + 1] = c.g, rgb[3 * i + 2] = c.b;
  }
  return pngUri(a.width, a.height, 3, rgb);
}

// ---- Plots ----

struct Scale {
  // Maps the domain d0 to d1 linearly onto the pixels r0 to r1. The pixel range may run backwards,
  // as it does for y, where SVG counts downwards: with a domain of 0 to 10 on pixels 234 to 14,
  // the value 5 lands at 124.
  double d0 = 0, d1 = 1, r0 = 0, r1 = 1;
  // A domain of zero width maps to the middle of the pixel range and so avoids dividing by zero.
  double operator()(double v) const { return d1 == d0 ? (r0 + r1) / 2 : r0 + (v - d0) * (r1 - r0) / (d1 - d0); }
};

// The fewest ticks an axis of values gets: with one, nothing on the page says what a unit is.
constexpr size_t kFewestTicks = 3;

// Ticks at 1, 2 or 5 times a power of ten, about `target` of them over [lo, hi], and at least
// kFewestTicks where the span allows (whole numbers: at least a step of 1).
std::vector<double> ticks(double lo, double hi, int target, bool integers, double& step) {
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

int decimalsFor(double step) { return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9)); }

// Ticks and their labels over [lo, hi].
std::vector<std::pair<double, std::string>> linearTicks(double lo, double hi, int target, bool integers) {
  // `ticks` overwrites this with the step it settles on, which then decides the decimals shared by
  // the labels.
  double step = 1;
  const std::vector<double> at = ticks(lo, hi, target, integers, step);
  const int decimals = integers ? 0 : decimalsFor(step);
  std::vector<std::pair<double, std::string>> out;
  for (double t : at) out.emplace_back(t, num(t, decimals));
  return out;
}

// Over [lo, hi] in log10 of the values: 1, 2 and 5 times each power of ten, or the powers of ten
// alone where those would be more than `most`.
std::vector<std::pair<double, std::string>> logTicks(double lo, double hi, int most) {
  std::vector<std::pair<double, std::string>> out;
  // From 0.1 to 10 the first pass yields the seven ticks 0.1, 0.2, 0.5, 1, 2, 5 and 10. Where at
  // most four are wanted, the second pass leaves 0.1, 1 and 10. The second result is taken even if
  // it is still over the limit.
  for (const bool decadesOnly : {false, true}) {
    out.clear();
    for (int k = static_cast<int>(std::floor(lo)); k <= static_cast<int>(std::ceil(hi)); ++k) {
      for (const double m : {1.0, 2.0, 5.0}) {
        if (decadesOnly && m != 1.0) continue;
        const double at = k + std::log10(m);
        if (at < lo - 1e-9 || at > hi + 1e-9) continue;
        // The position stays in log10 while the label shows the real value. Below 1 the exponent
        // sets the decimals: 5 times 10 to the -2 is printed as 0.05.
        out.emplace_back(at, num(m * std::pow(10.0, k), std::max(0, -k)));
      }
    }
    if (static_cast<int>(out.size()) <= most) break;
  }
  return out;
}

// One plot: its frame, axes and marks; the body gets the marks in data coordinates through x, y.
struct Plot {
  // Units of the SVG's view box and not of the screen, as the style sheet stretches a plot to the
  // page's width. The left margin holds the tick labels, the right one the labels of the level
  // lines.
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

  // The pixel ranges are computed here from the size and margins at this moment. Changing height
  // or a margin later leaves the scales as they were, so they must then be set again, as
  // timelinePlot does. The y range is given bottom first to make larger values appear higher.
  Plot(double x0, double x1, double y0, double y1) {
    x = {x0, x1, left, width - right};
    y = {y0, y1, height - bottom, top};
  }
  // Over frame indexes: whole-number ticks, and a little room at both ends so that the first
  // and the last frame's marks are not cut by the frame of the plot.
  void framesAlongX() {
    xIntegers = true;
    // Two percent of the range, but at least 0.04 of a frame: 0 to 100 becomes -2 to 102, and 0 to
    // 1 becomes -0.04 to 1.04. Call this before drawing, since marks are placed with the scale as
    // it stands.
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
void levelLine(Plot& p, double value, const std::string& label, const std::string& cls) {
  // `label` and `cls` go into the page as they are, so the label must already be markup; the
  // infinity entity in the equal-frames label relies on that. The line is drawn at the true value
  // even when svg() later moves its label.
  const double py = p.y(value);
  p.body += "<line class=\"" + cls + "\" x1=\"" + px(p.plotLeft()) + "\" x2=\"" + px(p.plotRight()) +
            "\" y1=\"" + px(py) + "\" y2=\"" + px(py) + "\"><title>" + label + "</title></line>";
  p.levelLabels.emplace_back(py, "<text class=\"level " + cls + "\" x=\"" + px(p.plotRight() + 6) +
                                     "\" y=\"@Y@\">" + label + "</text>");
}

// A series over the frame index: every point while there are few, else the minimum, mean and
// maximum of each bucket of consecutive points, so that a spike in a million frames stays in
// sight. `label(i)` is the tooltip of point i.
struct Series {
  std::vector<double> x, y;
};

// `s.x` and `s.y` must have the same length, with x ascending so that the line runs left to right.
// `label` is asked for a tooltip only when points are drawn singly; for buckets the text is built
// here from `unit` and `decimals`.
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
    // A single point has no line to draw, and its circle alone shows it.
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
    // Integer bounds that cover the points without gaps or overlaps: 10 points in 4 buckets give
    // 0-2, 2-5, 5-7 and 7-10, the upper bound excluded. A bucket can be empty when there are fewer
    // points than buckets.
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
    // Each new point goes in front of the earlier ones, so this edge runs right to left. Appended
    // to the upper edge it closes the band into one outline: out along the maxima and back along
    // the minima.
    lower = "L" + px(cx) + " " + px(p.y(lo)) + lower;
    mean += (mean.empty() ? "M" : "L") + px(cx) + " " + px(p.y(avg));
    // An invisible strip over the full height of the plot that carries the bucket's tooltip, so
    // the pointer need not hit the thin line.
    p.body += "<rect class=\"mark hover\" x=\"" + px(cx - bucketWidth / 2) + "\" y=\"" + px(p.top) +
              "\" width=\"" + px(bucketWidth) + "\" height=\"" + px(p.height - p.bottom - p.top) +
              "\"><title>frames " + num(s.x[from], 0) + " to " + num(s.x[to - 1], 0) + " (" +
              std::to_string(to - from) + " values): min " + num(lo, decimals) + unit + ", mean " +
              num(avg, decimals) + unit + ", max " + num(hi, decimals) + unit + "</title></rect>";
  }
  // The band and the mean line go in front of what the body holds already, and later SVG elements
  // are painted on top. The strips thus lie over them and receive the pointer, and events drawn
  // before the series are not covered by the band.
  p.body = "<path class=\"band " + cls + "\" d=\"" + upper + lower + "Z\"/><path class=\"line " + cls +
           "\" d=\"" + mean + "\"/>" + p.body;
}

// Events at frames (failed calls, recoveries): each one while there are few, else one marker per
// bucket of frames that has any, with their count.
struct Event {
  // The frame sets the x position and `y` is in the units of the y axis. `text` becomes the
  // tooltip unescaped, so it has to be markup.
  uint64_t frame;
  double y;
  std::string text;
};

// How an event is drawn: a cross at its value, a ring around it, or a line across the plot. Past
// kMaxEventLines events, where rings and lines would hide what lies under them, a line is a short
// tick along the plot's top edge and a ring one along its bottom edge.
enum class Mark { Cross, Ring, Line };
constexpr size_t kMaxEventLines = 50;

void drawEvents(Plot& p, const std::vector<Event>& events, const std::string& cls, Mark mark,
                const std::string& what) {
  // Decided by the number of events passed in and not by the markers that come out of bucketing,
  // so a series large enough to be bucketed is in the short style too.
  const bool across = events.size() <= kMaxEventLines;
  const double lineEnd = across ? p.height - p.bottom : p.top + 10;
  const std::string lineClass = across ? "" : " short";
  // Takes data coordinates and converts them itself. Lines and the short ring ticks ignore the
  // height `fy`; circles and crosses use it.
  auto marker = [&](double fx, double fy, const std::string& title) {
    const double cx = p.x(fx), cy = p.y(fy);
    if (mark == Mark::Line) {
      p.body += "<line class=\"mark " + cls + lineClass + "\" x1=\"" + px(cx) + "\" x2=\"" + px(cx) +
                "\" y1=\"" + px(p.top) + "\" y2=\"" + px(lineEnd) + "\"><title>" + title + "</title></line>";
    } else if (mark == Mark::Ring && !across) {  // many: a tick along the bottom edge
      p.body += "<line class=\"mark " + cls + " short\" x1=\"" + px(cx) + "\" x2=\"" + px(cx) + "\" y1=\"" +
                px(p.height - p.bottom - 10) + "\" y2=\"" + px(p.height - p.bottom) + "\"><title>" + title +
                "</title></line>";
    } else if (mark == Mark::Ring) {
      p.body += "<circle class=\"mark " + cls + "\" cx=\"" + px(cx) + "\" cy=\"" + px(cy) +
                "\" r=\"6\"><title>" + title + "</title></circle>";
    } else {
      p.body += "<path class=\"mark " + cls + "\" d=\"M" + px(cx - 4) + " " + px(cy - 4) + "L" +
                px(cx + 4) + " " + px(cy + 4) + "M" + px(cx - 4) + " " + px(cy + 4) + "L" +
                px(cx + 4) + " " + px(cy - 4) + "\"><title>" + title + "</title></path>";
    }
  };
  if (events.size() <= kMaxPlotPoints) {
    for (const Event& e : events) marker(static_cast<double>(e.frame), e.y, e.text);
    return;
  }
  const double span = std::max(1.0, p.x.d1 - p.x.d0);
  std::map<size_t, std::vector<const Event*>> buckets;
  for (const Event& e : events) {
    // The frame's place between the ends of the axis, from 0 to 1, scaled to the last bucket's
    // index. The axis must reach as far left as the first event, since a negative value would not
    // convert to an index; the padding of framesAlongX sees to that.
    const auto b = static_cast<size_t>((static_cast<double>(e.frame) - p.x.d0) / span * (kPlotBuckets - 1));
    buckets[b].push_back(&e);
  }
  for (const auto& [b, list] : buckets) {
    // The marker sits at the highest value of its bucket, so the slowest of many failed calls
    // stays in sight. The frame range in its tooltip comes from the first and last entries, which
    // relies on events arriving in frame order.
    double top = 0;
    for (const Event* e : list) top = std::max(top, e->y);
    marker(static_cast<double>(list.front()->frame), top,
           std::to_string(list.size()) + " " + what + " in frames " + std::to_string(list.front()->frame) +
               " to " + std::to_string(list.back()->frame));
  }
}

// Draws calls, failures, recoveries and restarts over one frame axis. A frame can have several
// calls, so the same x may occur more than once. `r.calls` and `r.recoveries` are used without a
// test and must be set.
std::string latencyPlot(const RunReport& r) {
  Series ok;
  std::vector<Event> failed;
  double top = 0;
  uint64_t lastFrame = 0;
  for (const FrameCall& c : *r.calls) {
    const double callMs = c.microseconds / 1000.0;
    // Failed calls count towards the top as well, or a slow failure's cross would fall outside the
    // plot.
    top = std::max(top, callMs);
    lastFrame = std::max(lastFrame, c.frame);
    if (c.result == 0) {
      ok.x.push_back(static_cast<double>(c.frame));
      ok.y.push_back(callMs);
    } else {
      failed.push_back({c.frame, callMs,
                        "frame " + std::to_string(c.frame) + ": failed with " + std::to_string(c.result) +
                            " after " + ms(callMs)});
    }
  }
  // Leaves 8 percent of room above the slowest call: 50 ms gives an axis up to 54. The fallbacks
  // of 1 keep both axes from having zero width when there is just frame 0 or every duration is
  // zero.
  Plot p(0, std::max<double>(1, static_cast<double>(lastFrame)), 0, top > 0 ? top * 1.08 : 1);
  p.framesAlongX();
  std::vector<Event> recovered;
  for (const Recovery& rec : *r.recoveries) {
    recovered.push_back({rec.frame, 0,
                         "frame " + std::to_string(rec.frame) + ": recovered after " +
                             std::to_string(rec.restarts) + (rec.restarts == 1 ? " restart" : " restarts") +
                             ", " + ms(rec.milliseconds) + " from the failed call to the good one"});
  }
  // The order of these calls is the painting order: recovery lines lie lowest, then the series,
  // then crosses and rings. Crosses and rings come after the bucket strips, so their own tooltips
  // can still be reached.
  drawEvents(p, recovered, "recovery", Mark::Line, "recoveries");
  drawSeries(p, ok, "latency", [&](size_t i) {
    return "frame " + num(ok.x[i], 0) + ": " + ms(ok.y[i]);
  }, " ms", 3);
  drawEvents(p, failed, "failed", Mark::Cross, "failed calls");
  // Each DSP restart around the slowest call of its frame, which it most likely made slow.
  std::map<uint64_t, double> slowest;
  // Collects the frames of interest first, so that one pass over the calls is enough to find the
  // slowest call of each. Negative frame numbers name no place on the axis and are left out.
  for (int64_t f : r.restartFrames) {
    if (f >= 0) slowest[static_cast<uint64_t>(f)] = 0;
  }
  for (const FrameCall& c : *r.calls) {
    if (const auto it = slowest.find(c.frame); it != slowest.end()) {
      it->second = std::max(it->second, c.microseconds / 1000.0);
    }
  }
  std::vector<Event> restarts;
  // A frame with several restarts gets one ring for each, at the same spot. The lookup finds an
  // entry the loop above has made; it stays at 0 when no call for that frame was recorded.
  for (int64_t f : r.restartFrames) {
    if (f < 0) continue;
    const auto frame = static_cast<uint64_t>(f);
    restarts.push_back({frame, slowest[frame],
                        "frame " + std::to_string(frame) + ": the DSP restarted during this call"});
  }
  drawEvents(p, restarts, "restart", Mark::Ring, "DSP restarts");
  // The percentiles describe successful calls, so without one there is no level to draw.
  if (!ok.y.empty()) {
    levelLine(p, r.p50, "p50 " + ms(r.p50), "p50");
    levelLine(p, r.p90, "p90 " + ms(r.p90), "p90");
    levelLine(p, r.p99, "p99 " + ms(r.p99), "p99");
  }
  return p.svg("latency", "latency of every frame call", "frame index", "milliseconds");
}

std::string histogramPlot(const RunReport& r) {
  std::vector<double> v;
  for (const FrameCall& c : *r.calls) {
    if (c.result == 0) v.push_back(c.microseconds / 1000.0);
  }
  if (v.empty()) return "<p class=\"empty\">No call succeeded: there is no latency to count.</p>";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  // Latencies over more than a factor of 20, a slow tail behind a fast bulk, are binned in equal
  // ratios, so that neither ends up in one bar.
  const bool logX = *lo > 0 && *hi / *lo > 20;
  auto at = [logX](double ms) { return logX ? std::log10(ms) : ms; };
  auto value = [logX](double a) { return logX ? std::pow(10.0, a) : a; };
  constexpr size_t kBins = 40;
  double from = at(*lo), to = at(*hi);
  if (to - from < 1e-6) {
    from -= 0.5e-3;
    to += 0.5e-3;
  }
  const double binWidth = (to - from) / kBins;
  std::vector<uint64_t> counts(kBins, 0);
  for (double x : v) counts[std::min(kBins - 1, static_cast<size_t>(std::max(0.0, (at(x) - from) / binWidth)))]++;
  uint64_t most = 0, fewest = UINT64_MAX;
  for (uint64_t c : counts) {
    if (c != 0) most = std::max(most, c), fewest = std::min(fewest, c);
  }
  // Counts over more than a factor of 100 (a million calls in one bar, one in another) on a
  // logarithmic axis too, from half a call, so that a bar of one call still shows.
  const bool logY = most / fewest >= 100;
  auto height = [logY](uint64_t c) { return logY ? std::log10(static_cast<double>(c)) : static_cast<double>(c); };
  const double base = logY ? std::log10(0.5) : 0;
  // Half a bin of room at both ends: the first bar stands clear of the y axis, the last of the
  // plot's right edge.
  Plot p(from - binWidth / 2, to + binWidth / 2, base, logY ? height(most) + 0.15 : static_cast<double>(most) * 1.1);
  p.xLog = logX;
  p.yLog = logY;
  p.yIntegers = true;
  auto edge = [](double ms) { return num(ms, ms < 0.01 ? 4 : 3); };
  for (size_t b = 0; b < kBins; ++b) {
    if (counts[b] == 0) continue;
    const double x0 = p.x(from + b * binWidth), x1 = p.x(from + (b + 1) * binWidth);
    // At least 2 pixels: a bar of a few calls among a million still shows.
    const double y0 = std::min(p.y(height(counts[b])), p.y(base) - 2);
    p.body += "<rect class=\"mark bar\" x=\"" + px(x0 + 0.5) + "\" y=\"" + px(y0) + "\" width=\"" +
              px(std::max(0.5, x1 - x0 - 1)) + "\" height=\"" + px(p.y(base) - y0) + "\"><title>" +
              edge(value(from + b * binWidth)) + " to " + edge(value(from + (b + 1) * binWidth)) + " ms: " +
              std::to_string(counts[b]) + (counts[b] == 1 ? " call" : " calls") + "</title></rect>";
  }
  // The percentiles as vertical lines, each labelled in the right margin, top to bottom.
  double labelY = p.top + 10;
  for (const auto& [level, name] : {std::pair{r.p50, "p50"}, {r.p90, "p90"}, {r.p99, "p99"}}) {
    const double x = p.x(at(std::max(level, *lo)));
    const std::string title = std::string(name) + " " + ms(level);
    p.body += "<line class=\"" + std::string(name) + "\" x1=\"" + px(x) + "\" x2=\"" + px(x) + "\" y1=\"" +
              px(p.top) + "\" y2=\"" + px(p.height - p.bottom) + "\"><title>" + title + "</title></line>";
    p.overlay += "<text class=\"level " + std::string(name) + "\" x=\"" + px(p.plotRight() + 6) + "\" y=\"" +
                 px(labelY) + "\">" + title + "</text>";
    labelY += 14;
  }
  return p.svg("histogram", "latency histogram",
               logX ? "milliseconds per call (log scale)" : "milliseconds per call",
               logY ? "calls (log scale)" : "calls");
}

// PSNR or SSIM per frame. Infinite PSNR (a frame equal to its reference) is drawn on the top edge.
std::string qualityPlot(const RunReport& r, bool psnr) {
  const Comparison& q = *r.quality;
  Series s;
  std::vector<bool> equal;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (size_t i = 0; i < q.perFrame.size(); ++i) {
    const double v = psnr ? q.perFrame[i].psnrDb : q.perFrame[i].ssim;
    if (std::isnan(v)) continue;
    s.x.push_back(static_cast<double>(i));
    s.y.push_back(v);
    equal.push_back(std::isinf(v));
    if (!std::isinf(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  }
  const char* id = psnr ? "psnr" : "ssim";
  if (s.x.empty()) {
    return "<p class=\"empty\" data-plot=\"" + std::string(id) +
           "\">No SSIM: the frames are smaller than its 11x11 window.</p>";
  }
  const bool anyEqual = std::find(equal.begin(), equal.end(), true) != equal.end();
  const bool allEqual = std::isinf(lo);
  if (allEqual) lo = hi = psnr ? 100 : 1;  // a place for the line of equal frames
  const int decimals = psnr ? 2 : 4;
  // A series that moves less than the figures print (SSIM 0.999999997 to 1 is "1.0000") has no
  // shape to show: drawn to scale it would be a V of noise on an axis of nine decimals. It is
  // drawn flat at its middle; the tooltips keep each frame's own figure.
  const std::vector<double> values = s.y;
  const bool flat = !allEqual && hi - lo < std::pow(10.0, -decimals);
  if (flat) {
    const double middle = (lo + hi) / 2;
    for (size_t i = 0; i < s.y.size(); ++i) {
      if (!equal[i]) s.y[i] = middle;
    }
    lo = hi = middle;
  }
  double pad = (hi - lo) * 0.08;
  if (pad == 0) pad = psnr ? 1 : 0.002;
  const double top = hi + pad * (anyEqual ? 2 : 1);
  for (size_t i = 0; i < s.y.size(); ++i) {
    if (equal[i]) s.y[i] = top;
  }
  Plot p(0, std::max(1.0, static_cast<double>(q.perFrame.size() - 1)), lo - pad, top);
  p.framesAlongX();
  if (anyEqual) {
    levelLine(p, top, "equal (PSNR &#8734;)", "equal");
    // Every frame equal: the axis has no finite value to show.
    p.yTickMax = allEqual ? -std::numeric_limits<double>::infinity() : hi + pad / 2;
    if (allEqual) {
      p.overlay += "<text class=\"label\" x=\"" + px((p.plotLeft() + p.plotRight()) / 2) + "\" y=\"" +
                   px(p.y(lo)) + "\" text-anchor=\"middle\">all frames equal to their references: " +
                   "no finite PSNR to scale</text>";
    }
  }
  // SSIM is at most 1: the room above a series at 1 gets no tick that no frame can reach.
  if (!psnr) p.yTickMax = std::min(p.yTickMax, 1.0);
  drawSeries(p, s, id, [&](size_t i) {
    return "frame " + num(s.x[i], 0) + ": " +
           (equal[i] ? std::string("equal to its reference, PSNR &#8734;")
                     : (psnr ? "PSNR " + num(values[i], 2) + " dB" : "SSIM " + num(values[i], 4)));
  }, psnr ? " dB" : "", decimals);
  if (r.hasWorst && r.worstFrame < q.perFrame.size()) {
    double wy = psnr ? q.perFrame[r.worstFrame].psnrDb : q.perFrame[r.worstFrame].ssim;
    if (!std::isnan(wy)) {
      if (std::isinf(wy)) wy = top;
      if (flat && !std::isinf(q.perFrame[r.worstFrame].psnrDb + q.perFrame[r.worstFrame].ssim)) wy = lo;
      p.body += "<circle class=\"mark worst\" cx=\"" + px(p.x(static_cast<double>(r.worstFrame))) +
                "\" cy=\"" + px(p.y(wy)) + "\" r=\"6\"><title>frame " + std::to_string(r.worstFrame) +
                ", the one shown below</title></circle>";
    }
  }
  return p.svg(id, psnr ? "PSNR per frame" : "SSIM per frame", "frame index",
               psnr ? "PSNR (dB)" : "SSIM");
}

// The colours of the timeline's steps, one per step shown as far as they go: 32 are more than
// the steps of Init, the pool's start, three frames with their workers and a recovery. Apart in hue or lightness,
// neighbours in the list most of all, since the steps take them in the order they first appear;
// the pale ones carry dark text.
struct SpanColour {
  const char* fill;
  bool pale;
};
constexpr SpanColour kSpanColours[] = {
    {"#2f6fde", false}, {"#1a9a5c", false}, {"#e98a00", false}, {"#a05bd6", false},
    {"#d12c1f", false}, {"#0e8f9c", false}, {"#7a6a3a", false}, {"#c2417f", false},
    {"#5a6b8c", false}, {"#9aa21f", false}, {"#f2c300", true},  {"#8fc8f0", true},
    {"#4b2a7f", false}, {"#82c341", true},  {"#8b2e16", false}, {"#f4a6c0", true},
    {"#1f4e5f", false}, {"#c9b27c", true},  {"#848482", false}, {"#ff8c7a", true},
    {"#2b3d26", false}, {"#d6b5f5", true},  {"#17becf", false}, {"#ffd9a0", true},
    {"#b15928", false}, {"#a6cee3", true},  {"#6a3d9a", false}, {"#b2df8a", true},
    {"#005f73", false}, {"#e9d8a6", true},  {"#9b2226", false}, {"#94d2bd", true}};
constexpr int kSpanColourCount = static_cast<int>(sizeof kSpanColours / sizeof kSpanColours[0]);

// The style of each colour: the step's box, its text, its legend swatch.
std::string spanColourStyle() {
  // Rules are named by index, c0, c1 and so on, and timelinePlot writes the same names, so both
  // depend on the order of the table.
  std::string css;
  for (int i = 0; i < kSpanColourCount; ++i) {
    const std::string c = "c" + std::to_string(i);
    css += "." + c + " rect{fill:" + kSpanColours[i].fill + "}.sw." + c + "{background:" +
           kSpanColours[i].fill + "}";
    // This has the same CSS weight as the white `.span text` rule in kStyle, so it wins just
    // because it comes later. renderReport must keep appending this style after kStyle.
    if (kSpanColours[i].pale) css += "." + c + " text{fill:#1d2430}";
    css += "\n";
  }
  return css;
}

// The first frames of the timeline: one lane per thread, a step inside another drawn below it.

// `legend` gets each step's colour and name.
std::string timelinePlot(const std::vector<TimelineSpan>& spans,
                         const std::vector<TimelineInstant>& instants, std::string& caption,
                         std::string& legend) {
  constexpr int64_t kFrames = 3;
  // The lowest frame number in the timeline, or -1 when no step belongs to a frame. It need not be
  // 0.
  int64_t first = -1;
  for (const TimelineSpan& s : spans) {
    if (s.frame >= 0 && (first < 0 || s.frame < first)) first = s.frame;
  }
  double end = 0;
  // Finds when the last step of the three chosen frames ends, which is the cut-off for steps
  // without a frame below.
  for (const TimelineSpan& s : spans) {
    if (s.frame >= first && s.frame < first + kFrames) end = std::max(end, s.startUs + s.durUs);
  }
  std::vector<const TimelineSpan*> shown;
  for (const TimelineSpan& s : spans) {
    // Keeps the steps of the three frames and the frameless ones that start before those frames
    // are over, such as initialisation. If no step has a frame, everything is kept.
    const bool framed = s.frame >= 0 && s.frame >= first && s.frame < first + kFrames;
    if (framed || (s.frame < 0 && (first < 0 || s.startUs < end))) shown.push_back(&s);
  }
  if (shown.empty()) return "";
  double t0 = std::numeric_limits<double>::infinity(), t1 = 0;
  for (const TimelineSpan* s : shown) t0 = std::min(t0, s->startUs), t1 = std::max(t1, s->startUs + s->durUs);
  // The lanes: the thread of the first step (the library's calls, Init first) on top, then the
  // others by name, numbers in their value's order ("worker 2" before "worker 10").
  std::vector<std::string> threads;
  for (const TimelineSpan* s : shown) {
    if (std::find(threads.begin(), threads.end(), s->thread) == threads.end()) threads.push_back(s->thread);
  }
  const TimelineSpan* earliest = *std::min_element(shown.begin(), shown.end(),
      [](const TimelineSpan* a, const TimelineSpan* b) { return a->startUs < b->startUs; });
  // Splits a name into its text and its trailing number, so that worker 2 is compared as 2 and
  // sorts before worker 10. A name without digits at its end counts as number 0.
  auto naturalKey = [](const std::string& name) {
    const size_t digits = name.find_last_not_of("0123456789") + 1;
    return std::make_pair(name.substr(0, digits),
                          digits < name.size() ? std::stoull(name.substr(digits)) : 0ull);
  };
  std::stable_sort(threads.begin(), threads.end(), [&](const std::string& a, const std::string& b) {
    // The comparison with the earliest thread goes first and overrules the names, which pins that
    // thread to the top.
    if ((a == earliest->thread) != (b == earliest->thread)) return a == earliest->thread;
    return naturalKey(a) < naturalKey(b);
  });
  // Depth within each thread: a step that starts before the enclosing one ends lies inside it.
  std::stable_sort(shown.begin(), shown.end(), [](const TimelineSpan* a, const TimelineSpan* b) {
    // For equal starts the longer step goes first, because the depth pass below needs an enclosing
    // step to come before the ones inside it.
    return a->startUs < b->startUs || (a->startUs == b->startUs && a->durUs > b->durUs);
  });
  std::map<const TimelineSpan*, int> depth;
  std::map<std::string, std::vector<double>> open;  // per thread, the ends of the enclosing steps
  std::map<std::string, int> lanes;
  for (const TimelineSpan* s : shown) {
    // The stack holds the ends of the steps still open on this thread; those that ended by now are
    // popped, and what remains is the depth. With steps 0-10, 2-5 and 6-8 the depths are 0, 1 and
    // 1, as the second has ended before the third starts.
    std::vector<double>& ends = open[s->thread];
    while (!ends.empty() && ends.back() <= s->startUs) ends.pop_back();
    depth[s] = static_cast<int>(ends.size());
    // A lane is as tall as the deepest nesting seen in it, counted in rows.
    lanes[s->thread] = std::max(lanes[s->thread], depth[s] + 1);
    ends.push_back(s->startUs + s->durUs);
  }
  constexpr double kRow = 20, kGap = 12;
  std::map<std::string, double> laneTop;
  double y = 14;
  for (const std::string& t : threads) {
    laneTop[t] = y;
    y += lanes[t] * kRow + kGap;
  }
  // The height depends on the lanes and the left margin is widened for thread names, so the scales
  // made by the constructor no longer fit and both are set again. The constructor's ranges serve
  // as placeholders.
  Plot p(0, (t1 - t0) / 1000.0, 0, 1);
  p.height = y + p.bottom;
  p.left = 120;
  p.x = {0, (t1 - t0) / 1000.0, p.left, p.width - p.right};
  p.y = {0, 1, p.height - p.bottom, p.top};
  for (const std::string& t : threads) {
    p.overlay += "<text class=\"tick\" x=\"" + px(p.left - 8) + "\" y=\"" + px(laneTop[t] + 14) +
                 "\" text-anchor=\"end\">" + esc(t) + "</text>";
  }
  std::map<std::string, int> colours;
  std::vector<std::string> names;  // in order of their colours, for the legend
  for (const TimelineSpan* s : shown) {
    // A name keeps the colour it got at its first appearance. Past the end of the table the
    // colours start again from the first, so two names can then share one.
    const auto [it, added] = colours.emplace(s->name, static_cast<int>(colours.size()) % kSpanColourCount);
    if (added) names.push_back(s->name);
    const int colour = it->second;
    const double x0 = p.x((s->startUs - t0) / 1000.0), x1 = p.x((s->startUs + s->durUs - t0) / 1000.0);
    const double top = laneTop[s->thread] + depth[s] * kRow;
    // Steps too short to see get a width of 1 unit, so they can still be found and pointed at.
    const double w = std::max(1.0, x1 - x0);
    const std::string frame = s->frame >= 0 ? ", frame " + std::to_string(s->frame) : "";
    p.body += "<g class=\"mark span c" + std::to_string(colour) + "\"><rect x=\"" + px(x0) + "\" y=\"" +
              px(top) + "\" width=\"" + px(w) + "\" height=\"" + px(kRow - 3) + "\"/>";
    // Writes the name only where it fits, estimated at 8 units a letter plus margins: a name of
    // four letters needs a box wider than 40. Elsewhere the tooltip and the legend give the name.
    if (w > 8.0 * static_cast<double>(s->name.size()) + 8) {
      p.body += "<text x=\"" + px(x0 + 4) + "\" y=\"" + px(top + 12) + "\">" + esc(s->name) + "</text>";
    }
    p.body += "<title>" + esc(s->name) + frame + ": " + num(s->durUs, 1) + " &#181;s, from " +
              num((s->startUs - t0) / 1000.0, 3) + " ms</title></g>";
  }
  // Restarts and recoveries within the time shown: a line across the lanes.
  for (const TimelineInstant& i : instants) {
    // Events outside the steps shown have no place on this axis and would fall outside the plot.
    if (i.atUs < t0 || i.atUs > t1) continue;
    const double x = p.x((i.atUs - t0) / 1000.0);
    const std::string frame = i.frame >= 0 ? ", frame " + std::to_string(i.frame) : "";
    p.body += "<g class=\"mark instant\"><line x1=\"" + px(x) + "\" x2=\"" + px(x) + "\" y1=\"" + px(p.top) +
              "\" y2=\"" + px(p.height - p.bottom) + "\"/><path d=\"M" + px(x) + " " + px(p.top - 6) + "l5 6l-5 6l-5 -6z\"/>"
              "<title>" + esc(i.name) + frame + " (" + esc(i.thread) + "), at " +
              num((i.atUs - t0) / 1000.0, 3) + " ms</title></g>";
  }
  p.yTicks = false;
  legend.clear();
  // Goes by order of first appearance, not by the map's alphabetical order, so the legend follows
  // the colours of the table.
  for (const std::string& name : names) {
    legend += "<span><i class=\"sw box c" + std::to_string(colours[name]) + "\"></i>" + esc(name) + "</span>";
  }
  caption = first < 0 ? "Init and what follows it"
                      : "frames " + std::to_string(first) + " to " + std::to_string(first + kFrames - 1) +
                            " with what comes before them";
  return p.svg("timeline", "timeline of the first frames", "milliseconds from the first step shown", "");
}

// ---- Sections ----

// Frames up to this size carry their samples for the pictures' readout (6 bytes of page a pixel).
constexpr uint64_t kMaxReadoutPixels = uint64_t{1} << 20;

// The class names here are the ones the builders write, so a rename needs both sides. Some colours
// are repeated elsewhere: the legends in latencySection name the stroke colours directly, and the
// gradient of `.scale` is the five stops of heat() in hex, evenly spaced as they are there.
// `path.line` takes away the fill that series classes such as `.latency` set, which works because
// it is the more specific rule.
const char* kStyle = R"css(
:root{--ink:#1d2430;--muted:#5b6675;--line:#d9dee6;--card:#fff;--bg:#f3f5f8;--accent:#2f6fde}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans",sans-serif}
header{background:#18202c;color:#fff;padding:18px 28px}
header h1{margin:0;font-size:20px;font-weight:600}
header .sub{color:#b7c1cf;margin-top:4px;font-size:13px;word-break:break-all}
main{max-width:1200px;margin:0 auto;padding:18px 20px 40px}
section{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:16px 20px;margin:16px 0}
h2{font-size:16px;margin:0 0 10px}
h3{font-size:14px;margin:14px 0 6px;color:var(--muted);font-weight:600}
.status{display:inline-block;padding:3px 10px;border-radius:12px;font-weight:600;margin-left:10px;font-size:13px}
.ok{background:#d8f3e0;color:#13612e}.warn{background:#fff0c8;color:#7a5300}.bad{background:#fde0de;color:#9b1c12}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(150px,1fr));gap:10px;margin:4px 0 12px}
.card{border:1px solid var(--line);border-radius:6px;padding:8px 12px}
.card .v{font-size:18px;font-weight:600;font-variant-numeric:tabular-nums}
.card .k{color:var(--muted);font-size:12px}
table{border-collapse:collapse;width:100%}
td,th{padding:4px 8px;border-bottom:1px solid var(--line);text-align:left;vertical-align:top}
th{color:var(--muted);font-weight:500;width:170px;white-space:nowrap}
code,pre,.log td{font-family:ui-monospace,"DejaVu Sans Mono",Menlo,monospace;font-size:12.5px}
pre{background:#f6f8fa;border:1px solid var(--line);border-radius:6px;padding:10px;overflow:auto;max-height:420px}
td code{word-break:break-all}
svg.plot{width:100%;height:auto;display:block}
.grid{stroke:#e6e9ef}.axis{stroke:#8a94a3}
.tick{fill:#5b6675;font-size:11px}.label{fill:#3a4452;font-size:12px}
path.line{fill:none;stroke-width:1.3}.band{stroke:none;opacity:.25}
.latency{stroke:#2f6fde;fill:#2f6fde}.band.latency{fill:#2f6fde}
circle.latency{stroke:none}
.failed{stroke:#d12c1f;stroke-width:2.2;fill:none}.restart{stroke:#c2417f;stroke-width:2;fill:none}
.recovery{stroke:#e98a00;stroke-width:1.5;stroke-dasharray:4 3}.recovery.short{stroke-dasharray:none}
.p50,.p90,.p99,.equal{stroke-width:1.2;stroke-dasharray:6 4}
.p50{stroke:#1a9a5c}.p90{stroke:#a05bd6}.p99{stroke:#d12c1f}.equal{stroke:#8a94a3}
text.level{stroke:none;font-size:11px}text.p50{fill:#1a9a5c}text.p90{fill:#a05bd6}text.p99{fill:#d12c1f}text.equal{fill:#5b6675}
.bar{fill:#2f6fde;opacity:.8}.bar:hover{opacity:1}
.psnr{stroke:#1a9a5c;fill:#1a9a5c}.band.psnr{fill:#1a9a5c}circle.psnr{stroke:none}
.ssim{stroke:#a05bd6;fill:#a05bd6}.band.ssim{fill:#a05bd6}circle.ssim{stroke:none}
.worst{fill:none;stroke:#d12c1f;stroke-width:2}
.hover{fill:transparent}.hover:hover{fill:rgba(47,111,222,.08)}
circle.mark:hover{stroke:#000;stroke-width:1}
.legend{color:var(--muted);font-size:12px;margin:4px 0 0}
.legend span{margin-right:16px;white-space:nowrap}
.sw{display:inline-block;width:18px;height:3px;vertical-align:middle;margin-right:5px}
.instant line{stroke:#e98a00;stroke-width:1.5;stroke-dasharray:4 3}.instant path{fill:#e98a00}
.span rect{stroke:#fff;stroke-width:.5}.span text{font-size:11px;fill:#fff;pointer-events:none}
.sw.box{height:10px;width:12px;border-radius:2px}
.pics{display:grid;grid-template-columns:minmax(0,1fr) minmax(0,1fr);gap:12px}
.pics figure{margin:0;min-width:0}
.pics .box{overflow:auto;border:1px solid var(--line);background:#222;max-height:560px}
.pics img{display:block;width:100%;height:auto;image-rendering:pixelated;image-rendering:crisp-edges}
.pics figcaption{color:var(--muted);font-size:12px;margin-top:4px}
.zoom{margin:6px 0 10px}#readout{display:block;margin-top:4px;min-height:1.4em;font-variant-numeric:tabular-nums;color:var(--ink)}.zoom button{font:inherit;border:1px solid var(--line);background:#fff;border-radius:4px;padding:2px 10px;margin-right:4px;cursor:pointer}
.zoom button.on{background:var(--accent);color:#fff;border-color:var(--accent)}
.scale{display:inline-block;width:160px;height:10px;vertical-align:middle;margin:0 6px;border:1px solid var(--line);
background:linear-gradient(90deg,#000004,#57106e,#bc3754,#f98e09,#fcffa4)}
.prio{display:inline-block;min-width:18px;text-align:center;border-radius:3px;font-weight:600}
.pE,.pF{background:#fde0de;color:#9b1c12}.pW{background:#fff0c8;color:#7a5300}.pI,.pD,.pV{background:#eef1f5;color:#5b6675}
.empty{color:var(--muted);font-style:italic}
.log td.n{color:var(--muted);text-align:right;width:48px}.log td:nth-child(3){white-space:nowrap;width:150px}
details summary{cursor:pointer;color:var(--accent);margin:6px 0}
)css";

// Switches the worst frame's pictures between fitting the page and whole multiples of their
// pixels, and keeps the four views on the same spot while one is scrolled.
const char* kScript = R"js(
(function(){
  var pics=document.querySelector('.pics');
  if(!pics)return;
  var imgs=pics.querySelectorAll('img'),boxes=pics.querySelectorAll('.box'),buttons=document.querySelectorAll('.zoom button');
  buttons.forEach(function(b){b.addEventListener('click',function(){
    var z=Number(b.dataset.zoom);
    imgs.forEach(function(i){i.style.width=z>0?(i.naturalWidth*z)+'px':'100%';i.style.maxWidth=z>0?'none':'100%';});
    buttons.forEach(function(o){o.classList.toggle('on',o===b);});
  });});
  // The readout: the pixel under the pointer, with each frame's 16-bit sample where the page
  // holds them (little-endian, base64).
  var readout=document.getElementById('readout'),samples=[];
  document.querySelectorAll('script.samples').forEach(function(e){
    var text=atob(e.textContent.trim()),bytes=new Uint8Array(text.length);
    for(var i=0;i<text.length;i++)bytes[i]=text.charCodeAt(i);
    samples.push({label:e.dataset.label,view:new DataView(bytes.buffer)});
  });
  imgs.forEach(function(img){img.addEventListener('mousemove',function(ev){
    var r=img.getBoundingClientRect(),w=img.naturalWidth,h=img.naturalHeight;
    var x=Math.floor((ev.clientX-r.left)*w/r.width),y=Math.floor((ev.clientY-r.top)*h/r.height);
    if(x<0||y<0||x>=w||y>=h)return;
    var text='x '+x+', y '+y,values=samples.map(function(s){return s.view.getUint16(2*(y*w+x),true);});
    if(values.length===3){
      text+=': '+samples.map(function(s,i){return s.label+' '+values[i];}).join(', ')+
            ', |difference| '+Math.abs(values[1]-values[2]);
    }
    readout.textContent=text;
  });});
  var busy=false;
  boxes.forEach(function(box){box.addEventListener('scroll',function(){
    if(busy)return;busy=true;
    boxes.forEach(function(o){if(o!==box){o.scrollLeft=box.scrollLeft;o.scrollTop=box.scrollTop;}});
    busy=false;
  });});
})();
)js";

// Both arguments go in as markup, so callers escape plain text themselves. The same holds for
// card().
std::string row(const std::string& key, const std::string& valueHtml) {
  return "<tr><th>" + key + "</th><td>" + valueHtml + "</td></tr>";
}

std::string card(const std::string& key, const std::string& valueHtml) {
  return "<div class=\"card\"><div class=\"v\">" + valueHtml + "</div><div class=\"k\">" + key + "</div></div>";
}

std::string runSection(const RunReport& r) {
  // Code 3 has a colour of its own between success and failure; the other nonzero codes count as
  // bad.
  const char* cls = r.exitCode == 0 ? "ok" : r.exitCode == 3 ? "warn" : "bad";
  std::string s = "<section id=\"run\"><h2>The run<span class=\"status " + std::string(cls) + "\">exit code " +
                  std::to_string(r.exitCode) + ": " + esc(r.exitMeaning) + "</span></h2>";
  const nlohmann::ordered_json& j = r.summary;
  // Looks up a value two levels deep and gives a null pointer if a part is missing. The tests come
  // first because indexing a constant JSON object with an absent key is undefined. The pointer
  // refers into the report's summary and lives as long as it does.
  auto get = [&j](const char* a, const char* b) -> const nlohmann::ordered_json* {
    if (!j.contains(a) || !j[a].is_object() || !j[a].contains(b)) return nullptr;
    return &j[a][b];
  };
  s += "<div class=\"cards\">";
  // `requested` is read without a test of its own: a summary that holds frames.done must hold it
  // too. Cards for absent values are simply left out.
  if (const auto* done = get("frames", "done")) {
    s += card("frames done of " + get("frames", "requested")->dump(), done->dump());
  }
  if (const auto* failed = get("frames", "failedCalls")) s += card("failed calls", failed->dump());
  uint64_t restarts = 0;
  for (const Recovery& rec : *r.recoveries) restarts += rec.restarts;
  s += card("restarts (" + std::to_string(r.recoveries->size()) + " frames recovered)", std::to_string(restarts));
  if (const auto* fps = get("frames", "framesPerSecond")) s += card("frames per second", num(fps->get<double>(), 1));
  for (const char* k : {"p50", "p90", "p99"}) {
    if (const auto* v = get("latencyMs", k)) s += card(std::string(k) + " latency", ms(v->get<double>()));
  }
  if (r.quality != nullptr && r.quality->frames > 0) {
    // Computed from the squared errors of the whole run together, so it is not the mean of the
    // per-frame figures: a few poor frames pull it down more than they would pull an average.
    const double db = psnrDb(r.quality->sumSquares, r.quality->pixels, r.bitWidth);
    s += card("PSNR against the " + esc(r.referenceLabel), num(db, 2) + (std::isinf(db) ? "" : " dB"));
    // Without a mean, both it and the lowest value are shown as n/a.
    const std::optional<double> mean = r.quality->ssimMean();
    s += card("mean SSIM (lowest " + (mean ? num(r.quality->ssimLowest, 4) : std::string("n/a")) + ")",
              mean ? num(*mean, 4) : "n/a");
  }
  s += "</div><table>";
  s += row("tool", "quorvix-run " + esc(r.toolVersion));
  s += row("library", esc(r.libraryVersion));
  s += row("model", "<code>" + esc(r.model) + "</code>");
  s += row("input", "<code>" + esc(r.input) + "</code>");
  s += row("frame size", std::to_string(r.width) + " x " + std::to_string(r.height) + ", " +
                             std::to_string(r.bitWidth) + " significant bits");
  s += row("command line", "<code>" + esc(r.commandLine) + "</code>");
  if (!r.settings.empty()) s += row("settings", esc(r.settings));
  s += row("date", esc(r.date));
  s += row("exit code", std::to_string(r.exitCode) + ": " + esc(r.exitMeaning));
  // The messages are kept without their prefix, so it is put back here to match what appeared on
  // stderr.
  if (!r.said.empty()) {
    std::string lines;
    for (const std::string& line : r.said) {
      lines += (lines.empty() ? "" : "<br>") + std::string("<code>quorvix-run: ") + esc(line) + "</code>";
    }
    s += row("quorvix-run said", lines);
  }
  // Strings in the summary can hold bytes that are not UTF-8, such as a path. By default dump()
  // throws on those; the replace handler writes a replacement character, so the report still gets
  // made.
  s += "</table><details><summary>The summary as --json writes it</summary><pre>" +
       esc(r.summary.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) +
       "</pre></details></section>";
  return s;
}

std::string latencySection(const RunReport& r) {
  std::string s = "<section id=\"latency\"><h2>Latency of every frame call</h2>";
  // Returns a closed section, so the page stays well formed. It also spares the plots below from
  // running without data.
  if (r.calls->empty()) return s + "<p class=\"empty\">No frame call was made.</p></section>";
  s += latencyPlot(r);
  s += "<p class=\"legend\"><span><i class=\"sw\" style=\"background:#2f6fde\"></i>a call that succeeded" +
       std::string(r.calls->size() > kMaxPlotPoints
                       ? " (" + std::to_string(r.calls->size()) + " calls: the band is each bucket's minimum "
                         "to maximum, the line its mean)"
                       : "") +
       "</span>";
  // The legend explains a mark only if the plot has it, so a run without failures does not mention
  // them.
  const bool anyFailed = std::any_of(r.calls->begin(), r.calls->end(),
                                     [](const FrameCall& c) { return c.result != 0; });
  if (anyFailed) s += "<span><i class=\"sw\" style=\"background:#d12c1f\"></i>&#215; a failed call</span>";
  if (std::any_of(r.restartFrames.begin(), r.restartFrames.end(), [](int64_t f) { return f >= 0; })) {
    s += "<span><i class=\"sw\" style=\"background:#c2417f\"></i>&#9675; the DSP restarted during the call" +
         std::string(r.restartFrames.size() > kMaxEventLines ? " (ticks along the bottom)" : "") + "</span>";
  }
  if (!r.recoveries->empty()) {
    s += "<span><i class=\"sw\" style=\"background:#e98a00\"></i>a frame recovered after restarts" +
         std::string(r.recoveries->size() > kMaxEventLines ? " (ticks along the top)" : "") + "</span>";
  }
  s += "<span>dashed: p50, p90, p99 of the calls that succeeded</span></p>";
  s += "<h3>How the latencies spread</h3>" + histogramPlot(r) + "</section>";
  return s;
}

std::string qualitySection(const RunReport& r) {
  if (r.quality == nullptr || r.quality->perFrame.empty()) return "";
  std::string s = "<section id=\"quality\"><h2>Quality against the " + esc(r.qualityAgainst) + "</h2>";
  s += "<h3>PSNR per frame</h3>" + qualityPlot(r, true);
  s += "<h3>SSIM per frame (11x11 Gaussian window, sigma 1.5, at " + std::to_string(r.bitWidth) +
       " bits)</h3>" + qualityPlot(r, false);
  if (r.hasWorst && (r.width > kMaxPngSide || r.height > kMaxPngSide)) {
    s += "<p class=\"empty\" data-pictures=\"none\">No pictures of frame " + std::to_string(r.worstFrame) +
         ", the furthest from its " + esc(r.referenceLabel) + ": a frame of " + std::to_string(r.width) + "x" +
         std::to_string(r.height) + " is larger than a picture of the page can be (" +
         std::to_string(kMaxPngSide) + " pixels a side).</p>";
  } else if (r.hasWorst && r.worstInput != nullptr && r.worstOutput != nullptr && r.worstReference != nullptr) {
    uint32_t largest = 0;
    size_t at = 0;
    const std::string heatmap = heatUri(*r.worstOutput, *r.worstReference, largest, at);
    const Comparison::FrameQuality& fq = r.quality->perFrame[std::min(r.worstFrame, uint64_t{r.quality->perFrame.size() - 1})];
    s += "<h3>Frame " + std::to_string(r.worstFrame) + ", the furthest from its " + esc(r.referenceLabel) +
         " (SSIM " + num(fq.ssim, 4) + ", PSNR " + num(fq.psnrDb, 2) + (std::isinf(fq.psnrDb) ? "" : " dB") +
         ")</h3>";
    s += "<div class=\"zoom\">Zoom: <button data-zoom=\"0\" class=\"on\">fit</button><button data-zoom=\"1\">1:1"
         "</button><button data-zoom=\"2\">2&#215;</button><button data-zoom=\"4\">4&#215;</button>"
         "<button data-zoom=\"8\">8&#215;</button> (one screen pixel per frame pixel at 1:1; the views "
         "scroll together) <span id=\"readout\" data-frame=\"" + std::to_string(r.worstFrame) +
         "\">point at a picture for the pixel's values</span></div>";
    // The frames' own samples, for the readout, where they keep the page small enough.
    if (static_cast<uint64_t>(r.width) * r.height <= kMaxReadoutPixels) {
      auto samples = [&](const char* id, const Image& image, const std::string& label) {
        std::string bytes(image.pixels.size() * 2, '\0');
        for (size_t i = 0; i < image.pixels.size(); ++i) {
          bytes[2 * i] = static_cast<char>(image.pixels[i] & 0xff);
          bytes[2 * i + 1] = static_cast<char>(image.pixels[i] >> 8);
        }
        return "<script type=\"application/octet-stream\" class=\"samples\" data-of=\"" + std::string(id) +
               "\" data-label=\"" + esc(label) + "\">" + base64(bytes) + "</script>";
      };
      s += samples("input", *r.worstInput, "input") + samples("output", *r.worstOutput, "output") +
           samples("reference", *r.worstReference, r.referenceLabel);
    }
    const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
    // `caption` is markup; `what` the same as plain text, for the picture's tooltip.
    auto figure = [&](const std::string& id, const std::string& uri, const std::string& what,
                      const std::string& caption) {
      if (uri.empty()) {
        return "<figure><div class=\"box\">(this picture could not be drawn)</div><figcaption>" + caption +
               "</figcaption></figure>";
      }
      return "<figure><div class=\"box\"><img data-picture=\"" + id + "\" alt=\"" + esc(what) +
             "\" title=\"" + esc(what) + "\" width=\"" + std::to_string(r.width) + "\" height=\"" +
             std::to_string(r.height) + "\" src=\"" + uri + "\"></div><figcaption>" + caption +
             "</figcaption></figure>";
    };
    const std::string largestAt =
        largest == 0 ? " (equal)"
                     : "; the largest first at x " + std::to_string(at % r.width) + ", y " +
                           std::to_string(at / r.width) + ": output " + std::to_string(r.worstOutput->pixels[at]) +
                           ", " + r.referenceLabel + " " + std::to_string(r.worstReference->pixels[at]);
    const std::string difference = "|output - " + r.referenceLabel + "| in sample values";
    s += "<div class=\"pics\">";
    s += figure("input", grayUri(*r.worstInput, r.bitWidth), "input", "input, " + size);
    s += figure("output", grayUri(*r.worstOutput, r.bitWidth), "output", "output");
    s += figure("reference", grayUri(*r.worstReference, r.bitWidth), r.referenceLabel, esc(r.referenceLabel));
    s += figure("difference", heatmap, difference + ", 0 to " + std::to_string(largest) + largestAt,
                esc(difference) + ": 0<span class=\"scale\"></span>" + std::to_string(largest) + esc(largestAt));
    s += "</div>";
  }
  return s + "</section>";
}

std::string timelineSection(const RunReport& r) {
  if (r.timeline.empty()) return "";
  std::string caption, legend;
  // `legend` comes back as markup and `caption` as plain text, so just the caption is escaped
  // below. An empty plot drops the whole section with it.
  const std::string svg = timelinePlot(r.timeline, r.timelineInstants, caption, legend);
  if (svg.empty()) return "";
  return "<section id=\"timeline\"><h2>Where the first frames' time goes</h2><p class=\"legend\">" +
         esc(caption) + "; one lane per thread, a step inside another drawn below it, a restart or "
         "recovery as an orange line. --trace writes the whole run for Perfetto's viewer or "
         "chrome://tracing.</p>" + svg + "<p class=\"legend\">" + legend + "</p></section>";
}

// Rows of the log, each with its line number in the run's log (from `first`).
std::string logRows(const std::vector<LogRecord>& records, bool failuresOnly, uint64_t first = 1) {
  std::string s;
  // The number follows the position in the full list, so a row in the failures table carries the
  // same number as in the table of all lines. Passing 0 as `first` leaves the column blank.
  for (size_t i = 0; i < records.size(); ++i) {
    const LogRecord& rec = records[i];
    if (failuresOnly && !rec.failure) continue;
    const char p = std::string("VDIWEF").find(rec.priority) == std::string::npos ? 'I' : rec.priority;
    s += "<tr><td class=\"n\">" + (first == 0 ? std::string() : std::to_string(first + i)) +
         "</td><td><span class=\"prio p" + std::string(1, p) + "\">" + std::string(1, p) +
         "</span></td><td>" + esc(rec.tag) + "</td><td>" + esc(rec.text) + "</td></tr>";
  }
  return s;
}

std::string logSection(const RunReport& r) {
  std::string s = "<section id=\"log\"><h2>The library's log</h2>";
  // When the log went elsewhere, the section says so with the text the caller supplied in place of
  // the tables.
  if (!r.logKept) return s + "<p class=\"empty\">" + esc(r.logWhere) + "</p></section>";
  // The failures past the kept lines have no known line number.
  const std::string failures = logRows(r.log, true) + logRows(r.laterFailures, true, 0);
  // Failures are shown ahead of the full log, so that they are not lost among ordinary lines.
  // Those within the kept part appear in both tables.
  s += "<h3>Failures (the library's lines at error priority, less the System library loader's "
       "trace line that every Init writes there)</h3>";
  s += failures.empty() ? "<p class=\"empty\">The library logged no failure.</p>"
                        : "<table class=\"log failures\">" + failures + "</table>";
  s += "<h3>Every line, in order</h3>";
  s += r.log.empty() ? "<p class=\"empty\">The library logged nothing.</p>"
                     : "<table class=\"log\">" + logRows(r.log, false) + "</table>";
  // The count includes failures that were set aside after the limit, since their lines are missing
  // from the full table as well.
  if (r.logDropped > 0) {
    s += "<p class=\"empty\">" + std::to_string(r.logDropped) +
         " later lines are not kept here (the failures among them are, above); --log-file keeps every line.</p>";
  }
  return s + "</section>";
}

}  // namespace

// Keeps the beginning of the log and, past the limit, just the failures. Both lists stop at kKept
// entries, so memory stays bounded however long the run is. A null tag is stored as an empty one.
void LogKeeper::add(char priority, const char* tag, std::string text, bool failure) {
  LogRecord r{priority, tag != nullptr ? tag : "", std::move(text), failure};
  if (records.size() < kKept) {
    records.push_back(std::move(r));
    return;
  }
  // Counts every line that did not fit the main list, whether or not it is kept as a failure
  // below.
  ++dropped;
  if (failure && laterFailures.size() < kKept) {
    laterFailures.push_back(std::move(r));
  }
}

// Returns the page as one string and writes nothing itself. `r.calls` and `r.recoveries` must
// point to lists, which may be empty; `r.quality` and the worst-frame pictures may be null, and
// their parts are then left out.
std::string renderReport(const RunReport& r) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      // Nothing the page needs comes from outside it; the policy makes sure of that in the reader's
      // browser too.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
      "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<link rel=\"icon\" href=\"data:,\">"
      "<title>quorvix-run: " + esc(r.input) + ", exit code " + std::to_string(r.exitCode) + "</title><style>" +
      kStyle + spanColourStyle() + "</style></head><body><header><h1>quorvix-run report</h1><div class=\"sub\">" + esc(r.input) +
      " &#183; " + esc(r.model) + " &#183; " + esc(r.date) + "</div></header><main>";
  // The order of reading: outcome first, then speed, quality, the timeline and the log. A section
  // with nothing to show may add an empty string, so no separators are needed.
  html += runSection(r);
  html += latencySection(r);
  html += qualitySection(r);
  html += timelineSection(r);
  html += logSection(r);
  // The script runs as soon as it is parsed and looks up the pictures and samples at once, so it
  // has to come after the sections that hold them.
  html += "</main><script>" + std::string(kScript) + "</script></body></html>\n";
  return html;
}

}  // namespace quorvix_run
