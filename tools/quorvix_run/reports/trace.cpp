#include "trace.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <nlohmann/json.hpp>

#include "fastrpc/emu_steps.h"

namespace quorvix_run {
namespace {

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double toUs(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

// `text` as a JSON string; bytes that are not UTF-8 (a file name may hold any) become U+FFFD
// instead of making the whole file unreadable. The names of steps are plain ASCII and go as they
// are.
void appendString(std::string& out, const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// Microseconds with the nanoseconds kept, as the format's "ts" and "dur" take them: written from
// the integer so that a parent's end and a child's end compare exactly when read back.
void appendUs(std::string& out, int64_t ns) {
  if (ns < 0) ns = 0;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, ns / 1000, ns % 1000);
  out.append(text, static_cast<size_t>(n));
}

void appendInt(std::string& out, int64_t value) {
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%" PRId64, value);
  out.append(text, static_cast<size_t>(n));
}

// The part of an event after its times: its process, thread and arguments.
void appendTail(std::string& out, int pid, uint32_t thread, int64_t frame,
                const std::optional<int32_t>& result, const std::string& detail) {
  out += ",\"pid\":";
  appendInt(out, pid);
  out += ",\"tid\":";
  appendInt(out, thread + 1);
  out += ",\"args\":{";
  const char* separator = "";
  if (frame != kNoFrame) {
    out += "\"frame\":";
    appendInt(out, frame);
    separator = ",";
  }
  if (result) {
    out += separator;
    out += "\"result\":";
    appendInt(out, *result);
    separator = ",";
  }
  if (!detail.empty()) {
    out += separator;
    out += "\"detail\":";
    appendString(out, detail);
  }
  out += "}}";
}

// Each thread builds its events outside the recorder's lock, in `event`, begun here with the
// event's name and category. A local string, not a thread_local one: glibc aborts the process
// when it cannot register a thread_local's destructor for want of memory, where an allocation
// that fails here throws the bad_alloc that span() and instant() turn into lost events.
void beginEvent(std::string& event, const char* name, TraceCategory category) {
  event.clear();
  event += "{\"name\":";
  appendString(event, name);
  event += ",\"cat\":\"";
  event += categoryName(category);
}

// Which thread of which recorder: a thread that records for two recorders in turn (tests) gets
// a number in each.
struct ThreadSlot {
  uint64_t recorder = 0;
  uint32_t index = 0;
  bool named = false;
};
thread_local ThreadSlot tlsSlot;
std::atomic<uint64_t> gRecorderIds{1};

}  // namespace

const char* categoryName(TraceCategory category) {
  switch (category) {
    case TraceCategory::Library: return "library";
    case TraceCategory::Emulator: return "emulator";
    case TraceCategory::Tool: break;
  }
  return "tool";
}

TraceRecorder::TraceRecorder(uint64_t keptFrames)
    : originNs_(monotonicNs()), keptFrames_(keptFrames), pid_(static_cast<int>(getpid())),
      id_(gRecorderIds.fetch_add(1)) {}

TraceRecorder::~TraceRecorder() {
  if (observing_) {
    auto set = reinterpret_cast<QuorvixEmuSetStepObserverFn>(
        dlsym(RTLD_DEFAULT, QUORVIX_EMU_STEP_OBSERVER_SYMBOL));
    if (set != nullptr) set(nullptr, nullptr);
  }
}

int64_t TraceRecorder::now() const { return monotonicNs() - originNs_; }

uint32_t TraceRecorder::threadIndexLocked(const std::string* name) {
  if (tlsSlot.recorder != id_) {
    tlsSlot.recorder = id_;
    tlsSlot.named = name != nullptr;
    tlsSlot.index = static_cast<uint32_t>(threads_.size());
    threads_.push_back(name != nullptr ? *name : "thread " + std::to_string(tlsSlot.index + 1));
    writeThreadName(tlsSlot.index);
  }
  return tlsSlot.index;
}

void TraceRecorder::nameThread(const std::string& name) {
  try {  // on the frame loop's threads, where an exception would end the process
    nameThreadOrThrow(name);
  } catch (const std::bad_alloc&) {
    lostEvents_.store(true);
  }
}

void TraceRecorder::nameThreadOrThrow(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t index = threadIndexLocked(&name);
  tlsSlot.named = true;
  if (threads_[index] == name) return;
  threads_[index] = name;
  // Written again under its new name: the viewers take the last one.
  writeThreadName(index);
}

void TraceRecorder::nameWorkerOnce(const char* kind) {
  if (tlsSlot.recorder == id_ && tlsSlot.named) return;
  try {  // as nameThread()
    std::string name;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers_[kind] += 1;
      name = std::string(kind) + " " + std::to_string(workers_[kind]);
    }
    nameThreadOrThrow(name);
  } catch (const std::bad_alloc&) {
    lostEvents_.store(true);
  }
}

void TraceRecorder::writeThreadName(uint32_t index) {
  if (out_ == nullptr) return;
  std::string event = "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":" + std::to_string(pid_) +
                      ",\"tid\":" + std::to_string(index + 1) + ",\"args\":{\"name\":";
  appendString(event, threads_[index]);
  event += "}}";
  write(event.data(), event.size());
}

void TraceRecorder::write(const char* text, size_t length) {
  if (out_ == nullptr || writeErrno_ != 0) return;
  errno = 0;
  const char* separator = firstEvent_ ? "\n" : ",\n";
  firstEvent_ = false;
  if (std::fputs(separator, out_) < 0 || std::fwrite(text, 1, length, out_) != length) {
    writeErrno_ = errno != 0 ? errno : EIO;
  }
}

void TraceRecorder::streamTo(FILE* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_ = out;
  streaming_ = true;
  firstEvent_ = true;
  static constexpr char kOpening[] = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[";
  if (std::fputs(kOpening, out_) < 0) writeErrno_ = errno != 0 ? errno : EIO;
  const std::string process = "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" +
                              std::to_string(pid_) + ",\"args\":{\"name\":\"quorvix-run\"}}";
  write(process.data(), process.size());
  for (uint32_t i = 0; i < threads_.size(); ++i) writeThreadName(i);
}

bool TraceRecorder::finish(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (out_ == nullptr) return true;
  errno = 0;
  if (writeErrno_ == 0 && (std::fputs("\n]}\n", out_) < 0 || std::fflush(out_) != 0)) {
    writeErrno_ = errno != 0 ? errno : EIO;
  }
  out_ = nullptr;
  streaming_ = false;
  if (writeErrno_ != 0) {
    error = std::strerror(writeErrno_);
    if (writeErrno_ == ENOSPC || writeErrno_ == EDQUOT) {
      error += "; give --trace a path on a disk with room";
    } else if (writeErrno_ == EFBIG) {
      error += ": it is over the file-size limit (ulimit -f); raise the limit or give --trace "
               "a run of fewer frames";
    }
    return false;
  }
  // Not the disk's fault: the memory to build the events in ran out.
  if (lostEvents_.load()) {
    error = "events were lost for want of memory; give fewer --workers and --buffers, or more "
            "memory (ulimit -v)";
    return false;
  }
  return true;
}

bool TraceRecorder::keeps(int64_t frame) {
  if (frame >= 0) return static_cast<uint64_t>(frame) < keptFrames_;
  if (keptUnframed_ >= kMaxKeptUnframed) return false;
  ++keptUnframed_;
  return true;
}

uint32_t TraceRecorder::threadIndex() {
  if (tlsSlot.recorder == id_) return tlsSlot.index;
  std::lock_guard<std::mutex> lock(mutex_);
  return threadIndexLocked();
}

void TraceRecorder::span(const char* name, TraceCategory category, int64_t startNs,
                         int64_t endNs, int64_t frame, std::optional<int32_t> result,
                         const std::string& detail) {
  // Called from destructors and from the emulator's calls: out of memory, the event is lost,
  // and finish() says so, rather than the exception ending the process.
  try {
    spanOrThrow(name, category, startNs, endNs, frame, result, detail);
  } catch (const std::bad_alloc&) {
    lostEvents_.store(true);
  }
}

void TraceRecorder::spanOrThrow(const char* name, TraceCategory category, int64_t startNs,
                                int64_t endNs, int64_t frame, std::optional<int32_t> result,
                                const std::string& detail) {
  if (endNs < startNs) endNs = startNs;
  const uint32_t thread = threadIndex();
  std::string event;
  if (streaming_) {  // else only the report's first frames are kept
    beginEvent(event, name, category);
    event += "\",\"ph\":\"X\",\"ts\":";
    appendUs(event, startNs);
    event += ",\"dur\":";
    appendUs(event, endNs - startNs);
    appendTail(event, pid_, thread, frame, result, detail);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (keeps(frame)) {
    spans_.push_back({thread, name, category, toUs(startNs), toUs(endNs - startNs), frame, result,
                      detail});
  }
  if (!event.empty()) write(event.data(), event.size());
}

void TraceRecorder::instant(const char* name, TraceCategory category, int64_t atNs, int64_t frame,
                            bool processWide, const std::string& detail) {
  try {  // as span()
    instantOrThrow(name, category, atNs, frame, processWide, detail);
  } catch (const std::bad_alloc&) {
    lostEvents_.store(true);
  }
}

void TraceRecorder::instantOrThrow(const char* name, TraceCategory category, int64_t atNs,
                                   int64_t frame, bool processWide, const std::string& detail) {
  const uint32_t thread = threadIndex();
  std::string event;
  beginEvent(event, name, category);
  event += processWide ? "\",\"ph\":\"i\",\"s\":\"p\",\"ts\":" : "\",\"ph\":\"i\",\"s\":\"t\",\"ts\":";
  appendUs(event, atNs);
  appendTail(event, pid_, thread, frame, std::nullopt, detail);
  std::lock_guard<std::mutex> lock(mutex_);
  if (keeps(frame)) {
    instants_.push_back({thread, name, category, toUs(atNs), frame, processWide, detail});
  }
  // The emulator's one instant is a DSP restart.
  if (category == TraceCategory::Emulator) restartFrames_.push_back(frame);
  write(event.data(), event.size());
}

TraceRecorder::CallOnThread& TraceRecorder::callOnThisThread() {
  thread_local CallOnThread call;
  return call;
}

void TraceRecorder::onEmulatorStep(void* context, const void* step) {
  // Inside the emulator's calls, which no exception may cross.
  try {
    static_cast<TraceRecorder*>(context)->observedStep(step);
  } catch (const std::bad_alloc&) {
    static_cast<TraceRecorder*>(context)->lostEvents_.store(true);
  }
}

void TraceRecorder::observedStep(const void* raw) {
  const auto& step = *static_cast<const QuorvixEmuStep*>(raw);
  const CallOnThread& call = callOnThisThread();
  const int64_t start = static_cast<int64_t>(step.start_ns) - originNs_;
  if (step.instant != 0) {
    // A DSP restart ends every session at once, whichever thread's call brought it.
    instant(step.name, TraceCategory::Emulator, start, call.running ? call.frame : kNoFrame, true);
    return;
  }
  // The tool's own use of the RPC layer (its frame buffers) is no step of a library call.
  if (!call.running) return;
  const bool sized = std::strcmp(step.name, "register") == 0 ||
                     std::strcmp(step.name, "deregister") == 0 ||
                     std::strcmp(step.name, "rpcmem_alloc") == 0;
  const bool called = std::strcmp(step.name, "invoke") == 0 ||
                      std::strcmp(step.name, "skeleton") == 0;
  // The System library's calls give results too.
  const bool hasResult = called || std::strcmp(step.name, "open") == 0 ||
                         std::strcmp(step.name, "close") == 0 ||
                         std::strncmp(step.name, "systemContext", 13) == 0;
  std::string detail;
  if (sized) detail = std::to_string(step.bytes) + " bytes";
  if (called) detail = "method " + std::to_string(step.method);
  span(step.name, TraceCategory::Emulator, start, static_cast<int64_t>(step.end_ns) - originNs_,
       call.frame, hasResult ? std::optional<int32_t>(step.result) : std::nullopt, detail);
}

bool TraceRecorder::observeEmulator() {
  auto set = reinterpret_cast<QuorvixEmuSetStepObserverFn>(
      dlsym(RTLD_DEFAULT, QUORVIX_EMU_STEP_OBSERVER_SYMBOL));
  if (set == nullptr) return false;
  set([](void* context, const QuorvixEmuStep* step) { onEmulatorStep(context, step); }, this);
  observing_ = true;
  return true;
}

std::vector<TraceSpan> TraceRecorder::keptSpans() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spans_;
}

std::vector<TraceInstant> TraceRecorder::keptInstants() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return instants_;
}

std::vector<int64_t> TraceRecorder::restartFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return restartFrames_;
}

std::vector<std::string> TraceRecorder::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

TraceScope::TraceScope(TraceRecorder* trace, const char* name, int64_t frame,
                       TraceCategory category)
    : trace_(trace), name_(name), frame_(frame), category_(category) {
  if (trace_ != nullptr) startNs_ = trace_->now();
}

TraceScope::~TraceScope() {
  if (trace_ != nullptr) trace_->span(name_, category_, startNs_, trace_->now(), frame_, result_, detail_);
}

LibraryCall::LibraryCall(TraceRecorder* trace, const char* name, int64_t frame)
    : scope_(trace, name, frame, TraceCategory::Library), active_(trace != nullptr) {
  if (!active_) return;
  auto& call = TraceRecorder::callOnThisThread();
  saved_ = call;
  call = {true, frame};
}

LibraryCall::~LibraryCall() {
  if (active_) TraceRecorder::callOnThisThread() = saved_;
}

}  // namespace quorvix_run
