// The report's plots as inline SVG: latency per frame, its histogram, PSNR and SSIM per frame,
// and the timeline of the first frames.
#include "report_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace quorvix_run {
namespace report_parts {
namespace {

// Events at frames (failed calls, recoveries): each one while there are few, else one marker per
// bucket of frames that has any, with their count.
struct Event {
  uint64_t frame;
  double y;
  std::string text;
};

// How an event is drawn: a cross at its value, a ring around it, or a line across the plot. Past
// kMaxEventLines events, where rings and lines would hide what lies under them, a line is a short
// tick along the plot's top edge and a ring one along its bottom edge.
enum class Mark { Cross, Ring, Line };

void drawEvents(Plot& p, const std::vector<Event>& events, const std::string& cls, Mark mark,
                const std::string& what) {
  const bool across = events.size() <= kMaxEventLines;
  const double lineEnd = across ? p.height - p.bottom : p.top + 10;
  const std::string lineClass = across ? "" : " short";
  auto marker = [&](double fx, double fy, const std::string& title) {
    const double cx = p.x(fx), cy = p.y(fy);
    if (mark == Mark::Line) {
      p.body += "<line class=\"mark " + cls + lineClass + "\" x1=\"" + px(cx) + "\" x2=\"" + px(cx) +
                "\" y1=\"" + px(p.top) + "\" y2=\"" + px(lineEnd) + "\"><title>" + title + "</title></line>";
    } else if (mark == Mark::Ring && !across) {  // many: a tick along the bottom edge
      p.body += "<line class=\"mark " + cls + " short\" x1=\"" + px(cx) + "\" x2=\"" + px(cx) + "\" y1=\"" +
                px(p.height - p.bottom - 10) + "\" y2=\"" + px(p.height - p.bottom) + "\"><title>" + title +
                "</title></line>";
    } else if (mark == Mark::Ring) {
      p.body += "<circle class=\"mark " + cls + "\" cx=\"" + px(cx) + "\" cy=\"" + px(cy) +
                "\" r=\"6\"><title>" + title + "</title></circle>";
    } else {
      p.body += "<path class=\"mark " + cls + "\" d=\"M" + px(cx - 4) + " " + px(cy - 4) + "L" +
                px(cx + 4) + " " + px(cy + 4) + "M" + px(cx - 4) + " " + px(cy + 4) + "L" +
                px(cx + 4) + " " + px(cy - 4) + "\"><title>" + title + "</title></path>";
    }
  };
  if (events.size() <= kMaxPlotPoints) {
    for (const Event& e : events) marker(static_cast<double>(e.frame), e.y, e.text);
    return;
  }
  const double span = std::max(1.0, p.x.d1 - p.x.d0);
  std::map<size_t, std::vector<const Event*>> buckets;
  for (const Event& e : events) {
    const auto b = static_cast<size_t>((static_cast<double>(e.frame) - p.x.d0) / span * (kPlotBuckets - 1));
    buckets[b].push_back(&e);
  }
  for (const auto& [b, list] : buckets) {
    double top = 0;
    for (const Event* e : list) top = std::max(top, e->y);
    marker(static_cast<double>(list.front()->frame), top,
           std::to_string(list.size()) + " " + what + " in frames " + std::to_string(list.front()->frame) +
               " to " + std::to_string(list.back()->frame));
  }
}


}  // namespace

std::string latencyPlot(const RunReport& r) {
  Series ok;
  std::vector<Event> failed;
  double top = 0;
  uint64_t lastFrame = 0;
  for (const FrameCall& c : *r.calls) {
    const double callMs = c.microseconds / 1000.0;
    top = std::max(top, callMs);
    lastFrame = std::max(lastFrame, c.frame);
    if (c.result == 0) {
      ok.x.push_back(static_cast<double>(c.frame));
      ok.y.push_back(callMs);
    } else {
      failed.push_back({c.frame, callMs,
                        "frame " + std::to_string(c.frame) + ": failed with " + std::to_string(c.result) +
                            " after " + ms(callMs)});
    }
  }
  Plot p(0, std::max<double>(1, static_cast<double>(lastFrame)), 0, top > 0 ? top * 1.08 : 1);
  p.framesAlongX();
  std::vector<Event> recovered;
  for (const Recovery& rec : *r.recoveries) {
    recovered.push_back({rec.frame, 0,
                         "frame " + std::to_string(rec.frame) + ": recovered after " +
                             std::to_string(rec.restarts) + (rec.restarts == 1 ? " restart" : " restarts") +
                             ", " + ms(rec.milliseconds) + " from the failed call to the good one"});
  }
  drawEvents(p, recovered, "recovery", Mark::Line, "recoveries");
  drawSeries(p, ok, "latency", [&](size_t i) {
    return "frame " + num(ok.x[i], 0) + ": " + ms(ok.y[i]);
  }, " ms", 3);
  drawEvents(p, failed, "failed", Mark::Cross, "failed calls");
  // Each DSP restart around the slowest call of its frame, which it most likely made slow.
  std::map<uint64_t, double> slowest;
  for (int64_t f : r.restartFrames) {
    if (f >= 0) slowest[static_cast<uint64_t>(f)] = 0;
  }
  for (const FrameCall& c : *r.calls) {
    if (const auto it = slowest.find(c.frame); it != slowest.end()) {
      it->second = std::max(it->second, c.microseconds / 1000.0);
    }
  }
  std::vector<Event> restarts;
  for (int64_t f : r.restartFrames) {
    if (f < 0) continue;
    const auto frame = static_cast<uint64_t>(f);
    restarts.push_back({frame, slowest[frame],
                        "frame " + std::to_string(frame) + ": the DSP restarted during this call"});
  }
  drawEvents(p, restarts, "restart", Mark::Ring, "DSP restarts");
  if (!ok.y.empty()) {
    levelLine(p, r.p50, "p50 " + ms(r.p50), "p50");
    levelLine(p, r.p90, "p90 " + ms(r.p90), "p90");
    levelLine(p, r.p99, "p99 " + ms(r.p99), "p99");
  }
  return p.svg("latency", "latency of every frame call", "frame index", "milliseconds");
}

std::string histogramPlot(const RunReport& r) {
  std::vector<double> v;
  for (const FrameCall& c : *r.calls) {
    if (c.result == 0) v.push_back(c.microseconds / 1000.0);
  }
  if (v.empty()) return "<p class=\"empty\">No call succeeded: there is no latency to count.</p>";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  CallHistogram h(*lo, *hi);
  std::vector<uint64_t> counts(CallHistogram::kBins, 0);
  for (double x : v) counts[h.bin(x)]++;
  Plot p = h.frame({&counts});
  for (size_t b = 0; b < CallHistogram::kBins; ++b) {
    if (counts[b] == 0) continue;
    const double x0 = p.x(h.from + b * h.binWidth), x1 = p.x(h.from + (b + 1) * h.binWidth);
    // At least 2 pixels: a bar of a few calls among a million still shows.
    const double y0 = std::min(p.y(h.height(counts[b])), p.y(h.base) - 2);
    p.body += "<rect class=\"mark bar\" x=\"" + px(x0 + 0.5) + "\" y=\"" + px(y0) + "\" width=\"" +
              px(std::max(0.5, x1 - x0 - 1)) + "\" height=\"" + px(p.y(h.base) - y0) + "\"><title>" +
              h.edge(b) + " to " + h.edge(b + 1) + " ms: " + std::to_string(counts[b]) +
              (counts[b] == 1 ? " call" : " calls") + "</title></rect>";
  }
  // The percentiles as vertical lines, each labelled in the right margin, top to bottom.
  double labelY = p.top + 10;
  for (const auto& [level, name] : {std::pair{r.p50, "p50"}, {r.p90, "p90"}, {r.p99, "p99"}}) {
    const double x = p.x(h.at(std::max(level, *lo)));
    const std::string title = std::string(name) + " " + ms(level);
    p.body += "<line class=\"" + std::string(name) + "\" x1=\"" + px(x) + "\" x2=\"" + px(x) + "\" y1=\"" +
              px(p.top) + "\" y2=\"" + px(p.height - p.bottom) + "\"><title>" + title + "</title></line>";
    p.overlay += "<text class=\"level " + std::string(name) + "\" x=\"" + px(p.plotRight() + 6) + "\" y=\"" +
                 px(labelY) + "\">" + title + "</text>";
    labelY += 14;
  }
  return p.svg("histogram", "latency histogram", h.xLabel(), h.yLabel());
}

// PSNR or SSIM per frame. Infinite PSNR (a frame equal to its reference) is drawn on the top edge.
std::string qualityPlot(const RunReport& r, bool psnr) {
  QualityPlot plot;
  plot.psnr = psnr;
  plot.id = psnr ? "psnr" : "ssim";
  plot.lines = {{r.quality, plot.id, ""}};
  if (r.hasWorst) plot.ringed = static_cast<int64_t>(r.worstFrame);
  return qualityPlot(plot);
}

// Each line's frames on one scale; the lines are apart in colour, and each tooltip names its line.
std::string qualityPlot(const QualityPlot& plot) {
  const bool psnr = plot.psnr;
  struct Line {
    Series s;
    std::vector<bool> equal;
    std::vector<double> values;  // as measured; s.y is where each is drawn
    const QualityLine* of;
  };
  std::vector<Line> lines;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  size_t frames = 0;
  for (const QualityLine& ql : plot.lines) {
    const Comparison& q = *ql.comparison;
    frames = std::max(frames, q.perFrame.size());
    Line& l = lines.emplace_back();
    l.of = &ql;
    for (size_t i = 0; i < q.perFrame.size(); ++i) {
      const double v = psnr ? q.perFrame[i].psnrDb : q.perFrame[i].ssim;
      if (std::isnan(v)) continue;
      l.s.x.push_back(static_cast<double>(i));
      l.s.y.push_back(v);
      l.equal.push_back(std::isinf(v));
      if (!std::isinf(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    }
    l.values = l.s.y;
  }
  const std::string& id = plot.id;
  const bool none = std::all_of(lines.begin(), lines.end(), [](const Line& l) { return l.s.x.empty(); });
  if (none) {
    return "<p class=\"empty\" data-plot=\"" + id +
           "\">No SSIM: the frames are smaller than its 11x11 window.</p>";
  }
  const bool anyEqual = std::any_of(lines.begin(), lines.end(), [](const Line& l) {
    return std::find(l.equal.begin(), l.equal.end(), true) != l.equal.end();
  });
  const bool allEqual = std::isinf(lo);
  if (allEqual) lo = hi = psnr ? 100 : 1;  // a place for the line of equal frames
  const int decimals = psnr ? 2 : 4;
  // A series that moves less than the figures print (SSIM 0.999999997 to 1 is "1.0000") has no
  // shape to show: drawn to scale it would be a V of noise on an axis of nine decimals. It is
  // drawn flat at its middle; the tooltips keep each frame's own figure.
  const bool flat = !allEqual && hi - lo < std::pow(10.0, -decimals);
  if (flat) {
    const double middle = (lo + hi) / 2;
    for (Line& l : lines) {
      for (size_t i = 0; i < l.s.y.size(); ++i) {
        if (!l.equal[i]) l.s.y[i] = middle;
      }
    }
    lo = hi = middle;
  }
  double pad = (hi - lo) * 0.08;
  if (pad == 0) pad = psnr ? 1 : 0.002;
  const double top = hi + pad * (anyEqual ? 2 : 1);
  for (Line& l : lines) {
    for (size_t i = 0; i < l.s.y.size(); ++i) {
      if (l.equal[i]) l.s.y[i] = top;
    }
  }
  Plot p(0, std::max(1.0, static_cast<double>(frames) - 1), lo - pad, top);
  p.framesAlongX();
  if (anyEqual) {
    levelLine(p, top, "equal (PSNR &#8734;)", "equal");
    // Every frame equal: the axis has no finite value to show.
    p.yTickMax = allEqual ? -std::numeric_limits<double>::infinity() : hi + pad / 2;
    if (allEqual) {
      p.overlay += "<text class=\"label\" x=\"" + px((p.plotLeft() + p.plotRight()) / 2) + "\" y=\"" +
                   px(p.y(lo)) + "\" text-anchor=\"middle\">" + plot.allEqualText + ": " +
                   "no finite PSNR to scale</text>";
    }
  }
  // SSIM is at most 1: the room above a series at 1 gets no tick that no frame can reach.
  if (!psnr) p.yTickMax = std::min(p.yTickMax, 1.0);
  for (const Line& l : lines) {
    const std::string named = l.of->name.empty() ? "" : ", " + l.of->name;
    drawSeries(p, l.s, l.of->cls, [&](size_t i) {
      return "frame " + num(l.s.x[i], 0) + named + ": " +
             (l.equal[i] ? "equal to " + plot.equalTo + ", PSNR &#8734;"
                         : (psnr ? "PSNR " + num(l.values[i], 2) + " dB" : "SSIM " + num(l.values[i], 4)));
    }, psnr ? " dB" : "", decimals);
  }
  for (const Line& l : lines) {
    const std::vector<Comparison::FrameQuality>& perFrame = l.of->comparison->perFrame;
    if (plot.ringed < 0 || static_cast<size_t>(plot.ringed) >= perFrame.size()) continue;
    const Comparison::FrameQuality& fq = perFrame[static_cast<size_t>(plot.ringed)];
    double wy = psnr ? fq.psnrDb : fq.ssim;
    if (std::isnan(wy)) continue;
    if (std::isinf(wy)) wy = top;
    if (flat && !std::isinf(fq.psnrDb + fq.ssim)) wy = lo;
    p.body += "<circle class=\"mark worst\" cx=\"" + px(p.x(static_cast<double>(plot.ringed))) +
              "\" cy=\"" + px(p.y(wy)) + "\" r=\"6\"><title>frame " + std::to_string(plot.ringed) +
              ", " + plot.ringText + "</title></circle>";
  }
  return p.svg(id, psnr ? "PSNR per frame" : "SSIM per frame", "frame index",
               psnr ? "PSNR (dB)" : "SSIM");
}

// The colours of the timeline's steps, one per step shown as far as they go: 32 are more than
// the steps of Init, the pool's start, three frames with their workers and a recovery. Apart in hue or lightness,
// neighbours in the list most of all, since the steps take them in the order they first appear;
// the pale ones carry dark text.
struct SpanColour {
  const char* fill;
  bool pale;
};
constexpr SpanColour kSpanColours[] = {
    {"#2f6fde", false}, {"#1a9a5c", false}, {"#e98a00", false}, {"#a05bd6", false},
    {"#d12c1f", false}, {"#0e8f9c", false}, {"#7a6a3a", false}, {"#c2417f", false},
    {"#5a6b8c", false}, {"#9aa21f", false}, {"#f2c300", true},  {"#8fc8f0", true},
    {"#4b2a7f", false}, {"#82c341", true},  {"#8b2e16", false}, {"#f4a6c0", true},
    {"#1f4e5f", false}, {"#c9b27c", true},  {"#848482", false}, {"#ff8c7a", true},
    {"#2b3d26", false}, {"#d6b5f5", true},  {"#17becf", false}, {"#ffd9a0", true},
    {"#b15928", false}, {"#a6cee3", true},  {"#6a3d9a", false}, {"#b2df8a", true},
    {"#005f73", false}, {"#e9d8a6", true},  {"#9b2226", false}, {"#94d2bd", true}};
constexpr int kSpanColourCount = static_cast<int>(sizeof kSpanColours / sizeof kSpanColours[0]);

// The style of each colour: the step's box, its text, its legend swatch.
std::string spanColourStyle() {
  std::string css;
  for (int i = 0; i < kSpanColourCount; ++i) {
    const std::string c = "c" + std::to_string(i);
    css += "." + c + " rect{fill:" + kSpanColours[i].fill + "}.sw." + c + "{background:" +
           kSpanColours[i].fill + "}";
    if (kSpanColours[i].pale) css += "." + c + " text{fill:#1d2430}";
    css += "\n";
  }
  return css;
}

// The first frames of the timeline: one lane per thread, a step inside another drawn below it.

// `legend` gets each step's colour and name.
std::string timelinePlot(const std::vector<TimelineSpan>& spans,
                         const std::vector<TimelineInstant>& instants, std::string& caption,
                         std::string& legend) {
  constexpr int64_t kFrames = 3;
  int64_t first = -1;
  for (const TimelineSpan& s : spans) {
    if (s.frame >= 0 && (first < 0 || s.frame < first)) first = s.frame;
  }
  double end = 0;
  for (const TimelineSpan& s : spans) {
    if (s.frame >= first && s.frame < first + kFrames) end = std::max(end, s.startUs + s.durUs);
  }
  std::vector<const TimelineSpan*> shown;
  for (const TimelineSpan& s : spans) {
    const bool framed = s.frame >= 0 && s.frame >= first && s.frame < first + kFrames;
    if (framed || (s.frame < 0 && (first < 0 || s.startUs < end))) shown.push_back(&s);
  }
  if (shown.empty()) return "";
  double t0 = std::numeric_limits<double>::infinity(), t1 = 0;
  for (const TimelineSpan* s : shown) t0 = std::min(t0, s->startUs), t1 = std::max(t1, s->startUs + s->durUs);
  // The lanes: the thread of the first step (the library's calls, Init first) on top, then the
  // others by name, numbers in their value's order ("worker 2" before "worker 10").
  std::vector<std::string> threads;
  for (const TimelineSpan* s : shown) {
    if (std::find(threads.begin(), threads.end(), s->thread) == threads.end()) threads.push_back(s->thread);
  }
  const TimelineSpan* earliest = *std::min_element(shown.begin(), shown.end(),
      [](const TimelineSpan* a, const TimelineSpan* b) { return a->startUs < b->startUs; });
  auto naturalKey = [](const std::string& name) {
    const size_t digits = name.find_last_not_of("0123456789") + 1;
    return std::make_pair(name.substr(0, digits),
                          digits < name.size() ? std::stoull(name.substr(digits)) : 0ull);
  };
  std::stable_sort(threads.begin(), threads.end(), [&](const std::string& a, const std::string& b) {
    if ((a == earliest->thread) != (b == earliest->thread)) return a == earliest->thread;
    return naturalKey(a) < naturalKey(b);
  });
  // Depth within each thread: a step that starts before the enclosing one ends lies inside it.
  std::stable_sort(shown.begin(), shown.end(), [](const TimelineSpan* a, const TimelineSpan* b) {
    return a->startUs < b->startUs || (a->startUs == b->startUs && a->durUs > b->durUs);
  });
  std::map<const TimelineSpan*, int> depth;
  std::map<std::string, std::vector<double>> open;  // per thread, the ends of the enclosing steps
  std::map<std::string, int> lanes;
  for (const TimelineSpan* s : shown) {
    std::vector<double>& ends = open[s->thread];
    while (!ends.empty() && ends.back() <= s->startUs) ends.pop_back();
    depth[s] = static_cast<int>(ends.size());
    lanes[s->thread] = std::max(lanes[s->thread], depth[s] + 1);
    ends.push_back(s->startUs + s->durUs);
  }
  constexpr double kRow = 20, kGap = 12;
  std::map<std::string, double> laneTop;
  double y = 14;
  for (const std::string& t : threads) {
    laneTop[t] = y;
    y += lanes[t] * kRow + kGap;
  }
  Plot p(0, (t1 - t0) / 1000.0, 0, 1);
  p.height = y + p.bottom;
  p.left = 120;
  p.x = {0, (t1 - t0) / 1000.0, p.left, p.width - p.right};
  p.y = {0, 1, p.height - p.bottom, p.top};
  for (const std::string& t : threads) {
    p.overlay += "<text class=\"tick\" x=\"" + px(p.left - 8) + "\" y=\"" + px(laneTop[t] + 14) +
                 "\" text-anchor=\"end\">" + esc(t) + "</text>";
  }
  std::map<std::string, int> colours;
  std::vector<std::string> names;  // in order of their colours, for the legend
  for (const TimelineSpan* s : shown) {
    const auto [it, added] = colours.emplace(s->name, static_cast<int>(colours.size()) % kSpanColourCount);
    if (added) names.push_back(s->name);
    const int colour = it->second;
    const double x0 = p.x((s->startUs - t0) / 1000.0), x1 = p.x((s->startUs + s->durUs - t0) / 1000.0);
    const double top = laneTop[s->thread] + depth[s] * kRow;
    const double w = std::max(1.0, x1 - x0);
    const std::string frame = s->frame >= 0 ? ", frame " + std::to_string(s->frame) : "";
    p.body += "<g class=\"mark span c" + std::to_string(colour) + "\"><rect x=\"" + px(x0) + "\" y=\"" +
              px(top) + "\" width=\"" + px(w) + "\" height=\"" + px(kRow - 3) + "\"/>";
    if (w > 8.0 * static_cast<double>(s->name.size()) + 8) {
      p.body += "<text x=\"" + px(x0 + 4) + "\" y=\"" + px(top + 12) + "\">" + esc(s->name) + "</text>";
    }
    p.body += "<title>" + esc(s->name) + frame + ": " + num(s->durUs, 1) + " &#181;s, from " +
              num((s->startUs - t0) / 1000.0, 3) + " ms</title></g>";
  }
  // Restarts and recoveries within the time shown: a line across the lanes.
  for (const TimelineInstant& i : instants) {
    if (i.atUs < t0 || i.atUs > t1) continue;
    const double x = p.x((i.atUs - t0) / 1000.0);
    const std::string frame = i.frame >= 0 ? ", frame " + std::to_string(i.frame) : "";
    p.body += "<g class=\"mark instant\"><line x1=\"" + px(x) + "\" x2=\"" + px(x) + "\" y1=\"" + px(p.top) +
              "\" y2=\"" + px(p.height - p.bottom) + "\"/><path d=\"M" + px(x) + " " + px(p.top - 6) + "l5 6l-5 6l-5 -6z\"/>"
              "<title>" + esc(i.name) + frame + " (" + esc(i.thread) + "), at " +
              num((i.atUs - t0) / 1000.0, 3) + " ms</title></g>";
  }
  p.yTicks = false;
  legend.clear();
  for (const std::string& name : names) {
    legend += "<span><i class=\"sw box c" + std::to_string(colours[name]) + "\"></i>" + esc(name) + "</span>";
  }
  caption = first < 0 ? "Init and what follows it"
                      : "frames " + std::to_string(first) + " to " + std::to_string(first + kFrames - 1) +
                            " with what comes before them";
  return p.svg("timeline", "timeline of the first frames", "milliseconds from the first step shown", "");
}

}  // namespace report_parts
}  // namespace quorvix_run
