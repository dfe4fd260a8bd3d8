#include "tiff_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "read.h"
#include "write_failure.h"

namespace quorvix_run {
namespace {

// What libtiff said about one handle. Its messages go here and nowhere else: by default libtiff
// prints them on stderr, where they would stand beside the tool's own line about the file.
struct Messages {
  std::string error;    // the first error
  std::string warning;  // the first warning that means the file is damaged
  bool outOfMemory = false;  // an allocation of libtiff's own failed: no damage of the file's
};

// libtiff says a failed allocation in words only ("No space for data buffer at scanline ...",
// "Out of memory"); a limit of ours that a lying tag passes says "beyond the ... byte limit".
bool allocationFailed(const std::string& text) {
  for (const char* said : {"No space for", "Out of memory", "Cannot allocate", "Failed to allocate",
                           "Not enough memory"}) {
    if (text.find(said) != std::string::npos) return true;
  }
  return false;
}

std::string formatted(const char* module, const char* format, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, ap);
  return module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
}

int keepError(TIFF*, void* user, const char* module, const char* format, va_list ap) {
  auto* m = static_cast<Messages*>(user);
  if (m->error.empty()) {
    m->error = formatted(module, format, ap);
    m->outOfMemory = allocationFailed(m->error);
  }
  return 1;  // handled: libtiff's global handler, which prints, is not called
}

// libtiff reads on where a tag is bogus (a strip count it recomputes, a value out of range),
// and a frame decoded that way would be garbage that passes for a result: a warning is damage,
// except for a tag libtiff does not know, which cameras and scanners write freely.
int keepWarning(TIFF*, void* user, const char* module, const char* format, va_list ap) {
  auto* m = static_cast<Messages*>(user);
  const std::string text = formatted(module, format, ap);
  if (m->warning.empty() && text.find("Unknown field with tag") == std::string::npos) {
    m->warning = text;
  }
  return 1;
}

// Each handle's messages go to its own handlers; the few that libtiff says before a handle
// exists, or through its global handlers, would print on stderr. Those are silenced once: the
// failure they go with is still said in the tool's line.
TIFFOpenOptions* quietOptions(Messages& said) {
  static std::once_flag silenced;
  std::call_once(silenced, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, &said);
  TIFFOpenOptionsSetWarningHandlerExtR(options, keepWarning, &said);
  return options;
}

// libtiff on a descriptor of ours, read with pread, so that the file is opened as every input
// is (a regular file only, without waiting for a FIFO's writer) and nothing is mapped.
struct ReadHandle {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t size = 0;
  // The header's link to the first directory as libtiff is given it: a page's own directory,
  // so that opening the file reads that page at once. libtiff's way to a directory by its
  // offset (TIFFSetSubDirectory) numbers it by walking the chain from the first page, which
  // made a frame's read grow with the page count and a sequence's with its square.
  std::vector<uint8_t> link;  // empty: the file's own
  uint64_t linkAt = 0;
};

// `r`'s replacement link over the bytes [at, at + n) just read into `data`.
void patchLink(const ReadHandle& r, uint64_t at, uint8_t* data, size_t n) {
  for (size_t i = 0; i < r.link.size(); ++i) {
    const uint64_t byte = r.linkAt + i;
    if (byte >= at && byte < at + n) data[byte - at] = r.link[i];
  }
}

tmsize_t readProc(thandle_t h, void* data, tmsize_t n) {
  auto* r = static_cast<ReadHandle*>(h);
  size_t done = 0;
  while (done < static_cast<size_t>(n)) {
    const ssize_t got = pread(r->fd, static_cast<uint8_t*>(data) + done,
                              static_cast<size_t>(n) - done, static_cast<off_t>(r->offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  if (!r->link.empty()) patchLink(*r, r->offset, static_cast<uint8_t*>(data), done);
  r->offset += done;
  return static_cast<tmsize_t>(done);
}
tmsize_t noWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t seekRead(thandle_t h, toff_t offset, int whence) {
  auto* r = static_cast<ReadHandle*>(h);
  if (whence == SEEK_SET) r->offset = offset;
  else if (whence == SEEK_CUR) r->offset += offset;
  else r->offset = r->size + offset;
  return r->offset;
}
int noClose(thandle_t) { return 0; }
toff_t sizeRead(thandle_t h) { return static_cast<ReadHandle*>(h)->size; }
int noMap(thandle_t, void**, toff_t*) { return 0; }
void noUnmap(thandle_t, void*, toff_t) {}

// A TIFF open for reading; its descriptor, its libtiff handle and what libtiff said, released
// together.
class TiffFile {
 public:
  ~TiffFile() {
    if (tif_ != nullptr) TIFFClose(tif_);
    if (file_.fd >= 0) ::close(file_.fd);
  }
  // `firstDirectory`, where not 0: the directory read as the file's first (a page's).
  bool open(const std::string& path, std::string& error, uint64_t firstDirectory = 0) {
    path_ = path;
    quorvix_files::ReadFailure failure;
    file_.fd = quorvix_files::openRegularFile(path, failure);
    if (file_.fd < 0) {
      const int why = failure.openErrno != 0 ? failure.openErrno : failure.statErrno;
      error = path + (S_ISDIR(failure.mode) ? std::string(": is a folder; give an image file")
                      : failure.mode != 0   ? std::string(": is not a regular file; give an image file")
                                            : ": " + std::string(std::strerror(why)));
      return false;
    }
    struct stat st {};
    if (fstat(file_.fd, &st) != 0) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    file_.size = static_cast<uint64_t>(st.st_size);
    if (firstDirectory != 0 && !linkTo(firstDirectory)) {
      error = path + ": a page is no longer where it was; the file changed during the run";
      return false;
    }
    TIFFOpenOptions* options = quietOptions(said_);
    if (options == nullptr) {
      error = path + ": out of memory";
      return false;
    }
    // Whatever libtiff allocates on its own (the tables of a directory, a strip's compressed
    // bytes) comes from the file: more than the file's size is a lying tag.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options,
                                        static_cast<tmsize_t>(file_.size + (uint64_t{1} << 20)));
    // "m": nothing mapped; "c": an uncompressed strip is read as it is stored, not cut into
    // strips of its own (one table entry a row, for a header that claims a billion rows).
    tif_ = TIFFClientOpenExt(path.c_str(), "rmc", &file_, readProc, noWrite, seekRead, noClose,
                             sizeRead, noMap, noUnmap, options);
    TIFFOpenOptionsFree(options);
    if (tif_ == nullptr) {
      error = path + ": not a readable TIFF file (" +
              (said_.error.empty() ? std::string("libtiff refused it") : said_.error) +
              "); give an undamaged file";
      return false;
    }
    return intact(error);
  }
  TIFF* tif() const { return tif_; }
  uint64_t size() const { return file_.size; }

 private:
  // The header's byte order and kind, and the link to the first directory given as `offset`
  // in them: classic TIFF's 4 bytes at 4, BigTIFF's 8 at 8.
  bool linkTo(uint64_t offset) {
    uint8_t header[4];
    if (pread(file_.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
      return false;
    }
    const bool little = header[0] == 'I' && header[1] == 'I';
    if (!little && !(header[0] == 'M' && header[1] == 'M')) return false;
    const unsigned version = little ? header[2] | header[3] << 8 : header[2] << 8 | header[3];
    const size_t bytes = version == 43 ? 8 : version == 42 ? 4 : 0;
    if (bytes == 0 || (bytes == 4 && offset > UINT32_MAX)) return false;
    file_.link.resize(bytes);
    for (size_t i = 0; i < bytes; ++i) {
      file_.link[little ? i : bytes - 1 - i] = static_cast<uint8_t>(offset >> (8 * i));
    }
    file_.linkAt = bytes == 8 ? 8 : 4;
    return true;
  }

 public:
  // True when libtiff has said nothing that makes the file damaged; false, with the line.
  // Memory that libtiff could not get is no damage: it ends the run as every allocation does
  // that fails, with the run's out-of-memory line (thrown once libtiff has returned).
  bool intact(std::string& error) const {
    if (said_.outOfMemory) throw std::bad_alloc();
    const std::string& what = !said_.error.empty() ? said_.error : said_.warning;
    if (what.empty()) return true;
    error = path_ + ": " + page_ + "a damaged TIFF file (libtiff: " + what +
            "); give an undamaged file";
    return false;
  }
  // A page of several, named in the lines about damage: "page 3: ".
  void namePage(const std::string& name) { page_ = name + ": "; }

 private:
  std::string path_;
  std::string page_;
  ReadHandle file_;
  TIFF* tif_ = nullptr;
  Messages said_;
};

// Deflate expands its input at most about 1032 times; an LZW code of at least 9 bits stands for
// at most 4096 bytes, about 3641 times. A strip or tile that would need more than that of its
// stored bytes cannot hold them: its header lies, and no frame of its claimed size is allocated.
uint64_t maxExpansion(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_LZW:
      return 3641;
    default:
      return 1032;
  }
}

std::string pageName(uint64_t page) { return "page " + std::to_string(page + 1); }

// What a page holds where no Photometric tag is: libtiff leaves the field unset.
constexpr uint16_t kNoPhotometric = 0xffff;

// "8-bit RGB TIFF", "32-bit floating-point grayscale TIFF", "16-bit grayscale with 2 samples per
// pixel TIFF", "8-bit RGBA TIFF", "16-bit TIFF with no Photometric tag (...)".
std::string kindText(uint16_t bits, uint16_t format, uint16_t photometric, uint16_t samples) {
  if (photometric == kNoPhotometric) {
    return std::to_string(bits) + "-bit TIFF with no Photometric tag (it does not say whether 0 "
           "is black)";
  }
  std::string text = std::to_string(bits) + "-bit ";
  if (format == SAMPLEFORMAT_INT) text += "signed ";
  if (format == SAMPLEFORMAT_IEEEFP) text += "floating-point ";
  if (format == SAMPLEFORMAT_COMPLEXINT || format == SAMPLEFORMAT_COMPLEXIEEEFP) text += "complex ";
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK: text += "grayscale"; break;
    case PHOTOMETRIC_MINISWHITE: text += "grayscale (0 is white)"; break;
    case PHOTOMETRIC_RGB:
      text += samples == 3   ? "RGB"
              : samples == 4 ? "RGBA"
                             : "RGB with " + std::to_string(samples) + " samples per pixel";
      break;
    case PHOTOMETRIC_PALETTE: text += "palette"; break;
    case PHOTOMETRIC_MASK: text += "mask"; break;
    case PHOTOMETRIC_SEPARATED: text += "CMYK"; break;
    case PHOTOMETRIC_YCBCR: text += "YCbCr"; break;
    case PHOTOMETRIC_CIELAB: text += "CIELab"; break;
    case PHOTOMETRIC_CFA: text += "colour filter array"; break;
    default: text += "photometric " + std::to_string(photometric); break;
  }
  const bool oneExpected = photometric == PHOTOMETRIC_MINISBLACK ||
                           photometric == PHOTOMETRIC_MINISWHITE ||
                           photometric == PHOTOMETRIC_PALETTE;
  if (samples != 1 && oneExpected) {
    text += " with " + std::to_string(samples) + " samples per pixel";
  }
  return text + " TIFF";
}

// A decoder's tables: LZW's code table and zlib's window and state are a few hundred KB.
constexpr uint64_t kCodecBytes = uint64_t{1} << 20;

const char* kWhatIsRead = "quorvix-run reads 16-bit grayscale TIFF (one sample per pixel, 0 is black)";

// The current page of `t`, checked: its kind, its size, and that its strips or tiles lie in
// the file and can hold what they claim. False, with the line.
bool checkPage(const TiffFile& t, const std::string& path, uint64_t page, uint32_t& width,
               uint32_t& height, std::string& error, uint64_t* readerBytes = nullptr) {
  TIFF* tif = t.tif();
  uint32_t w = 0, h = 0;
  uint16_t bits = 1, format = SAMPLEFORMAT_UINT, photometric = kNoPhotometric, samples = 1,
           compression = COMPRESSION_NONE;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!t.intact(error)) return false;
  if (bits != 16 || format != SAMPLEFORMAT_UINT || photometric != PHOTOMETRIC_MINISBLACK ||
      samples != 1) {
    error = path + ": " + (page == 0 ? std::string() : pageName(page) + ": ") +
            kindText(bits, format, photometric, samples) + "; " + kWhatIsRead;
    return false;
  }
  if (compression != COMPRESSION_NONE && compression != COMPRESSION_LZW &&
      compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE) {
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    error = path + ": " + pageName(page) + " is compressed with " +
            (codec != nullptr ? std::string(codec->name) : "scheme " + std::to_string(compression)) +
            "; quorvix-run reads TIFF uncompressed, LZW or Deflate (save it with one of those)";
    return false;
  }
  if (w == 0 || h == 0 || !frameSizeFits(w, h)) {
    error = path + ": " + pageName(page) + ": image size " + std::to_string(w) + "x" + std::to_string(h) +
            " is outside the supported range (1 to 2^30 - 1 pixels)";
    return false;
  }
  const bool tiled = TIFFIsTiled(tif) != 0;
  const uint32_t striles = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const uint64_t strileBytes = tiled ? static_cast<uint64_t>(TIFFTileSize64(tif))
                                     : static_cast<uint64_t>(TIFFStripSize64(tif));
  if (!t.intact(error)) return false;
  if (striles == 0 || strileBytes == 0) {
    error = path + ": a damaged TIFF file (" + pageName(page) + " has no " +
            (tiled ? "tiles" : "strips") + " of samples); give an undamaged file";
    return false;
  }
  uint32_t rowsPerStrip = h;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  rowsPerStrip = std::min(std::max(rowsPerStrip, 1u), h);
  uint64_t largestStored = 0;
  for (uint32_t i = 0; i < striles; ++i) {
    const uint64_t offset = TIFFGetStrileOffset(tif, i);
    const uint64_t stored = TIFFGetStrileByteCount(tif, i);
    largestStored = std::max(largestStored, stored);
    if (offset > t.size() || stored > t.size() - offset) {
      error = path + ": a truncated TIFF file (" + pageName(page) + "'s " +
              (tiled ? "tile " : "strip ") + std::to_string(i) + " runs to byte " +
              std::to_string(offset + stored) + ", but the file has " + std::to_string(t.size()) +
              " bytes); give the whole file";
      return false;
    }
    // The last strip holds only the rows left.
    const uint64_t wanted =
        tiled || i + 1 < striles
            ? strileBytes
            : static_cast<uint64_t>(TIFFVStripSize64(tif, h - (striles - 1) * rowsPerStrip));
    if (stored * maxExpansion(compression) < wanted) {
      // A tile's size is the header's claim that its bytes are measured against.
      uint32_t tileWidth = 0, tileLength = 0;
      if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
      }
      error = path + ": " + pageName(page) +
              (tiled ? "'s tiles claim " + std::to_string(tileWidth) + "x" +
                           std::to_string(tileLength) + " pixels each"
                     : " claims " + std::to_string(w) + "x" + std::to_string(h) + " pixels") +
              ", more than its " + (tiled ? "tile " : "strip ") + std::to_string(i) + "'s " +
              std::to_string(stored) + " bytes can hold; the file is truncated or damaged";
      return false;
    }
  }
  width = w;
  height = h;
  // What a reader holds beside the frame while it decodes the page: libtiff's buffer of a
  // strip's or tile's stored bytes (the largest), a decoded tile of ours, the codec's state.
  if (readerBytes != nullptr) {
    *readerBytes = std::max(*readerBytes, largestStored + (tiled ? strileBytes : 0) + kCodecBytes);
  }
  return t.intact(error);
}

