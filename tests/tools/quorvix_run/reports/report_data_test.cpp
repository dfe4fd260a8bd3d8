// Where the report's plots put their marks, for runs made up here, against positions worked out
// from the inputs and the plot's own frame (read from its axis lines): the percentile lines on a
// logarithmic axis, extents that hold every call (failed ones included), bucketed series and
// events that keep every frame to the last at counts that are not round, and the worst frame's
// ring. And the comparison's choice of that frame: the first among equals, by PSNR without SSIM.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "compare.h"
#include "page_reading.h"
#include "report.h"
#include "ssim.h"

namespace quorvix_run {
namespace {

// The plot's frame: its axes' ends in page units.
struct Frame {
  double left = 0, right = 0, top = 0, bottom = 0;
};

Frame frameOf(const std::string& svg) {
  Frame f;
  std::smatch m;
  const std::regex xAxis("<line class=\"axis\" x1=\"([-0-9.]+)\" x2=\"([-0-9.]+)\" y1=\"([-0-9.]+)\" y2=\"\\3\"/>");
  const std::regex yAxis("<line class=\"axis\" x1=\"([-0-9.]+)\" x2=\"\\1\" y1=\"([-0-9.]+)\" y2=\"([-0-9.]+)\"/>");
  EXPECT_TRUE(std::regex_search(svg, m, xAxis)) << svg.substr(0, 2000);
  if (!m.empty()) f.left = std::stod(m[1]), f.right = std::stod(m[2]), f.bottom = std::stod(m[3]);
  // The y axis is the vertical axis line that spans more than a tick's 5 units.
  size_t found = 0;
  for (std::sregex_iterator i(svg.begin(), svg.end(), yAxis), end; i != end; ++i) {
    if (std::stod((*i)[3]) - std::stod((*i)[2]) > 10) f.top = std::stod((*i)[2]), ++found;
  }
  EXPECT_EQ(found, 1u) << "the plot's y axis";
  return f;
}

// The histogram's percentile lines stand where each value lies on its axis: on a logarithmic one
// at the fraction log(p / min) / log(max / min) of its width, on a linear one at (p - min) /
// (max - min), each with half a bin of room at both ends. Guards against a percentile placed by its value on a log axis (off the plot), or
// by its logarithm on a linear one.
TEST(ReportData, TheHistogramsPercentileLinesStandAtTheirValues) {
  struct Row {
    std::vector<double> us;  // the calls, in microseconds, repeated
    double p50, p90, p99;    // in ms
    bool logAxis;
  };
  const Row rows[] = {
      {{2, 3, 4, 30, 4000}, 0.003, 0.03, 2.0, true},
      {{1000, 1500, 2000}, 1.5, 1.8, 1.95, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logAxis ? "log axis" : "linear axis");
    std::vector<FrameCall> calls;
    std::vector<Recovery> recoveries;
    for (uint64_t f = 0; f < 500; ++f) calls.push_back({f, row.us[f % row.us.size()], 0});
    RunReport r = reportOf(calls, recoveries);
    r.p50 = row.p50, r.p90 = row.p90, r.p99 = row.p99;
    const std::string svg = plot(renderReport(r), "histogram");
    ASSERT_FALSE(svg.empty());
    EXPECT_EQ(svg.find("milliseconds per call (log scale)") != std::string::npos, row.logAxis);
    const Frame f = frameOf(svg);
    const double lo = row.us.front() / 1000, hi = row.us.back() / 1000;
    // The axis holds half a bin (of 40) of room beyond the least and the greatest call.
    const auto at = [&](double v) { return row.logAxis ? std::log(v) : v; };
    const double halfBin = (at(hi) - at(lo)) / 40 / 2;
    const auto fraction = [&](double v) {
      return (at(v) - at(lo) + halfBin) / (at(hi) - at(lo) + 2 * halfBin);
    };
    const auto lines = matches(svg, "<line class=\"(p[0-9]+)\" x1=\"([-0-9.]+)\" x2=\"\\2\"");
    ASSERT_EQ(lines.size(), 3u) << svg;
    const double want[] = {row.p50, row.p90, row.p99};
    const char* names[] = {"p50", "p90", "p99"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(lines[i][0], names[i]);
      EXPECT_NEAR(std::stod(lines[i][1]), f.left + fraction(want[i]) * (f.right - f.left), 0.11) << names[i];
    }
  }
}

// The latency plot's extents hold every call: a failed call slower than every good one, and one
// after the last good frame, are inside the frame; the level lines stand at their values on the
// axis from zero. Guards against extents taken from the calls that succeeded.
TEST(ReportData, TheLatencyPlotHoldsEveryCallFailedOnesIncluded) {
  std::vector<FrameCall> calls;
  std::vector<Recovery> recoveries;
  for (uint64_t f = 0; f < 10; ++f) calls.push_back({f, 1000.0 + 100.0 * static_cast<double>(f % 4), 0});
  calls.push_back({4, 20000.0, -1});   // slow and failed, then retried
  calls.push_back({60, 500.0, -1});    // the run's last call, failed
  RunReport r = reportOf(calls, recoveries);
  r.p50 = 1.1, r.p90 = 1.3, r.p99 = 1.3;
  const std::string svg = plot(renderReport(r), "latency");
  ASSERT_FALSE(svg.empty());
  const Frame f = frameOf(svg);
  // A cross is drawn from its centre's corner: M(cx - 4) (cy - 4).
  const auto crosses = matches(svg, "<path class=\"mark failed\" d=\"M([-0-9.]+) ([-0-9.]+)L");
  ASSERT_EQ(crosses.size(), 2u) << svg;
  for (const auto& c : crosses) {
    const double cx = std::stod(c[0]) + 4, cy = std::stod(c[1]) + 4;
    EXPECT_GE(cx, f.left);
    EXPECT_LE(cx, f.right);
    EXPECT_GE(cy, f.top);
    EXPECT_LE(cy, f.bottom);
  }
  const auto points = matches(svg, "<circle class=\"mark latency\" cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\"");
  ASSERT_EQ(points.size(), 10u);
  for (const auto& pt : points) EXPECT_LT(std::stod(pt[0]), std::stod(crosses[1][0])) << "frame 60 is last";
  // The y axis starts at zero: a value's height over the bottom is in proportion to it.
  const auto levels = matches(svg, "<line class=\"(p[0-9]+)\" x1=\"[-0-9.]+\" x2=\"[-0-9.]+\" y1=\"([-0-9.]+)\"");
  ASSERT_EQ(levels.size(), 3u);
  const double slowCrossY = std::stod(crosses[0][1]) + 4;
  EXPECT_NEAR((f.bottom - std::stod(levels[0][1])) / (f.bottom - slowCrossY), 1.1 / 20.0, 0.004);
  EXPECT_NEAR((f.bottom - std::stod(levels[1][1])) / (f.bottom - slowCrossY), 1.3 / 20.0, 0.004);
}

// Past kMaxPlotPoints a series is drawn by bucket and events are counted by bucket: at counts
// that are not round, every frame to the last is in one bucket, the slow last frame is its
// bucket's max, and the failed calls' counts add up to all of them. Guards against buckets of
// n / kPlotBuckets frames each, which drop the last n % kPlotBuckets.
TEST(ReportData, BucketsKeepEveryFrameToTheLast) {
  for (const uint64_t n : {4001u, 4321u, 12345u}) {
    SCOPED_TRACE(std::to_string(n) + " frames");
    std::vector<FrameCall> calls;
    std::vector<Recovery> recoveries;
    uint64_t failures = 0;
    for (uint64_t f = 0; f < n; ++f) {
      if (f % 3 == 0 || f == n - 1) {  // more failed calls than kMaxPlotPoints at 12345
        calls.push_back({f, 90.0, -1});
        ++failures;
      }
      calls.push_back({f, f == n - 1 ? 7777.0 : 1000.0, 0});
    }
    RunReport r = reportOf(calls, recoveries);
    r.p50 = r.p90 = r.p99 = 1.0;
    const std::string svg = plot(renderReport(r), "latency");
    ASSERT_FALSE(svg.empty());
    const auto buckets = matches(svg, "<title>frames ([0-9]+) to ([0-9]+) \\(([0-9]+) values\\): min [0-9.]+ ms, "
                                      "mean [0-9.]+ ms, max ([0-9.]+) ms</title>");
    ASSERT_EQ(buckets.size(), kPlotBuckets);
    uint64_t values = 0, next = 0;
    for (const auto& b : buckets) {
      EXPECT_EQ(std::stoull(b[0]), next) << "a frame left out before " << b[0];
      next = std::stoull(b[1]) + 1;
      values += std::stoull(b[2]);
    }
    EXPECT_EQ(values, n);
    EXPECT_EQ(next, n);
    EXPECT_EQ(buckets.back()[3], "7.777");
    if (failures > kMaxPlotPoints) {
      const auto counted = matches(svg, "<title>([0-9]+) failed calls in frames ([0-9]+) to ([0-9]+)</title>");
      ASSERT_FALSE(counted.empty());
      uint64_t sum = 0;
      for (const auto& c : counted) sum += std::stoull(c[0]);
      EXPECT_EQ(sum, failures);
      EXPECT_EQ(std::stoull(counted.back()[2]), n - 1);
    } else {
      EXPECT_EQ(matches(svg, "<path class=\"mark failed\"").size(), failures);
    }
  }
}

// The worst frame's ring is on that frame's point in both quality plots. Guards against a ring
// on another frame, or at the SSIM where the PSNR is plotted.
TEST(ReportData, TheWorstFramesRingIsOnItsPoint) {
  std::vector<FrameCall> calls;
  std::vector<Recovery> recoveries;
  Comparison quality;
  const double psnr[] = {40, 35, 31, 38, 44, 39};
  const double ssim[] = {0.97, 0.93, 0.95, 0.80, 0.99, 0.96};
  for (size_t i = 0; i < 6; ++i) quality.perFrame.push_back({psnr[i], ssim[i]});
  quality.frames = 6;
  RunReport r = reportOf(calls, recoveries);
  r.quality = &quality;
  r.hasWorst = true;
  r.worstFrame = 3;
  const std::string page = renderReport(r);
  for (const char* id : {"psnr", "ssim"}) {
    SCOPED_TRACE(id);
    const std::string svg = plot(page, id);
    const auto ring = matches(svg, "<circle class=\"mark worst\" cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\"");
    ASSERT_EQ(ring.size(), 1u) << svg;
    const auto point = matches(svg, std::string("<circle class=\"mark ") + id +
                                        "\" cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\" r=\"[0-9.]+\"><title>frame 3:");
    ASSERT_EQ(point.size(), 1u) << svg;
    EXPECT_EQ(ring[0], point[0]);
  }
}

// Frames of `size` x `size` pixels: a flat grey with `changed` pixels raised by `by`.
Image frame(uint32_t size, uint32_t changed, uint16_t by) {
  Image img{size, size, std::vector<uint16_t>(size_t{size} * size, 30000)};
  for (uint32_t i = 0; i < changed; ++i) img.pixels[i * 7 % img.pixels.size()] += by;
  return img;
}

// The worst frame is the first of the lowest SSIM, and without SSIM (frames smaller than its
// window) the first of the lowest PSNR, also when frames compared apart are merged. Guards
// against a later equal frame taking the place, and SSIM's NaN compared where PSNR should be.
TEST(Comparison, TheWorstFrameIsTheFirstOfTheLowest) {
  struct Row {
    uint32_t size;
    std::vector<uint32_t> changed;  // per frame
    uint64_t worst;
  };
  const Row rows[] = {
      {16, {3, 9, 1, 9, 0}, 1},    // SSIM: frames 1 and 3 alike and lowest
      {8, {0, 2, 6, 6, 1}, 2},     // no SSIM: PSNR, frames 2 and 3 alike and lowest
      {8, {0, 0, 0}, 0},           // all equal to their references
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " pixels square");
    const Image reference = frame(row.size, 0, 0);
    Comparison inOnePass, merged;
    std::vector<Image> outputs;
    for (uint32_t c : row.changed) outputs.push_back(frame(row.size, c, 900));
    for (size_t i = 0; i < outputs.size(); ++i) {
      inOnePass.add(i, pixelsOf(outputs[i]), reference);
      Comparison apart;
      apart.add(i, pixelsOf(outputs[i]), reference);
      merged.merge(apart);
    }
    EXPECT_EQ(inOnePass.worstFrame, row.worst);
    EXPECT_EQ(merged.worstFrame, row.worst);
    EXPECT_EQ(inOnePass.ssimFrames, row.size >= 11 ? outputs.size() : 0u);
    // The mean is over every frame's SSIM (each checked against scikit-image elsewhere), not
    // the lowest nor the last.
    if (row.size >= 11) {
      double sum = 0;
      for (const Image& out : outputs) sum += *ssim(out.pixels.data(), reference.pixels.data(), row.size, row.size, 16);
      ASSERT_TRUE(inOnePass.ssimMean().has_value());
      EXPECT_NEAR(*inOnePass.ssimMean(), sum / static_cast<double>(outputs.size()), 1e-12);
      EXPECT_NEAR(*merged.ssimMean(), sum / static_cast<double>(outputs.size()), 1e-12);
    } else {
      EXPECT_FALSE(inOnePass.ssimMean().has_value());
    }
  }
}

}  // namespace
}  // namespace quorvix_run
