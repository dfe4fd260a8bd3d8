// The report page's rendering, on runs made up here: a long run is summarised without losing its
// extremes, the timeline nests each step under the one it runs in, and nothing a run holds can
// break out of the page's markup.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "page_reading.h"
#include "report.h"

namespace {

using quorvix_run::FrameCall;
using quorvix_run::Recovery;
using quorvix_run::RunReport;
using quorvix_run::plot;
using quorvix_run::reportOf;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A million frame calls, about 1.5 ms each, one of 50 ms at frame 777777 and a failed call every
// 100th frame: the page keeps to a bounded number of marks, so that it opens in a few seconds,
// and the spike is still in sight, in a tooltip and as the top of the band.
TEST(Report, AMillionFramesAreSummarisedWithTheirExtremes) {
  constexpr uint64_t kFrames = 1000000;
  std::vector<FrameCall> calls;
  std::vector<Recovery> recoveries;
  quorvix_run::Comparison quality;
  calls.reserve(kFrames + kFrames / 100);
  for (uint64_t f = 0; f < kFrames; ++f) {
    if (f % 100 == 50) {
      calls.push_back({f, 90.0, -1});
      recoveries.push_back({f, 1, 4.0});
    }
    calls.push_back({f, f == 777777 ? 50000.0 : 1500.0 + static_cast<double>(f % 7) * 10.0, 0});
    quality.perFrame.push_back({40.0 + static_cast<double>(f % 13) * 0.1, f == 123456 ? 0.25 : 0.98});
  }
  quality.frames = kFrames;
  RunReport r = reportOf(calls, recoveries);
  r.p50 = 1.53, r.p90 = 1.56, r.p99 = 1.56;
  r.quality = &quality;
  const std::string page = quorvix_run::renderReport(r);

  EXPECT_LT(page.size(), size_t{3} << 20);
  const std::string latency = plot(page, "latency");
  // One hover area per bucket, one marker per bucket of failed calls and of recoveries, whose
  // counts add up to every one of them.
  EXPECT_EQ(count(latency, "class=\"mark hover"), quorvix_run::kPlotBuckets);
  for (const char* what : {"failed calls", "recoveries"}) {
    const std::regex counted(std::string("<title>([0-9]+) ") + what + " in frames [0-9]+ to [0-9]+</title>");
    uint64_t sum = 0;
    size_t markers = 0;
    for (std::sregex_iterator i(latency.begin(), latency.end(), counted), end; i != end; ++i) {
      sum += std::stoull((*i)[1]);
      ++markers;
    }
    EXPECT_EQ(sum, kFrames / 100) << what;
    EXPECT_GE(markers, quorvix_run::kPlotBuckets / 2) << what;
    EXPECT_LE(markers, quorvix_run::kPlotBuckets) << what;
  }
  EXPECT_EQ(count(latency, "max 50.000 ms"), 1u) << "the 50 ms frame is lost in the summary";
  EXPECT_TRUE(std::regex_search(latency, std::regex("frames 777000 to 777999 \\(1000 values\\): min "
                                                    "1\\.500 ms, mean 1\\.[0-9]+ ms, max 50\\.000 ms")))
      << "the spike's bucket";
  const std::string ssim = plot(page, "ssim");
  EXPECT_LE(count(ssim, "class=\"mark"), quorvix_run::kPlotBuckets + 1);
  EXPECT_EQ(count(ssim, "min 0.2500"), 1u) << "the worst frame's SSIM is lost in the summary";
  EXPECT_FALSE(plot(page, "histogram").empty());
}

// Recoveries are lines across the latency plot while they are few, and short ticks along its top
// edge when there are many, each still with its tooltip; so are the rings of DSP restarts, ticks
// along the bottom edge when many; the level lines' labels stay beside the plot, above its
// frame-index axis. Guards against 999 dashed lines that hid the latencies of a million frames,
// and p50 and p90 labels pushed below the axis onto its last tick.
TEST(Report, ManyRecoveriesLeaveTheLatenciesInSight) {
  for (const uint64_t recovered : {3u, 999u}) {
    SCOPED_TRACE(std::to_string(recovered) + " recoveries");
    const uint64_t frames = recovered * 1000;
    std::vector<FrameCall> calls;
    std::vector<Recovery> recoveries;
    for (uint64_t f = 0; f < frames; ++f) {
      if (f % 1000 == 500) {
        calls.push_back({f, 40.0, -1});
        recoveries.push_back({f, 1, 0.7});
      }
      calls.push_back({f, f == 777 ? 4000.0 : 3.0, 0});
    }
    RunReport r = reportOf(calls, recoveries);
    r.p50 = 0.003, r.p90 = 0.004, r.p99 = 0.006;
    for (const Recovery& rec : recoveries) r.restartFrames.push_back(static_cast<int64_t>(rec.frame) - 1);
    const std::string latency = plot(quorvix_run::renderReport(r), "latency");
    EXPECT_EQ(count(latency, recovered > 50 ? "<line class=\"mark restart short\"" : "<circle class=\"mark restart\""),
              recovered);
    const std::regex line("<line class=\"mark recovery(?: short)?\" x1=\"[-0-9.]+\" x2=\"[-0-9.]+\" y1=\"([-0-9.]+)\" "
                          "y2=\"([-0-9.]+)\"><title>frame [0-9]+: recovered after 1 restart");
    const std::regex axis("<line class=\"axis\" x1=\"[-0-9.]+\" x2=\"[-0-9.]+\" y1=\"([-0-9.]+)\" y2=\"\\1\"/>");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(latency, m, axis));
    const double bottom = std::stod(m[1]);
    size_t marks = 0;
    double longest = 0;
    for (std::sregex_iterator i(latency.begin(), latency.end(), line), end; i != end; ++i) {
      ++marks;
      longest = std::max(longest, std::stod((*i)[2]) - std::stod((*i)[1]));
    }
    EXPECT_EQ(marks, recovered);
    if (recovered > 50) {
      EXPECT_LE(longest, 12.0) << "a recovery's mark crosses the plot";
    } else {
      EXPECT_GT(longest, bottom / 2) << "a recovery's line stops short";
    }
    const std::regex label("<text class=\"level p[0-9]+\" x=\"[-0-9.]+\" y=\"([-0-9.]+)\">");
    size_t labels = 0;
    for (std::sregex_iterator i(latency.begin(), latency.end(), label), end; i != end; ++i) {
      ++labels;
      EXPECT_LE(std::stod((*i)[1]), bottom + 4) << (*i)[0] << " is below the axis at " << bottom;
    }
    EXPECT_EQ(labels, 3u) << "p50, p90 and p99";
  }
}