// The samples of the current page, checked by checkPage, into `image`.
bool readPage(const TiffFile& t, const std::string& path, uint64_t page, uint32_t width,
              uint32_t height, Image& image, std::string& error) {
  TIFF* tif = t.tif();
  image.width = width;
  image.height = height;
  image.pixels.resize(size_t{width} * height);
  uint16_t* out = image.pixels.data();
  const std::string failed = path + ": a damaged TIFF file (" + pageName(page) + "'s samples do "
                             "not decode); give an undamaged file";
  if (TIFFIsTiled(tif) != 0) {
    uint32_t tileWidth = 0, tileLength = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
    const tmsize_t tileBytes = TIFFTileSize(tif);
    if (tileWidth == 0 || tileLength == 0 || tileBytes <= 0) {
      error = failed;
      return false;
    }
    std::vector<uint16_t> tile(static_cast<size_t>(tileBytes) / 2);
    for (uint32_t y0 = 0; y0 < height; y0 += tileLength) {
      for (uint32_t x0 = 0; x0 < width; x0 += tileWidth) {
        if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, 0), tile.data(), tileBytes) !=
            tileBytes) {
          return t.intact(error) ? (error = failed, false) : false;
        }
        const uint32_t columns = std::min(tileWidth, width - x0);
        const uint32_t rows = std::min(tileLength, height - y0);
        for (uint32_t r = 0; r < rows; ++r) {
          std::memcpy(out + size_t{y0 + r} * width + x0, tile.data() + size_t{r} * tileWidth,
                      size_t{columns} * 2);
        }
      }
    }
  } else {
    uint32_t rowsPerStrip = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::min(std::max(rowsPerStrip, 1u), height);
    for (uint32_t y0 = 0, strip = 0; y0 < height; y0 += rowsPerStrip, ++strip) {
      const uint32_t rows = std::min(rowsPerStrip, height - y0);
      const tmsize_t bytes = static_cast<tmsize_t>(size_t{rows} * width * 2);
      if (TIFFReadEncodedStrip(tif, strip, out + size_t{y0} * width, bytes) != bytes) {
        return t.intact(error) ? (error = failed, false) : false;
      }
    }
  }
  return t.intact(error);
}

}  // namespace

