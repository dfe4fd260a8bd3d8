/*
 * Makes the inputs of the benchmarks and does the direct jobs that the library's times are set
 * against. A context binary is built in memory, written to a temporary file and opened by path
 * through QnnDspAlgoInit, while a frame pairs two rpcmem blocks with the parameters that point at
 * them. Constructors report failure only through an empty path, a null block or a null handle, so
 * callers test for these before use.
 */
#include "bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/handle.h"
#include "ctxbin.h"
#include "platform/fastrpc.h"

namespace qbench {
namespace {

constexpr char kBackendPath[] = "/vendor/lib64/libQnnBackend.so";

// The id also picks the tensor type: 0 for the input, 1 for any other id. Height comes before
// width in the shape, and scale 1 with offset 0 makes a stored value equal to the value it
// represents.
ctxbin::Tensor imageTensor(uint32_t id, const char* name, uint32_t width, uint32_t height) {
  ctxbin::Tensor t;
  t.id = id;
  t.name = name;
  t.type = id == 0 ? 0 : 1;
  t.dataFormat = 0;
  t.dataType = 0x0216;  // 16-bit unsigned fixed point
  t.quantizeDefinition = 1;
  t.quantizationEncoding = qnnsys::kEncodingScaleOffset;
  t.scale = 1.0f;
  t.offset = 0;
  t.dimensions = {1, height, width, 1};
  t.memType = 0;
  return t;
}

// Serializes the whole binary just to measure it; 0 means that this failed.
size_t serializedSize(const ctxbin::ContextBinary& binary) {
  std::vector<uint8_t> bytes;
  std::string error;
  return ctxbin::serialize(binary, bytes, error) ? bytes.size() : 0;
}

}  // namespace

TempFile::TempFile(const std::vector<uint8_t>& bytes) {
  const char* dir = getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                        "/quorvix-bench-XXXXXX";
  // mkstemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so each pass resumes at done.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != bytes.size()) {
    // path_ is still empty here, so the destructor would not remove the partial file.
    unlink(name.data());
    return;
  }
  path_ = name.data();
}

TempFile::~TempFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

// Serializes twice: once to learn the size without a payload, then with a payload that fills the
// gap up to minBytes. A minBytes of 0 gives the plain binary; failure gives an empty vector and
// sets error.
std::vector<uint8_t> makeContextBinary(uint32_t width, uint32_t height, size_t minBytes,
                                       std::string& error) {
  ctxbin::ContextBinary binary;
  ctxbin::Graph graph;
  graph.name = "bench";
  graph.inputs.push_back(imageTensor(0, "image_in", width, height));
  graph.outputs.push_back(imageTensor(1, "image_out", width, height));
  binary.graphs.push_back(graph);

  const size_t base = serializedSize(binary);
  if (base == 0) {
    error = "the base binary does not serialize";
    return {};
  }
  // The size comes from an opaque payload, as a real binary's comes from its weights; the
  // payload section adds its 8-byte size to the base.
  std::vector<uint8_t> payload;
  constexpr size_t kPayloadSizeField = 8;
  if (minBytes > base) {
    // With a base of 1000 and minBytes of 1048576 the payload is 1047568 bytes. For minBytes of
    // 1004 the subtraction would wrap below zero, so one byte is used and the result exceeds the
    // minimum.
    payload.resize(minBytes > base + kPayloadSizeField ? minBytes - base - kPayloadSizeField : 1);
    // The product alone repeats every 256 bytes; adding i >> 12 makes each 4096-byte page differ
    // from the next.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    binary.payload = {payload.data(), payload.size(), 0};
  }
  std::vector<uint8_t> bytes;
  if (!ctxbin::serialize(binary, bytes, error)) return {};
  if (bytes.size() < minBytes) {
    error = "planned " + std::to_string(minBytes) + " bytes, wrote " + std::to_string(bytes.size());
    return {};
  }
  return bytes;
}

// A file that cannot be opened gives the same empty vector as an empty file.
std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return bytes;
}

// fd_ is computed from data_, so data_ must be declared first in the class. size_ keeps the
// requested size even when the allocation fails.
RpcBlock::RpcBlock(int size)
    : data_(static_cast<uint8_t*>(rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault,
                                               size))),
      size_(size),
      fd_(data_ != nullptr ? rpcmem_to_fd(data_) : -1) {}

RpcBlock::~RpcBlock() {
  if (data_ != nullptr) rpcmem_free(data_);
}

