// The reference DSP skeleton: unmarshals the five methods of the interface `quorvix` from the
// argument arrays the RPC layer hands it, as a device's skeleton would, and runs the single-layer
// reference model of the context binary. Every malformed call is answered with an error code;
// nothing here aborts or lets an exception out of the entry point.
#include <pthread.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/boundary.h"
#include "common/once_per_line.h"
#include "common/step_report.h"
#include "ctxbin/ctxbin.h"
#include "fastrpc/emu_control.h"
#include "platform/fastrpc.h"
#include "platform/skel_entry.h"
#include "reference_model.h"
#include "skel_status.h"

#define SKEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace skel {
namespace {

constexpr uint32_t kBackendInitScalars = fastrpc::makeScalars(2, 3, 2);
constexpr uint32_t kSingleThreadScalars = fastrpc::makeScalars(3, 2, 1);
constexpr uint32_t kDeinitScalars = fastrpc::makeScalars(4, 0, 0);

constexpr size_t kOpenBlockSize = 4;
constexpr size_t kBackendInitBlockSize = 32;
constexpr size_t kSingleThreadBlockSize = 44;

constexpr size_t kRecordSize = 136;
constexpr size_t kRecordHeaderSize = 24;  // graph name and the two tensor counts
constexpr size_t kRecordInputCount = 16;
constexpr size_t kRecordOutputCount = 20;
constexpr size_t kRecordInputPart = 24;
constexpr size_t kRecordOutputPart = 80;
constexpr size_t kRecordPartSize = 56;

struct Session {
  enum class State { Fresh, Ready, Released };

  std::mutex mutex;  // one call at a time per session; sessions run in parallel
  State state = State::Fresh;
  ctxbin::Model model;
  std::vector<uint32_t> inputDims;  // graph 0's first input tensor; empty when it has none
  std::vector<uint16_t> scratch;    // the rows of a frame run in place, sized on the first one
};

class Registry {
 public:
  uint64_t add(std::shared_ptr<Session> session) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t handle = next_++;
    sessions_.emplace(handle, std::move(session));
    return handle;
  }
  // Shared, so that a close racing with a call on the same session cannot free it under the call.
  std::shared_ptr<Session> find(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(handle);
    return it == sessions_.end() ? nullptr : it->second;
  }
  bool remove(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.erase(handle) == 1;
  }

 private:
  std::mutex mutex_;
  uint64_t next_ = 1;  // handles are never reused, so a stale one is refused
  std::unordered_map<uint64_t, std::shared_ptr<Session>> sessions_;
};

// What the skeleton last received, for the emulator's control interface.
struct Reports {
  std::mutex mutex;
  emu::SkelBackendInit backendInit;
  emu::SkelFrame frame;
};

// The threads the model's bands run on. They start at the first frame worth cutting into bands,
// so that a program that only loads the skeleton, or runs small frames, starts none, and they
// are joined when the library is unloaded or the process ends. A child of fork() has none of its
// parent's threads and may not start any before it execs (a forked child of a threaded process
// is held to async-signal-safe calls): it sets the parent's pool aside unused and runs every band
// on its calling thread.
class Threads {
 public:
  Threads() : cpus_(usableCpus()) { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); }
  ~Threads() = default;
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  unsigned cpus() const { return cpus_; }
  // The pool for a frame of `bands`: the calling thread alone for one.
  BandPool& poolFor(unsigned bands) {
    if (bands < 2) return callerOnly_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (forked_) return callerOnly_;
    if (!pool_) pool_ = std::make_unique<BandPool>(cpus_ - 1);
    return *pool_;
  }

 private:
  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();

  const unsigned cpus_;
  BandPool callerOnly_{0};
  std::mutex mutex_;  // held across fork(), so that the child finds it unlocked
  std::unique_ptr<BandPool> pool_;
  bool forked_ = false;  // in a child of fork()
  // The parent's pool in a forked child: its threads do not exist there, so it can be neither
  // used nor destroyed (joining them would never return); kept so that it is not a leak.
  std::vector<BandPool*> forkedAway_;
};