bool countTiffPages(const std::string& path, const SizeRule* rule, uint32_t& width,
                    uint32_t& height, std::vector<uint64_t>& pageOffsets, uint64_t& readerBytes,
                    std::string& error) {
  readerBytes = 0;
  TiffFile t;
  if (!t.open(path, error)) return false;
  std::vector<uint64_t> offsets;
  uint64_t page = 0;
  uint32_t firstWidth = 0, firstHeight = 0;
  do {
    uint32_t w = 0, h = 0;
    if (page > 0) t.namePage(pageName(page));
    if (!checkPage(t, path, page, w, h, error, &readerBytes)) return false;
    if (page == 0) {
      if (!sizeAllowed(rule, path, w, h, error)) return false;
      firstWidth = w;
      firstHeight = h;
    } else if (w != firstWidth || h != firstHeight) {
      error = path + ": " + pageName(page) + " is " + std::to_string(w) + "x" + std::to_string(h) +
              ", but page 1 is " + std::to_string(firstWidth) + "x" + std::to_string(firstHeight) +
              ": every page of a TIFF sequence has one size (give its pages as files of their own)";
      return false;
    }
    offsets.push_back(TIFFCurrentDirOffset(t.tif()));
    ++page;
  } while (TIFFReadDirectory(t.tif()) != 0);
  // The loop ends at the last page or at a damaged link to the next one.
  if (!t.intact(error)) return false;
  // Every page is decoded once now, as every file of a folder is: a page whose samples are
  // damaged is refused before Init, not after the frames before it ran.
  if (offsets.size() > 1) {
    Image scratch;
    for (uint64_t p = 0; p < offsets.size(); ++p) {
      if (!readTiffPage(path, p, offsets[p], scratch, error)) return false;
    }
  }
  width = firstWidth;
  height = firstHeight;
  pageOffsets = std::move(offsets);
  return true;
}