// Latencies that span decades are binned on a logarithmic axis, and counts that span decades are
// drawn on one too, so that the bulk and the tail both show: a bar for each of the bulk's values
// and for the rare slow calls, none of them too thin to see. Guards against 40 even bins from 2 us
// to 4 ms that put every call of a million but three into the first bar.
TEST(Report, TheHistogramShowsTheBulkAndTheTail) {
  std::vector<FrameCall> calls;
  std::vector<Recovery> recoveries;
  for (uint64_t f = 0; f < 100000; ++f) {
    const double us = f % 1000 == 7 ? 4000.0 : f % 50 == 1 ? 30.0 : 2.0 + static_cast<double>(f % 3);
    calls.push_back({f, us, 0});
  }
  RunReport r = reportOf(calls, recoveries);
  r.p50 = 0.003, r.p90 = 0.004, r.p99 = 0.03;
  const std::string histogram = plot(quorvix_run::renderReport(r), "histogram");
  const std::regex bar("<rect class=\"mark bar\" x=\"[-0-9.]+\" y=\"[-0-9.]+\" width=\"[-0-9.]+\" "
                       "height=\"([-0-9.]+)\"><title>[^<]*: ([0-9]+) calls?</title>");
  std::vector<uint64_t> counts;
  for (std::sregex_iterator i(histogram.begin(), histogram.end(), bar), end; i != end; ++i) {
    counts.push_back(std::stoull((*i)[2]));
    EXPECT_GE(std::stod((*i)[1]), 2.0) << (*i)[0] << ": a bar too thin to see";
  }
  // 2, 3 and 4 us, 30 us and 4 ms: five bars, in that order.
  EXPECT_EQ(counts, (std::vector<uint64_t>{32634, 32632, 32634, 2000, 100})) << histogram;
  EXPECT_TRUE(histogram.find("(log scale)") != std::string::npos);
}

