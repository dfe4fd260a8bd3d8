// The HTML report of a run: one self-contained page (styles, plots and pictures inline, nothing
// fetched when it is opened) that a reader attaches to a review or a bug report. The plots are
// SVG drawn here, with axes, ticks, labels and a tooltip on every mark; long series are drawn as
// the minimum and maximum of each of a bounded number of buckets, so that a run of a million
// frames still gives a page that opens in a few seconds.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compare.h"
#include "figures.h"
#include "image_io.h"

namespace quorvix_run {

// One record of the library's log.
struct LogRecord {
  char priority = 'I';  // V, D, I, W, E or F
  std::string tag;
  std::string text;
  bool failure = false;  // a failure line of the library's
};

// The records a report shows, kept as they come: the first kKept in order, then only the
// failures among the later ones (up to kKept more), so that a long run's log cannot fill the
// memory.
struct LogKeeper {
  static constexpr size_t kKept = 10000;
  std::vector<LogRecord> records;
  std::vector<LogRecord> laterFailures;
  uint64_t dropped = 0;
  void add(char priority, const char* tag, std::string text, bool failure);
};

// One step of the run on a thread: `name` from `startUs` for `durUs` microseconds, counted from
// the run's start. `frame` is the frame it belongs to, -1 for Init, Deinit and what lies between
// frames. A step inside another on the same thread lies within its time.
struct TimelineSpan {
  std::string thread;
  std::string name;
  double startUs = 0;
  double durUs = 0;
  int64_t frame = -1;
};

// A moment on the timeline: a DSP restart, a recovery.
struct TimelineInstant {
  std::string thread;
  std::string name;
  double atUs = 0;
  int64_t frame = -1;
};

// A run against a baseline (--baseline): what the report's section on it draws. A is the
// baseline, B the subject; both ran the same frames, their calls interleaved. Owned by the
// frames' results (FramesDone::baseline), which outlive the report.
struct BaselineData {
  std::string context;  // A's context binary
  std::string library;  // A's library
  // Every frame call of each instance, in call order (with --report only, as RunReport::calls).
  std::vector<FrameCall> baselineCalls, subjectCalls;
  // The shift of B's successful call times against A's (Hodges-Lehmann), its 95 % interval
  // (Moses), the Mann-Whitney p-value and both medians; valid when `hasLatency`.
  bool hasLatency = false;
  size_t baselineTimed = 0, subjectTimed = 0;  // the successful calls the figures rest on
  // Enough calls a side (kMinLatencyCalls) for the interval to hold its 95 %: the verdict and
  // --max-slowdown rest on the figures only then.
  bool latencyJudged = false;
  double baselineMedianMs = 0, subjectMedianMs = 0;
  double shiftMs = 0, shiftLowMs = 0, shiftHighMs = 0;
  double mannWhitneyP = 1;
  // B's output against A's, per frame (perFrame: PSNR, SSIM): differing pixels, max abs diff;
  // framesOutside counts the frames that differ at all, the first kListed of them listed.
  Comparison subjectAgainstBaseline;
  static constexpr size_t kListed = 10;
  std::vector<uint64_t> firstDifferingFrames;
  // With --expect: both against the reference, per frame, in the same frame order.
  bool hasReference = false;
  Comparison baselineAgainstReference, subjectAgainstReference;
  // The frame where A and B differ most (the lowest SSIM of B against A, or without SSIM the
  // lowest PSNR): its index and both outputs; empty images when no frame was compared.
  bool hasMostDiffering = false;
  uint64_t mostDifferingFrame = 0;
  Image baselineOutput, subjectOutput;
  std::string verdict;  // the verdict line, as printed and in --json
  // An Init failed (A's or B's), so no frame ran: the section says that is why it has no figures.
  bool initFailed = false;
};

struct RunReport {
  // The run.
  std::string toolVersion;
  std::string libraryVersion;
  std::string model;
  std::string input;
  std::string commandLine;
  std::string settings;  // what the run ran with, defaults included
  std::string date;
  uint32_t width = 0, height = 0;
  int bitWidth = 16;
  int exitCode = 0;
  std::string exitMeaning;
  std::vector<std::string> said;  // the program's "quorvix-run: ..." lines on stderr, without the prefix
  nlohmann::ordered_json summary;  // as --json writes it

  // Latency.
  const std::vector<FrameCall>* calls = nullptr;
  const std::vector<Recovery>* recoveries = nullptr;
  std::vector<int64_t> restartFrames;  // the frame call each DSP restart came in (emulator only)
  double p50 = 0, p90 = 0, p99 = 0;

  // Quality against a reference: each frame's PSNR and SSIM (null: none compared), what they are
  // taken against, and the frame furthest from it with its pictures.
  const Comparison* quality = nullptr;
  std::string qualityAgainst;
  bool hasWorst = false;
  uint64_t worstFrame = 0;
  const Image* worstInput = nullptr;
  const Image* worstOutput = nullptr;
  const Image* worstReference = nullptr;
  std::string referenceLabel = "reference";

  // Against a baseline (--baseline): null without one.
  const BaselineData* baseline = nullptr;

  // The library's log of the run: kept in order up to a bound, and the failures past it.
  bool logKept = false;
  std::string logWhere;  // where the log went when it was not kept
  std::vector<LogRecord> log;
  std::vector<LogRecord> laterFailures;
  uint64_t logDropped = 0;

  // The timeline of the first frames (empty: no section).
  std::vector<TimelineSpan> timeline;
  std::vector<TimelineInstant> timelineInstants;
};

// The page.
std::string renderReport(const RunReport& report);

// Points of a series beyond which it is drawn by bucket, and the number of buckets then.
constexpr size_t kMaxPlotPoints = 4000;
constexpr size_t kPlotBuckets = 1000;

}  // namespace quorvix_run