bool readTiffPage(const std::string& path, uint64_t page, uint64_t pageOffset, Image& image,
                  std::string& error) {
  TiffFile t;
  t.namePage(pageName(page));
  uint32_t w = 0, h = 0;
  return t.open(path, error, pageOffset) && checkPage(t, path, page, w, h, error) &&
         readPage(t, path, page, w, h, image, error);
}

bool readTiff(const std::string& path, Image& image, std::string& error, const SizeRule* rule) {
  TiffFile t;
  uint32_t w = 0, h = 0;
  if (!t.open(path, error) || !checkPage(t, path, 0, w, h, error) ||
      !sizeAllowed(rule, path, w, h, error) || !readPage(t, path, 0, w, h, image, error)) {
    return false;
  }
  if (TIFFReadDirectory(t.tif()) != 0) {
    error = path + ": a TIFF of several pages, a sequence of its own; give it as the input, or "
                   "one page a file";
    return false;
  }
  return t.intact(error);
}

namespace {
// Strips of about 256 KB: readers that decode a strip at a time stay small, and a frame is a few
// dozen table entries.
uint32_t writtenRowsPerStrip(uint64_t rowBytes, uint32_t height) {
  return static_cast<uint32_t>(
      std::clamp<uint64_t>((uint64_t{256} << 10) / std::max<uint64_t>(rowBytes, 1), 1, height));
}
// The 11 tags a page is written with (width, length, bits, compression, photometric, strip
// offsets, samples, rows per strip, strip byte counts, planar configuration, sample format).
constexpr uint64_t kWrittenTags = 11;
}  // namespace