struct Skeleton {
  Registry registry;
  Reports reports;
  Threads threads;
};

Skeleton& skeleton() {
  static Skeleton instance;
  return instance;
}

void Threads::beforeFork() { skeleton().threads.mutex_.lock(); }
void Threads::afterForkInParent() { skeleton().threads.mutex_.unlock(); }
void Threads::afterForkInChild() {
  Threads& threads = skeleton().threads;
  if (threads.pool_) threads.forkedAway_.push_back(threads.pool_.release());
  threads.forked_ = true;
  threads.mutex_.unlock();
}

template <typename Record>
void storeReport(Record Reports::*field, Record record) {
  Reports& reports = skeleton().reports;
  std::lock_guard<std::mutex> lock(reports.mutex);
  reports.*field = std::move(record);
}

template <typename Record>
bool loadReport(Record Reports::*field, Record* out) {
  if (out == nullptr) return false;
  try {
    Reports& reports = skeleton().reports;
    std::lock_guard<std::mutex> lock(reports.mutex);
    *out = reports.*field;
    return out->valid;
  } catch (...) {
    return false;
  }
}

// Names a refusal on stderr with the values that caused it, as "libquorvix_skel (emulator):
// <method>: ...", and returns its status. The host only sees the number; this line says what
// was wrong. A line equal to the previous one is not written again, so that a frame loop with
// one mistake draws one line.
Status refuse(Status status, const char* format, ...) __attribute__((format(printf, 2, 3)));
Status refuse(Status status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emu::writeUnlessRepeated<512>(format, ap, [status](const char* line) {
    std::fprintf(stderr, "libquorvix_skel (emulator): %s (0x%x)\n", line, static_cast<unsigned>(status));
  });
  va_end(ap);
  return status;
}

const char* methodName(uint32_t scalars) {
  static const char* const names[] = {"open", "close", "backend_init", "singleThread", "deinit"};
  const uint32_t m = fastrpc::scalarsMethod(scalars);
  return m < 5 ? names[m] : "method";
}

Status badScalars(uint32_t scalars) {
  return refuse(kBadScalars, "%s: scalars 0x%08x are not the method's own", methodName(scalars),
                scalars);
}

uint32_t word(const uint8_t* block, size_t offset) {
  uint32_t value;
  std::memcpy(&value, block + offset, sizeof value);  // little-endian, as the host wrote it
  return value;
}

int32_t signedWord(const uint8_t* block, size_t offset) {
  return static_cast<int32_t>(word(block, offset));
}

// A buffer holds what its block announces when it is at least that long and, if anything is
// announced, actually points somewhere.
bool holds(const RemoteBuf& buf, uint64_t length) {
  return buf.nLen >= length && (length == 0 || buf.pv != nullptr);
}

Status primaryBlock(uint32_t scalars, const RemoteArg* args, size_t size, const uint8_t*& block) {
  if (args == nullptr || !holds(args[0].buf, size)) {
    return refuse(kShortBlock, "%s: the primary-input block holds %llu bytes, its layout %zu",
                  methodName(scalars),
                  args == nullptr ? 0ull : static_cast<unsigned long long>(args[0].buf.nLen), size);
  }
  block = static_cast<const uint8_t*>(args[0].buf.pv);
  return kOk;
}

// A string argument's announced length counts its terminator, which must be its last byte.
Status readString(const char* what, const RemoteBuf& buf, uint32_t length, std::string& out) {
  if (length == 0) {
    return refuse(kBadString, "%s: length 0; a string's length counts its terminator", what);
  }
  if (!holds(buf, length)) {
    return refuse(kShortBuffer, "%s: the buffer holds %llu bytes, its length field says %u", what,
                  static_cast<unsigned long long>(buf.nLen), length);
  }
  const char* text = static_cast<const char*>(buf.pv);
  if (text[length - 1] != '\0') {
    return refuse(kBadString, "%s: byte %u of %u, the last, is not the terminator", what,
                  length - 1, length);
  }
  out.assign(text);
  return kOk;
}

