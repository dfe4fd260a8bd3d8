// The report's section on a run against a baseline: A (the baseline) and B (the subject) ran the
// same frames in one loop, so their latencies share one axis and their outputs one frame.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "report_plot.h"

namespace quorvix_run {
namespace report_parts {
namespace {

// A's and B's colours, the same in every plot, card and legend of the section.
constexpr const char* kBaselineColour = "#e98a00";
constexpr const char* kSubjectColour = "#2f6fde";

// Milliseconds to a tenth of a microsecond, the resolution the calls are timed at.
std::string preciseMs(double v, bool sign = false) {
  char text[48];
  std::snprintf(text, sizeof text, sign ? "%+.4f" : "%.4f", v);
  return text;
}

// An infinite PSNR goes without the unit.
std::string db(double v) { return num(v, 2) + (std::isinf(v) ? "" : " dB"); }

// The text goes into the markup as it is, so a caller with anything but fixed words has to escape
// it first.
std::string legendEntry(const char* colour, const std::string& text) {
  return "<span><i class=\"sw\" style=\"background:" + std::string(colour) + "\"></i>" + text + "</span>";
}

// A card whose value a reader (and a test) finds by the --json key it shows.
std::string figure(const std::string& key, const std::string& jsonKey, const std::string& valueHtml) {
  // The key is a path inside the summary's "baseline" object: "latency.shiftMs" is the shiftMs
  // that reportBaseline puts under "latency". Neither the value nor the label is escaped here.
  return "<div class=\"card\"><div class=\"v\" data-json=\"" + jsonKey + "\">" + valueHtml +
         "</div><div class=\"k\">" + key + "</div></div>";
}

// Both instances' successful call times in one histogram: the same bins, A's bar in the left half
// of each bin and B's in the right, so that neither hides the other; their medians as lines.
std::string distributionPlot(const BaselineData& b) {
  std::vector<double> a, s;
  for (const FrameCall& c : b.baselineCalls) {
    // A result of 0 is a call that succeeded; failed calls are left out, as they are from the
    // medians drawn over the bars. The times go from microseconds to milliseconds.
    if (c.result == 0) a.push_back(c.microseconds / 1000.0);
  }
  for (const FrameCall& c : b.subjectCalls) {
    if (c.result == 0) s.push_back(c.microseconds / 1000.0);
  }
  if (a.empty() && s.empty()) return "<p class=\"empty\">No call succeeded: there is no latency to count.</p>";
  // The range starts inside out, so the first time replaces both ends. At least one time exists
  // after the return above, so lo ends up no greater than hi, which the clamp further down relies
  // on.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const std::vector<double>* v : {&a, &s}) {
    for (double x : *v) lo = std::min(lo, x), hi = std::max(hi, x);
  }
  // The run's own histogram's bins, over both instances' times.
  CallHistogram h(lo, hi);
  // Both lists are counted over the same bin edges; only then can the two bars of a bin be
  // compared.
  std::vector<uint64_t> countsA(CallHistogram::kBins, 0), countsB(CallHistogram::kBins, 0);
  for (double x : a) countsA[h.bin(x)]++;
  for (double x : s) countsB[h.bin(x)]++;
  Plot p = h.frame({&countsA, &countsB});
  // Adds one instance's bars to the plot's body. Empty bins get no bar, so the least height below
  // applies only to bins that hold a call.
  auto bars = [&](const std::vector<uint64_t>& counts, const std::string& cls, const std::string& who,
                  bool rightHalf) {
    for (size_t k = 0; k < CallHistogram::kBins; ++k) {
      if (counts[k] == 0) continue;
      const double x0 = p.x(h.from + k * h.binWidth), x1 = p.x(h.from + (k + 1) * h.binWidth);
      const double half = (x1 - x0) / 2;
      // A bin drawn from 100 to 110 pixels has halves of 5: A's bar starts at 100.25 and B's at
      // 105.25, each 4.5 wide, which leaves half a pixel between them.
      const double left = rightHalf ? x0 + half : x0;
      // At least 2 pixels: a bar of a few calls among a million still shows.
      const double y0 = std::min(p.y(h.height(counts[k])), p.y(h.base) - 2);
      p.body += "<rect class=\"mark bar " + cls + "\" x=\"" + px(left + 0.25) + "\" y=\"" + px(y0) +
                "\" width=\"" + px(std::max(0.5, half - 0.5)) + "\" height=\"" + px(p.y(h.base) - y0) +
                "\"><title>" + who + ", " + h.edge(k) + " to " + h.edge(k + 1) + " ms: " +
                std::to_string(counts[k]) + (counts[k] == 1 ? " call" : " calls") + "</title></rect>";
    }
  };
  bars(countsA, "vs-a", "A", false);
  bars(countsB, "vs-b", "B", true);
  // The medians are set only when both sides have timed calls. With one side alone its bars are
  // drawn without any median line.
  if (b.hasLatency) {
    // The labels stand in the right margin, one 14 pixels below the other, so that they stay
    // legible when the medians nearly coincide.
    double labelY = p.top + 10;
    for (const auto& [median, cls, who] : {std::tuple{b.baselineMedianMs, "vs-a", "A"},
                                           std::tuple{b.subjectMedianMs, "vs-b", "B"}}) {
      // A median of the calls lies among them; the clamp keeps its line on the axis where the
      // median (of ticks of 0.1 us) and the calls' times (microseconds) round apart.
      const double x = p.x(h.at(std::clamp(median, lo, hi)));
      // The text gives the median itself, not the clamped value that places the line.
      const std::string title = std::string(who) + "'s median " + preciseMs(median) + " ms";
      p.body += "<line class=\"median " + std::string(cls) + "\" x1=\"" + px(x) + "\" x2=\"" + px(x) +
                "\" y1=\"" + px(p.top) + "\" y2=\"" + px(p.height - p.bottom) + "\"><title>" + title +
                "</title></line>";
      p.overlay += "<text class=\"level " + std::string(cls) + "\" x=\"" + px(p.plotRight() + 6) + "\" y=\"" +
                   px(labelY) + "\">" + std::string(who) + " p50 " + ms(median) + "</text>";
      labelY += 14;
    }
  }
  return p.svg("baseline-latency", "latency of A and B", h.xLabel(), h.yLabel());
}

// The shift of B against A on an axis of milliseconds that holds zero: the estimate as a point,
// its 95 % interval as a bar with end caps, zero (no change) as a dashed line.
std::string shiftPlot(const BaselineData& b) {
  // Zero is among the candidates for both ends, so the line of no change is on the axis even when
  // the whole interval lies to one side. Low 0.02, shift 0.04 and high 0.06 give a range of 0 to
  // 0.06 and, with the padding of 0.006, an axis from -0.006 to 0.066.
  const double lo = std::min({b.shiftLowMs, b.shiftMs, 0.0}), hi = std::max({b.shiftHighMs, b.shiftMs, 0.0});
  // When the shift and both bounds are 0 the range has no width, and a fixed padding keeps the
  // axis from collapsing to a point.
  const double pad = hi > lo ? (hi - lo) * 0.1 : 0.001;
  Plot p(lo - pad, hi + pad, 0, 1);
  p.height = 130;
  // The height is changed after the plot was built, so the vertical scale has to be laid again
  // from it: 0 at the bottom margin, 1 at the top one. The values have no unit and serve only to
  // place the marks, hence no ticks.
  p.y = {0, 1, p.height - p.bottom, p.top};
  p.yTicks = false;
  const double mid = p.y(0.5), x0 = p.x(0);
  p.body += "<line class=\"equal\" x1=\"" + px(x0) + "\" x2=\"" + px(x0) + "\" y1=\"" + px(p.top) + "\" y2=\"" +
            px(p.height - p.bottom) + "\"><title>no change</title></line>";
  const double xl = p.x(b.shiftLowMs), xh = p.x(b.shiftHighMs), xs = p.x(b.shiftMs);
  const std::string interval = "95 % interval of the shift: " + preciseMs(b.shiftLowMs, true) + " to " +
                               preciseMs(b.shiftHighMs, true) + " ms";
  // One path draws three strokes: the bar from the low to the high bound, then at each end a cap
  // reaching 8 pixels above and below it.
  p.body += "<path class=\"mark interval\" d=\"M" + px(xl) + " " + px(mid) + "H" + px(xh) + "M" + px(xl) + " " +
            px(mid - 8) + "V" + px(mid + 8) + "M" + px(xh) + " " + px(mid - 8) + "V" + px(mid + 8) +
            "\"><title>" + interval + "</title></path>";
  // With no positive median to divide by, the percentage is given as 0.
  const double percent = b.baselineMedianMs > 0 ? 100.0 * b.shiftMs / b.baselineMedianMs : 0;
  p.body += "<circle class=\"mark shift\" cx=\"" + px(xs) + "\" cy=\"" + px(mid) + "\" r=\"5\"><title>shift " +
            preciseMs(b.shiftMs, true) + " ms (" + num(percent, 2) + " % of A's median)</title></circle>";
  p.overlay += "<text class=\"tick\" x=\"" + px(x0) + "\" y=\"" + px(p.top + 10) + "\" dx=\"4\">0: no change</text>";
  return p.svg("baseline-shift", "shift of B's latency against A's", "milliseconds, B less A", "");
}

// Gives the pictures of the one frame kept for this, or a sentence saying why there are none, or
// nothing when no images were kept. The caller appends whatever comes back, so each return is
// complete markup.
std::string picturesOf(const RunReport& r, const BaselineData& b) {
  const Comparison& ab = b.subjectAgainstBaseline;
  if (ab.differing == 0) {
    return "<p class=\"empty\" data-pictures=\"none\">B's output equals A's in every frame: there is no "
           "difference to show.</p>";
  }
  if (!b.hasMostDiffering || b.baselineOutput.pixels.empty() || b.subjectOutput.pixels.empty()) return "";
  const std::string frame = std::to_string(b.mostDifferingFrame);
  std::string s = "<h3>Frame " + frame + ", where A and B differ most";
  // The frame's number is also its place in perFrame, which may hold fewer entries, as when no
  // per-frame figures were kept; the heading then goes without them.
  if (b.mostDifferingFrame < ab.perFrame.size()) {
    const Comparison::FrameQuality& fq = ab.perFrame[b.mostDifferingFrame];
    s += " (SSIM of B against A " + num(fq.ssim, 4) + ", PSNR " + db(fq.psnrDb) + ")";
  }
  s += "</h3>";
  // The heading with the frame's figures is still returned; only the pictures are left out.
  if (r.width > kMaxPngSide || r.height > kMaxPngSide) {
    return s + "<p class=\"empty\" data-pictures=\"none\">No pictures: a frame of " + std::to_string(r.width) +
           "x" + std::to_string(r.height) + " is larger than a picture of the page can be (" +
           std::to_string(kMaxPngSide) + " pixels a side).</p>";
  }
  uint32_t largest = 0;
  size_t at = 0;
  // This has to come before the captions: it also sets the largest difference and the index of its
  // pixel, which they quote.
  const std::string heatmap = heatUri(b.subjectOutput, b.baselineOutput, largest, at);
  const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
  // The description is escaped here because it goes into attributes. The caption goes in as
  // markup, since the one for the difference holds a span for the colour scale, so callers escape
  // its text themselves.
  auto picture = [&](const std::string& id, const std::string& uri, const std::string& what,
                     const std::string& caption) {
    // A picture without data still takes its place in the row, so the others keep their columns.
    if (uri.empty()) {
      return "<figure><div class=\"box\">(this picture could not be drawn)</div><figcaption>" + caption +
             "</figcaption></figure>";
    }
    return "<figure><div class=\"box\"><img data-picture=\"" + id + "\" data-frame=\"" + frame + "\" alt=\"" +
           esc(what) + "\" title=\"" + esc(what) + "\" width=\"" + std::to_string(r.width) + "\" height=\"" +
           std::to_string(r.height) + "\" src=\"" + uri + "\"></div><figcaption>" + caption +
           "</figcaption></figure>";
  };
  // The index counts pixels row by row: at a width of 640, index 1930 is x 10, y 3. When nothing
  // differs there is no such pixel, and the index is not used.
  const std::string largestAt =
      largest == 0 ? " (equal)"
                   : "; the largest first at x " + std::to_string(at % r.width) + ", y " +
                         std::to_string(at / r.width) + ": A " + std::to_string(b.baselineOutput.pixels[at]) +
                         ", B " + std::to_string(b.subjectOutput.pixels[at]);
  const std::string difference = "|B - A| in sample values";
  // The script finds these elements by the classes vs-zoom and vs-pics and reads data-zoom as a
  // factor of the picture's own width, with 0 for fitting the column. Renaming either class here
  // means changing the script and the style too.
  s += "<div class=\"vs-zoom\">Zoom: <button data-zoom=\"0\" class=\"on\">fit</button><button data-zoom=\"1\">"
       "1:1</button><button data-zoom=\"4\">4&#215;</button><button data-zoom=\"8\">8&#215;</button> (the "
       "views scroll together)</div><div class=\"vs-pics\">";
  s += picture("baseline-output", grayUri(b.baselineOutput, r.bitWidth), "A's output (baseline)",
               "A's output (baseline), " + size);
  s += picture("subject-output", grayUri(b.subjectOutput, r.bitWidth), "B's output (subject)",
               "B's output (subject)");
  // The same words are given twice: as plain text for the tooltip, and as markup with the scale
  // between 0 and the largest difference.
  s += picture("baseline-difference", heatmap, difference + ", 0 to " + std::to_string(largest) + largestAt,
               esc(difference) + ": 0<span class=\"scale\"></span>" + std::to_string(largest) + esc(largestAt));
  return s + "</div>";
}

// Zooms the section's pictures together and keeps their boxes on the same spot while one is
// scrolled; apart from the quality section's pictures, which have a zoom of their own.
const char* kZoomScript = R"js(
(function(){
  var section=document.getElementById('baseline');
  var imgs=section.querySelectorAll('.vs-pics img'),boxes=section.querySelectorAll('.vs-pics .box');
  var buttons=section.querySelectorAll('.vs-zoom button');
  buttons.forEach(function(b){b.addEventListener('click',function(){
    var z=Number(b.dataset.zoom);
    imgs.forEach(function(i){i.style.width=z>0?(i.naturalWidth*z)+'px':'100%';i.style.maxWidth=z>0?'none':'100%';});
    buttons.forEach(function(o){o.classList.toggle('on',o===b);});
  });});
  var busy=false;
  boxes.forEach(function(box){box.addEventListener('scroll',function(){
    if(busy)return;busy=true;
    boxes.forEach(function(o){if(o!==box){o.scrollLeft=box.scrollLeft;o.scrollTop=box.scrollTop;}});
    busy=false;
  });});
})();
)js";

}  // namespace

