/*
 * Records timed spans and instants, keeps a limited part of them in memory and, while a stream is
 * attached, writes each one as a JSON trace event. Scope objects take the start time when built
 * and hand over the finished span when destroyed; steps reported by the emulator's observer go
 * through the same span and instant calls. One mutex guards the lists, the thread names and the
 * stream, while a thread-local record tells which library call a step belongs to. Events recorded
 * before streamTo are not written to the stream, and finish must run to close the JSON.
 */
#include "trace.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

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

// A JSON string of `text`; bytes that are not UTF-8 (a file name may hold any) become U+FFFD
// instead of making the whole file unreadable.
std::string jsonString(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Microseconds with the nanoseconds kept, as the format's "ts" and "dur" take them: written from
// the integer so that a parent's end and a child's end compare exactly when read back.
std::string usText(int64_t ns) {
  // An observed step that began before the recorder's origin has a negative start. Without the
  // clamp, -5 would print as "0.-05", which is not a JSON number.
  if (ns < 0) ns = 0;
  char text[32];
  // The remainder is padded to three digits: 1234567 ns gives "1234.567" and 5 ns gives "0.005".
  std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, ns / 1000, ns % 1000);
  return text;
}

// The opening brace alone has size 1, so a larger size means a member came before and a comma is
// due. Frame 3 with result 0 gives {"frame":3,"result":0}; with nothing to tell, the text is {}.
std::string argsText(int64_t frame, const std::optional<int32_t>& result,
                     const std::string& detail) {
  std::string args = "{";
  if (frame != kNoFrame) args += "\"frame\":" + std::to_string(frame);
  if (result) args += std::string(args.size() > 1 ? "," : "") + "\"result\":" + std::to_string(*result);
  if (!detail.empty()) args += std::string(args.size() > 1 ? "," : "") + "\"detail\":" + jsonString(detail);
  return args + "}";
}

// Which thread of which recorder: a thread that records for two recorders in turn (tests) gets
// a number in each.
struct ThreadSlot {
  uint64_t recorder = 0;
  uint32_t index = 0;
};
thread_local ThreadSlot tlsSlot;
// Ids start at 1 so that the 0 of a fresh ThreadSlot matches no recorder. A counter is used rather
// than the object's address, which a later recorder could have again.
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
    // The observer was registered with a raw pointer to this recorder, so it is taken out before
    // the members go.
    auto set = reinterpret_cast<QuorvixEmuSetStepObserverFn>(
        dlsym(RTLD_DEFAULT, QUORVIX_EMU_STEP_OBSERVER_SYMBOL));
    if (set != nullptr) set(nullptr, nullptr);
  }
}

int64_t TraceRecorder::now() const { return monotonicNs() - originNs_; }

// The caller holds mutex_. The index is the thread's place in threads_, and the events show it
// plus one as "tid". The slot remembers one recorder only, so a thread that returns to an earlier
// recorder is given a new number there.
uint32_t TraceRecorder::threadIndexLocked() {
  if (tlsSlot.recorder != id_) {
    tlsSlot.recorder = id_;
    tlsSlot.index = static_cast<uint32_t>(threads_.size());
    threads_.push_back("thread " + std::to_string(tlsSlot.index + 1));
    writeThreadName(tlsSlot.index);
  }
  return tlsSlot.index;
}

void TraceRecorder::nameThread(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Must be read before threadIndexLocked, which sets the slot to this recorder.
  const bool known = tlsSlot.recorder == id_;
  const uint32_t index = threadIndexLocked();
  threads_[index] = name;
  // A thread already numbered gets its name written again: the viewers take the last one.
  if (known || out_ != nullptr) writeThreadName(index);
}

void TraceRecorder::writeThreadName(uint32_t index) {
  // Nothing is lost without a stream: the name stays in threads_, and streamTo writes them all.
  if (out_ == nullptr) return;
  const std::string event = "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":" +
                            std::to_string(pid_) + ",\"tid\":" + std::to_string(index + 1) +
                            ",\"args\":{\"name\":" + jsonString(threads_[index]) + "}}";
  write(event.data(), event.size());
}

