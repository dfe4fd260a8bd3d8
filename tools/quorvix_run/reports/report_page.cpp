// The HTML report: its sections from the run's data, the plots and pictures put in place.
#include "report.h"


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "report_parts.h"

namespace quorvix_run {
namespace {

using namespace report_parts;

// ---- Sections ----

// Frames up to this size carry their samples for the pictures' readout (6 bytes of page a pixel).
constexpr uint64_t kMaxReadoutPixels = uint64_t{1} << 20;

// The class names here are shared with the markup that the section builders write, so renaming one
// means changing both places. The gradient of `.scale` repeats the five stops of heat(): #57106e
// is {87, 16, 110}, for example. If the stops change and the gradient does not, the key under the
// difference picture no longer matches its colours.
const char* kStyle = R"css(
:root{--ink:#1d2430;--muted:#5b6675;--line:#d9dee6;--card:#fff;--bg:#f3f5f8;--accent:#2f6fde}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans",sans-serif}
header{background:#18202c;color:#fff;padding:18px 28px}
header h1{margin:0;font-size:20px;font-weight:600}
header .sub{color:#b7c1cf;margin-top:4px;font-size:13px;word-break:break-all}
main{max-width:1200px;margin:0 auto;padding:18px 20px 40px}
section{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:16px 20px;margin:16px 0}
h2{font-size:16px;margin:0 0 10px}
h3{font-size:14px;margin:14px 0 6px;color:var(--muted);font-weight:600}
.status{display:inline-block;padding:3px 10px;border-radius:12px;font-weight:600;margin-left:10px;font-size:13px}
.ok{background:#d8f3e0;color:#13612e}.warn{background:#fff0c8;color:#7a5300}.bad{background:#fde0de;color:#9b1c12}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(150px,1fr));gap:10px;margin:4px 0 12px}
.card{border:1px solid var(--line);border-radius:6px;padding:8px 12px}
.card .v{font-size:18px;font-weight:600;font-variant-numeric:tabular-nums}
.card .k{color:var(--muted);font-size:12px}
table{border-collapse:collapse;width:100%}
td,th{padding:4px 8px;border-bottom:1px solid var(--line);text-align:left;vertical-align:top}
th{color:var(--muted);font-weight:500;width:170px;white-space:nowrap}
code,pre,.log td{font-family:ui-monospace,"DejaVu Sans Mono",Menlo,monospace;font-size:12.5px}
pre{background:#f6f8fa;border:1px solid var(--line);border-radius:6px;padding:10px;overflow:auto;max-height:420px}
td code{word-break:break-all}
svg.plot{width:100%;height:auto;display:block}
.grid{stroke:#e6e9ef}.axis{stroke:#8a94a3}
.tick{fill:#5b6675;font-size:11px}.label{fill:#3a4452;font-size:12px}
path.line{fill:none;stroke-width:1.3}.band{stroke:none;opacity:.25}
.latency{stroke:#2f6fde;fill:#2f6fde}.band.latency{fill:#2f6fde}
circle.latency{stroke:none}
.failed{stroke:#d12c1f;stroke-width:2.2;fill:none}.restart{stroke:#c2417f;stroke-width:2;fill:none}
.recovery{stroke:#e98a00;stroke-width:1.5;stroke-dasharray:4 3}.recovery.short{stroke-dasharray:none}
.p50,.p90,.p99,.equal{stroke-width:1.2;stroke-dasharray:6 4}
.p50{stroke:#1a9a5c}.p90{stroke:#a05bd6}.p99{stroke:#d12c1f}.equal{stroke:#8a94a3}
text.level{stroke:none;font-size:11px}text.p50{fill:#1a9a5c}text.p90{fill:#a05bd6}text.p99{fill:#d12c1f}text.equal{fill:#5b6675}
.bar{fill:#2f6fde;opacity:.8}.bar:hover{opacity:1}
.psnr{stroke:#1a9a5c;fill:#1a9a5c}.band.psnr{fill:#1a9a5c}circle.psnr{stroke:none}
.ssim{stroke:#a05bd6;fill:#a05bd6}.band.ssim{fill:#a05bd6}circle.ssim{stroke:none}
.worst{fill:none;stroke:#d12c1f;stroke-width:2}
.hover{fill:transparent}.hover:hover{fill:rgba(47,111,222,.08)}
circle.mark:hover{stroke:#000;stroke-width:1}
.legend{color:var(--muted);font-size:12px;margin:4px 0 0}
.legend span{margin-right:16px;white-space:nowrap}
.sw{display:inline-block;width:18px;height:3px;vertical-align:middle;margin-right:5px}
.instant line{stroke:#e98a00;stroke-width:1.5;stroke-dasharray:4 3}.instant path{fill:#e98a00}
.span rect{stroke:#fff;stroke-width:.5}.span text{font-size:11px;fill:#fff;pointer-events:none}
.sw.box{height:10px;width:12px;border-radius:2px}
.pics{display:grid;grid-template-columns:minmax(0,1fr) minmax(0,1fr);gap:12px}
.pics figure{margin:0;min-width:0}
.pics .box{overflow:auto;border:1px solid var(--line);background:#222;max-height:560px}
.pics img{display:block;width:100%;height:auto;image-rendering:pixelated;image-rendering:crisp-edges}
.pics figcaption{color:var(--muted);font-size:12px;margin-top:4px}
.zoom{margin:6px 0 10px}#readout{display:block;margin-top:4px;min-height:1.4em;font-variant-numeric:tabular-nums;color:var(--ink)}.zoom button{font:inherit;border:1px solid var(--line);background:#fff;border-radius:4px;padding:2px 10px;margin-right:4px;cursor:pointer}
.zoom button.on{background:var(--accent);color:#fff;border-color:var(--accent)}
.scale{display:inline-block;width:160px;height:10px;vertical-align:middle;margin:0 6px;border:1px solid var(--line);
background:linear-gradient(90deg,#000004,#57106e,#bc3754,#f98e09,#fcffa4)}
.prio{display:inline-block;min-width:18px;text-align:center;border-radius:3px;font-weight:600}
.pE,.pF{background:#fde0de;color:#9b1c12}.pW{background:#fff0c8;color:#7a5300}.pI,.pD,.pV{background:#eef1f5;color:#5b6675}
.empty{color:var(--muted);font-style:italic}
.log td.n{color:var(--muted);text-align:right;width:48px}.log td:nth-child(3){white-space:nowrap;width:150px}
details summary{cursor:pointer;color:var(--accent);margin:6px 0}
)css";

// Switches the worst frame's pictures between fitting the page and whole multiples of their
// pixels, and keeps the four views on the same spot while one is scrolled.
const char* kScript = R"js(
(function(){
  var pics=document.querySelector('.pics');
  if(!pics)return;
  var imgs=pics.querySelectorAll('img'),boxes=pics.querySelectorAll('.box'),buttons=document.querySelectorAll('.zoom button');
  buttons.forEach(function(b){b.addEventListener('click',function(){
    var z=Number(b.dataset.zoom);
    imgs.forEach(function(i){i.style.width=z>0?(i.naturalWidth*z)+'px':'100%';i.style.maxWidth=z>0?'none':'100%';});
    buttons.forEach(function(o){o.classList.toggle('on',o===b);});
  });});
  // The readout: the pixel under the pointer, with each frame's 16-bit sample where the page
  // holds them (little-endian, base64).
  var readout=document.getElementById('readout'),samples=[];
  document.querySelectorAll('script.samples').forEach(function(e){
    var text=atob(e.textContent.trim()),bytes=new Uint8Array(text.length);
    for(var i=0;i<text.length;i++)bytes[i]=text.charCodeAt(i);
    samples.push({label:e.dataset.label,view:new DataView(bytes.buffer)});
  });
  imgs.forEach(function(img){img.addEventListener('mousemove',function(ev){
    var r=img.getBoundingClientRect(),w=img.naturalWidth,h=img.naturalHeight;
    var x=Math.floor((ev.clientX-r.left)*w/r.width),y=Math.floor((ev.clientY-r.top)*h/r.height);
    if(x<0||y<0||x>=w||y>=h)return;
    var text='x '+x+', y '+y,values=samples.map(function(s){return s.view.getUint16(2*(y*w+x),true);});
    if(values.length===3){
      text+=': '+samples.map(function(s,i){return s.label+' '+values[i];}).join(', ')+
            ', |difference| '+Math.abs(values[1]-values[2]);
    }
    readout.textContent=text;
  });});
  var busy=false;
  boxes.forEach(function(box){box.addEventListener('scroll',function(){
    if(busy)return;busy=true;
    boxes.forEach(function(o){if(o!==box){o.scrollLeft=box.scrollLeft;o.scrollTop=box.scrollTop;}});
    busy=false;
  });});
})();
)js";

// Both arguments go into the table as markup, unescaped. A caller passes run data such as a path
// or a log line through esc() first.
std::string row(const std::string& key, const std::string& valueHtml) {
  return "<tr><th>" + key + "</th><td>" + valueHtml + "</td></tr>";
}

// As with row(), nothing is escaped here. That lets num() hand over its `&#8734;` entity for an
// infinite value, and it obliges callers to escape labels that come from the run.
std::string card(const std::string& key, const std::string& valueHtml) {
  return "<div class=\"card\"><div class=\"v\">" + valueHtml + "</div><div class=\"k\">" + key + "</div></div>";
}

// Takes its figures from two places: frame counts, speed and latencies from the JSON summary,
// restarts and quality from the report's own structures. A figure the summary lacks loses its
// card, while the rows of the table below are mostly unconditional.
std::string runSection(const RunReport& r) {
  // Three states for the badge: 0 is green, 3 is amber, and any other code is red.
  const char* cls = r.exitCode == 0 ? "ok" : r.exitCode == 3 ? "warn" : "bad";
  std::string s = "<section id=\"run\"><h2>The run<span class=\"status " + std::string(cls) + "\">exit code " +
                  std::to_string(r.exitCode) + ": " + esc(r.exitMeaning) + "</span></h2>";
  const nlohmann::ordered_json& j = r.summary;
  // Looks up `summary[a][b]` and gives nullptr when the group is missing, is not an object or has
  // no such key. The contains() tests have to come first, because operator[] on a const JSON
  // object requires the key to exist. The pointer refers into `r.summary`, so it is good for as
  // long as the report is.
  auto get = [&j](const char* a, const char* b) -> const nlohmann::ordered_json* {
    if (!j.contains(a) || !j[a].is_object() || !j[a].contains(b)) return nullptr;
    return &j[a][b];
  };
  s += "<div class=\"cards\">";
  if (const auto* done = get("frames", "done")) {
    s += card("frames done of " + get("frames", "requested")->dump(), done->dump());
  }
  if (const auto* failed = get("frames", "failedCalls")) s += card("failed calls", failed->dump());
  uint64_t restarts = 0;
  // Adds up restarts, not recoveries: two recovered frames with 1 and 3 restarts give a card
  // reading 4, labelled "2 frames recovered".
  for (const Recovery& rec : *r.recoveries) restarts += rec.restarts;
  s += card("restarts (" + std::to_string(r.recoveries->size()) + " frames recovered)", std::to_string(restarts));
  if (const auto* fps = get("frames", "framesPerSecond")) s += card("frames per second", num(fps->get<double>(), 1));
  // Each percentile is looked up separately, so a summary with some of them still gets those
  // cards. ms() keeps fewer decimals as values grow: 8.1234 becomes "8.123 ms" and 45.678 becomes
  // "45.68 ms".
  for (const char* k : {"p50", "p90", "p99"}) {
    if (const auto* v = get("latencyMs", k)) s += card(std::string(k) + " latency", ms(v->get<double>()));
  }
  if (r.quality != nullptr && r.quality->frames > 0) {
    // The run's PSNR is computed from the squared error and pixel count totalled over the run,
    // which is not the same as averaging the frames' dB values. When it is infinite, num() returns
    // the infinity sign and the " dB" unit is left off.
    const double db = psnrDb(r.quality->sumSquares, r.quality->pixels, r.bitWidth);
    s += card("PSNR against the " + esc(r.referenceLabel), num(db, 2) + (std::isinf(db) ? "" : " dB"));
    // The mean may be absent. The lowest value is then shown as "n/a" too, so that `ssimLowest` is
    // not printed without a mean beside it.
    const std::optional<double> mean = r.quality->ssimMean();
    s += card("mean SSIM (lowest " + (mean ? num(r.quality->ssimLowest, 4) : std::string("n/a")) + ")",
              mean ? num(*mean, 4) : "n/a");
  }
  s += "</div><table>";
  s += row("tool", "quorvix-run " + esc(r.toolVersion));
  s += row("library", esc(r.libraryVersion));
  s += row("model", "<code>" + esc(r.model) + "</code>");
  s += row("input", "<code>" + esc(r.input) + "</code>");
  s += row("frame size", std::to_string(r.width) + " x " + std::to_string(r.height) + ", " +
                             std::to_string(r.bitWidth) + " significant bits");
  s += row("command line", "<code>" + esc(r.commandLine) + "</code>");
  if (!r.settings.empty()) s += row("settings", esc(r.settings));
  s += row("date", esc(r.date));
  s += row("exit code", std::to_string(r.exitCode) + ": " + esc(r.exitMeaning));
  // One table cell holds all the messages. The `<br>` goes before every line but the first, so
  // there is no blank line at either end.
  if (!r.said.empty()) {
    std::string lines;
    for (const std::string& line : r.said) {
      lines += (lines.empty() ? "" : "<br>") + std::string("<code>quorvix-run: ") + esc(line) + "</code>";
    }
    s += row("quorvix-run said", lines);
  }
  // The `replace` handler matters: by default dump() throws on a string that is not valid UTF-8,
  // and that would lose the whole report. With it, bad bytes become U+FFFD. The result still goes
  // through esc(), since JSON text may contain `<` and `&`.
  s += "</table><details><summary>The summary as --json writes it</summary><pre>" +
       esc(r.summary.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) +
       "</pre></details></section>";
  return s;
}

// With no calls, the section is closed at once with a note, so both plots below can count on at
// least one call.
std::string latencySection(const RunReport& r) {
  std::string s = "<section id=\"latency\"><h2>Latency of every frame call</h2>";
  if (r.calls->empty()) return s + "<p class=\"empty\">No frame call was made.</p></section>";
  s += latencyPlot(r);
  // Past `kMaxPlotPoints` calls the legend explains a band and a mean line instead of single
  // points. The constant has to stay the one that the plot itself switches on, or the legend would
  // describe a different drawing.
  s += "<p class=\"legend\"><span><i class=\"sw\" style=\"background:#2f6fde\"></i>a call that succeeded" +
       std::string(r.calls->size() > kMaxPlotPoints
                       ? " (" + std::to_string(r.calls->size()) + " calls: the band is each bucket's minimum "
                         "to maximum, the line its mean)"
                       : "") +
       "</span>";
  // A result other than 0 counts as a failure. The legend entry appears if at least one call has
  // one, so a run without failures is not given a key for a mark it does not show.
  const bool anyFailed = std::any_of(r.calls->begin(), r.calls->end(),
                                     [](const FrameCall& c) { return c.result != 0; });
  if (anyFailed) s += "<span><i class=\"sw\" style=\"background:#d12c1f\"></i>&#215; a failed call</span>";
  // Negative entries in `restartFrames` do not count here: a list holding just -1 adds no legend
  // entry, while one holding -1 and 0 does, as 0 is a valid frame.
  if (std::any_of(r.restartFrames.begin(), r.restartFrames.end(), [](int64_t f) { return f >= 0; })) {
    s += "<span><i class=\"sw\" style=\"background:#c2417f\"></i>&#9675; the DSP restarted during the call" +
         std::string(r.restartFrames.size() > kMaxEventLines ? " (ticks along the bottom)" : "") + "</span>";
  }
  if (!r.recoveries->empty()) {
    s += "<span><i class=\"sw\" style=\"background:#e98a00\"></i>a frame recovered after restarts" +
         std::string(r.recoveries->size() > kMaxEventLines ? " (ticks along the top)" : "") + "</span>";
  }
  s += "<span>dashed: p50, p90, p99 of the calls that succeeded</span></p>";
  s += "<h3>How the latencies spread</h3>" + histogramPlot(r) + "</section>";
  return s;
}

// Returns an empty string when there was no comparison or it has no frames. renderReport() can
// then append the result without a test, and the section is simply absent from the page.
std::string qualitySection(const RunReport& r) {
  if (r.quality == nullptr || r.quality->perFrame.empty()) return "";
  std::string s = "<section id=\"quality\"><h2>Quality against the " + esc(r.qualityAgainst) + "</h2>";
  // The flag picks the measure that qualityPlot() draws: true for PSNR, false for SSIM.
  s += "<h3>PSNR per frame</h3>" + qualityPlot(r, true);
  s += "<h3>SSIM per frame (11x11 Gaussian window, sigma 1.5, at " + std::to_string(r.bitWidth) +
       " bits)</h3>" + qualityPlot(r, false);
  // The limit applies to each side, not to the pixel count, so a very wide but low frame is
  // refused as well. Testing it before the pictures are encoded lets the page give the reason,
  // instead of four failed pictures.
  if (r.hasWorst && (r.width > kMaxPngSide || r.height > kMaxPngSide)) {
    s += "<p class=\"empty\" data-pictures=\"none\">No pictures of frame " + std::to_string(r.worstFrame) +
         ", the furthest from its " + esc(r.referenceLabel) + ": a frame of " + std::to_string(r.width) + "x" +
         std::to_string(r.height) + " is larger than a picture of the page can be (" +
         std::to_string(kMaxPngSide) + " pixels a side).</p>";
  } else if (r.hasWorst && r.worstInput != nullptr && r.worstOutput != nullptr && r.worstReference != nullptr) {
    uint32_t largest = 0;
    size_t at = 0;
    // Has to run before the captions are built: besides returning the picture it fills `largest`
    // and `at`, which both the tooltip and the caption of the difference use.
    const std::string heatmap = heatUri(*r.worstOutput, *r.worstReference, largest, at);
    // The index is clamped to the last entry: with 10 entries, a worst frame of 12 reads entry 9.
    // The `size() - 1` cannot wrap round, because an empty `perFrame` has already returned above.
    const Comparison::FrameQuality& fq = r.quality->perFrame[std::min(r.worstFrame, uint64_t{r.quality->perFrame.size() - 1})];
    s += "<h3>Frame " + std::to_string(r.worstFrame) + ", the furthest from its " + esc(r.referenceLabel) +
         " (SSIM " + num(fq.ssim, 4) + ", PSNR " + num(fq.psnrDb, 2) + (std::isinf(fq.psnrDb) ? "" : " dB") +
         ")</h3>";
    // kScript depends on these names: it reads `data-zoom` from the buttons, where 0 means fit to
    // the page and other values multiply the picture's natural width, and it writes into the
    // element with id `readout`. The "on" class starts on "fit", which matches the width the style
    // sheet gives the pictures.
    s += "<div class=\"zoom\">Zoom: <button data-zoom=\"0\" class=\"on\">fit</button><button data-zoom=\"1\">1:1"
         "</button><button data-zoom=\"2\">2&#215;</button><button data-zoom=\"4\">4&#215;</button>"
         "<button data-zoom=\"8\">8&#215;</button> (one screen pixel per frame pixel at 1:1; the views "
         "scroll together) <span id=\"readout\" data-frame=\"" + std::to_string(r.worstFrame) +
         "\">point at a picture for the pixel's values</span></div>";
    // The frames' own samples, for the readout, where they keep the page small enough.
    if (static_cast<uint64_t>(r.width) * r.height <= kMaxReadoutPixels) {
      // Packs a frame's samples in row order, two bytes each, so the script finds pixel (x, y) at
      // byte 2 * (y * w + x).
      auto samples = [&](const char* id, const Image& image, const std::string& label) {
        std::string bytes(image.pixels.size() * 2, '\0');
        for (size_t i = 0; i < image.pixels.size(); ++i) {
          // The low byte goes first whatever the machine's own byte order, since the script asks
          // getUint16 for little-endian. A sample of 0x03A5 is stored as A5 03.
          bytes[2 * i] = static_cast<char>(image.pixels[i] & 0xff);
          bytes[2 * i + 1] = static_cast<char>(image.pixels[i] >> 8);
        }
        // The type is not one a browser runs, so the element merely carries data. Base64 has no
        // `<` among its digits, so the content cannot end the element early.
        return "<script type=\"application/octet-stream\" class=\"samples\" data-of=\"" + std::string(id) +
               "\" data-label=\"" + esc(label) + "\">" + base64(bytes) + "</script>";
      };
      // The order is part of the contract with kScript, which shows values only when there are
      // exactly three blocks and computes the difference from the second and third. Swapping the
      // input with another frame would make the readout show a wrong difference.
      s += samples("input", *r.worstInput, "input") + samples("output", *r.worstOutput, "output") +
           samples("reference", *r.worstReference, r.referenceLabel);
    }
    const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
    // `caption` is markup; `what` the same as plain text, for the picture's tooltip.
    auto figure = [&](const std::string& id, const std::string& uri, const std::string& what,
                      const std::string& caption) {
      // pngUri() reports a failed encoding as an empty string. The figure and its caption are
      // kept, so the other pictures hold their places in the grid and the reader sees which one is
      // missing.
      if (uri.empty()) {
        return "<figure><div class=\"box\">(this picture could not be drawn)</div><figcaption>" + caption +
               "</figcaption></figure>";
      }
      // `what` is escaped here because it lands in attributes, whereas `caption` goes in as it is.
      // The URI needs no escaping: it is a fixed prefix followed by base64 digits.
      return "<figure><div class=\"box\"><img data-picture=\"" + id + "\" alt=\"" + esc(what) +
             "\" title=\"" + esc(what) + "\" width=\"" + std::to_string(r.width) + "\" height=\"" +
             std::to_string(r.height) + "\" src=\"" + uri + "\"></div><figcaption>" + caption +
             "</figcaption></figure>";
    };
    // `at` is an index into the samples in row order, so the remainder by the width is x and the
    // quotient is y: at a width of 640, index 1290 is x 10, y 2. When the frames are equal there
    // is no position to name. The text stays plain here and is escaped where it is used.
    const std::string largestAt =
        largest == 0 ? " (equal)"
                     : "; the largest first at x " + std::to_string(at % r.width) + ", y " +
                           std::to_string(at / r.width) + ": output " + std::to_string(r.worstOutput->pixels[at]) +
                           ", " + r.referenceLabel + " " + std::to_string(r.worstReference->pixels[at]);
    // Plain text, because it is used twice: figure() escapes it for the tooltip, and the caption
    // below escapes it separately. Escaping it here would show entities to the reader.
    const std::string difference = "|output - " + r.referenceLabel + "| in sample values";
    s += "<div class=\"pics\">";
    // The greys are scaled by the bit width and not by the frame's own range, so the three frames
    // can be compared by eye. At 10 bits a sample of 512 becomes (512 * 255 + 511) / 1023 = 128,
    // and samples above 1023 are drawn as white.
    s += figure("input", grayUri(*r.worstInput, r.bitWidth), "input", "input, " + size);
    s += figure("output", grayUri(*r.worstOutput, r.bitWidth), "output", "output");
    s += figure("reference", grayUri(*r.worstReference, r.bitWidth), r.referenceLabel, esc(r.referenceLabel));
    // The heat map is stretched to this frame's own largest difference, so a largest difference of
    // 2 looks as bright as one of 200. That is why the caption prints the number at the end of the
    // scale.
    s += figure("difference", heatmap, difference + ", 0 to " + std::to_string(largest) + largestAt,
                esc(difference) + ": 0<span class=\"scale\"></span>" + std::to_string(largest) + esc(largestAt));
    s += "</div>";
  }
  return s + "</section>";
}

std::string timelineSection(const RunReport& r) {
  if (r.timeline.empty()) return "";
  std::string caption, legend;
  // timelinePlot() fills `caption` and `legend` as well as returning the drawing, so it has to be
  // called before the markup is put together. The caption is plain text and gets escaped below;
  // the legend is already markup.
  const std::string svg = timelinePlot(r.timeline, r.timelineInstants, caption, legend);
  if (svg.empty()) return "";
  return "<section id=\"timeline\"><h2>Where the first frames' time goes</h2><p class=\"legend\">" +
         esc(caption) + "; one lane per thread, a step inside another drawn below it, a restart or "
         "recovery as an orange line. --trace writes the whole run for Perfetto's viewer or "
         "chrome://tracing.</p>" + svg + "<p class=\"legend\">" + legend + "</p></section>";
}

// Rows of the log, each with its line number in the run's log (from `first`).
std::string logRows(const std::vector<LogRecord>& records, bool failuresOnly, uint64_t first = 1) {
  std::string s;
  for (size_t i = 0; i < records.size(); ++i) {
    const LogRecord& rec = records[i];
    if (failuresOnly && !rec.failure) continue;
    // An unknown priority is shown as I. Besides giving every row a styled badge, this limits what
    // reaches the class name and the cell to six known letters, which is why `p` needs no
    // escaping.
    const char p = std::string("VDIWEF").find(rec.priority) == std::string::npos ? 'I' : rec.priority;
    // A `first` of 0 means that the line numbers are unknown and leaves the cell empty, though
    // still present, so the columns stay aligned.
    s += "<tr><td class=\"n\">" + (first == 0 ? std::string() : std::to_string(first + i)) +
         "</td><td><span class=\"prio p" + std::string(1, p) + "\">" + std::string(1, p) +
         "</span></td><td>" + esc(rec.tag) + "</td><td>" + esc(rec.text) + "</td></tr>";
  }
  return s;
}

std::string logSection(const RunReport& r) {
  std::string s = "<section id=\"log\"><h2>The library's log</h2>";
  // When the log was not kept, `logWhere` takes the place of the tables. Going on would claim that
  // the library logged nothing.
  if (!r.logKept) return s + "<p class=\"empty\">" + esc(r.logWhere) + "</p></section>";
  // The failures past the kept lines have no known line number.
  const std::string failures = logRows(r.log, true) + logRows(r.laterFailures, true, 0);
  s += "<h3>Failures (the library's lines at error priority, less the System library loader's "
       "trace line that every Init writes there)</h3>";
  // logRows() returns no text at all when no record qualifies, so an empty string is a sufficient
  // test for "no failures".
  s += failures.empty() ? "<p class=\"empty\">The library logged no failure.</p>"
                        : "<table class=\"log failures\">" + failures + "</table>";
  s += "<h3>Every line, in order</h3>";
  s += r.log.empty() ? "<p class=\"empty\">The library logged nothing.</p>"
                     : "<table class=\"log\">" + logRows(r.log, false) + "</table>";
  if (r.logDropped > 0) {
    s += "<p class=\"empty\">" + std::to_string(r.logDropped) +
         " later lines are not kept here (the failures among them are, above); --log-file keeps every line.</p>";
  }
  return s + "</section>";
}

}  // namespace

// Keeps the first `kKept` lines and then, in a second list with the same limit, failures that come
// later. Memory is thus bounded at twice `kKept` records however long the run logs. Kept records
// are not evicted, which is what lets logRows() derive a line's number from its index.
void LogKeeper::add(char priority, const char* tag, std::string text, bool failure) {
  // A null tag becomes an empty one, because building a std::string from a null pointer is
  // undefined.
  LogRecord r{priority, tag != nullptr ? tag : "", std::move(text), failure};
  if (records.size() < kKept) {
    records.push_back(std::move(r));
    return;
  }
  // Counts every line past the limit, including failures that the next step still saves, so it is
  // the number of lines missing from the full table and not the number lost altogether.
  ++dropped;
  if (failure && laterFailures.size() < kKept) {
    laterFailures.push_back(std::move(r));
  }
}

// Builds the page as one string, with style, script and pictures inline so that it works as a
// single file. Input, model and date are escaped again here, as the report holds them raw. The
// styles of the plots and the baseline follow kStyle, so where selectors are equally specific
// theirs win.
std::string renderReport(const RunReport& r) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      // Nothing the page needs comes from outside it; the policy makes sure of that in the reader's
      // browser too.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
      "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<link rel=\"icon\" href=\"data:,\">"
      "<title>quorvix-run: " + esc(r.input) + ", exit code " + std::to_string(r.exitCode) + "</title><style>" +
      kStyle + spanColourStyle() + baselineStyle() + "</style></head><body><header><h1>quorvix-run report</h1><div class=\"sub\">" + esc(r.input) +
      " &#183; " + esc(r.model) + " &#183; " + esc(r.date) + "</div></header><main>";
  html += runSection(r);
  html += baselineSection(r);
  html += latencySection(r);
  html += qualitySection(r);
  html += timelineSection(r);
  html += logSection(r);
  // The script comes last because it runs as soon as it is parsed and looks up the pictures,
  // buttons and sample blocks right away. Placed in the head it would find no `.pics` element and
  // return without attaching a handler.
  html += "</main><script>" + std::string(kScript) + "</script></body></html>\n";
  return html;
}

}  // namespace quorvix_run
