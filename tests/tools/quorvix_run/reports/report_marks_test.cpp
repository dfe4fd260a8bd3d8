// The report's marks at the bounds where their drawing changes (points or buckets, lines across
// or ticks, a linear or a logarithmic count axis), the marker of a bucket of events, the worst
// frame's ring on a frame equal to its reference, and the page's text escaped. Each expected
// figure is laid out here from the inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "compare.h"
#include "page_reading.h"
#include "report.h"

namespace quorvix_run {
namespace {

// A page of `calls` and `recoveries` with percentiles set, which the latency plots need.
RunReport markedReportOf(const std::vector<FrameCall>& calls, const std::vector<Recovery>& recoveries) {
  RunReport r = reportOf(calls, recoveries);
  r.p50 = r.p90 = r.p99 = 1.0;
  return r;
}

// A series of exactly kMaxPlotPoints good calls is drawn point by point; one more is drawn by
// bucket. Guards against the bound taken as exclusive.
TEST(ReportMarks, ASeriesIsDrawnByPointUpToTheBound) {
  for (const size_t n : {kMaxPlotPoints, kMaxPlotPoints + 1}) {
    SCOPED_TRACE(std::to_string(n) + " calls");
    std::vector<FrameCall> calls;
    std::vector<Recovery> recoveries;
    for (uint64_t f = 0; f < n; ++f) calls.push_back({f, 1000.0 + static_cast<double>(f % 7), 0});
    const std::string svg = plot(renderReport(markedReportOf(calls, recoveries)), "latency");
    ASSERT_FALSE(svg.empty());
    const size_t points = matches(svg, "<circle class=\"mark latency\"").size();
    const size_t buckets = matches(svg, "<rect class=\"mark hover\"").size();
    EXPECT_EQ(points, n <= kMaxPlotPoints ? n : 0u);
    EXPECT_EQ(buckets, n <= kMaxPlotPoints ? 0u : kPlotBuckets);
  }
}

// Up to kMaxEventLines recoveries are lines across the plot; one more and they are ticks along
// its top edge. Guards against the bound taken as exclusive.
TEST(ReportMarks, RecoveriesAreLinesAcrossUpToTheBound) {
  for (const size_t n : {size_t{50}, size_t{51}}) {
    SCOPED_TRACE(std::to_string(n) + " recoveries");
    std::vector<FrameCall> calls;
    std::vector<Recovery> recoveries;
    for (uint64_t f = 0; f < 2 * n; ++f) calls.push_back({f, 1000.0, 0});
    for (uint64_t f = 0; f < n; ++f) recoveries.push_back({2 * f, 1, 3.0});
    const std::string svg = plot(renderReport(markedReportOf(calls, recoveries)), "latency");
    EXPECT_EQ(matches(svg, "<line class=\"mark recovery\"").size(), n <= 50 ? n : 0u);
    EXPECT_EQ(matches(svg, "<line class=\"mark recovery short\"").size(), n <= 50 ? 0u : n);
  }
}

// Past kMaxPlotPoints failed calls, a bucket's cross stands at the slowest of its calls, not at
// the last one: each frame fails twice, first after 10 ms, then after 2 ms, and every cross is
// at the height of a good call of 10 ms. Guards against the marker at the bucket's last value.
TEST(ReportMarks, ABucketOfFailedCallsIsMarkedAtItsSlowest) {
  std::vector<FrameCall> calls;
  std::vector<Recovery> recoveries;
  calls.push_back({0, 10000.0, 0});  // the height of 10 ms
  calls.push_back({1, 2000.0, 0});   // and of 2 ms
  const uint64_t frames = kMaxPlotPoints / 2 + 1;
  for (uint64_t f = 2; f < frames + 2; ++f) {
    calls.push_back({f, 10000.0, -1});
    calls.push_back({f, 2000.0, -1});
  }
  const std::string svg = plot(renderReport(markedReportOf(calls, recoveries)), "latency");
  const auto points = matches(svg, "<circle class=\"mark latency\" cx=\"[-0-9.]+\" cy=\"([-0-9.]+)\"");
  ASSERT_EQ(points.size(), 2u) << svg.substr(0, 2000);
  const double tenMs = std::stod(points[0][0]);
  ASSERT_NE(tenMs, std::stod(points[1][0]));
  const auto crosses = matches(svg, "<path class=\"mark failed\" d=\"M[-0-9.]+ ([-0-9.]+)L[^>]*><title>([0-9]+) failed");
  ASSERT_GT(crosses.size(), 100u);
  size_t counted = 0;
  for (const auto& c : crosses) {
    EXPECT_NEAR(std::stod(c[0]) + 4, tenMs, 0.06);
    counted += std::stoul(c[1]);
  }
  EXPECT_EQ(counted, 2 * frames);
}

// The histogram's count axis turns logarithmic where its fullest bar holds 100 times the calls
// of its emptiest, and not at 99. Guards against the bound taken as exclusive.
TEST(ReportMarks, TheHistogramsCountsAreLogarithmicFromAHundredfold) {
  for (const uint64_t most : {99u, 100u}) {
    SCOPED_TRACE(std::to_string(most) + " to 1");
    std::vector<FrameCall> calls;
    std::vector<Recovery> recoveries;
    for (uint64_t f = 0; f < most; ++f) calls.push_back({f, 1000.0, 0});
    calls.push_back({most, 2000.0, 0});  // a factor of 2: the time axis stays linear
    const std::string svg = plot(renderReport(markedReportOf(calls, recoveries)), "histogram");
    ASSERT_EQ(matches(svg, "<rect class=\"mark bar\"").size(), 2u) << svg.substr(0, 2000);
    EXPECT_EQ(svg.find("calls (log scale)") != std::string::npos, most >= 100);
    EXPECT_EQ(svg.find("milliseconds per call (log scale)"), std::string::npos);
  }
}

// Outputs equal to their reference (PSNR infinite) put the worst frame's ring on the plot's top
// line, where that frame's point is, not at an infinite height. Guards against the infinite
// PSNR drawn as it is.
TEST(ReportMarks, TheWorstRingOfAnEqualFrameIsOnTheTopLine) {
  std::vector<FrameCall> calls;
  std::vector<Recovery> recoveries;
  Comparison quality;
  for (int i = 0; i < 4; ++i) quality.perFrame.push_back({std::numeric_limits<double>::infinity(), 1.0});
  quality.frames = 4;
  RunReport r = markedReportOf(calls, recoveries);
  r.quality = &quality;
  r.hasWorst = true;
  r.worstFrame = 2;
  const std::string svg = plot(renderReport(r), "psnr");
  const auto ring = matches(svg, "<circle class=\"mark worst\" cx=\"([^\"]+)\" cy=\"([^\"]+)\"");
  ASSERT_EQ(ring.size(), 1u) << svg;
  const auto point = matches(svg, "<circle class=\"mark psnr\" cx=\"([^\"]+)\" cy=\"([^\"]+)\" r=\"[0-9.]+\"><title>frame 2:");
  ASSERT_EQ(point.size(), 1u) << svg;
  EXPECT_TRUE(std::isfinite(std::stod(ring[0][1]))) << ring[0][1];
  EXPECT_EQ(ring[0], point[0]);
}

// The markup characters of what a run holds (a path, a command line) are escaped in the page.
// Guards against one of them left as it is, which ends an attribute or starts an entity.
TEST(ReportMarks, MarkupInARunsTextIsEscaped) {
  std::vector<FrameCall> calls;
  std::vector<Recovery> recoveries;
  RunReport r = markedReportOf(calls, recoveries);
  r.model = "models/a&b <c> \"d\" 'e'.bin";
  const std::string page = renderReport(r);
  EXPECT_NE(page.find("<code>models/a&amp;b &lt;c&gt; &quot;d&quot; &#39;e&#39;.bin</code>"), std::string::npos);
}

}  // namespace
}  // namespace quorvix_run
