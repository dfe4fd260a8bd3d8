// The report's PSNR and SSIM axes at any span: readable tick labels, at least three of them, a
// series that moves less than its figures print drawn flat, and every mark inside its plot.
// Guards against an SSIM axis labelled "999999997" with a V drawn over a span of 3e-9, and a PSNR
// axis with a single tick.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "report.h"

namespace {

struct Drawn {
  std::vector<std::string> yLabels;   // the y axis's tick labels, bottom to top
  std::vector<double> cx, cy;         // the series' marks
};

// The plot `id` of the page, as its y tick labels and its marks.
Drawn drawn(const std::string& page, const std::string& id) {
  const size_t from = page.find("data-plot=\"" + id + "\"");
  EXPECT_NE(from, std::string::npos) << id;
  const std::string svg = page.substr(from, page.find("</svg>", from) - from);
  Drawn d;
  const std::regex label("<text class=\"tick\"[^>]*text-anchor=\"end\">([^<]*)</text>");
  for (std::sregex_iterator it(svg.begin(), svg.end(), label), end; it != end; ++it) {
    d.yLabels.push_back((*it)[1]);
  }
  const std::regex mark("<circle class=\"mark " + id + "\" cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\"");
  for (std::sregex_iterator it(svg.begin(), svg.end(), mark), end; it != end; ++it) {
    d.cx.push_back(std::stod((*it)[1]));
    d.cy.push_back(std::stod((*it)[2]));
  }
  return d;
}

std::string pageOf(const std::vector<quorvix_run::Comparison::FrameQuality>& frames,
                   quorvix_run::Comparison& quality) {
  static const std::vector<quorvix_run::FrameCall> calls;
  static const std::vector<quorvix_run::Recovery> recoveries;
  quality.perFrame = frames;
  quality.frames = frames.size();
  quorvix_run::RunReport r;
  r.calls = &calls;
  r.recoveries = &recoveries;
  r.summary = nlohmann::ordered_json::object();
  r.quality = &quality;
  return quorvix_run::renderReport(r);
}

TEST(ReportAxes, EveryQualitySeriesGetsReadableTicksAndStaysInsideItsPlot) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<quorvix_run::Comparison::FrameQuality> frames;  // {psnrDb, ssim}
    bool psnrFlat, ssimFlat;  // drawn flat: every mark at one height
  };
  std::vector<quorvix_run::Comparison::FrameQuality> nearOne, wide, equalAndOne;
  for (int i = 0; i < 37; ++i) {
    // SSIM 0.999999997 to 1, PSNR within a thousandth of a dB: both print as one figure.
    nearOne.push_back({61.234 + (i % 3) * 0.0004, i % 2 == 0 ? 0.999999997 : 1.0 - 1e-12 * i});
    wide.push_back({30.0 + i * 0.25, 0.90 + i * 0.0012});
  }
  // Frames equal to their reference (PSNR infinite) beside frames at one PSNR: the axis below
  // the line of equal frames still has its ticks.
  for (int i = 0; i < 5; ++i) equalAndOne.push_back({i % 2 == 0 ? kInf : 40.3, i % 2 == 0 ? 1.0 : 0.97});
  const Case cases[] = {
      {"a span below the figures", nearOne, true, true},
      {"a span the figures show", wide, false, false},
      {"equal frames beside one PSNR", equalAndOne, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorvix_run::Comparison quality;
    const std::string page = pageOf(c.frames, quality);
    for (const char* id : {"psnr", "ssim"}) {
      SCOPED_TRACE(id);
      const Drawn d = drawn(page, id);
      ASSERT_EQ(d.cx.size(), c.frames.size());
      ASSERT_GE(d.yLabels.size(), 3u) << testing::PrintToString(d.yLabels);
      for (const std::string& text : d.yLabels) {
        // A number a reader takes in at a glance, that fits the 70 pixels left of the axis.
        EXPECT_TRUE(std::regex_match(text, std::regex("-?[0-9]{1,3}(\\.[0-9]{1,5})?"))) << text;
        // No SSIM above 1 (a series at 1 was labelled 1.001 and 1.002).
        if (std::string(id) == "ssim") {
          EXPECT_LE(std::stod(text), 1.0) << text;
        }
      }
      EXPECT_EQ(std::set<std::string>(d.yLabels.begin(), d.yLabels.end()).size(), d.yLabels.size())
          << "two ticks with one label: " << testing::PrintToString(d.yLabels);
      // The plot's area: 960 x 280 with margins of 70 left, 110 right, 14 top and 46 bottom.
      for (size_t i = 0; i < d.cx.size(); ++i) {
        EXPECT_TRUE(d.cx[i] >= 70 && d.cx[i] <= 850 && d.cy[i] >= 14 && d.cy[i] <= 234)
            << "mark " << i << " at " << d.cx[i] << ", " << d.cy[i];
      }
      // The finite marks: flat or not as the case says.
      std::set<double> heights;
      for (size_t i = 0; i < c.frames.size(); ++i) {
        if (!std::isinf(c.frames[i].psnrDb)) heights.insert(d.cy[i]);
      }
      const bool flat = std::string(id) == "psnr" ? c.psnrFlat : c.ssimFlat;
      if (c.frames.size() > 5) {
        EXPECT_EQ(heights.size() == 1, flat) << testing::PrintToString(heights);
      }
    }
  }
}

// Every frame equal to its reference: the PSNR axis, which has no finite value, says so in place
// of ticks (it was a plot with no y ticks and no word).
TEST(ReportAxes, EveryFrameEqualIsSaidOnThePsnrPlot) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  quorvix_run::Comparison quality;
  const std::string page = pageOf({{kInf, 1.0}, {kInf, 1.0}, {kInf, 1.0}}, quality);
  const size_t from = page.find("data-plot=\"psnr\"");
  ASSERT_NE(from, std::string::npos);
  const std::string svg = page.substr(from, page.find("</svg>", from) - from);
  EXPECT_NE(svg.find("all frames equal to their references: no finite PSNR to scale"), std::string::npos);
  EXPECT_TRUE(drawn(page, "psnr").yLabels.empty());
}

// The histogram's first bar stands clear of the y axis (at x 70), its last inside the plot (to
// 850): bars began on the axis line.
TEST(ReportAxes, HistogramBarsStayClearOfTheAxes) {
  std::vector<quorvix_run::FrameCall> calls;
  for (uint64_t i = 0; i < 50; ++i) calls.push_back({i, 100.0 + static_cast<double>(i % 7) * 10, 0});
  static const std::vector<quorvix_run::Recovery> recoveries;
  quorvix_run::RunReport r;
  r.calls = &calls;
  r.recoveries = &recoveries;
  r.summary = nlohmann::ordered_json::object();
  const std::string page = quorvix_run::renderReport(r);
  const size_t from = page.find("data-plot=\"histogram\"");
  ASSERT_NE(from, std::string::npos);
  const std::string svg = page.substr(from, page.find("</svg>", from) - from);
  const std::regex bar("<rect class=\"mark bar\" x=\"([-0-9.]+)\" y=\"[-0-9.]+\" width=\"([-0-9.]+)\"");
  size_t bars = 0;
  for (std::sregex_iterator it(svg.begin(), svg.end(), bar), end; it != end; ++it, ++bars) {
    const double x = std::stod((*it)[1]), w = std::stod((*it)[2]);
    EXPECT_GE(x, 72.0) << "a bar over the y axis at " << x;
    EXPECT_LE(x + w, 850.0) << "a bar past the plot at " << x;
  }
  EXPECT_EQ(bars, 7u);
}

}  // namespace