std::string baselineStyle() {
  // The general vs-a and vs-b rules set both stroke and fill; the more specific ones after them
  // take the outline off bars and dots and give the labels darker shades. The variables --line,
  // --muted and --accent have to be defined by the page's other styles.
  return std::string(".vs-a{stroke:") + kBaselineColour + ";fill:" + kBaselineColour + "}.vs-b{stroke:" +
         kSubjectColour + ";fill:" + kSubjectColour + "}.band.vs-a,.band.vs-b{stroke:none}"
         "circle.vs-a,circle.vs-b,rect.vs-a,rect.vs-b{stroke:none}rect.bar.vs-a,rect.bar.vs-b{opacity:.85}"
         "line.median{stroke-width:1.4;stroke-dasharray:6 4}text.vs-a{fill:#a35f00}text.vs-b{fill:#1f4fa8}"
         ".interval{fill:none;stroke:#1d2430;stroke-width:2}circle.shift{fill:#1d2430}"
         ".verdict{font-weight:600;margin:0 0 10px}"
         ".vs-pics{display:grid;grid-template-columns:repeat(3,minmax(0,1fr));gap:12px}"
         ".vs-pics figure{margin:0;min-width:0}"
         ".vs-pics .box{overflow:auto;border:1px solid var(--line);background:#222;max-height:560px}"
         ".vs-pics img{display:block;width:100%;height:auto;image-rendering:pixelated;image-rendering:crisp-edges}"
         ".vs-pics figcaption{color:var(--muted);font-size:12px;margin-top:4px}"
         ".vs-zoom{margin:6px 0 10px}.vs-zoom button{font:inherit;border:1px solid var(--line);background:#fff;"
         "border-radius:4px;padding:2px 10px;margin-right:4px;cursor:pointer}"
         ".vs-zoom button.on{background:var(--accent);color:#fff;border-color:var(--accent)}\n";
}