Status openSession(uint32_t scalars, RemoteArg* args) {
  if (scalars != kOpenScalars) return badScalars(scalars);
  const uint8_t* block = nullptr;
  if (Status s = primaryBlock(scalars, args, kOpenBlockSize, block); s != kOk) return s;
  std::string uri;
  if (Status s = readString("open: uri", args[1].buf, word(block, 0), uri); s != kOk) return s;
  args[2].h64 = skeleton().registry.add(std::make_shared<Session>());
  return kOk;
}

Status closeSession(uint64_t handle, uint32_t scalars, const RemoteArg* args) {
  if (scalars != kCloseScalars) return badScalars(scalars);
  if (args == nullptr || args[0].h64 != handle) {
    return refuse(kBadHandle, "close: the handle argument is not the session's handle %llu",
                  static_cast<unsigned long long>(handle));
  }
  if (skeleton().registry.remove(handle)) return kOk;
  return refuse(kBadHandle, "close: no open session has handle %llu",
                static_cast<unsigned long long>(handle));
}

// The host leaves a tensor part of the record unwritten (it keeps whatever the shared memory
// held) when the count word before it is 0, so only the parts the host writes are compared.
bool recordMatches(const uint8_t* expected, const uint8_t* record) {
  const bool hasInput = word(expected, kRecordInputCount) != 0;
  const bool hasOutput = word(expected, kRecordOutputCount) != 0;
  return std::memcmp(record, expected, kRecordHeaderSize) == 0 &&
         (!hasInput || std::memcmp(record + kRecordInputPart, expected + kRecordInputPart,
                                   kRecordPartSize) == 0) &&
         (!hasOutput || std::memcmp(record + kRecordOutputPart, expected + kRecordOutputPart,
                                    kRecordPartSize) == 0);
}

// The report's copy of the binary is one more pass over every byte of it, which the benchmarks
// of Init must not pay: QUORVIX_EMU_SKEL_KEEP_BINARY=0 leaves the report's binary empty. Read at
// every call, so a test can switch it within one process.
bool keepsBinary() {
  const char* keep = std::getenv("QUORVIX_EMU_SKEL_KEEP_BINARY");
  return keep == nullptr || std::strcmp(keep, "0") != 0;
}

