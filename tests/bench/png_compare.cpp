// quorvix-png-compare: how fast and how small the PNG encoders at hand write a 16-bit frame of
// the kind quorvix-run writes, so that its encoder settings are chosen by measurement.
//
//   quorvix-png-compare [width height [repetitions]]     (default 3840 2160 5)
//
// Frames: the demo's test chart with its default noise (8 % of the range) at 16 and at 10 bits,
// each as captured and after the demo model's 3 x 3 blur (what `quorvix-run -o x.png` writes).
// Encoders, each into memory: libpng at zlib levels and PNG filters (its default is level 6 with
// the adaptive choice among all five filters), libspng over the same zlib, and libdeflate's zlib
// stream behind a PNG container written here. Every PNG is read back with libpng and must give
// the frame's samples exactly; the program exits 1 if one does not.
//
// Prints one table row per encoder and frame: the least encode time of the repetitions, MB/s of
// raw samples, the PNG's size as a percentage of the raw 2 bytes per pixel.
#include <libdeflate.h>
#include <png.h>
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "band_pool.h"
#include "demo.h"
#include "reference_model.h"

namespace {

using Bytes = std::vector<uint8_t>;
using quorvix_run::Image;

// Both callbacks are handed to libpng with a Bytes vector as the I/O pointer. write only appends,
// so the vector must be empty when an encode starts; main clears it before each repetition.
struct MemoryWriter {
  static void write(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
  }
  // Has nothing to do, but must exist: given a null flush, libpng would install its own, which
  // treats the I/O pointer as a FILE*.
  static void flush(png_structp) {}
};

// libpng requires that an error handler does not return. The jump lands at the setjmp of whichever
// function is using `png`, and the 1 makes that setjmp take its failure branch.
void pngFail(png_structp png, png_const_charp message) {
  std::fprintf(stderr, "libpng: %s\n", message);
  png_longjmp(png, 1);
}

// A negative level, filters or strategy skips the matching setter, so -1, -1, -1 measures libpng's
// own defaults. Appends the PNG to `out`; after an error `out` may hold part of one.
bool encodeLibpng(const Image& image, int level, int filters, int strategy, Bytes& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, nullptr);
  png_infop info = png_create_info_struct(png);
  // One pointer per row into the image's own samples, with no copy. The vector is complete before
  // setjmp and unchanged after it, so it is still intact when an error jumps back.
  std::vector<png_bytep> rows(image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(
        const_cast<uint16_t*>(image.pixels.data() + size_t{y} * image.width));
  }
  // Returns 0 when first called; an error in any libpng call below comes back here with 1.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, MemoryWriter::write, MemoryWriter::flush);
  png_set_IHDR(png, info, image.width, image.height, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (level >= 0) png_set_compression_level(png, level);
  // `filters` is a bit mask: a single bit forces that filter on the rows, several let libpng pick
  // one per row.
  if (filters >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  if (strategy >= 0) png_set_compression_strategy(png, strategy);
  png_write_info(png, info);
  // PNG stores 16-bit samples high byte first, while a little-endian host holds 0x1234 as 34 12.
  // The swap has to be set before the rows are written, and is done in libpng's row buffer, so the
  // image stays as it was.
  png_set_swap(png);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Hands libspng the whole image in one call. Unlike encodeLibpng it replaces what `out` held, and
// the copy out of libspng's buffer is part of the measured time.
bool encodeSpng(const Image& image, int level, int filters, Bytes& out) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (ctx == nullptr) return false;
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 16;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  spng_set_ihdr(ctx, &ihdr);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, filters);
  // The length is in bytes, two per sample. SPNG_FMT_PNG takes samples in the host's byte order,
  // so no swap is asked for, and FINALIZE completes the file in this same call.
  int error = spng_encode_image(ctx, image.pixels.data(), image.pixels.size() * 2, SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE);
  size_t size = 0;
  // The buffer becomes the caller's, hence the free below once it is copied. If fetching it fails,
  // `error` is overwritten with that reason, so the message covers both steps.
  void* png = error == 0 ? spng_get_png_buffer(ctx, &size, &error) : nullptr;
  if (png != nullptr) {
    out.assign(static_cast<uint8_t*>(png), static_cast<uint8_t*>(png) + size);
    std::free(png);
  } else {
    std::fprintf(stderr, "libspng: %s\n", spng_strerror(error));
  }
  spng_ctx_free(ctx);
  return png != nullptr;
}

// Big-endian, as PNG wants its integers: 3840 (0x0F00) becomes 00 00 0F 00.
void put32(Bytes& out, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

// Appends length, type, data and CRC. The length counts the data alone, but the CRC covers type
// and data, so `start` is taken after the length is written. With no data, as for IEND, the CRC
// runs over just the four type bytes.
void chunk(Bytes& out, const char* type, const uint8_t* data, size_t length) {
  put32(out, static_cast<uint32_t>(length));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + length);
  put32(out, libdeflate_crc32(0, out.data() + start, length + 4));
}

// PNG filter type 1 (Sub) or 2 (Up) on big-endian 16-bit rows: two bytes per pixel.
bool encodeLibdeflate(const Image& image, int level, int filter, Bytes& out) {
  const size_t rowBytes = size_t{image.width} * 2;
  // Each row is preceded by a byte naming its filter: at width 3840 a row takes 7680 + 1 bytes.
  Bytes raw((rowBytes + 1) * image.height);
  // The zeros serve the first row, for which Up takes the row above as zero.
  Bytes previous(rowBytes, 0), current(rowBytes);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint16_t* row = image.pixels.data() + size_t{y} * image.width;
    for (uint32_t x = 0; x < image.width; ++x) {
      current[2 * x] = static_cast<uint8_t>(row[x] >> 8);
      current[2 * x + 1] = static_cast<uint8_t>(row[x]);
    }
    uint8_t* dst = raw.data() + y * (rowBytes + 1);
    dst[0] = static_cast<uint8_t>(filter);
    for (size_t i = 0; i < rowBytes; ++i) {
      // Filters work on bytes, but "left" is the same byte of the previous pixel, two back; the
      // first pixel has none and uses 0.
      const uint8_t left = i >= 2 ? current[i - 2] : 0;
      // The difference wraps modulo 256, and the decoder's sum wraps back: 5 with left 250 is
      // stored as 11, and 250 + 11 = 261 gives 5 again.
      dst[1 + i] = static_cast<uint8_t>(current[i] - (filter == 1 ? left : filter == 2 ? previous[i] : 0));
    }
    // Up needs the unfiltered bytes of the row above, which `current` still holds since the
    // filtered ones went to `raw`. The old `previous` is fully overwritten by the next row.
    previous.swap(current);
  }
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  if (compressor == nullptr) return false;
  // The bound is the largest stream this compressor can produce for the input; a result of 0 below
  // means the output did not fit.
  Bytes z(libdeflate_zlib_compress_bound(compressor, raw.size()));
  const size_t zSize = libdeflate_zlib_compress(compressor, raw.data(), raw.size(), z.data(), z.size());
  libdeflate_free_compressor(compressor);
  if (zSize == 0) return false;
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.assign(kSignature, kSignature + 8);
  Bytes ihdr;
  put32(ihdr, image.width);
  put32(ihdr, image.height);
  const uint8_t rest[5] = {16, 0, 0, 0, 0};  // 16 bits, grayscale, deflate, filters, no interlace
  ihdr.insert(ihdr.end(), rest, rest + 5);
  chunk(out, "IHDR", ihdr.data(), ihdr.size());
  chunk(out, "IDAT", z.data(), zSize);
  chunk(out, "IEND", nullptr, 0);
  return true;
}