Frame::Frame(int32_t width, int32_t height, uint8_t runModel)
    : input(2 * width * height), output(2 * width * height), param{} {
  auto* pixels = reinterpret_cast<uint16_t*>(input.data());
  if (pixels != nullptr) {
    // Values stay within the 10 bits declared below: pixel 146 gets 1022, pixel 147 wraps from
    // 1029 to 5.
    for (int32_t i = 0; i < width * height; ++i) pixels[i] = static_cast<uint16_t>(i * 7 & 0x3ff);
  }
  param.frameIndex = 1;
  param.inWidth = width;
  param.inHeight = height;
  // The stride is in bytes, two per pixel: 7680 for a width of 3840.
  param.stride = width * 2;
  param.sliceHeight = height;
  param.imgBitWidth = 10;
  param.intK = 1;
  param.intB = 0;
  param.inputBuffer.addr = input.data();
  param.inputBuffer.fd = input.fd();
  param.inputBuffer.size = input.size();
  param.outputBuffer.addr = output.data();
  param.outputBuffer.fd = output.fd();
  param.outputBuffer.size = output.size();
  param.runModel = runModel;
}

// Only the pointer to the path is stored, so the caller's string must outlive the use of the
// result.
QnnDspInitParam initParamFor(const char* binaryPath) {
  QnnDspInitParam p{};
  p.backendLibPath = kBackendPath;
  p.cachedBinaryPath = binaryPath;
  p.stride = 0;
  p.sliceHeight = 0;
  p.perfMode = 1;
  p.testPower = 0;
  return p;
}

Instance::Instance(const std::string& binaryPath) {
  const QnnDspInitParam p = initParamFor(binaryPath.c_str());
  // A null handle after a failed init keeps the destructor from calling Deinit.
  if (QnnDspAlgoInit(&handle_, &p, sizeof p) != 0) handle_ = nullptr;
}

Instance::~Instance() {
  if (handle_ != nullptr) QnnDspAlgoDeinit(&handle_);
}

uint64_t Instance::session() const { return handle_ != nullptr ? handle_->remoteHandle : 0; }

// Does by hand the remote work of one frame on a session that the caller keeps open.
int directFrame(uint64_t session, const QnnDspProcessParam& param) {
  void* in = param.inputBuffer.addr;
  void* out = param.outputBuffer.addr;
  const int inSize = param.inputBuffer.size;
  const int outSize = param.outputBuffer.size;
  // Counts pixels, not bytes; the buffer arguments below pass twice this number.
  const uint32_t n = static_cast<uint32_t>(param.inWidth) * static_cast<uint32_t>(param.inHeight);
  remote_register_buf(in, inSize, param.inputBuffer.fd);
  remote_register_buf(out, outSize, param.outputBuffer.fd);
  uint32_t block[11] = {static_cast<uint32_t>(param.frameIndex),
                        static_cast<uint32_t>(param.intK),
                        static_cast<uint32_t>(param.intB),
                        static_cast<uint32_t>(param.inWidth),
                        static_cast<uint32_t>(param.inHeight),
                        static_cast<uint32_t>(param.stride),
                        static_cast<uint32_t>(param.sliceHeight),
                        static_cast<uint32_t>(param.imgBitWidth),
                        n,
                        n,
                        param.runModel};
  RemoteArg args[3];
  args[0].buf = {block, sizeof block};
  args[1].buf = {in, 2 * static_cast<size_t>(n)};
  args[2].buf = {out, 2 * static_cast<size_t>(n)};
  // The scalars announce two inputs and one output, so args must hold the parameter block, the
  // input image and the output image in that order.
  const int result = remote_handle64_invoke(session, fastrpc::makeScalars(3, 2, 1), args);
  // An fd of -1 drops the registration. Both calls run even when the invoke failed, so that no
  // mapping outlasts the frame.
  remote_register_buf(in, inSize, -1);
  remote_register_buf(out, outSize, -1);
  return result;
}

bool readAndCopyOnce(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bool ok = fseek(f, 0, SEEK_END) == 0;
  const long length = ok ? ftell(f) : -1;
  // RpcBlock takes an int, hence the upper bound; an empty file counts as failure.
  ok = ok && length > 0 && length <= 0x7fffffff && fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    RpcBlock first(static_cast<int>(length));
    ok = first.data() != nullptr &&
         fread(first.data(), 1, static_cast<size_t>(length), f) == static_cast<size_t>(length);
    if (ok) {
      // The first block is still held here, and both are freed on leaving their scopes, so each
      // call pays for two fresh allocations.
      RpcBlock second(static_cast<int>(length));
      ok = second.data() != nullptr;
      if (ok) std::memcpy(second.data(), first.data(), static_cast<size_t>(length));
    }
  }
  fclose(f);
  return ok;
}

}  // namespace qbench