Status backendInit(uint64_t handle, uint32_t scalars, const RemoteArg* args) {
  if (scalars != kBackendInitScalars) return badScalars(scalars);
  const uint8_t* block = nullptr;
  if (Status s = primaryBlock(scalars, args, kBackendInitBlockSize, block); s != kOk) return s;
  emu::SkelBackendInit received;
  if (Status s = readString("backend_init: backendLibPath", args[1].buf, word(block, 0),
                                received.backendLibPath); s != kOk) {
    return s;
  }
  if (Status s = readString("backend_init: cachedBinaryPath", args[2].buf, word(block, 4),
                                received.cachedBinaryPath); s != kOk) {
    return s;
  }
  const uint32_t binaryLen = word(block, 8);
  const uint32_t recordLen = word(block, 12);
  if (!holds(args[3].buf, binaryLen) || !holds(args[4].buf, recordLen)) {
    return refuse(kShortBuffer,
                  "backend_init: the binary buffer holds %llu bytes (binaryBufferLen %u), the "
                  "record buffer %llu (graphInfoBufferLen %u)",
                  static_cast<unsigned long long>(args[3].buf.nLen), binaryLen,
                  static_cast<unsigned long long>(args[4].buf.nLen), recordLen);
  }
  const uint8_t* binaryBytes = static_cast<const uint8_t*>(args[3].buf.pv);
  const uint8_t* recordBytes = static_cast<const uint8_t*>(args[4].buf.pv);
  received.valid = true;
  received.stride = signedWord(block, 16);
  received.sliceHeight = signedWord(block, 20);
  received.perfMode = signedWord(block, 24);
  received.testPower = block[28];
  // Both buffers are shared memory that the host releases as soon as this call returns: what
  // the skeleton keeps, the report included, is copied out of them here.
  if (binaryLen != 0 && keepsBinary()) received.binary.assign(binaryBytes, binaryBytes + binaryLen);
  if (recordLen != 0) received.graphRecord.assign(recordBytes, recordBytes + recordLen);
  storeReport(&Reports::backendInit, std::move(received));

  std::shared_ptr<Session> session = skeleton().registry.find(handle);
  if (!session) return refuse(kBadHandle, "backend_init: no open session has handle %llu",
                              static_cast<unsigned long long>(handle));
  std::lock_guard<std::mutex> lock(session->mutex);
  if (session->state != Session::State::Fresh) {
    return refuse(kAlreadyInitialized,
                  "backend_init: the session has set its model up already; open a new session "
                  "for another model");
  }

  ctxbin::ContextBinary binary;
  std::string error;
  uint8_t expected[kRecordSize];
  if (binaryLen == 0) return refuse(kBadBinary, "backend_init: the binary is empty");
  if (!ctxbin::parse(binaryBytes, binaryLen, binary, error)) {
    return refuse(kBadBinary, "backend_init: the binary of %u bytes does not parse: %s", binaryLen,
                  error.c_str());
  }
  if (!ctxbin::expectedFlatRecord(binary, expected)) {
    return refuse(kBadBinary, "backend_init: the binary has no graph");
  }
  if (recordLen != kRecordSize) {
    return refuse(kRecordMismatch, "backend_init: the record has %u bytes, not %zu", recordLen,
                  kRecordSize);
  }
  if (!recordMatches(expected, recordBytes)) {
    size_t at = 0;
    while (at < kRecordSize && expected[at] == recordBytes[at]) ++at;
    return refuse(kRecordMismatch,
                  "backend_init: the record does not describe the binary's graph 0: byte %zu is "
                  "0x%02x, the binary gives 0x%02x",
                  at, recordBytes[at], expected[at]);
  }

  const ctxbin::Graph& graph = binary.graphs[0];
  session->model = binary.model;
  if (!graph.inputs.empty()) session->inputDims = graph.inputs[0].dimensions;
  session->state = Session::State::Ready;
  return kOk;
}

// The image the model takes is its input tensor [1, H, W, 1]; a frame must be exactly that,
// and both buffers must announce its element count.
bool frameMatches(const Session& session, const emu::SkelFrame& frame) {
  const std::vector<uint32_t>& dims = session.inputDims;
  if (dims.size() != 4 || dims[0] != 1 || dims[3] != 1) return false;
  if (static_cast<int64_t>(frame.inHeight) != dims[1] ||
      static_cast<int64_t>(frame.inWidth) != dims[2]) {
    return false;
  }
  const uint64_t count = static_cast<uint64_t>(dims[1]) * dims[2];
  return frame.inputLen == count && frame.outputLen == count;
}

Status refuseFrame(const Session& session, const emu::SkelFrame& frame) {
  const std::vector<uint32_t>& d = session.inputDims;
  if (d.size() != 4 || d[0] != 1 || d[3] != 1) {
    std::string dims;
    for (uint32_t v : d) dims += (dims.empty() ? "" : ", ") + std::to_string(v);
    return refuse(kFrameMismatch,
                  "singleThread: the model's input tensor is [%s], not [1, H, W, 1]: this "
                  "skeleton runs only single-channel images",
                  dims.c_str());
  }
  return refuse(kFrameMismatch,
                "singleThread: the frame is %d x %d (inWidth x inHeight) with element counts %u "
                "and %u; the model's input tensor [1, %u, %u, 1] takes %u x %u, %llu elements",
                frame.inWidth, frame.inHeight, frame.inputLen, frame.outputLen, d[1], d[2], d[2],
                d[1], static_cast<unsigned long long>(d[1]) * d[2]);
}