uint64_t writtenTiffBytes(uint64_t width, uint32_t height, unsigned sampleBytes, uint64_t pages) {
  const uint64_t rowBytes = width * sampleBytes;
  const uint64_t strips = (height + writtenRowsPerStrip(rowBytes, height) - 1) /
                          writtenRowsPerStrip(rowBytes, height);
  // A classic TIFF's header, then each page's samples and its directory: the count, the entries,
  // the next page's link, and the strip tables where there is more than one strip (a BigTIFF's
  // are larger still).
  const uint64_t directory = 2 + kWrittenTags * 12 + 4 + (strips > 1 ? 2 * 4 * strips : 0);
  return 8 + pages * (rowBytes * height + directory);
}

// Writing: libtiff on the staged FILE*, which stays the caller's to close.
struct TiffWriter::State {
  FILE* f = nullptr;
  std::string path;
  TIFF* tif = nullptr;
  Messages said;
  int why = 0;  // errno of the write that failed
  bool failed = false;
};

namespace {

// libtiff reads back the directory of the page before to link it to the next. The FILE* is
// open for writing only; its descriptor is read at the FILE*'s position once it is flushed (a
// staged file's descriptor is open for reading too).
tmsize_t readStaged(thandle_t h, void* data, tmsize_t n) {
  auto* s = static_cast<TiffWriter::State*>(static_cast<void*>(h));
  const off_t at = std::fflush(s->f) == 0 ? ftello(s->f) : -1;
  if (at < 0) return -1;
  const ssize_t got = pread(fileno(s->f), data, static_cast<size_t>(n), at);
  if (got < 0 || fseeko(s->f, at + got, SEEK_SET) != 0) return -1;
  return static_cast<tmsize_t>(got);
}
tmsize_t writeStaged(thandle_t h, void* data, tmsize_t n) {
  auto* s = static_cast<TiffWriter::State*>(static_cast<void*>(h));
  const size_t done = std::fwrite(data, 1, static_cast<size_t>(n), s->f);
  if (done != static_cast<size_t>(n) && s->why == 0) s->why = errno != 0 ? errno : EIO;
  return static_cast<tmsize_t>(done);
}
toff_t seekStaged(thandle_t h, toff_t offset, int whence) {
  auto* s = static_cast<TiffWriter::State*>(static_cast<void*>(h));
  if (fseeko(s->f, static_cast<off_t>(offset), whence) != 0) {
    if (s->why == 0) s->why = errno != 0 ? errno : ESPIPE;
    return static_cast<toff_t>(-1);
  }
  return static_cast<toff_t>(ftello(s->f));
}
toff_t sizeStaged(thandle_t h) {
  auto* s = static_cast<TiffWriter::State*>(static_cast<void*>(h));
  struct stat st {};
  if (std::fflush(s->f) != 0 || fstat(fileno(s->f), &st) != 0) return 0;
  return static_cast<toff_t>(st.st_size);
}

}  // namespace

