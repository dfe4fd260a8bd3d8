// The report's data: its text made safe for HTML, its numbers, and its pictures as data URIs.
#include "report_parts.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace quorvix_run {
namespace report_parts {
namespace {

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

std::string pngUri(uint32_t width, uint32_t height, int channels, const std::vector<uint8_t>& pixels) {
  std::string bytes;
  if (!encodePng(width, height, channels, pixels.data(), &bytes)) return "";
  return "data:image/png;base64," + base64(bytes);
}


// A perceptually ordered dark-to-bright colour scale (black, purple, red, orange, pale yellow).
struct Rgb {
  uint8_t r, g, b;
};
Rgb heat(double t) {
  static constexpr Rgb kStops[] = {{0, 0, 4}, {87, 16, 110}, {188, 55, 84}, {249, 142, 9}, {252, 255, 164}};
  constexpr int kLast = static_cast<int>(sizeof kStops / sizeof kStops[0]) - 1;
  t = std::clamp(t, 0.0, 1.0) * kLast;
  const int i = std::min(static_cast<int>(t), kLast - 1);
  const double f = t - i;
  auto mix = [f](uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::lround(a + (b - a) * f)); };
  return {mix(kStops[i].r, kStops[i + 1].r), mix(kStops[i].g, kStops[i + 1].g),
          mix(kStops[i].b, kStops[i + 1].b)};
}


}  // namespace

// ---- Text ----

// HTML text of `s`: markup characters escaped, and bytes that are not UTF-8 (a file name is
// bytes) replaced by U+FFFD, so that the page stays valid whatever a path or a log line holds.
std::string esc(const std::string& s) {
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
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    }
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    ok = ok && !(n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
         !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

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

std::string ms(double v) { return num(v, v < 10 ? 3 : v < 100 ? 2 : 1) + " ms"; }

std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (two ? static_cast<uint8_t>(bytes[i + 1]) << 8 : 0);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], two ? kDigits[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

// A frame as 8-bit grey, its samples of `bitWidth` bits scaled to 0 to 255.
std::string grayUri(const Image& image, int bitWidth) {
  const uint32_t peak = (uint32_t{1} << bitWidth) - 1;
  std::vector<uint8_t> g(image.pixels.size());
  for (size_t i = 0; i < g.size(); ++i) {
    g[i] = static_cast<uint8_t>((std::min<uint32_t>(image.pixels[i], peak) * 255 + peak / 2) / peak);
  }
  return pngUri(image.width, image.height, 1, g);
}

// |a - b| on the colour scale, the largest difference brightest; `largest` is where the first
// of the largest differences is.
std::string heatUri(const Image& a, const Image& b, uint32_t& largest, size_t& at) {
  largest = 0;
  at = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const auto d = static_cast<uint32_t>(std::abs(a.pixels[i] - b.pixels[i]));
    if (d > largest) largest = d, at = i;
  }
  std::vector<uint8_t> rgb(a.pixels.size() * 3);
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const uint32_t d = static_cast<uint32_t>(std::abs(a.pixels[i] - b.pixels[i]));
    const Rgb c = heat(largest == 0 ? 0.0 : static_cast<double>(d) / largest);
    rgb[3 * i] = c.r, rgb[3 * i + 1] = c.g, rgb[3 * i + 2] = c.b;
  }
  return pngUri(a.width, a.height, 3, rgb);
}

}  // namespace report_parts
}  // namespace quorvix_run
