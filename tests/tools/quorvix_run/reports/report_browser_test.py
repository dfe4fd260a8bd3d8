"""quorvix-run's HTML report opened in a real browser (headless chromium, driven over its
DevTools pipe): the demo's report, that of a small run against a reference, with failed calls
and recoveries, and that of a run against a baseline. Each fails on any console error, script
exception, failed resource or request that leaves the page; each plot must be drawn (its marks
present, its box not empty) and each picture decoded at the frame's size. A screenshot of each page is kept in ARTIFACT_DIR.

Usage: report_browser_test.py QUORVIX_RUN QUORVIX_CTX DEMO_JSON WORK_DIR ARTIFACT_DIR [CHROMIUM]
The browser is CHROMIUM, else $QUORVIX_CHROMIUM, else chromium on PATH.
"""
import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

tool, ctx_tool, demo_json, work, artifacts = sys.argv[1:6]
chromium = (sys.argv[6] if len(sys.argv) > 6 and sys.argv[6] else
            os.environ.get("QUORVIX_CHROMIUM") or shutil.which("chromium") or
            shutil.which("chromium-browser"))
if not chromium:
    sys.exit("report_browser_test: no chromium found (not given, no QUORVIX_CHROMIUM, none on PATH): "
             "run scripts/setup.sh, which installs Debian's chromium")
try:
    import numpy as np
    from pgm import read_pgm, write_pgm
except ImportError as e:
    sys.exit(f"report_browser_test: {e}: run scripts/setup.sh")
failures = []