TiffWriter::TiffWriter(FILE* f, const std::string& path, bool big) : state_(new State) {
  state_->f = f;
  state_->path = path;
  TIFFOpenOptions* options = quietOptions(state_->said);
  if (options == nullptr) return;
  // A warning while writing comes just before the error that says it all; it is kept like one.
  TIFFOpenOptionsSetWarningHandlerExtR(options, keepError, &state_->said);
  // "8": BigTIFF, for a sequence past classic TIFF's 4 GB of offsets.
  state_->tif = TIFFClientOpenExt(path.c_str(), big ? "w8m" : "wm", state_.get(), readStaged,
                                  writeStaged, seekStaged, noClose, sizeStaged, noMap, noUnmap,
                                  options);
  TIFFOpenOptionsFree(options);
}

TiffWriter::~TiffWriter() {
  if (state_->tif != nullptr) TIFFClose(state_->tif);
}

namespace {
std::string writeError(const TiffWriter::State& s) {
  if (s.why != 0) return quorvix_files::writeFailure(s.path, s.why);
  return s.path + ": writing the TIFF failed (libtiff: " +
         (s.said.error.empty() ? std::string("no reason given") : s.said.error) + ")";
}
}  // namespace

bool TiffWriter::addRows(uint32_t width, uint32_t height, unsigned bits, const uint8_t* data,
                         std::string& error) {
  TIFF* tif = state_->tif;
  if (tif == nullptr || state_->failed) {
    error = writeError(*state_);
    return false;
  }
  const size_t rowBytes = size_t{width} * bits / 8;
  const uint32_t rowsPerStrip = writtenRowsPerStrip(rowBytes, height);
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  for (uint32_t y0 = 0, strip = 0; ok && y0 < height; y0 += rowsPerStrip, ++strip) {
    const uint32_t rows = std::min(rowsPerStrip, height - y0);
    const tmsize_t bytes = static_cast<tmsize_t>(rows * rowBytes);
    ok = TIFFWriteEncodedStrip(tif, strip, const_cast<uint8_t*>(data + y0 * rowBytes), bytes) == bytes;
  }
  ok = ok && TIFFWriteDirectory(tif) != 0;
  if (!ok) {
    state_->failed = true;
    error = writeError(*state_);
  }
  return ok;
}