// The model's planted slowdown: the calling thread spins on the steady clock for that long. Busy
// work and not a sleep, because it stands for more compute: it keeps a core busy as the model's
// own work does, so that it competes with the machine's load and the other session's frames as a
// slower network would, and it takes the time asked for, where a sleep gives the core away and
// ends when the scheduler wakes the thread. 0, every model but a planted one, reads no clock.
void spinFor(uint32_t microseconds) {
  if (microseconds == 0) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < end) {
  }
}

Status singleThread(uint64_t handle, uint32_t scalars, const RemoteArg* args) {
  if (scalars != kSingleThreadScalars) return badScalars(scalars);
  const uint8_t* block = nullptr;
  if (Status s = primaryBlock(scalars, args, kSingleThreadBlockSize, block); s != kOk) return s;
  emu::SkelFrame frame;
  frame.frameIndex = signedWord(block, 0);
  frame.intK = signedWord(block, 4);
  frame.intB = signedWord(block, 8);
  frame.inWidth = signedWord(block, 12);
  frame.inHeight = signedWord(block, 16);
  frame.stride = signedWord(block, 20);
  frame.sliceHeight = signedWord(block, 24);
  frame.imgBitWidth = signedWord(block, 28);
  frame.inputLen = word(block, 32);
  frame.outputLen = word(block, 36);
  frame.runModel = signedWord(block, 40);
  const uint64_t inputBytes = 2 * static_cast<uint64_t>(frame.inputLen);
  const uint64_t outputBytes = 2 * static_cast<uint64_t>(frame.outputLen);
  if (!holds(args[1].buf, inputBytes) || !holds(args[2].buf, outputBytes)) {
    return refuse(kShortBuffer,
                  "singleThread: the input buffer holds %llu bytes and the output %llu, the "
                  "element counts %u and %u need %llu and %llu",
                  static_cast<unsigned long long>(args[1].buf.nLen),
                  static_cast<unsigned long long>(args[2].buf.nLen), frame.inputLen,
                  frame.outputLen, static_cast<unsigned long long>(inputBytes),
                  static_cast<unsigned long long>(outputBytes));
  }
  const auto* input = static_cast<const uint16_t*>(args[1].buf.pv);
  auto* output = static_cast<uint16_t*>(args[2].buf.pv);
  frame.inputAddr = input;
  frame.outputAddr = output;
  frame.valid = true;
  storeReport(&Reports::frame, frame);  // a plain record: no heap allocation per frame

  std::shared_ptr<Session> session = skeleton().registry.find(handle);
  if (!session) return refuse(kBadHandle, "singleThread: no open session has handle %llu",
                              static_cast<unsigned long long>(handle));
  std::lock_guard<std::mutex> lock(session->mutex);
  if (session->state != Session::State::Ready) {
    return refuse(kNotReady, "singleThread: the session has %s",
                  session->state == Session::State::Fresh ? "no model yet (backend_init first)"
                                                          : "released its model (deinit)");
  }
  if (!frameMatches(*session, frame)) return refuseFrame(*session, frame);
  const bool runsModel = frame.runModel != 0;
  if (runsModel && (frame.imgBitWidth < 1 || frame.imgBitWidth > 16)) {
    return refuse(kBadBitWidth,
                  "singleThread: imgBitWidth %d is outside 1..16; pass the bits per pixel of "
                  "the frame (runModel %d runs the model)",
                  frame.imgBitWidth, frame.runModel);
  }

  const auto* inBegin = reinterpret_cast<const uint8_t*>(input);
  const auto* outBegin = reinterpret_cast<const uint8_t*>(output);
  if (input != output && inBegin < outBegin + inputBytes && outBegin < inBegin + inputBytes) {
    return refuse(kOverlap,
                  "singleThread: input [%p, %llu bytes) and output [%p, %llu bytes) overlap "
                  "without being the same buffer; pass separate buffers, or the same one twice",
                  static_cast<const void*>(input), static_cast<unsigned long long>(inputBytes),
                  static_cast<void*>(output), static_cast<unsigned long long>(outputBytes));
  }
  if (frame.inputLen == 0) return kOk;
  emu::ReportedStep step("compute");  // the model's own time, apart from the checks, in a timeline
  if (!runsModel) {
    if (input != output) std::memcpy(output, input, inputBytes);
  } else {
    const uint32_t width = static_cast<uint32_t>(frame.inWidth);
    const uint32_t height = static_cast<uint32_t>(frame.inHeight);
    Threads& threads = skeleton().threads;
    const unsigned bands = bandsFor(width, height, threads.cpus());
    const size_t scratch = convolutionScratch(width, bands, input == output);
    if (session->scratch.size() < scratch) session->scratch.resize(scratch);
    convolve(session->model, input, output, width, height, static_cast<uint32_t>(frame.imgBitWidth),
             bands, threads.poolFor(bands), session->scratch.data());
  }
  spinFor(session->model.extraMicroseconds);  // after the output is whole, inside "compute"
  return kOk;
}

