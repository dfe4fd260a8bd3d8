// The timeline of a run: what each thread spent its time on, frame by frame. Spans (a step with a
// start and a duration) and instant events are streamed, as they end, to a trace file in the
// trace-event JSON format that Perfetto's viewer and chrome://tracing open, so that a run of a
// million frames holds no more of its timeline in memory than a buffer; the first frames are also
// kept in memory for the HTML report.
//
// On a host the RPC layer is the emulator's, which reports its own steps (registrations, the
// invoke, the skeleton's run, the deregistrations) through an observer that only the emulator
// exports; each becomes a child of the library call running on the thread that made it. On a
// device there is no such observer, and the timeline holds the library calls and the tool's own
// steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvix_run {

// Whose work a span is: the tool's own ("tool"), a call of the library ("library"), or a step the
// emulated RPC layer took inside such a call ("emulator").
enum class TraceCategory { Tool, Library, Emulator };
const char* categoryName(TraceCategory category);

// Frame number of what belongs to no frame: the run's Init and Deinit and their steps.
constexpr int64_t kNoFrame = -1;

struct TraceSpan {
  uint32_t thread = 0;  // index into TraceRecorder::threads()
  std::string name;     // "read and decode", "QnnDspAlgoProcess", "invoke", ...
  TraceCategory category = TraceCategory::Tool;
  double startUs = 0;   // since the recorder was made
  double durUs = 0;
  int64_t frame = kNoFrame;     // the frame it served (a recovery's Deinit and Init: the frame
                                // that failed)
  std::optional<int32_t> result;  // a library call's or the RPC layer's result
  std::string detail;             // for a reader: "method 3", "614400 bytes", a file name
};

struct TraceInstant {
  uint32_t thread = 0;
  std::string name;     // "DSP restart", "recovery", "recovered"
  TraceCategory category = TraceCategory::Tool;
  double atUs = 0;
  int64_t frame = kNoFrame;
  bool processWide = false;  // concerns every thread (a DSP restart), not only its own
  std::string detail;
};

class TraceRecorder {
 public:
  // Keeps in memory the spans and instants of frames below `keptFrames` and those of no frame
  // (Init, Deinit and their steps, at most kMaxKeptUnframed of them).
  explicit TraceRecorder(uint64_t keptFrames);
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;
  ~TraceRecorder();

  static constexpr size_t kMaxKeptUnframed = 4096;

  // From now on every event is also written to `out` (which the caller owns and closes), the
  // JSON's opening first; finish() writes its end. The events of a frame are written as they
  // end: children before their parents, threads interleaved; the viewers order them by time.
  void streamTo(FILE* out);
  // Writes the end of the JSON and flushes. False, with the reason, when any write failed: the
  // file is then not whole and must not be kept.
  bool finish(std::string& error);

  // Names the calling thread ("library calls", "committer"). A thread that records before
  // it is named gets "thread N".
  void nameThread(const std::string& name);
  // Names a thread of a pool once, numbered among those of its kind ("worker 1", "worker 2"):
  // the pool's tasks call it, and on a thread already named it costs a thread-local test.
  void nameWorkerOnce(const char* kind);

  // Nanoseconds since the recorder was made, on the clock the emulator's steps are measured on.
  int64_t now() const;

  void span(const char* name, TraceCategory category, int64_t startNs, int64_t endNs,
            int64_t frame, std::optional<int32_t> result = std::nullopt,
            const std::string& detail = {});
  void instant(const char* name, TraceCategory category, int64_t atNs, int64_t frame,
               bool processWide = false, const std::string& detail = {});

  // Takes the emulator's steps from now on, when the RPC layer is the emulator's: each step that
  // ends inside a LibraryCall on its thread becomes that call's child, a DSP restart an instant.
  // False on a device, where the RPC layer has no observer to set. Undone by the destructor.
  bool observeEmulator();

  // What the report draws; call once the threads that record have ended.
  std::vector<TraceSpan> keptSpans() const;
  std::vector<TraceInstant> keptInstants() const;
  // The frame of the library call that each DSP restart came in, of the whole run (kNoFrame:
  // outside a frame call), for the report's latency plot.
  std::vector<int64_t> restartFrames() const;
  std::vector<std::string> threads() const;  // names, by thread index
  uint64_t keptFrames() const { return keptFrames_; }

  // For the emulator's observer: the frame of the library call running on the calling thread.
  struct CallOnThread {
    bool running = false;
    int64_t frame = kNoFrame;
  };
  static CallOnThread& callOnThisThread();

 private:
  // The calling thread's index, numbered (with `name`, or "thread N") when it is new.
  uint32_t threadIndexLocked(const std::string* name = nullptr);
  uint32_t threadIndex();
  bool keeps(int64_t frame);
  void write(const char* text, size_t length);
  void writeThreadName(uint32_t index);
  void observedStep(const void* step);
  void nameThreadOrThrow(const std::string& name);
  void spanOrThrow(const char* name, TraceCategory category, int64_t startNs, int64_t endNs,
                   int64_t frame, std::optional<int32_t> result, const std::string& detail);
  void instantOrThrow(const char* name, TraceCategory category, int64_t atNs, int64_t frame,
                      bool processWide, const std::string& detail);
  static void onEmulatorStep(void* context, const void* step);

  const int64_t originNs_;  // CLOCK_MONOTONIC at construction
  const uint64_t keptFrames_;
  const int pid_;
  const uint64_t id_;  // tells this recorder's thread numbers from an earlier one's
  mutable std::mutex mutex_;
  std::vector<std::string> threads_;
  std::map<std::string, uint32_t> workers_;  // threads named so far, by kind
  std::vector<TraceSpan> spans_;
  std::vector<TraceInstant> instants_;
  std::vector<int64_t> restartFrames_;
  size_t keptUnframed_ = 0;
  FILE* out_ = nullptr;
  std::atomic<bool> streaming_{false};  // out_ is set: events are worth writing out
  bool firstEvent_ = true;
  int writeErrno_ = 0;  // the first failed write's
  bool observing_ = false;
  std::atomic<bool> lostEvents_{false};  // an event was dropped for want of memory
};

// Times one step of the tool on the calling thread, from construction to destruction; does
// nothing without a recorder.
class TraceScope {
 public:
  TraceScope(TraceRecorder* trace, const char* name, int64_t frame = kNoFrame,
             TraceCategory category = TraceCategory::Tool);
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;
  ~TraceScope();

  void result(int32_t r) { result_ = r; }
  void detail(std::string text) { detail_ = std::move(text); }

 private:
  TraceRecorder* trace_;
  const char* name_;
  int64_t frame_;
  TraceCategory category_;
  int64_t startNs_ = 0;
  std::optional<int32_t> result_;
  std::string detail_;
};

// One call of the library (Init, Process, Deinit): a span of category "library", the parent of
// the emulator's steps that its thread reports while it runs.
class LibraryCall {
 public:
  LibraryCall(TraceRecorder* trace, const char* name, int64_t frame = kNoFrame);
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
  ~LibraryCall();

  void result(int32_t r) { scope_.result(r); }

 private:
  TraceRecorder::CallOnThread saved_;
  TraceScope scope_;
  bool active_;
};

}  // namespace quorvix_run