class Browser:
    """Chromium with --remote-debugging-pipe: commands on its fd 3, replies and events on fd 4,
    each a JSON message ended by a NUL byte."""

    def __init__(self, profile):
        # The browser's ends are moved above 3 and 4 first: a pipe end that already were fd 3
        # or 4 would stay close-on-exec through a dup2 onto itself, and the browser would find
        # its pipe closed. Only the copies at 3 and 4 reach the browser.
        def above_four(fd):
            moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
            os.close(fd)
            return moved

        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        to_browser_r, from_browser_w = above_four(to_browser_r), above_four(from_browser_w)

        def wire():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        args = [chromium, "--headless", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--remote-debugging-pipe",
                "--window-size=1280,900", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # chromium refuses to run as root with its sandbox
        self.proc = subprocess.Popen(args, preexec_fn=wire, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def _read(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise TimeoutError("the browser did not answer in time")
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise EOFError(f"the browser closed its pipe (exit {self.proc.poll()})")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_for(self, method, timeout=60):
        deadline = time.monotonic() + timeout
        for i, e in enumerate(self.events):
            if e.get("method") == method:
                return self.events.pop(i)
        while True:
            e = self._read(deadline)
            if e.get("method") == method:
                return e
            self.events.append(e)

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# What each page must show, and where its marks are.
CHECK_PAGE = """(() => {
  const plots = [...document.querySelectorAll('[data-plot]')].map(p => {
    const box = p.getBoundingClientRect();
    return {id: p.dataset.plot, marks: p.querySelectorAll('.mark').length,
            width: box.width, height: box.height};
  });
  const pictures = [...document.querySelectorAll('img[data-picture]')].map(i => (
    {id: i.dataset.picture, complete: i.complete, width: i.naturalWidth, height: i.naturalHeight,
     shownWidth: i.getBoundingClientRect().width}));
  const count = s => document.querySelectorAll(s).length;
  return {plots, pictures, failedMarks: count('[data-plot=latency] .mark.failed'),
          recoveryMarks: count('[data-plot=latency] .mark.recovery'),
          levels: count('[data-plot=latency] line.p50') + count('[data-plot=latency] line.p90') +
                  count('[data-plot=latency] line.p99'),
          logRows: count('#log table.log tr'), failureRows: count('#log table.failures tr'),
          exitText: document.querySelector('.status').textContent,
          // The pointer over the difference picture's pixel x 5, y 7, at 8x (a mouse event's
          // position is whole screen pixels).
          readout: (() => { const z = document.querySelector('.zoom button[data-zoom="8"]');
                            if (!z) return null;
                            z.click();
                            const i = document.querySelector('img[data-picture=difference]');
                            const r = i.getBoundingClientRect();
                            i.dispatchEvent(new MouseEvent('mousemove', {
                              clientX: r.left + 5.5 * r.width / i.naturalWidth,
                              clientY: r.top + 7.5 * r.height / i.naturalHeight}));
                            const o = document.getElementById('readout');
                            return {text: o.textContent, frame: Number(o.dataset.frame)}; })(),
          // Each picture's shown size at fit and at 4x, and whether at 4x it scrolls inside its
          // box instead of widening the page.
          zoomed: (() => { const b = document.querySelector('.zoom button[data-zoom="4"]');
                           if (!b) return null;
                           const i = document.querySelector('.pics img[data-picture]'), box = i.parentElement;
                           const size = () => { const r = i.getBoundingClientRect(); return [r.width, r.height]; };
                           document.querySelector('.zoom button[data-zoom="0"]').click();
                           const fit = size();
                           b.click();
                           return {fit, four: size(), boxWidth: box.clientWidth,
                                   pageWidth: document.documentElement.scrollWidth,
                                   windowWidth: window.innerWidth}; })()};
})()"""


# The section against a baseline: its plots, its pictures, its zoom and its boxes' scrolling.
CHECK_BASELINE = """(() => {
  const s = document.getElementById('baseline');
  if (!s) return null;
  const pictures = [...s.querySelectorAll('img[data-picture]')].map(i => (
    {id: i.dataset.picture, complete: i.complete, width: i.naturalWidth, height: i.naturalHeight}));
  const plots = [...s.querySelectorAll('svg[data-plot]')].map(p => p.dataset.plot);
  // The quality section's pictures fitted to the page first (the checks before zoomed them).
  const fit = document.querySelector('.zoom button[data-zoom="0"]');
  if (fit) fit.click();
  const quality = document.querySelector('.pics img');
  const qualityBefore = quality ? quality.getBoundingClientRect().width : null;
  s.querySelector('.vs-zoom button[data-zoom="4"]').click();
  const mine = s.querySelector('.vs-pics img').getBoundingClientRect().width;
  const qualityAfter = quality ? quality.getBoundingClientRect().width : null;
  const boxes = [...s.querySelectorAll('.vs-pics .box')];
  boxes[0].scrollLeft = 100;
  boxes[0].dispatchEvent(new Event('scroll'));
  return {pictures, plots, mine, qualityBefore, qualityAfter, scrolled: boxes.map(b => b.scrollLeft),
          pageWidth: document.documentElement.scrollWidth, windowWidth: window.innerWidth};
})()"""


def open_page(browser, path, shot, size, figures=True, extra=None):
    """Opens the page and checks it; `figures`: the run made frames, compared with a reference.
    `extra`: a further expression evaluated after the checks, its value in the result's "extra"."""
    target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    for domain in ("Runtime", "Log", "Network", "Page"):
        browser.call(f"{domain}.enable", session=session)
    browser.events.clear()
    url = "file://" + path
    browser.call("Page.navigate", {"url": url}, session=session)
    browser.wait_for("Page.loadEventFired")
    # Two animation frames: the page has been laid out and painted.
    browser.call("Runtime.evaluate", {"expression": "new Promise(r => requestAnimationFrame(() => "
                                      "requestAnimationFrame(r)))", "awaitPromise": True}, session=session)
    metrics = browser.call("Page.getLayoutMetrics", session=session)["cssContentSize"]
    image = browser.call("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": metrics["width"], "height": metrics["height"], "scale": 1}},
        session=session)
    with open(shot, "wb") as f:
        f.write(base64.b64decode(image["data"]))
    # The top of the page, the run and its latency, as a reader first sees it (the README shows
    # the demo's).
    bottom = browser.call("Runtime.evaluate", {
        "expression": "document.querySelector('#latency').getBoundingClientRect().bottom + 12",
        "returnByValue": True}, session=session)["result"]["value"]
    image = browser.call("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": metrics["width"], "height": bottom, "scale": 1}},
        session=session)
    with open(shot.replace(".png", "-top.png"), "wb") as f:
        f.write(base64.b64decode(image["data"]))
    page = browser.call("Runtime.evaluate", {"expression": CHECK_PAGE, "returnByValue": True},
                        session=session)
    if "exceptionDetails" in page:
        failures.append(f"{path}: the check script failed: {page['exceptionDetails']}")
        return {}
    if extra:
        more = browser.call("Runtime.evaluate", {"expression": extra, "returnByValue": True}, session=session)
        if "exceptionDetails" in more:
            failures.append(f"{path}: the further checks failed: {more['exceptionDetails']}")
            return {}
        page["result"]["value"]["extra"] = more["result"]["value"]
    # Anything the browser said about the page while loading it and while the checks ran.
    for e in browser.events:
        m, p = e.get("method"), e.get("params", {})
        if m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert", "warning"):
            failures.append(f"{path}: console {p['type']}: " +
                            " ".join(str(a.get("value", a.get("description"))) for a in p.get("args", [])))
        elif m == "Runtime.exceptionThrown":
            failures.append(f"{path}: exception: {p['exceptionDetails'].get('text')} "
                            f"{p['exceptionDetails'].get('exception', {}).get('description', '')}")
        elif m == "Log.entryAdded" and p["entry"]["level"] in ("error", "warning"):
            failures.append(f"{path}: browser {p['entry']['level']}: {p['entry']['text']} "
                            f"{p['entry'].get('url', '')}")
        elif m == "Network.loadingFailed":
            failures.append(f"{path}: a resource failed to load: {p.get('errorText')}")
        elif m == "Network.requestWillBeSent":
            asked = p["request"]["url"]
            if asked != url and not asked.startswith("data:"):
                failures.append(f"{path}: the page asked for {asked}: it must need nothing outside it")
    browser.call("Target.closeTarget", {"targetId": target})
    result = page["result"]["value"]
    for p in result["plots"]:
        if p["marks"] == 0 or p["width"] < 100 or p["height"] < 50:
            failures.append(f"{path}: the {p['id']} plot is not drawn: {p}")
    if result["logRows"] == 0:
        failures.append(f"{path}: no line of the library's log")
    if not figures:
        return result
    width, height = size
    seen = {p["id"]: p for p in result["plots"]}
    for plot in ("latency", "histogram", "psnr", "ssim", "timeline"):
        if plot not in seen:
            failures.append(f"{path}: no {plot} plot")
    pictures = {p["id"]: p for p in result["pictures"]}
    for picture in ("input", "output", "reference", "difference"):
        p = pictures.get(picture)
        if not p or not p["complete"] or (p["width"], p["height"]) != (width, height):
            failures.append(f"{path}: the {picture} picture is not a decoded {width}x{height} image: {p}")
    # Fitted to the page a picture keeps the frame's shape; at 4x zoom each frame pixel is a
    # square of four screen pixels, seen through its box, which scrolls, while the page keeps its
    # width.
    z = result["zoomed"]
    fit_width, fit_height = z["fit"]
    if abs(fit_height - fit_width * height / width) > 1:
        failures.append(f"{path}: fitted to the page a {width}x{height} picture is shown "
                        f"{fit_width:.0f}x{fit_height:.0f}, out of its shape")
    if z["four"] != [4 * width, 4 * height]:
        failures.append(f"{path}: at 4x zoom a {width}x{height} picture is shown "
                        f"{z['four'][0]:.0f}x{z['four'][1]:.0f}, not {4 * width}x{4 * height}")
    if z["pageWidth"] > z["windowWidth"] or z["boxWidth"] >= 4 * width:
        failures.append(f"{path}: at 4x zoom the page is {z['pageWidth']} pixels wide in a window of "
                        f"{z['windowWidth']} and a picture's box {z['boxWidth']}: the pictures must scroll "
                        "in their boxes")
    if result["levels"] != 3:
        failures.append(f"{path}: {result['levels']} of the p50, p90 and p99 lines are drawn")
    return result