// Frames equal to their reference (PSNR infinite) are drawn on a line of their own at the top,
// and no number of the axis stands at or above it. Guards against five equal frames plotted at
// "102" on an axis of 99 to 102 dB.
TEST(Report, AnEqualFrameHasNoFiniteValueOnTheAxis) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> runs = {{inf, inf, inf, inf, inf}, {40.0, inf, 45.0, 41.5, inf}};
  for (const std::vector<double>& psnr : runs) {
    SCOPED_TRACE(testing::PrintToString(psnr));
    std::vector<FrameCall> calls;
    std::vector<Recovery> recoveries;
    quorvix_run::Comparison quality;
    for (double db : psnr) quality.perFrame.push_back({db, std::isinf(db) ? 1.0 : 0.9});
    quality.frames = psnr.size();
    RunReport r = reportOf(calls, recoveries);
    r.quality = &quality;
    const std::string plotted = plot(quorvix_run::renderReport(r), "psnr");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(plotted, m, std::regex("<line class=\"equal\" [^>]* y1=\"([-0-9.]+)\"")));
    const double equalY = std::stod(m[1]);
    const std::regex yTick("<text class=\"tick\" x=\"[-0-9.]+\" y=\"([-0-9.]+)\" text-anchor=\"end\">([^<]*)</text>");
    size_t ticks = 0;
    for (std::sregex_iterator i(plotted.begin(), plotted.end(), yTick), end; i != end; ++i) {
      ++ticks;
      EXPECT_GT(std::stod((*i)[1]) - 4, equalY + 6) << (*i)[2] << " dB stands at the equal frames' line";
    }
    EXPECT_EQ(ticks == 0, std::isinf(psnr[0])) << "an axis of numbers where there are none, or none where there are";
  }
}

// Steps inside a frame call are drawn below it, each thread in a lane of its own, and only the
// first frames are shown.
TEST(Report, TheTimelineNestsEachStepInTheOneItRunsIn) {
  std::vector<FrameCall> calls;
  std::vector<Recovery> recoveries;
  RunReport r = reportOf(calls, recoveries);
  r.timeline = {{"library calls", "QnnDspAlgoInit", 0, 400, -1},
                {"library calls", "QnnDspAlgoProcess", 1000, 800, 0},
                {"library calls", "invoke", 1100, 600, 0},
                {"library calls", "compute", 1200, 400, 0},
                {"library calls", "deregister", 1710, 50, 0},
                {"reader", "read and decode", 500, 400, 1}};
  for (int64_t f = 1; f < 6; ++f) {
    r.timeline.push_back({"library calls", "QnnDspAlgoProcess", 1000.0 + 1000.0 * f, 800, f});
  }
  r.timelineInstants = {{"library calls", "DSP restart", 1500, 0}, {"library calls", "late restart", 99000, 5}};
  const std::string timeline = plot(quorvix_run::renderReport(r), "timeline");
  // A restart inside the time shown is marked; one after it is not.
  EXPECT_EQ(count(timeline, "<title>DSP restart, frame 0 (library calls), at 1.500 ms</title>"), 1u);
  EXPECT_EQ(count(timeline, "late restart"), 0u);
  ASSERT_FALSE(timeline.empty());
  // Each step's rectangle: its top and its tooltip's first words.
  std::map<std::string, std::vector<double>> top;
  const std::regex step("<rect x=\"[-0-9.]+\" y=\"([-0-9.]+)\"[^>]*/>(?:<text[^<]*</text>)?<title>([^<,:]+)");
  for (std::sregex_iterator m(timeline.begin(), timeline.end(), step), end; m != end; ++m) {
    top[(*m)[2]].push_back(std::stod((*m)[1]));
  }
  ASSERT_EQ(top["compute"].size(), 1u) << timeline;
  EXPECT_GT(top["invoke"][0], top["QnnDspAlgoProcess"][0]);
  EXPECT_GT(top["compute"][0], top["invoke"][0]);
  // The deregistration follows the invoke, inside the same call: one level below the call.
  EXPECT_EQ(top["deregister"][0], top["invoke"][0]);
  EXPECT_EQ(top["QnnDspAlgoInit"][0], top["QnnDspAlgoProcess"][0]);
  EXPECT_NE(top["read and decode"][0], top["QnnDspAlgoProcess"][0]);
  // Frames 0 to 2 of the six.
  EXPECT_EQ(top["QnnDspAlgoProcess"].size(), 3u);
}