// A read cursor over a PNG in memory; `at` is the offset of the next unread byte.
struct MemoryReader {
  const Bytes* bytes;
  size_t at;
  static void read(png_structp png, png_bytep data, png_size_t length) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // png_error does not return, so a truncated PNG never reaches the memcpy; it ends in the
    // setjmp branch of readPngSamples.
    if (r->at + length > r->bytes->size()) png_error(png, "read past the end");
    std::memcpy(data, r->bytes->data() + r->at, length);
    r->at += length;
  }
};

// Reads the PNG into `samples` (width x height 16-bit samples); false on any libpng error. No
// object with a destructor or a constructor that runs inlined lives in this function: setjmp's
// return would find their locals clobbered (gcc's -Wclobbered, seen in optimised builds).
bool readPngSamples(const Bytes& png, uint32_t width, uint32_t height, uint16_t* samples) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, nullptr);
  png_infop info = png_create_info_struct(p);
  MemoryReader reader{&png, 0};
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  png_set_read_fn(p, &reader, MemoryReader::read);
  png_read_info(p, info);
  // Checked before any row is read: `samples` has room for exactly width x height 16-bit samples,
  // and a PNG of another shape could write past its end.
  if (png_get_image_width(p, info) != width || png_get_image_height(p, info) != height ||
      png_get_bit_depth(p, info) != 16 || png_get_color_type(p, info) != PNG_COLOR_TYPE_GRAY) {
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  // Turns the file's big-endian samples back into host order, so that they compare directly with
  // the image's.
  png_set_swap(p);
  png_read_update_info(p, info);
  for (uint32_t y = 0; y < height; ++y) {
    png_read_row(p, reinterpret_cast<png_bytep>(samples + size_t{y} * width), nullptr);
  }
  // Reads on to IEND, so damage after the last row fails too.
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

// Whether libpng reads the PNG back as exactly the image's samples.
bool readsBackExactly(const Bytes& png, const Image& image) {
  std::vector<uint16_t> samples(image.pixels.size());
  return readPngSamples(png, image.width, image.height, samples.data()) &&
         samples == image.pixels;
}

struct Encoder {
  std::string name;
  std::function<bool(const Image&, Bytes&)> encode;
};

// Builds 37 entries: 25 for libpng, 6 for libspng and 6 for libdeflate, so the four frames give
// 148 table rows.
std::vector<Encoder> encoders() {
  std::vector<Encoder> list;
  list.push_back({"libpng default (level 6, all filters)",
                  [](const Image& i, Bytes& o) { return encodeLibpng(i, -1, -1, -1, o); }});
  const struct {
    const char* name;
    int mask;
  } filters[] = {{"all filters", PNG_ALL_FILTERS}, {"none", PNG_FILTER_NONE},
                 {"sub", PNG_FILTER_SUB},          {"up", PNG_FILTER_UP},
                 {"paeth", PNG_FILTER_PAETH}};
  for (int level : {1, 3, 9}) {
    for (const auto& f : filters) {
      // Copied so that the lambda captures a value: the entries outlive this function's local
      // `filters`.
      const int mask = f.mask;
      list.push_back({"libpng level " + std::to_string(level) + ", " + f.name,
                      [level, mask](const Image& i, Bytes& o) {
                        return encodeLibpng(i, level, mask, -1, o);
                      }});
    }
  }
  list.push_back({"libpng level 0 (stored), none",
                  [](const Image& i, Bytes& o) { return encodeLibpng(i, 0, PNG_FILTER_NONE, -1, o); }});
  // Indexes 1 to 4 leave out "all filters", so the order of the array above matters.
  for (const auto& f : {filters[1], filters[2], filters[3], filters[4]}) {
    const int mask = f.mask;
    // The last numbers here and below are zlib's strategies: 2 (Huffman only) looks for no
    // matches, 3 (RLE) only for repeats of the byte just before.
    list.push_back({std::string("libpng level 1, ") + f.name + ", Huffman only",
                    [mask](const Image& i, Bytes& o) { return encodeLibpng(i, 1, mask, 2, o); }});
    list.push_back({std::string("libpng level 1, ") + f.name + ", RLE",
                    [mask](const Image& i, Bytes& o) { return encodeLibpng(i, 1, mask, 3, o); }});
  }
  const struct {
    const char* name;
    int choice;
  } spngFilters[] = {{"all filters", SPNG_FILTER_CHOICE_ALL},
                     {"up", SPNG_FILTER_CHOICE_UP},
                     {"paeth", SPNG_FILTER_CHOICE_PAETH}};
  for (int level : {1, 6}) {
    for (const auto& f : spngFilters) {
      const int choice = f.choice;
      list.push_back({"libspng level " + std::to_string(level) + ", " + f.name,
                      [level, choice](const Image& i, Bytes& o) {
                        return encodeSpng(i, level, choice, o);
                      }});
    }
  }
  for (int level : {1, 3, 6}) {
    for (int filter : {1, 2}) {
      list.push_back({"libdeflate level " + std::to_string(level) + (filter == 1 ? ", sub" : ", up"),
                      [level, filter](const Image& i, Bytes& o) {
                        return encodeLibdeflate(i, level, filter, o);
                      }});
    }
  }
  return list;
}

// The copy gives `out` its dimensions and a pixel buffer apart from the source, so the blur's
// results do not feed into neighbouring pixels.
Image blurred(const Image& image, uint32_t bits) {
  Image out = image;
  ctxbin::Model blur{{1, 2, 1, 2, 4, 2, 1, 2, 1}, 8, 4};
  skel::BandPool callerOnly(0);
  skel::convolve(blur, image.pixels.data(), out.pixels.data(), image.width, image.height, bits, 1,
                 callerOnly, nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Width and height count only as a pair: a lone argument leaves both at their defaults. Text
  // that is not a number gives 0 and ends in the usage message.
  const uint32_t width = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[1])) : 3840;
  const uint32_t height = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 2160;
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  if (width == 0 || height == 0) {
    std::fprintf(stderr, "usage: %s [width height [repetitions]]\n", argv[0]);
    return 2;
  }
  struct Frame {
    std::string name;
    Image image;
  };
  std::vector<Frame> frames;
  for (uint32_t bits : {16u, 10u}) {
    const Image chart = quorvix_run::testChart(width, height, bits);
    // 8 % of the largest code: about 5243 at 16 bits (of 65535) and 82 at 10 bits (of 1023).
    const double sigma = 0.08 * static_cast<double>((uint32_t{1} << bits) - 1);
    Image noisy = quorvix_run::addNoise(chart, sigma, 1, bits);
    // Has to come before the next line, which moves the pixels out of `noisy`.
    frames.push_back({std::to_string(bits) + "-bit chart, blurred", blurred(noisy, bits)});
    frames.push_back({std::to_string(bits) + "-bit chart, noisy", std::move(noisy)});
  }

  bool allExact = true;
  std::printf("%ux%u, least of %d encodes into memory\n\n", width, height, repetitions);
  std::printf("| frame | encoder | ms | MB/s | size, %% of raw | reads back exactly |\n");
  std::printf("|---|---|---|---|---|---|\n");
  const double rawBytes = 2.0 * width * height;
  for (const Frame& frame : frames) {
    for (const Encoder& encoder : encoders()) {
      double best = 1e30;
      Bytes png;
      bool ok = true;
      for (int r = 0; r < repetitions && ok; ++r) {
        // Outside the timed span. It keeps the capacity, so later repetitions of an appending
        // encoder need not grow the vector again.
        png.clear();
        const auto start = std::chrono::steady_clock::now();
        ok = encoder.encode(frame.image, png);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        best = std::min(best, ms);
      }
      // Checks the PNG of the last repetition, after the timing. A failure marks the whole run but
      // does not stop the remaining rows.
      const bool exact = ok && readsBackExactly(png, frame.image);
      allExact = allExact && exact;
      // Bytes per millisecond over 1000 is MB/s: a 3840x2160 frame has 16,588,800 raw bytes, so
      // 100 ms gives about 166 MB/s.
      std::printf("| %s | %s | %.1f | %.0f | %.1f | %s |\n", frame.name.c_str(),
                  encoder.name.c_str(), best, rawBytes / best / 1e3,
                  100.0 * static_cast<double>(png.size()) / rawBytes, exact ? "yes" : "NO");
      // Shows each row as soon as it is measured, even when the output goes to a pipe or file.
      std::fflush(stdout);
    }
  }
  return allExact ? 0 : 1;
}
