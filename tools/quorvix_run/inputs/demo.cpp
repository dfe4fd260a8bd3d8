#include "demo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "ctxbin.h"
#include "read.h"

namespace quorvix_run {

bool modelInputSize(const std::string& contextPath, uint32_t& width, uint32_t& height,
                    std::string& error, bool* readFormat) {
  if (readFormat != nullptr) *readFormat = false;
  if (!contextFileReadable(contextPath, error)) return false;
  quorvix_files::ReadFailure failure;
  const int fd = quorvix_files::openRegularFile(contextPath, failure);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    error = contextPath + ": " + std::strerror(failure.openErrno != 0 ? failure.openErrno : EINVAL);
    if (fd >= 0) ::close(fd);
    return false;
  }
  // Mapped, not read: the parser looks at the graphs and leaves the payload's pages alone.
  const auto size = static_cast<size_t>(st.st_size);
  void* mapped = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) {
    error = contextPath + ": " + std::strerror(errno);
    return false;
  }
  static const uint8_t kNothing = 0;
  const uint8_t* bytes = mapped != nullptr ? static_cast<const uint8_t*>(mapped) : &kNothing;
  ctxbin::ContextBinary binary;
  std::string parseError;
  const bool parsed = ctxbin::parse(bytes, size, binary, parseError);
  if (mapped != nullptr) munmap(mapped, size);
  if (!parsed) {
    error = contextPath + ": not a context binary of the host emulator (" + parseError + ")";
    return false;
  }
  if (readFormat != nullptr) *readFormat = true;
  if (binary.graphs.empty() || binary.graphs[0].inputs.empty()) {
    error = contextPath + ": graph 0 has no input tensor";
    return false;
  }
  const std::vector<uint32_t>& dims = binary.graphs[0].inputs[0].dimensions;
  if (dims.size() != 4 || dims[0] != 1 || dims[3] != 1 || dims[1] == 0 || dims[2] == 0) {
    error = contextPath + ": graph 0's input is not a [1, height, width, 1] image";
    return false;
  }
  // The model's numbers size an allocation: hold them to the image files' limit first.
  if (!frameSizeFits(dims[2], dims[1])) {
    error = contextPath + ": graph 0's input [1, " + std::to_string(dims[1]) + ", " +
            std::to_string(dims[2]) + ", 1] is a " + std::to_string(dims[2]) + "x" +
            std::to_string(dims[1]) + " frame, outside the supported range (1 to 2^30 - 1 " +
            "pixels); give an image of your own for this model";
    return false;
  }
  height = dims[1];
  width = dims[2];
  return true;
}

bool contextFileReadable(const std::string& contextPath, std::string& error) {
  struct stat st {};
  if (stat(contextPath.c_str(), &st) != 0) {
    error = contextPath + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = contextPath + ": is a folder; give the context binary's file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = contextPath + ": is " +
            (S_ISFIFO(st.st_mode)  ? "a FIFO"
             : S_ISCHR(st.st_mode) ? "a character device"
             : S_ISBLK(st.st_mode) ? "a block device"
                                   : "not a regular file") +
            ", not a regular file; give the context binary's file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxContextBytes) {
    error = contextPath + ": " + std::to_string(st.st_size) + " bytes, more than the " +
            std::to_string(kMaxContextBytes) + " bytes of the largest context binary the "
            "library reads";
    return false;
  }
  return true;
}

Image testChart(uint32_t width, uint32_t height, uint32_t bitWidth) {
  const double peak = static_cast<double>((uint64_t{1} << (bitWidth > 16 ? 16 : bitWidth)) - 1);
  Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height);
  const double w = width, h = height;
  const double discX = w / 6, discY = h / 2, discR = std::min(w / 3, h / 2) * 0.35;
  const uint32_t square = std::max<uint32_t>(2, std::min(width, height) / 12);
  for (uint32_t y = 0; y < height; ++y) {
    const double v = y / h;
    for (uint32_t x = 0; x < width; ++x) {
      const double u = x / w;
      double level;  // 0 to 1
      if (v < 0.25) {
        level = u;  // the ramp
      } else if (v >= 0.75) {
        level = 0.1 + 0.8 * std::floor(u * 8) / 7;  // eight steps
      } else if (u < 1.0 / 3) {
        const double dx = x - discX, dy = y - discY;
        level = dx * dx + dy * dy <= discR * discR ? 0.85 : 0.3;
      } else if (u < 2.0 / 3) {
        level = ((x / square) + (y / square)) % 2 == 1 ? 0.7 : 0.3;
      } else {
        // Four groups of lines, spaced 3, 4, 5 and 6 pixels: vertical ones above the middle,
        // horizontal ones below it.
        const uint32_t left = width * 2 / 3;
        const uint32_t group = std::min<uint32_t>(3, (x - left) * 4 / (width - left));
        const uint32_t spacing = group + 3;
        const uint32_t along = v < 0.5 ? x : y;
        level = along % spacing == 0 ? 0.65 : 0.45;
      }
      image.pixels[static_cast<size_t>(y) * width + x] =
          static_cast<uint16_t>(std::lround(level * peak));
    }
  }
  return image;
}

namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The standard normal's quantile at p (0 < p < 1): a rational first guess, then one Halley step
// on erfc, which leaves it good to the last few bits of a double.
double normalQuantile(double p) {
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01,  -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  constexpr double kLow = 0.02425;
  double x;
  if (p < kLow || p > 1 - kLow) {
    const double q = std::sqrt(-2 * std::log(p < kLow ? p : 1 - p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    if (p > 1 - kLow) x = -x;
  } else {
    const double q = p - 0.5, r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  }
  const double e = 0.5 * std::erfc(-x / std::sqrt(2.0)) - p;
  const double u = e * std::sqrt(2 * 3.141592653589793) * std::exp(x * x / 2);
  return x - u / (1 + x * u / 2);
}

// A normal draw is one look-up of 16 random bits: the quantiles at the middles of 2^16 equal
// slices of probability. A frame's noise then costs about as much as copying it (the demo draws
// one a frame, on the reading threads), where two logarithms and a sine a pair of samples cost
// more than the frame's call. The draws are normal to the slices' resolution, a few hundredths of
// a deviation near the middle, and reach 4.2 deviations (beyond that lies 1 draw in 30,000).
constexpr unsigned kQuantileBits = 16;

const std::vector<double>& normalQuantiles() {
  static const std::vector<double> table = [] {
    std::vector<double> t(size_t{1} << kQuantileBits);
    const double n = static_cast<double>(t.size());
    for (size_t k = 0; k < t.size() / 2; ++k) {
      t[k] = normalQuantile((static_cast<double>(k) + 0.5) / n);
      t[t.size() - 1 - k] = -t[k];  // the distribution's symmetry, exact
    }
    return t;
  }();
  return table;
}

}  // namespace

uint64_t frameNoiseSeed(uint64_t seed, uint64_t frameIndex) {
  uint64_t state = seed ^ (frameIndex * 0xd1b54a32d192ed03ull);
  return splitmix64(state);
}

void addNoiseRows(const Image& clean, double sigma, uint64_t seed, uint32_t bitWidth,
                  uint32_t firstRow, uint32_t rows, uint16_t* out) {
  const double peak = static_cast<double>((uint64_t{1} << (bitWidth > 16 ? 16 : bitWidth)) - 1);
  const std::vector<double>& quantiles = normalQuantiles();
  const uint32_t width = clean.width;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t y = firstRow + r;
    // splitmix64 seeded by the row: the C++ library's generators and distributions differ
    // between implementations.
    uint64_t state = seed ^ (uint64_t{y} * 0x9e3779b97f4a7c15ull);
    splitmix64(state);
    const uint16_t* in = clean.pixels.data() + size_t{y} * width;
    uint16_t* to = out + size_t{r} * width;
    uint64_t bits = 0;
    for (uint32_t x = 0; x < width; ++x) {
      if (x % 4 == 0) bits = splitmix64(state);
      const double value = in[x] + sigma * quantiles[bits & 0xffff];
      bits >>= kQuantileBits;
      // Rounded to the nearest sample, halves up: the value is clamped to 0 or more first.
      to[x] = static_cast<uint16_t>(std::clamp(value, 0.0, peak) + 0.5);
    }
  }
}

Image addNoise(const Image& clean, double sigma, uint64_t seed, uint32_t bitWidth) {
  Image noisy{clean.width, clean.height, std::vector<uint16_t>(clean.pixels.size())};
  addNoiseRows(clean, sigma, seed, bitWidth, 0, clean.height, noisy.pixels.data());
  return noisy;
}

}  // namespace quorvix_run