def run(args, cwd, env=None):
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True,
                       env=dict(os.environ, **(env or {})))
    return r


os.makedirs(artifacts, exist_ok=True)
with tempfile.TemporaryDirectory(dir=work) as tmp:
    # The demo, as scripts/demo.sh runs it, writes its report beside its pictures.
    demo = run([tool], tmp)
    if demo.returncode != 0 or not os.path.exists(f"{tmp}/quorvix-run-report.html"):
        sys.exit(f"the demo failed or wrote no report ({demo.returncode}): {demo.stdout}{demo.stderr}")
    chart = run([tool, "--frames", "1", "--save-clean", "clean.pgm", "-o", "chart.png",
                 "--side-by-side", "chart-sbs.png", "--report", "chart.html"], tmp)
    if chart.returncode != 0:
        sys.exit(f"the demo did not save its clean chart ({chart.returncode}): {chart.stdout}{chart.stderr}")
    clean = read_pgm(f"{tmp}/clean.pgm").astype(np.float64)
    height, width = clean.shape
    # A sequence of frames noisier and noisier against the clean chart, run with a DSP that
    # restarts every 4th call and --recover: failed calls, recoveries, a worst frame.
    os.mkdir(f"{tmp}/seq")
    rng = np.random.default_rng(3)
    for i in range(6):
        noisy = np.clip(clean + rng.normal(0, 500 + 1500 * i, clean.shape), 0, 65535)
        write_pgm(f"{tmp}/seq/f{i}.pgm", noisy.astype(np.uint16))
    seq = run([tool, "seq", "--frames", "12", "--expect", "clean.pgm", "--recover", "1", "-o",
               "out.raw", "--report", "run.html"], tmp, {"QUORVIX_EMU_RESTART_EVERY": "4"})
    if seq.returncode != 3 or "report: " not in seq.stdout:
        sys.exit(f"the sequence run did not end with exit code 3 and a report ({seq.returncode}): "
                 f"{seq.stdout}{seq.stderr}")
    # An Init that fails (a context binary that is not one) still leaves its report.
    with open(f"{tmp}/garbage.ctx", "wb") as f:
        f.write(bytes(range(256)) * 2)
    init = run([tool, "clean.pgm", "--context", "garbage.ctx", "-o", "never.png", "--report",
                "init.html"], tmp)
    if init.returncode != 1 or not os.path.exists(f"{tmp}/init.html"):
        sys.exit(f"the failed Init did not end with exit code 1 and a report ({init.returncode}): "
                 f"{init.stdout}{init.stderr}")
    # Against a baseline: B's kernel weighs the centre more, so that B's output differs from A's
    # by more where the chart is brighter.
    model = json.load(open(demo_json))
    json.dump(model, open(f"{tmp}/a.json", "w"))
    model["model"]["kernel"][4] += 1
    json.dump(model, open(f"{tmp}/b.json", "w"))
    for m in ("a", "b"):
        built = run([ctx_tool, "build", f"{m}.json", "-o", f"{m}.ctx"], tmp)
        if built.returncode != 0:
            sys.exit(f"quorvix-ctx build {m}.json failed ({built.returncode}): {built.stderr}")
    versus = run([tool, "seq", "--frames", "6", "--baseline", "a.ctx", "--context", "b.ctx", "--expect",
                  "clean.pgm", "--tolerance", "65535", "-o", "versus.raw", "--report", "versus.html"], tmp)
    if versus.returncode != 0 or not os.path.exists(f"{tmp}/versus.html"):
        sys.exit(f"the run against a baseline did not end with exit code 0 and a report ({versus.returncode}): "
                 f"{versus.stdout}{versus.stderr}")
    for name in ("quorvix-run-report.html", "run.html", "init.html", "versus.html"):
        shutil.copy(f"{tmp}/{name}", artifacts)

    with tempfile.TemporaryDirectory(dir=work) as profile:
        browser = Browser(profile)
        try:
            open_page(browser, f"{tmp}/quorvix-run-report.html", f"{artifacts}/demo-report.png",
                      (width, height))
            result = open_page(browser, f"{tmp}/run.html", f"{artifacts}/run-report.png", (width, height))
            init_result = open_page(browser, f"{tmp}/init.html", f"{artifacts}/init-report.png",
                                    (width, height), figures=False)
            versus_result = open_page(browser, f"{tmp}/versus.html", f"{artifacts}/versus-report.png",
                                      (width, height), extra=CHECK_BASELINE)
        finally:
            browser.close()
    if result:
        if result["failedMarks"] < 2 or result["recoveryMarks"] < 2:
            failures.append(f"run.html: {result['failedMarks']} failed calls and {result['recoveryMarks']} "
                            "recoveries marked on the latency plot, where the run had 2 of each")
        # The worst frame is the first of the lowest SSIM, by scikit-image: frames 5 and 11 come
        # of one input and are equal, so frame 5. The page shows it, and its readout names that
        # frame's samples at the pixel pointed at.
        from skimage.metrics import structural_similarity
        outs = np.fromfile(f"{tmp}/out.raw", dtype="<u2").reshape(-1, height, width)
        ref = read_pgm(f"{tmp}/clean.pgm")
        ssims = [structural_similarity(o.astype(np.float64), ref.astype(np.float64), gaussian_weights=True,
                                       sigma=1.5, use_sample_covariance=False, data_range=65535.0)
                 for o in outs]
        worst = int(np.argmin(ssims))
        if result["readout"]["frame"] != worst:
            failures.append(f"run.html: the pictures are of frame {result['readout']['frame']}, not of "
                            f"frame {worst}, the first of the lowest SSIM ({ssims[worst]:.4f})")
        source = read_pgm(f"{tmp}/seq/f{worst % 6}.pgm")
        out = outs[worst]
        want = (f"x 5, y 7: input {source[7, 5]}, output {out[7, 5]}, reference {ref[7, 5]}, "
                f"|difference| {abs(int(out[7, 5]) - int(ref[7, 5]))}")
        if result["readout"]["text"] != want:
            failures.append(f"run.html: the readout says {result['readout']['text']!r}, not {want!r}")
        if not result["exitText"].startswith("exit code 3"):
            failures.append(f"run.html: the status says {result['exitText']!r}, not exit code 3")

    if init_result and (not init_result["exitText"].startswith("exit code 1")
                        or init_result["failureRows"] == 0):
        failures.append(f"init.html: the status says {init_result['exitText']!r} with "
                        f"{init_result['failureRows']} failure lines of the library, where Init failed")

    if versus_result:
        v = versus_result["extra"]
        if v is None:
            failures.append("versus.html: no section against the baseline")
        else:
            for plot in ("baseline-latency", "baseline-shift", "baseline-psnr", "baseline-ssim"):
                if plot not in v["plots"]:
                    failures.append(f"versus.html: no {plot} plot in the section against the baseline")
            pictures = {p["id"]: p for p in v["pictures"]}
            for picture in ("baseline-output", "subject-output", "baseline-difference"):
                p = pictures.get(picture)
                if not p or not p["complete"] or (p["width"], p["height"]) != (width, height):
                    failures.append(f"versus.html: the {picture} picture is not a decoded {width}x{height} "
                                    f"image: {p}")
            # The section's zoom is its own: its pictures at 4x, the quality section's as they were;
            # its boxes scroll together, inside a page that keeps its width.
            if v["mine"] != 4 * width:
                failures.append(f"versus.html: the section's 4x zoom shows its pictures {v['mine']} wide, not "
                                f"{4 * width}")
            if v["qualityBefore"] != v["qualityAfter"]:
                failures.append(f"versus.html: the section's 4x zoom moves the quality section's pictures from "
                                f"{v['qualityBefore']} to {v['qualityAfter']} wide")
            if v["scrolled"] != [100, 100, 100] or v["pageWidth"] > v["windowWidth"]:
                failures.append(f"versus.html: one box scrolled to 100 leaves the section's boxes at "
                                f"{v['scrolled']}, the page {v['pageWidth']} wide in {v['windowWidth']}")

for f in failures:
    print("FAIL:", f)
print(f"{'failed' if failures else 'passed'}: the report in chromium; screenshots in {artifacts}")
sys.exit(1 if failures else 0)