bool TiffWriter::addPage(const Pixels& image, std::string& error) {
  return addRows(image.width, image.height, 16, reinterpret_cast<const uint8_t*>(image.data), error);
}

bool TiffWriter::addPage(const Gray8& image, std::string& error) {
  return addRows(image.width, image.height, 8, image.pixels.data(), error);
}

bool TiffWriter::close(std::string& error) {
  TIFF* tif = state_->tif;
  state_->tif = nullptr;
  if (tif == nullptr || state_->failed) {
    if (tif != nullptr) TIFFClose(tif);
    error = writeError(*state_);
    return false;
  }
  TIFFClose(tif);
  if (state_->why == 0 && std::fflush(state_->f) != 0) state_->why = errno != 0 ? errno : EIO;
  if (!state_->said.error.empty() || state_->why != 0) {
    error = writeError(*state_);
    return false;
  }
  return true;
}

bool writeTiff(FILE* f, const std::string& path, const Pixels& image, std::string& error) {
  TiffWriter writer(f, path);
  return writer.addPage(image, error) && writer.close(error);
}

bool writeTiff8(FILE* f, const std::string& path, const Gray8& image, std::string& error) {
  TiffWriter writer(f, path);
  return writer.addPage(image, error) && writer.close(error);
}

}  // namespace quorvix_run
