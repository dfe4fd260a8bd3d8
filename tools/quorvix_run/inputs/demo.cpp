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
                    std::string& error) {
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

Image addNoise(const Image& clean, double sigma, uint64_t seed, uint32_t bitWidth) {
  const double peak = static_cast<double>((uint64_t{1} << (bitWidth > 16 ? 16 : bitWidth)) - 1);
  // splitmix64, then Box-Muller: the C++ library's distributions differ between implementations.
  uint64_t state = seed;
  auto next = [&state]() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  auto uniform = [&next]() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; };
  Image noisy = clean;
  for (size_t i = 0; i < noisy.pixels.size(); i += 2) {
    const double r = std::sqrt(-2.0 * std::log(uniform())), t = 6.283185307179586 * uniform();
    const double pair[2] = {r * std::cos(t), r * std::sin(t)};
    for (size_t k = 0; k < 2 && i + k < noisy.pixels.size(); ++k) {
      const double value = clean.pixels[i + k] + sigma * pair[k];
      noisy.pixels[i + k] = static_cast<uint16_t>(std::lround(std::clamp(value, 0.0, peak)));
    }
  }
  return noisy;
}

}  // namespace quorvix_run
