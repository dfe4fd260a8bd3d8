// The report's section against a baseline, for runs made up here: there only with a baseline; A's
// and B's latencies binned on one axis, each bar and median where its calls lie; the shift and
// its interval where their values lie on the shift's axis (read from its ticks); PSNR and SSIM per
// frame of both, with the frame where they differ most ringed; that frame's pictures, and none
// where the outputs are equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "compare.h"
#include "page_reading.h"
#include "report.h"

namespace quorvix_run {
namespace {

// A plot's x axis from its tick labels: page units of a value, fitted on the first and last tick.
struct XAxis {
  double at0 = 0, value0 = 0, unitsPerValue = 1;
  double operator()(double v) const { return at0 + (v - value0) * unitsPerValue; }
};

XAxis xAxisOf(const std::string& svg) {
  const auto ticks = matches(svg, "<text class=\"tick\" x=\"([-0-9.]+)\" y=\"[-0-9.]+\" text-anchor=\"middle\">"
                                  "([-0-9.]+)</text>");
  XAxis a;
  EXPECT_GE(ticks.size(), 2u) << svg.substr(0, 3000);
  if (ticks.size() < 2) return a;
  const double x0 = std::stod(ticks.front()[0]), v0 = std::stod(ticks.front()[1]);
  const double x1 = std::stod(ticks.back()[0]), v1 = std::stod(ticks.back()[1]);
  a.at0 = x0;
  a.value0 = v0;
  a.unitsPerValue = (x1 - x0) / (v1 - v0);
  return a;
}

// A run of `frames` frames against a baseline: A's calls of `aUs`, B's of `bUs` (cycled), both
// outputs 8x6 and equal to the reference except where a test changes them.
struct Fixture {
  std::vector<FrameCall> calls;  // the run's own, B's
  std::vector<Recovery> recoveries;
  BaselineData b;
  RunReport r;
  Fixture(uint64_t frames, const std::vector<double>& aUs, const std::vector<double>& bUs) {
    for (uint64_t f = 0; f < frames; ++f) {
      b.baselineCalls.push_back({f, aUs[f % aUs.size()], 0});
      b.subjectCalls.push_back({f, bUs[f % bUs.size()], 0});
    }
    calls = b.subjectCalls;
    r = reportOf(calls, recoveries);
    r.width = 8;
    r.height = 6;
    r.bitWidth = 16;
    r.baseline = &b;
    b.context = "a.ctx";
    b.library = "liba.so";
    b.hasLatency = true;
    b.baselineMedianMs = 1.0;
    b.subjectMedianMs = 2.0;
    b.shiftMs = 1.0;
    b.shiftLowMs = 0.9;
    b.shiftHighMs = 1.1;
    b.mannWhitneyP = 1.5e-7;
    b.verdict = "B is slower than A by 1.0000 ms (100.00 % of A's median)";
  }
  // Adds a frame whose outputs A and B give.
  void addFrame(uint64_t index, const Image& a, const Image& bOut, const Image& reference) {
    b.subjectAgainstBaseline.add(index, Pixels{bOut.width, bOut.height, bOut.pixels.data()}, a);
    b.baselineAgainstReference.add(index, Pixels{a.width, a.height, a.pixels.data()}, reference);
    b.subjectAgainstReference.add(index, Pixels{bOut.width, bOut.height, bOut.pixels.data()}, reference);
  }
};

std::string twoDecimals(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

Image flat(uint16_t v) { return Image{8, 6, std::vector<uint16_t>(48, v)}; }

TEST(ReportBaseline, TheSectionIsThereOnlyWithABaselineAndItsFiguresOnlyWithTheSummarys) {
  Fixture f(4, {1000}, {2000});
  const std::string with = renderReport(f.r);
  EXPECT_NE(with.find("<section id=\"baseline\">"), std::string::npos);
  EXPECT_NE(with.find("verdict: B is slower than A by 1.0000 ms"), std::string::npos);
  EXPECT_NE(with.find("data-json=\"latency.shiftCi95Ms\">+0.9000 to +1.1000 ms<"), std::string::npos);
  EXPECT_NE(with.find("data-json=\"latency.mannWhitneyP\">1.5e-07<"), std::string::npos);
  // A run cut short (interrupted, or a frame failed): the summary's figures are null, and so
  // are the page's, though the frames done had some.
  f.b.verdict.clear();
  f.r.exitCode = 130;
  const std::string cutShort = renderReport(f.r);
  const size_t section = cutShort.find("<section id=\"baseline\">");
  const std::string part = cutShort.substr(section, cutShort.find("</section>", section) - section);
  EXPECT_NE(part.find("<code>a.ctx</code> on <code>liba.so</code>"), std::string::npos) << part;
  EXPECT_NE(part.find("No figures against the baseline: the run ended before its frames were all "
                      "done (exit code 130"),
            std::string::npos) << part;
  EXPECT_EQ(part.find("data-json=\"latency."), std::string::npos) << part;
  EXPECT_EQ(part.find("data-plot=\"baseline-"), std::string::npos) << part;
  // An Init failed: no frame ran, and the reason given is that one.
  f.b.initFailed = true;
  f.r.exitCode = 1;
  const std::string initFailed = renderReport(f.r);
  EXPECT_NE(initFailed.find("<code>a.ctx</code> on <code>liba.so</code>"), std::string::npos);
  EXPECT_NE(initFailed.find("No figures against the baseline: an initialization failed (exit code 1"),
            std::string::npos);
  EXPECT_EQ(initFailed.find("before its frames were all done"), std::string::npos);
  f.r.baseline = nullptr;
  const std::string without = renderReport(f.r);
  EXPECT_EQ(without.find("id=\"baseline\""), std::string::npos);
  EXPECT_EQ(without.find("data-plot=\"baseline-"), std::string::npos);
}

// Every call of each instance is in one of its bars, the bar's bin the one its tooltip names,
// over that bin on the shared axis, A's in the bin's left half and B's in its right; each median's
// line at its value. A at 1.01 and 1.41 ms, B at 2.0 ms: a linear axis (a factor of 2).
TEST(ReportBaseline, BothLatenciesShareOneAxisEachBarOverItsCalls) {
  Fixture f(30, {1010, 1010, 1410}, {2000});
  f.b.baselineMedianMs = 1.01;
  const std::string svg = plot(renderReport(f.r), "baseline-latency");
  ASSERT_FALSE(svg.empty());
  const XAxis x = xAxisOf(svg);
  const auto bars = matches(svg, "<rect class=\"mark bar (vs-[ab])\" x=\"([-0-9.]+)\" y=\"[-0-9.]+\" width=\"([-0-9.]+)\""
                                 "[^>]*><title>([AB]), ([0-9.]+) to ([0-9.]+) ms: ([0-9]+) calls?</title>");
  std::map<std::string, uint64_t> counted;
  std::map<std::string, std::vector<double>> binned = {{"A", {1.01, 1.41}}, {"B", {2.0}}};
  for (const auto& bar : bars) {
    SCOPED_TRACE(bar[3] + " " + bar[4]);
    EXPECT_EQ(bar[0] == "vs-a", bar[3] == "A");
    counted[bar[3]] += std::stoull(bar[6]);
    const double lo = std::stod(bar[4]), hi = std::stod(bar[5]), mid = (lo + hi) / 2;
    // The time of the calls binned there (the edges are printed to a microsecond).
    std::vector<double>& times = binned[bar[3]];
    const auto in = std::find_if(times.begin(), times.end(),
                                 [&](double t) { return t >= lo - 0.0005 && t <= hi + 0.0005; });
    ASSERT_NE(in, times.end()) << "a bar of no call's bin";
    times.erase(in);
    const double left = std::stod(bar[1]), right = left + std::stod(bar[2]);
    const bool a = bar[3] == "A";
    EXPECT_GE(left, x(a ? lo : mid) - 0.5);
    EXPECT_LE(right, x(a ? mid : hi) + 0.5);
    EXPECT_GT(right - left, (x(hi) - x(lo)) / 2 - 1.5) << "half the bin wide";
  }
  EXPECT_EQ(counted["A"], 30u);
  EXPECT_EQ(counted["B"], 30u);
  EXPECT_TRUE(binned["A"].empty() && binned["B"].empty()) << "a time without its bar";
  const auto medians = matches(svg, "<line class=\"median (vs-[ab])\" x1=\"([-0-9.]+)\"");
  ASSERT_EQ(medians.size(), 2u);
  EXPECT_NEAR(std::stod(medians[0][1]), x(f.b.baselineMedianMs), 0.15);
  EXPECT_NEAR(std::stod(medians[1][1]), x(f.b.subjectMedianMs), 0.15);
}

// The shift's point and its interval's ends stand at their values, zero's line at 0: a slowdown
// whose interval lies above 0, and a change whose interval holds it.
TEST(ReportBaseline, TheShiftAndItsIntervalStandAtTheirValues) {
  struct Row {
    double shift, low, high;
  };
  for (const Row row : {Row{0.25, 0.125, 0.375}, Row{0.01, -0.04, 0.07}}) {
    SCOPED_TRACE(std::to_string(row.shift));
    Fixture f(4, {1000}, {1100});
    f.b.shiftMs = row.shift;
    f.b.shiftLowMs = row.low;
    f.b.shiftHighMs = row.high;
    const std::string svg = plot(renderReport(f.r), "baseline-shift");
    const XAxis x = xAxisOf(svg);
    const auto point = matches(svg, "<circle class=\"mark shift\" cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\"");
    // Inside the plot's frame, above its x axis and below the top of its y axis.
    const auto xAxisLine = matches(svg, "<line class=\"axis\" x1=\"[-0-9.]+\" x2=\"[-0-9.]+\" y1=\"([-0-9.]+)\" y2=\"\\1\"/>");
    const auto yAxisLine = matches(svg, "<line class=\"axis\" x1=\"([-0-9.]+)\" x2=\"\\1\" y1=\"([-0-9.]+)\" y2=\"([-0-9.]+)\"/>");
    ASSERT_EQ(xAxisLine.size(), 1u);
    ASSERT_FALSE(yAxisLine.empty());
    const auto interval = matches(svg, "<path class=\"mark interval\" d=\"M([-0-9.]+) [-0-9.]+H([-0-9.]+)M");
    const auto zero = matches(svg, "<line class=\"equal\" x1=\"([-0-9.]+)\"");
    ASSERT_EQ(point.size(), 1u);
    ASSERT_EQ(interval.size(), 1u);
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_NEAR(std::stod(point[0][0]), x(row.shift), 0.15);
    EXPECT_LT(std::stod(point[0][1]), std::stod(xAxisLine[0][0]));
    EXPECT_GT(std::stod(point[0][1]), std::stod(yAxisLine.back()[1]));
    EXPECT_NEAR(std::stod(interval[0][0]), x(row.low), 0.15);
    EXPECT_NEAR(std::stod(interval[0][1]), x(row.high), 0.15);
    EXPECT_NEAR(std::stod(zero[0][0]), x(0), 0.15);
  }
}

// With a reference: A's and B's PSNR per frame as two lines of marks, each at its frame's figure,
// and the frame where they differ most ringed on both; A's and B's outputs of that frame shown with
// their difference, whose largest value and place the heat map's caption gives.
TEST(ReportBaseline, BothAgainstTheReferencePerFrameAndTheFrameThatDiffersMost) {
  Fixture f(3, {1000}, {1000});
  const Image reference = flat(1000);
  Image a1 = flat(1000), b1 = flat(1000), b2 = flat(1000);
  a1.pixels[5] = 1100;
  b1.pixels[5] = 1040;  // frame 1: A and B differ by 60 in one pixel
  for (size_t i = 0; i < 48; ++i) b2.pixels[i] = static_cast<uint16_t>(1000 + (i % 3) * 30);  // frame 2: most
  f.addFrame(0, reference, reference, reference);
  f.addFrame(1, a1, b1, reference);
  f.addFrame(2, reference, b2, reference);
  f.b.hasReference = true;
  f.b.hasMostDiffering = true;
  f.b.mostDifferingFrame = f.b.subjectAgainstBaseline.worstFrame;
  ASSERT_EQ(f.b.mostDifferingFrame, 2u) << "the comparison's lowest SSIM";
  f.b.baselineOutput = reference;
  f.b.subjectOutput = b2;
  const std::string page = renderReport(f.r);
  const std::string svg = plot(page, "baseline-psnr");
  for (const auto& [who, comparison] : {std::pair{"A", &f.b.baselineAgainstReference},
                                        {"B", &f.b.subjectAgainstReference}}) {
    SCOPED_TRACE(who);
    const auto points = matches(svg, std::string("<title>frame ([0-9]+), ") + who + ": ([^<]*)</title>");
    ASSERT_EQ(points.size(), 3u);
    for (const auto& p : points) {
      const double db = comparison->perFrame[std::stoul(p[0])].psnrDb;
      EXPECT_EQ(p[1], std::isinf(db) ? std::string("equal to its reference, PSNR &#8734;")
                                     : "PSNR " + twoDecimals(db) + " dB");
    }
  }
  EXPECT_EQ(matches(svg, "<circle class=\"mark worst\"[^>]*><title>frame 2, where A and B differ most").size(), 2u);
  EXPECT_NE(page.find("data-plot=\"baseline-ssim\">No SSIM"), std::string::npos) << "8x6 is below its window";
  EXPECT_EQ(matches(page, "<img data-picture=\"(baseline-output|subject-output|baseline-difference)\" "
                          "data-frame=\"2\"").size(), 3u);
  // The first of the largest differences, 60, is at pixel 2 (x 2, y 0).
  EXPECT_NE(page.find("title=\"|B - A| in sample values, 0 to 60; the largest first at x 2, y 0: A 1000, B 1060\""),
            std::string::npos);
}

// Without a reference, B against A per frame; outputs equal in every frame give no pictures and a
// line of equal frames, not an axis of infinite PSNR.
TEST(ReportBaseline, EqualOutputsGiveNoPicturesAndALineOfEqualFrames) {
  Fixture f(2, {1000}, {1000});
  f.addFrame(0, flat(7), flat(7), flat(7));
  f.addFrame(1, flat(9), flat(9), flat(9));
  f.b.hasMostDiffering = true;
  f.b.baselineOutput = f.b.subjectOutput = flat(9);
  const std::string page = renderReport(f.r);
  const std::string svg = plot(page, "baseline-psnr");
  EXPECT_EQ(matches(svg, "<title>frame [01], B against A: equal to A's output, PSNR &#8734;</title>").size(), 2u);
  EXPECT_NE(svg.find("B's output equals A's in every frame: no finite PSNR to scale"), std::string::npos);
  EXPECT_EQ(svg.find("mark worst"), std::string::npos);
  EXPECT_EQ(page.find("data-picture=\"baseline-"), std::string::npos);
  EXPECT_NE(page.find("B's output equals A's in every frame: there is no difference to show"), std::string::npos);
  EXPECT_NE(page.find("data-json=\"outputs.framesDiffering\">0<"), std::string::npos);
}

}  // namespace
}  // namespace quorvix_run