// Every step the timeline shows has a colour of its own in the legend: the steps of Init, the
// pool's start, a frame, a DSP restart and its recovery, and the workers of a run with a pattern
// and a reference. Guards against a palette of 12 on which compare and systemContextFree, or
// register and skeleton, looked alike.
TEST(Report, EachStepOfTheTimelineHasAColourOfItsOwn) {
  std::vector<FrameCall> calls;
  std::vector<Recovery> recoveries;
  RunReport r = reportOf(calls, recoveries);
  const std::vector<std::string> names = {
      "load the library", "QnnDspAlgoInit", "open", "skeleton", "rpcmem_alloc", "systemContextCreate",
      "systemContextGetBinaryInfo", "systemContextFree", "rpcmem_free", "invoke", "allocate a buffer pair",
      "start the workers", "clear the buffer pool", "queue the first reads", "read and decode",
      "fill buffers", "wait for the frame", "QnnDspAlgoProcess", "register", "compute", "deregister",
      "read the reference", "compare", "encode and write", "commit", "release the dead sessions",
      "QnnDspAlgoDeinit", "close"};
  double at = 0;
  for (const std::string& name : names) {
    r.timeline.push_back({"library calls", name, at, 10, 0});
    at += 20;
  }
  const std::string page = quorvix_run::renderReport(r);
  std::map<std::string, std::string> colourOf;  // class -> the step that has it
  const std::regex swatch("<i class=\"sw box (c[0-9]+)\"></i>([^<]+)</span>");
  for (std::sregex_iterator m(page.begin(), page.end(), swatch), end; m != end; ++m) {
    const auto [it, added] = colourOf.emplace((*m)[1], (*m)[2]);
    EXPECT_TRUE(added) << (*m)[2] << " has the colour of " << it->second;
  }
  EXPECT_EQ(colourOf.size(), names.size());
}

// A path that is not UTF-8 and log lines with markup stay text of a valid page.
TEST(Report, WhatARunHoldsStaysText) {
  std::vector<FrameCall> calls{{0, 1000, 0}};
  std::vector<Recovery> recoveries;
  RunReport r = reportOf(calls, recoveries);
  r.input = "in\xff<b>.pgm";
  r.logKept = true;
  r.log = {{'E', "tag", "</td></table><script>alert(1)</script>", true}};
  const std::string page = quorvix_run::renderReport(r);
  EXPECT_EQ(count(page, "<script>"), 1u);  // the page's own
  EXPECT_EQ(count(page, "&lt;/td&gt;&lt;/table&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), 2u)
      << "once among the failures, once in the whole log";
  EXPECT_EQ(count(page, "in\xEF\xBF\xBD&lt;b&gt;.pgm"), 3u) << "the title, the header, the run's table";
  EXPECT_EQ(count(page, "\xff"), 0u);
}

}  // namespace