Status deinit(uint64_t handle, uint32_t scalars) {
  if (scalars != kDeinitScalars) return badScalars(scalars);
  std::shared_ptr<Session> session = skeleton().registry.find(handle);
  if (!session) return refuse(kBadHandle, "deinit: no open session has handle %llu",
                              static_cast<unsigned long long>(handle));
  std::lock_guard<std::mutex> lock(session->mutex);
  if (session->state != Session::State::Ready) {
    return refuse(kNotReady, "deinit: the session has %s",
                  session->state == Session::State::Fresh ? "no model (backend_init first)"
                                                          : "released its model already");
  }
  session->model = ctxbin::Model{};
  std::vector<uint32_t>().swap(session->inputDims);
  std::vector<uint16_t>().swap(session->scratch);
  session->state = Session::State::Released;
  return kOk;
}

int dispatch(uint64_t handle, uint32_t scalars, RemoteArg* args) {
  switch (fastrpc::scalarsMethod(scalars)) {
    case 0: return openSession(scalars, args);
    case 1: return closeSession(handle, scalars, args);
    case 2: return backendInit(handle, scalars, args);
    case 3: return singleThread(handle, scalars, args);
    case 4: return deinit(handle, scalars);
    default:
      return refuse(kBadMethod, "method %u: the interface has methods 0 to 4",
                    fastrpc::scalarsMethod(scalars));
  }
}

}  // namespace
}  // namespace skel

SKEL_EXPORT int quorvix_skel_handle_invoke(uint64_t handle, uint32_t scalars, RemoteArg* args) {
  try {
    return skel::dispatch(handle, scalars, args);
  } catch (const std::bad_alloc&) {
    return skel::refuse(skel::kNoMemory, "%s: an allocation failed",
                        skel::methodName(scalars));
  }
  // A thread ended inside a call (a test's step observer ends it at the end of a step) unwinds
  // through the skeleton as through any code: swallowing it would end the process.
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    return skel::refuse(skel::kInternal, "%s: an unexpected failure",
                        skel::methodName(scalars));
  }
}

// The version of the interface `quorvix` this skeleton implements, the `_modver` of the host's
// URI. The emulated RPC layer refuses an open that asks for another one.
SKEL_EXPORT const char* quorvix_skel_emu_interface_version() { return "1.0"; }

SKEL_EXPORT bool quorvix_skel_emu_last_backend_init(emu::SkelBackendInit* out) {
  return skel::loadReport(&skel::Reports::backendInit, out);
}

SKEL_EXPORT bool quorvix_skel_emu_last_frame(emu::SkelFrame* out) {
  return skel::loadReport(&skel::Reports::frame, out);
}