// The caller holds mutex_. The separator goes before each event, so the array never ends in a
// comma. The first failure is kept in writeErrno_ and stops all later writes; finish reports it.
void TraceRecorder::write(const char* text, size_t length) {
  if (out_ == nullptr || writeErrno_ != 0) return;
  // Cleared so that an older errno is not taken for this failure; EIO stands in when the call sets
  // none.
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
  firstEvent_ = true;
  static constexpr char kOpening[] = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[";
  if (std::fputs(kOpening, out_) < 0) writeErrno_ = errno != 0 ? errno : EIO;
  const std::string process = "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" +
                              std::to_string(pid_) + ",\"args\":{\"name\":\"quorvix-run\"}}";
  write(process.data(), process.size());
  // Threads numbered before the stream was attached get their names written now.
  for (uint32_t i = 0; i < threads_.size(); ++i) writeThreadName(i);
}

// Ends the JSON, flushes, and reports the first error of the whole stream, including one from an
// earlier event. The stream is detached but not closed; later events can only be kept in memory.
// With no stream attached there is nothing to do and the result is true.
bool TraceRecorder::finish(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (out_ == nullptr) return true;
  errno = 0;
  if (writeErrno_ == 0 && (std::fputs("\n]}\n", out_) < 0 || std::fflush(out_) != 0)) {
    writeErrno_ = errno != 0 ? errno : EIO;
  }
  out_ = nullptr;
  if (writeErrno_ != 0) {
    error = std::strerror(writeErrno_);
    return false;
  }
  return true;
}

// Called with mutex_ held, once per event, because it counts. With keptFrames_ at 2, frames 0 and
// 1 are kept. Events with a negative frame share one budget, spans and instants together.
bool TraceRecorder::keeps(int64_t frame) {
  if (frame >= 0) return static_cast<uint64_t>(frame) < keptFrames_;
  if (keptUnframed_ >= kMaxKeptUnframed) return false;
  ++keptUnframed_;
  return true;
}

void TraceRecorder::span(const char* name, TraceCategory category, int64_t startNs,
                         int64_t endNs, int64_t frame, std::optional<int32_t> result,
                         const std::string& detail) {
  // A span never has a negative duration; an end before the start becomes a length of zero.
  if (endNs < startNs) endNs = startNs;
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t thread = threadIndexLocked();
  // The limit applies to memory only: the stream below gets the event either way.
  if (keeps(frame)) {
    spans_.push_back({thread, name, category, toUs(startNs), toUs(endNs - startNs), frame, result,
                      detail});
  }
  if (out_ == nullptr) return;
  const std::string event = "{\"name\":" + jsonString(name) + ",\"cat\":\"" +
                            categoryName(category) + "\",\"ph\":\"X\",\"ts\":" + usText(startNs) +
                            ",\"dur\":" + usText(endNs - startNs) + ",\"pid\":" +
                            std::to_string(pid_) + ",\"tid\":" + std::to_string(thread + 1) +
                            ",\"args\":" + argsText(frame, result, detail) + "}";
  write(event.data(), event.size());
}

void TraceRecorder::instant(const char* name, TraceCategory category, int64_t atNs, int64_t frame,
                            bool processWide, const std::string& detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t thread = threadIndexLocked();
  if (keeps(frame)) {
    instants_.push_back({thread, name, category, toUs(atNs), frame, processWide, detail});
  }
  if (out_ == nullptr) return;
  // The "s" field is the instant's scope: "p" marks the whole process, "t" only the thread it came
  // from.
  const std::string event = "{\"name\":" + jsonString(name) + ",\"cat\":\"" +
                            categoryName(category) + "\",\"ph\":\"i\",\"s\":\"" +
                            (processWide ? "p" : "t") + "\",\"ts\":" + usText(atNs) +
                            ",\"pid\":" + std::to_string(pid_) + ",\"tid\":" +
                            std::to_string(thread + 1) + ",\"args\":" +
                            argsText(frame, std::nullopt, detail) + "}";
  write(event.data(), event.size());
}

// One record per thread, shared by all recorders. LibraryCall sets it and observedStep reads it,
// which works because the step is looked up on the thread that reports it.
TraceRecorder::CallOnThread& TraceRecorder::callOnThisThread() {
  thread_local CallOnThread call;
  return call;
}

void TraceRecorder::onEmulatorStep(void* context, const void* step) {
  static_cast<TraceRecorder*>(context)->observedStep(step);
}

void TraceRecorder::observedStep(const void* raw) {
  const auto& step = *static_cast<const QuorvixEmuStep*>(raw);
  const CallOnThread& call = callOnThisThread();
  // Moves the step onto the recorder's time line; this needs start_ns to come from the same
  // monotonic clock as originNs_.
  const int64_t start = static_cast<int64_t>(step.start_ns) - originNs_;
  if (step.instant != 0) {
    // A DSP restart ends every session at once, whichever thread's call brought it.
    instant(step.name, TraceCategory::Emulator, start, call.running ? call.frame : kNoFrame, true);
    return;
  }
  // The tool's own use of the RPC layer (its frame buffers) is no step of a library call.
  if (!call.running) return;
  // The step's name decides which fields count: sizes for buffer steps, a method number for calls,
  // and a result only for calls, "open" and "close". No name is both sized and called, so detail
  // is set at most once.
  const bool sized = std::strcmp(step.name, "register") == 0 ||
                     std::strcmp(step.name, "deregister") == 0 ||
                     std::strcmp(step.name, "rpcmem_alloc") == 0;
  const bool called = std::strcmp(step.name, "invoke") == 0 ||
                      std::strcmp(step.name, "skeleton") == 0;
  const bool hasResult = called || std::strcmp(step.name, "open") == 0 ||
                         std::strcmp(step.name, "close") == 0;
  std::string detail;
  if (sized) detail = std::to_string(step.bytes) + " bytes";
  if (called) detail = "method " + std::to_string(step.method);
  span(step.name, TraceCategory::Emulator, start, static_cast<int64_t>(step.end_ns) - originNs_,
       call.frame, hasResult ? std::optional<int32_t>(step.result) : std::nullopt, detail);
}

bool TraceRecorder::observeEmulator() {
  // Looked up at run time, so the tool also runs where no loaded library offers the symbol; the
  // result is then false and no steps are observed.
  auto set = reinterpret_cast<QuorvixEmuSetStepObserverFn>(
      dlsym(RTLD_DEFAULT, QUORVIX_EMU_STEP_OBSERVER_SYMBOL));
  if (set == nullptr) return false;
  set([](void* context, const QuorvixEmuStep* step) { onEmulatorStep(context, step); }, this);
  observing_ = true;
  return true;
}

std::vector<TraceSpan> TraceRecorder::keptSpans() const {
  // The copy is made under the lock, so the caller can walk it while other threads go on
  // recording.
  std::lock_guard<std::mutex> lock(mutex_);
  return spans_;
}

std::vector<TraceInstant> TraceRecorder::keptInstants() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return instants_;
}

std::vector<std::string> TraceRecorder::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

TraceScope::TraceScope(TraceRecorder* trace, const char* name, int64_t frame,
                       TraceCategory category)
    : trace_(trace), name_(name), frame_(frame), category_(category) {
  // A null recorder turns the scope into a no-op, so callers need no check of their own.
  if (trace_ != nullptr) startNs_ = trace_->now();
}

TraceScope::~TraceScope() {
  // The result and detail are read here, so they must be set before the scope ends.
  if (trace_ != nullptr) trace_->span(name_, category_, startNs_, trace_->now(), frame_, result_, detail_);
}

LibraryCall::LibraryCall(TraceRecorder* trace, const char* name, int64_t frame)
    : scope_(trace, name, frame, TraceCategory::Library), active_(trace != nullptr) {
  if (!active_) return;
  auto& call = TraceRecorder::callOnThisThread();
  // The outer call is saved and put back by the destructor, so calls may nest on a thread: after
  // an inner call for frame 7 ends, steps count for the outer one again.
  saved_ = call;
  call = {true, frame};
}

LibraryCall::~LibraryCall() {
  if (active_) TraceRecorder::callOnThisThread() = saved_;
}

}  // namespace quorvix_run
