/*
 * Turns the timings and picture comparisons of two instances, A the baseline and B the subject,
 * into figures, gate findings, printed lines and JSON. The shared state is the run's BaselineData:
 * settleBaselineLatency fills its medians, shift and interval, so it has to run before
 * judgeBaseline, which tests them against the limits in the options. reportBaseline then takes the
 * gates' findings, prints, builds the JSON object and stores the verdict back in the same data,
 * where the HTML section looks for it. A run with nothing to compare gets an object with the same
 * keys and null figures.
 */
#include "baseline_results.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "latency_shift.h"
#include "loss_text.h"

namespace quorvix_run {
namespace {

// Ticks of 0.1 microsecond to milliseconds.
constexpr double kMsPerTick = 1e-4;

std::string ms(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", v);
  return text;
}

std::string signedMs(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.4f", v);
  return text;
}

// The sign of an infinity is dropped, so this is for a PSNR itself; changes go through gainText,
// which keeps it.
std::string db(double v) {
  if (std::isinf(v)) return "inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// JSON has no infinity or NaN, so a figure such as the PSNR of equal pictures becomes null.
nlohmann::ordered_json finite(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

double psnrOf(const Comparison& c) { return psnrDb(c.sumSquares, c.pixels, c.bitWidth); }

// B's PSNR less A's: positive when B is closer to the reference. Both equal to it: no change.
double psnrGain(double baseline, double subject) {
  // Infinity less infinity is NaN, which no gate would find exceeded. With only one side infinite
  // the difference is a signed infinity, which gainText handles.
  if (std::isinf(baseline) && std::isinf(subject)) return 0;
  return subject - baseline;
}

// The shift in percent of A's median.
double percentOfBaseline(double shiftMs, const BaselineData& b) {
  // A median of 0 gives infinity, which printf shows as inf, instead of a division by zero.
  return b.baselineMedianMs > 0 ? 100.0 * shiftMs / b.baselineMedianMs
                                : std::numeric_limits<double>::infinity();
}

}  // namespace

void settleBaselineLatency(FramesDone& done) {
  BaselineData& b = *done.baseline;
  // Without a timed call on each side there is no shift to estimate; the figures are then left as
  // they were.
  b.hasLatency = !done.baselineTicks.empty() && !done.subjectTicks.empty();
  if (!b.hasLatency) return;
  // The counts are taken here because the vectors are given away below.
  b.baselineTimed = done.baselineTicks.size();
  b.subjectTimed = done.subjectTicks.size();
  b.latencyJudged = b.baselineTimed >= kMinLatencyCalls && b.subjectTimed >= kMinLatencyCalls;
  // The vectors go into the statistics: the summary needs only the figures from here on.
  const LatencyShift l =
      compareLatencies(std::move(done.subjectTicks), std::move(done.baselineTicks));
  // A moved-from vector may still hold something, so both are emptied outright. A second call
  // would find no ticks and clear hasLatency: settle once per run.
  done.subjectTicks = {};
  done.baselineTicks = {};
  b.baselineMedianMs = l.baselineMedian * kMsPerTick;
  b.subjectMedianMs = l.subjectMedian * kMsPerTick;
  b.shiftMs = l.shift * kMsPerTick;
  b.shiftLowMs = l.low * kMsPerTick;
  b.shiftHighMs = l.high * kMsPerTick;
  b.mannWhitneyP = l.mannWhitneyP;
}

BaselineGates judgeBaseline(const Options& o, const BaselineData& b) {
  BaselineGates g;
  char line[320];
  // The low end of the interval is tested, not the estimate. With 5 % and a median of 2 ms for A
  // the limit is 0.1 ms: an interval of 0.08 to 0.22 ms is kept, one of 0.11 to 0.25 ms exceeds
  // it.
  if (o.maxSlowdownPercent && b.latencyJudged &&
      b.shiftLowMs > *o.maxSlowdownPercent / 100.0 * b.baselineMedianMs) {
    std::snprintf(line, sizeof line,
                  "B is slower than A beyond --max-slowdown %g %%: the lower 95 %% bound of the "
                  "shift, %s ms, is %.2f %% of A's median %s ms",
                  *o.maxSlowdownPercent, signedMs(b.shiftLowMs).c_str(),
                  percentOfBaseline(b.shiftLowMs, b), ms(b.baselineMedianMs).c_str());
    g.slowdown = line;
  }
  if (o.maxQualityLossDb && b.hasReference) {
    const double a = psnrOf(b.baselineAgainstReference), s = psnrOf(b.subjectAgainstReference);
    const double gain = psnrGain(a, s);
    // The loss is the gain negated, and one equal to the bound is kept. A at 50 dB and B at 49.4
    // dB make a loss of 0.6 dB, beyond a bound of 0.5.
    if (-gain > *o.maxQualityLossDb) {
      std::snprintf(line, sizeof line,
                    "B is worse than A beyond --max-quality-loss %g dB: against %s, A %s dB, B "
                    "%s dB, %s dB",
                    *o.maxQualityLossDb, o.expect.c_str(), db(a).c_str(), db(s).c_str(),
                    gainText(gain, o.maxQualityLossDb).c_str());
      g.qualityLoss = line;
    }
  }
  return g;
}

nlohmann::ordered_json reportBaseline(const Options& o, BaselineData& b,
                                      const BaselineGates& gates) {
  nlohmann::ordered_json j;
  j["context"] = b.context;
  j["library"] = b.library;
  std::string speed;
  if (b.hasLatency) {
    std::printf("baseline: latency p50 A %s ms, B %s ms; shift of B against A %s ms (95 %% "
                "interval %s to %s ms), Mann-Whitney p %.3g\n",
                ms(b.baselineMedianMs).c_str(), ms(b.subjectMedianMs).c_str(),
                signedMs(b.shiftMs).c_str(), signedMs(b.shiftLowMs).c_str(),
                signedMs(b.shiftHighMs).c_str(), b.mannWhitneyP);
    j["latency"] = {{"baselineMedianMs", b.baselineMedianMs},
                    {"medianMs", b.subjectMedianMs},
                    {"shiftMs", b.shiftMs},
                    {"shiftCi95Ms", {b.shiftLowMs, b.shiftHighMs}},
                    {"mannWhitneyP", b.mannWhitneyP}};
    char text[240];
    if (!b.latencyJudged) {
      std::snprintf(text, sizeof text,
                    "too few frames for a latency verdict (%zu of A's and %zu of B's calls "
                    "timed; the 95 %% interval needs %zu a side): give --frames %zu or more",
                    b.baselineTimed, b.subjectTimed, kMinLatencyCalls, kMinLatencyCalls);
    } else if (b.shiftLowMs > 0 || b.shiftHighMs < 0) {
      // The interval lies wholly on one side of 0 here. The word carries the direction, so the
      // size is printed unsigned: a shift of 0.04 ms with an interval of 0.02 to 0.06 and a median
      // of 2 ms reads "slower than A by 0.0400 ms (2.00 % of A's median)".
      std::snprintf(text, sizeof text, "B is %s than A by %s ms (%.2f %% of A's median)",
                    b.shiftLowMs > 0 ? "slower" : "faster", ms(std::fabs(b.shiftMs)).c_str(),
                    std::fabs(percentOfBaseline(b.shiftMs, b)));
    } else {
      std::snprintf(text, sizeof text,
                    "no difference in speed shown (the 95 %% interval of the shift holds 0)");
    }
    speed = text;
  } else {
    j["latency"] = nullptr;
    speed = "no latency to compare";
  }

  const Comparison& ab = b.subjectAgainstBaseline;
  std::string frames;
  for (size_t i = 0; i < b.firstDifferingFrames.size(); ++i) {
    frames += (i == 0 ? "" : ", ") + std::to_string(b.firstDifferingFrames[i]);
  }
  // The list is capped while framesOutside counts on: 12 differing frames with 10 listed end in ",
  // ...".
  if (ab.framesOutside > b.firstDifferingFrames.size()) frames += ", ...";
  const double abDb = psnrOf(ab);
  std::string pictures;
  if (ab.differing == 0) {
    std::printf("baseline: B's output equals A's in all %llu frames\n",
                static_cast<unsigned long long>(ab.frames));
    pictures = "the outputs are equal";
  } else {
    const std::optional<double> ssimMean = ab.ssimMean();
    char ssimText[32] = "n/a";
    if (ssimMean) std::snprintf(ssimText, sizeof ssimText, "%.4f", *ssimMean);
    std::printf("baseline: B's output differs from A's in %llu of %llu frames (%s); %llu of %llu "
                "pixels differ, max abs diff %u, PSNR %s dB, SSIM %s; most in frame %llu\n",
                static_cast<unsigned long long>(ab.framesOutside),
                static_cast<unsigned long long>(ab.frames), frames.c_str(),
                static_cast<unsigned long long>(ab.differing),
                static_cast<unsigned long long>(ab.pixels), ab.maxAbsDiff, db(abDb).c_str(),
                ssimText, static_cast<unsigned long long>(b.mostDifferingFrame));
    pictures = "the outputs differ in " + std::to_string(ab.framesOutside) + " of " +
               std::to_string(ab.frames) + " frames";
  }
  nlohmann::ordered_json outputs = {{"framesDiffering", ab.framesOutside},
                                    {"maxAbsDiff", ab.maxAbsDiff},
                                    {"psnrDb", finite(abDb)},
                                    {"ssim", ab.ssimMean() ? nlohmann::ordered_json(*ab.ssimMean())
                                                           : nlohmann::ordered_json(nullptr)}};
  j["outputs"] = outputs;

  std::string quality;
  if (b.hasReference) {
    const double a = psnrOf(b.baselineAgainstReference), s = psnrOf(b.subjectAgainstReference);
    // With --max-quality-loss, in as many digits as show whether it was exceeded.
    const std::string gain = gainText(psnrGain(a, s), o.maxQualityLossDb);
    std::string ssimLine;
    const std::optional<double> sa = b.baselineAgainstReference.ssimMean();
    const std::optional<double> sb = b.subjectAgainstReference.ssimMean();
    if (sa && sb) {
      char text[96];
      std::snprintf(text, sizeof text, "; SSIM A %.4f, B %.4f, %+.4f", *sa, *sb, *sb - *sa);
      ssimLine = text;
    }
    std::printf("baseline: against %s: PSNR A %s dB, B %s dB, %s dB%s\n", o.expect.c_str(),
                db(a).c_str(), db(s).c_str(), gain.c_str(), ssimLine.c_str());
    quality = "B " + gain + " dB against the reference";
  }

  std::string verdict = speed + "; " + pictures + (quality.empty() ? "" : "; " + quality);
  if (o.maxSlowdownPercent) {
    // judgeBaseline leaves the slowdown line empty both when the limit was kept and when there
    // were too few calls, so latencyJudged is asked first to tell these apart.
    verdict += "; --max-slowdown " + std::string(!b.latencyJudged      ? "not judged"
                                                 : gates.slowdown.empty() ? "kept"
                                                                          : "exceeded");
  }
  if (o.maxQualityLossDb) {
    verdict += "; --max-quality-loss " + std::string(gates.qualityLoss.empty() ? "kept" : "exceeded");
  }
  std::printf("verdict: %s\n", verdict.c_str());
  // The page takes an empty verdict as a run that compared nothing; this one has at least its
  // speed and pictures parts.
  b.verdict = verdict;
  j["verdict"] = verdict;
  return j;
}

nlohmann::ordered_json baselineNamesOnly(const Options& o) {
  return {{"context", o.baseline},
          {"library", o.baselineLibrary},
          {"latency", nullptr},
          {"outputs", nullptr},
          {"verdict", nullptr}};
}

void nameLoadedLibrary(nlohmann::ordered_json& baseline, const std::string& loaded) {
  if (loaded.empty()) return;
  nlohmann::ordered_json named;
  // A key added to an ordered object goes to its end, so the object is rebuilt to put
  // "libraryLoaded" right after "library".
  for (auto& [key, value] : baseline.items()) {
    named[key] = value;
    if (key == "library") named["libraryLoaded"] = loaded;
  }
  baseline = std::move(named);
}

}  // namespace quorvix_run