// Builds the whole section, or nothing for a run without a baseline. reportBaseline has to have
// stored its verdict before this is called, or the section says that the run was cut short.
std::string baselineSection(const RunReport& r) {
  if (r.baseline == nullptr) return "";
  const BaselineData& b = *r.baseline;
  const Comparison& ab = b.subjectAgainstBaseline;
  std::string s = "<section id=\"baseline\"><h2>Against the baseline</h2>";
  // The table is left open on purpose: each use closes it, and the full section first adds a row
  // with the frames that differ. Paths and names come from outside the page and are escaped.
  const std::string instances = "<table><tr><th>A, the baseline</th><td><code>" + esc(b.context) +
                                "</code> on <code>" + esc(b.library) +
                                "</code></td></tr><tr><th>B, the subject</th><td><code>" +
                                esc(r.model) + "</code></td></tr>";
  // The summary compares nothing on a run cut short (its verdict is null), and the page shows
  // what the summary has: figures of the frames done would read as the run's.
  if (b.verdict.empty()) {
    const std::string exit =
        "exit code " + std::to_string(r.exitCode) + (r.exitMeaning.empty() ? "" : ": " + esc(r.exitMeaning));
    // Both cases have an empty verdict, so this flag alone decides which reason the reader is
    // given.
    if (b.initFailed) {
      return s + instances +
             "</table><p class=\"empty\" data-baseline=\"init-failed\">No figures against the "
             "baseline: an initialization failed (" + exit +
             "), so no frame ran; the tool's lines above say which, and the library's log why.</p></section>";
    }
    return s + instances +
           "</table><p class=\"empty\" data-baseline=\"cut-short\">No figures against the "
           "baseline: the run ended before its frames were all done (" + exit +
           "), and a comparison of part of them would not be the run's.</p></section>";
  }
  s += "<p class=\"verdict\">verdict: " + esc(b.verdict) + "</p>";
  s += "<div class=\"cards\">";
  // Without latency these cards are left out altogether, because the fields behind them would show
  // their defaults of 0 as if measured.
  if (b.hasLatency) {
    const double percent = b.baselineMedianMs > 0 ? 100.0 * b.shiftMs / b.baselineMedianMs : 0;
    s += figure("A's median (baseline)", "latency.baselineMedianMs", preciseMs(b.baselineMedianMs) + " ms");
    s += figure("B's median (subject)", "latency.medianMs", preciseMs(b.subjectMedianMs) + " ms");
    s += figure("shift of B against A (" + num(percent, 2) + " % of A's median)", "latency.shiftMs",
                preciseMs(b.shiftMs, true) + " ms");
    s += figure("its 95 % interval", "latency.shiftCi95Ms",
                preciseMs(b.shiftLowMs, true) + " to " + preciseMs(b.shiftHighMs, true) + " ms");
    char p[32];
    std::snprintf(p, sizeof p, "%.3g", b.mannWhitneyP);
    s += figure("Mann-Whitney p (two-sided)", "latency.mannWhitneyP", p);
  }
  s += figure("frames where B's output differs from A's, of " + std::to_string(ab.frames), "outputs.framesDiffering",
              std::to_string(ab.framesOutside));
  s += figure("max abs diff of B against A", "outputs.maxAbsDiff", std::to_string(ab.maxAbsDiff));
  // Taken from the squares summed over the whole run, as in the printed line, not as a mean of the
  // frames' PSNRs.
  s += figure("PSNR of B against A", "outputs.psnrDb", db(psnrDb(ab.sumSquares, ab.pixels, ab.bitWidth)));
  const std::optional<double> ssim = ab.ssimMean();
  s += figure("mean SSIM of B against A", "outputs.ssim", ssim ? num(*ssim, 4) : "n/a");
  if (b.hasReference && b.baselineAgainstReference.frames > 0) {
    const Comparison &ar = b.baselineAgainstReference, &br = b.subjectAgainstReference;
    const double pa = psnrDb(ar.sumSquares, ar.pixels, ar.bitWidth), pb = psnrDb(br.sumSquares, br.pixels, br.bitWidth);
    // When both equal the reference the difference would be infinity less infinity, a NaN, so it
    // is set to 0.
    const double gain = std::isinf(pa) && std::isinf(pb) ? 0 : pb - pa;
    // A negative change brings its own minus sign, so only zero and gains are given a plus.
    s += "<div class=\"card\"><div class=\"v\" data-figure=\"psnr-against-reference\">A " + db(pa) + ", B " +
         db(pb) + ", " + (gain >= 0 ? "+" : "") + db(gain) + "</div><div class=\"k\">PSNR against the "
         "reference</div></div>";
  }
  s += "</div>" + instances;
  if (ab.framesOutside > 0) {
    std::string list;
    for (size_t i = 0; i < b.firstDifferingFrames.size(); ++i) {
      list += (i == 0 ? "" : ", ") + std::to_string(b.firstDifferingFrames[i]);
    }
    // More frames differ than were listed, and the dots say so.
    if (ab.framesOutside > b.firstDifferingFrames.size()) list += ", ...";
    s += "<tr><th>frames that differ</th><td data-frames=\"differing\">" + list + "</td></tr>";
  }
  s += "</table>";

  s += "<h3>The latency of both on one axis: the calls that succeeded, interleaved A B B A in one loop</h3>";
  s += distributionPlot(b);
  // The swatches use the same constants as baselineStyle, so the legend follows the bars when a
  // colour is changed.
  s += "<p class=\"legend\">" + legendEntry(kBaselineColour, "A, the baseline") +
       legendEntry(kSubjectColour, "B, the subject") + "<span>dashed: each one's median</span></p>";
  if (b.hasLatency) {
    s += "<h3>The shift of B against A (Hodges-Lehmann) and its 95 % interval (Moses)</h3>" + shiftPlot(b);
  } else {
    s += "<p class=\"empty\">No shift: one of the two had no call that succeeded.</p>";
  }

  const std::string ring = "where A and B differ most";
  // Draws the same lines twice, first as PSNR and then as SSIM. The ids are fixed, which works
  // because only one of the two branches below calls this, so no id occurs twice on the page.
  auto qualityPlots = [&](const std::vector<QualityLine>& lines, const std::string& title,
                          const std::string& equalTo, const std::string& allEqual) {
    std::string html;
    for (const bool psnr : {true, false}) {
      QualityPlot q;
      q.psnr = psnr;
      q.id = psnr ? "baseline-psnr" : "baseline-ssim";
      q.lines = lines;
      q.equalTo = equalTo;
      q.allEqualText = allEqual;
      // The ring marks the frame where B is furthest from A, also on the plots against the
      // reference, where it need not be the worst frame of either. When the outputs are equal
      // there is no such frame, and nothing is ringed.
      if (b.hasMostDiffering && ab.differing != 0) q.ringed = static_cast<int64_t>(b.mostDifferingFrame);
      q.ringText = ring;
      html += "<h3>" + std::string(psnr ? "PSNR" : "SSIM") + " per frame " + title + "</h3>" + qualityPlot(q);
    }
    return html;
  };
  // With a reference both instances are plotted against it; otherwise the one line is B against A,
  // in B's colour.
  if (b.hasReference && !b.baselineAgainstReference.perFrame.empty()) {
    s += qualityPlots({{&b.baselineAgainstReference, "vs-a", "A"}, {&b.subjectAgainstReference, "vs-b", "B"}},
                      "of A and B against the reference", "its reference", "all frames equal to their references");
    s += "<p class=\"legend\">" + legendEntry(kBaselineColour, "A against the reference") +
         legendEntry(kSubjectColour, "B against the reference") + "<span>ringed: the frame " + ring + "</span></p>";
  } else if (!ab.perFrame.empty()) {
    s += qualityPlots({{&ab, "vs-b", "B against A"}}, "of B against A", "A's output",
                      "B's output equals A's in every frame");
  }
  s += picturesOf(r, b);
  // The script runs as soon as it is parsed, so it stands after the pictures and buttons it looks
  // up. When there are none its lists are empty and it does nothing.
  return s + "<script>" + kZoomScript + "</script></section>";
}

}  // namespace report_parts
}  // namespace quorvix_run
