/*
 * Turns the figures of a finished run into lines on standard output, and for the comparison and
 * the demo also into a JSON object built from the same values. Each reporter only reads what it is
 * given and keeps no state, so the caller decides which of them run. The small helpers come in
 * pairs, one for text and one for JSON, so that a figure with no finite number gets a word in the
 * printed line and null in the object. The printed text is rounded, while the JSON keeps the full
 * double.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "results.h"
#include "problems.h"
#include "ssim.h"

namespace quorvix_run {
namespace {

std::string psnrText(double db) {
  if (std::isinf(db)) return "inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", db);
  return text;
}

// JSON has no infinity, so identical images give null here where the printed line says "inf".
nlohmann::ordered_json psnrJson(double db) {
  return std::isinf(db) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(db);
}

std::string ssimText(std::optional<double> s) {
  if (!s) return "n/a (the frame is smaller than 11x11)";
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", *s);
  return text;
}

// Both branches are wrapped in the JSON type because a conditional needs one common type, and the
// value is read only once it is known to be there.
nlohmann::ordered_json ssimJson(std::optional<double> s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The frames, the latency distribution and the recoveries of a run.
void printLoop(const Options& o, const LoopResult& r, const Latency& latency, double fps) {
  // Against a baseline the run's failed calls are both instances': a run that ended on A's
  // failed call did not run cleanly.
  const uint64_t failed = r.failedCalls + r.baselineFailedCalls;
  // Both conditions are needed: every frame can be done while a baseline call failed, and then
  // this line would claim too much.
  if (r.framesDone == o.frames && failed == 0) {
    std::printf("QnnDspAlgoProcess -> 0 for all %u frames\n", o.frames);
  }
  // Stays empty without a baseline or a failure, so the %s below prints nothing. With 5 failures,
  // 2 of them the baseline's, the line reads "5 failed calls (2 of them the baseline's)".
  std::string whose;
  if (!o.baseline.empty() && failed != 0) {
    whose = " (" + std::to_string(r.baselineFailedCalls) + " of them the baseline's)";
  }
  std::printf("frames: %llu of %u done, %llu failed calls%s; %.1f frames per second (%u buffer "
              "pair%s)\n",
              static_cast<unsigned long long>(r.framesDone), o.frames,
              static_cast<unsigned long long>(failed), whose.c_str(), fps, o.buffers,
              o.buffers == 1 ? "" : "s");
  // With no latency counted, the percentiles would be figures of nothing, so the line is left out.
  // The JSON summary writes its latency keys regardless.
  if (latency.count > 0) {
    std::printf("latency per frame (ms): min %.3f, p50 %.3f, p90 %.3f, p99 %.3f, max %.3f\n",
                latency.min, latency.p50, latency.p90, latency.p99, latency.max);
  }
  if (!r.recoveries.empty()) {
    // A storm of restarts is summed up after the first few, not listed to the last.
    constexpr size_t kShown = 10;
    const Recoveries& all = r.recoveries;
    std::string list;
    // Bounded by the list as well as by kShown, since a run with fewer recoveries has fewer
    // entries.
    for (size_t i = 0; i < all.listed.size() && i < kShown; ++i) {
      const Recovery& rec = all.listed[i];
      char item[96];
      // The separator depends on the list being empty, so two entries read "frame 7 (1 restart,
      // 12.50 ms), frame 9 (2 restarts, 30.00 ms)" with no comma at either end.
      std::snprintf(item, sizeof item, "%sframe %llu (%u restart%s, %.2f ms)",
                    list.empty() ? "" : ", ", static_cast<unsigned long long>(rec.frame),
                    rec.restarts, rec.restarts == 1 ? "" : "s", rec.milliseconds);
      list += item;
    }
    // The rest is taken from the count of all recovered frames, not from the length of the list:
    // 25 frames give "and 15 more". The test also keeps the unsigned subtraction from wrapping.
    // The restarts and times that follow cover all the frames, the ten shown included.
    if (all.frames > kShown) {
      char more[160];
      std::snprintf(more, sizeof more,
                    " and %llu more; %llu restarts in all, at most %u for one frame, %.2f to "
                    "%.2f ms each",
                    static_cast<unsigned long long>(all.frames - kShown),
                    static_cast<unsigned long long>(all.restarts), all.mostRestarts,
                    all.shortestMs, all.longestMs);
      list += more;
    }
    std::printf("recovered: %llu frames after a restart: %s\n",
                static_cast<unsigned long long>(all.frames), list.c_str());
  }
}

// Prints the comparison with --expect and gives it for the JSON summary.
// `once`: one image, compared once however often it ran.
nlohmann::ordered_json reportComparison(const Options& o, const Comparison& comparison, bool once) {
  // Worked out from the summed squares over all the pixels counted, so over several frames it is
  // the PSNR of the pooled error, not the mean of each frame's PSNR.
  const double db = psnrDb(comparison.sumSquares, comparison.pixels, o.bitWidth);
  char where[96];
  if (once) {
    // The temporary string lives until the end of this whole statement, so its c_str() is still
    // valid while snprintf reads it. With 50 frames the text ends "(compared once, of its 50
    // runs)".
    std::snprintf(where, sizeof where, "the one input image (compared once%s)",
                  o.frames > 1 ? (", of its " + std::to_string(o.frames) + " runs").c_str() : "");
  } else {
    std::snprintf(where, sizeof where, "%llu frame%s",
                  static_cast<unsigned long long>(comparison.frames), comparison.frames == 1 ? "" : "s");
  }
  std::printf("compare with %s: %llu of %llu pixels differ (%llu by more than %u) in %s; max "
              "abs diff %u; PSNR %s dB, SSIM %s at %d bits\n",
              o.expect.c_str(), static_cast<unsigned long long>(comparison.differing),
              static_cast<unsigned long long>(comparison.pixels),
              static_cast<unsigned long long>(comparison.outside), comparison.tolerance, where,
              comparison.maxAbsDiff, psnrText(db).c_str(), ssimText(comparison.ssimMean()).c_str(),
              o.bitWidth);
  // The object keeps its keys in the order they are added. "ssim" is added later in every case, if
  // only as null, while "aboveBitWidth" and "first" appear only when there is something to tell.
  nlohmann::ordered_json c = {{"reference", o.expect},
                              {"tolerance", comparison.tolerance},
                              {"match", comparison.matches()},
                              {"frames", comparison.frames},
                              {"framesOutside", comparison.framesOutside},
                              {"pixels", comparison.pixels},
                              {"differing", comparison.differing},
                              {"outside", comparison.outside},
                              {"maxAbsDiff", comparison.maxAbsDiff},
                              {"psnrDb", psnrJson(db)},
                              {"bitWidth", o.bitWidth}};
  // Samples above the bit width exceed the peak that the PSNR and SSIM are worked out with. This
  // warns and carries on: the figures are still printed and returned.
  if (comparison.outputAbove != 0 || comparison.referenceAbove != 0) {
    const auto total = static_cast<unsigned long long>(comparison.pixels);
    std::string counts;
    if (comparison.outputAbove != 0) {
      counts = std::to_string(comparison.outputAbove) + " of " + std::to_string(total) +
               " output samples";
    }
    if (comparison.referenceAbove != 0) {
      // Joins the two parts only when the first exists: 3 and 5 of 100 give "3 of 100 output
      // samples and 5 of 100 reference samples".
      counts += (counts.empty() ? "" : " and ") + std::to_string(comparison.referenceAbove) +
                " of " + std::to_string(total) + " reference samples";
    }
    const bool one = comparison.outputAbove + comparison.referenceAbove == 1;
    // For 10 bits the largest value is (1 << 10) - 1 = 1023. The shift is unsigned to match %u and
    // needs a bit width below 32.
    sayProblem("%s %s above %u, the largest %d-bit value: the PSNR and SSIM at %d bits do not "
               "describe this data; give --bit-width the data's own bit width",
               counts.c_str(), one ? "is" : "are", (1u << o.bitWidth) - 1, o.bitWidth, o.bitWidth);
    c["aboveBitWidth"] = {{"output", comparison.outputAbove},
                          {"reference", comparison.referenceAbove}};
  }
  // SSIM is each frame's mean over its pixels; over frames, their mean and the lowest.
  c["ssim"] = comparison.ssimMean()
                  ? nlohmann::ordered_json{{"mean", *comparison.ssimMean()},
                                           {"lowest", comparison.ssimLowest},
                                           {"lowestFrame", comparison.worstFrame}}
                  : nlohmann::ordered_json(nullptr);
  // The position and the two values mean something only when a difference was recorded, so both
  // the line and the key depend on this flag.
  if (comparison.hasFirst) {
    std::printf("first difference: frame %llu, x %u, y %u: output %u, reference %u\n",
                static_cast<unsigned long long>(comparison.firstFrame), comparison.firstX,
                comparison.firstY, comparison.firstOutput, comparison.firstReference);
    c["first"] = {{"frame", comparison.firstFrame}, {"x", comparison.firstX},
                  {"y", comparison.firstY},         {"output", comparison.firstOutput},
                  {"reference", comparison.firstReference}};
  }
  return c;
}

// The demo's figures: how far the noisy frame and the output are from the clean chart.
nlohmann::ordered_json reportDemo(const Options& o, const Image& noisy, const Image& clean,
                                  const Image& output) {
  // Both are measured against the same clean image at the same bit width, which is what makes
  // their difference a gain.
  const double noisyDb = psnrDb(noisy, clean, o.bitWidth);
  const double outDb = psnrDb(output, clean, o.bitWidth);
  std::printf("demo: PSNR against the clean chart: noisy input %s dB, output %s dB",
              psnrText(noisyDb).c_str(), psnrText(outDb).c_str());
  // The line printed above is still open, so both branches must end it. An infinite PSNR on either
  // side leaves no finite gain to print.
  if (std::isinf(noisyDb) || std::isinf(outDb)) {
    std::printf("\n");
  } else {
    // The sign is forced, so a loss stands out from a gain: 30.10 dB in and 34.35 dB out print
    // "+4.25".
    std::printf("; the model gains %+.2f dB\n", outDb - noisyDb);
  }
  const std::optional<double> noisySsim = ssim(noisy, clean, o.bitWidth);
  const std::optional<double> outSsim = ssim(output, clean, o.bitWidth);
  std::printf("demo: SSIM against the clean chart: noisy input %s, output %s\n",
              ssimText(noisySsim).c_str(), ssimText(outSsim).c_str());
  // An infinite gain becomes null. If both PSNRs are infinite their difference is NaN, which the
  // JSON library also writes as null.
  return {{"seed", o.seed},
          {"noisePercent", o.noise},
          {"psnrNoisyDb", psnrJson(noisyDb)},
          {"psnrOutputDb", psnrJson(outDb)},
          {"gainDb", psnrJson(outDb - noisyDb)},
          {"ssimNoisy", ssimJson(noisySsim)},
          {"ssimOutput", ssimJson(outSsim)}};
}

}  // namespace quorvix_run
