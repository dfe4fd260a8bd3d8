"""The report's section against a baseline, against the run's own JSON, timings CSV and output
files: each figure on the page as the JSON's "baseline" object gives it; every successful call of
each instance in its own bars, each bar's count that of the CSV's times in its bin; A's and B's
PSNR and SSIM of every frame as numpy and scikit-image give them; the frame shown as where A and
B differ most the first of the lowest SSIM of B against A (scikit-image), and its pictures A's
and B's outputs of that frame with the heat map of their difference.

Usage: report_baseline_numbers_test.py QUORVIX_RUN QUORVIX_CTX DEMO_JSON WORK_DIR [LAUNCHER...]
"""
import base64
import html
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

try:
    import numpy as np
    from skimage.metrics import structural_similarity
except ImportError as e:
    sys.exit(f"report_baseline_numbers_test: {e}: run scripts/setup.sh (python3-numpy, python3-skimage)")

tool, ctx_tool, demo_json, work = sys.argv[1:5]
launcher = sys.argv[5:]
failures = []
SIDE = 48  # SSIM's 11x11 window fits
# Six inputs at these mean levels, each run twice: B adds 1000 to A's output, which lowers SSIM
# most where the frame is darkest, frame 3 (and its twin, frame 9, equal to it: not the first).
LEVELS = [20000, 8000, 30000, 3000, 15000, 25000]
FRAMES = 2 * len(LEVELS)


def check(ok, what):
    if not ok:
        failures.append(what)


def run(args, cwd, program=None):
    return subprocess.run(launcher + [program or tool] + args, cwd=cwd, capture_output=True, text=True)


def png_pixels(uri):
    """The samples of an 8-bit grey or RGB PNG data URI, as an array of rows."""
    data = base64.b64decode(uri.split(",", 1)[1])
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert depth == 8 and colour in (0, 2), (depth, colour)
    channels = 3 if colour == 2 else 1
    raw, stride = zlib.decompress(idat), width * channels
    out, prev = [], bytearray(stride)
    for y in range(height):
        kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out.append(row)
        prev = row
    return np.array(out, dtype=np.uint8).reshape(height, width, channels).squeeze()


def ssim(x, y):
    return structural_similarity(x.astype(np.float64), y.astype(np.float64), gaussian_weights=True, sigma=1.5,
                                 use_sample_covariance=False, data_range=65535.0)


def psnr(x, y):
    mse = np.mean((x.astype(np.float64) - y.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(65535.0 ** 2 / mse)


def printed_near(text, value, decimals, what):
    check(abs(float(text) - value) <= 0.5 * 10 ** -decimals + 1e-9, f"{what}: the page says {text}, {value!r}")


with tempfile.TemporaryDirectory(dir=work) as tmp:
    model = json.load(open(demo_json))
    for port in ("inputs", "outputs"):
        model["graphs"][0][port][0]["dimensions"] = [1, SIDE, SIDE, 1]
    json.dump(model, open(os.path.join(tmp, "a.json"), "w"))
    model["model"]["bias"] += 1000 << model["model"]["shift"]
    json.dump(model, open(os.path.join(tmp, "b.json"), "w"))
    for m in ("a", "b"):
        built = run(["build", f"{m}.json", "-o", f"{m}.ctx"], tmp, ctx_tool)
        if built.returncode != 0:
            sys.exit(f"report_baseline_numbers_test: quorvix-ctx build failed: {built.stderr}")
    rng = np.random.default_rng(24)
    inputs = np.stack([np.clip(level + rng.normal(0, 1500, (SIDE, SIDE)), 0, 65535) for level in LEVELS])
    inputs = inputs.astype(np.uint16)
    inputs.astype("<u2").tofile(os.path.join(tmp, "in.raw"))
    inputs.astype("<u2").tofile(os.path.join(tmp, "ref.raw"))
    r = run(["in.raw", "--width", str(SIDE), "--height", str(SIDE), "--frames", str(FRAMES), "--baseline", "a.ctx",
             "--context", "b.ctx", "--expect", "ref.raw", "--tolerance", "65535", "-o", "b.raw",
             "--baseline-output", "a.raw", "--timings", "t.csv", "--json", "s.json", "--report", "r.html"], tmp)
    if r.returncode != 0:
        sys.exit(f"report_baseline_numbers_test: the run ended with {r.returncode}: {r.stdout[-1500:]}{r.stderr[-1500:]}")
    page = open(os.path.join(tmp, "r.html")).read()
    baseline = json.load(open(os.path.join(tmp, "s.json")))["baseline"]
    a = np.fromfile(os.path.join(tmp, "a.raw"), dtype="<u2").reshape(-1, SIDE, SIDE)
    b = np.fromfile(os.path.join(tmp, "b.raw"), dtype="<u2").reshape(-1, SIDE, SIDE)
    refs = inputs[np.arange(FRAMES) % len(LEVELS)]
    check(a.shape[0] == FRAMES and b.shape[0] == FRAMES, f"{a.shape[0]} and {b.shape[0]} frames written")

    # Each figure as the JSON gives it, to the decimals it is printed with.
    figures = {k: html.unescape(v) for k, v in re.findall(r'<div class="v" data-json="([^"]+)">([^<]*)</div>', page)}
    latency, outputs = baseline["latency"], baseline["outputs"]
    for key, decimals in (("baselineMedianMs", 4), ("medianMs", 4), ("shiftMs", 4)):
        printed_near(figures[f"latency.{key}"].split()[0], latency[key], decimals, key)
    low, high = figures["latency.shiftCi95Ms"].replace(" ms", "").split(" to ")
    printed_near(low, latency["shiftCi95Ms"][0], 4, "the interval's low end")
    printed_near(high, latency["shiftCi95Ms"][1], 4, "the interval's high end")
    check(figures["latency.mannWhitneyP"] == f"{latency['mannWhitneyP']:.3g}",
          f"p: the page says {figures['latency.mannWhitneyP']}, the JSON {latency['mannWhitneyP']}")
    check(figures["outputs.framesDiffering"] == str(outputs["framesDiffering"]), "frames differing")
    check(figures["outputs.maxAbsDiff"] == str(outputs["maxAbsDiff"]), "max abs diff")
    printed_near(figures["outputs.psnrDb"].split()[0], outputs["psnrDb"], 2, "PSNR of B against A")
    printed_near(figures["outputs.ssim"], outputs["ssim"], 4, "SSIM of B against A")
    check(f"verdict: {html.escape(baseline['verdict'])}</p>" in page, "the verdict line")

    # Each instance's successful calls in its bars: a bar's count lies between the CSV's times
    # inside its bin and those within its printed edges' rounding.
    rows = [line.split(",") for line in open(os.path.join(tmp, "t.csv")).read().splitlines()[1:]]
    start = page.find('data-plot="baseline-latency"')
    svg = page[start:page.find("</svg>", start)]
    bars = re.findall(r'class="mark bar vs-[ab]"[^>]*><title>([AB]), ([0-9.]+) to ([0-9.]+) ms: ([0-9]+) calls?<', svg)
    for who, instance in (("A", "baseline"), ("B", "subject")):
        times = np.array([float(r[1]) / 1000 for r in rows if r[3] == instance and r[2] == "0"])
        mine = [(float(lo), float(hi), int(n)) for w, lo, hi, n in bars if w == who]
        check(sum(n for _, _, n in mine) == len(times) == FRAMES, f"{who}: {sum(n for _, _, n in mine)} calls in "
              f"bars, {len(times)} successful in the CSV")
        for lo, hi, n in mine:
            inside = int(((times > lo + 0.0005) & (times < hi - 0.0005)).sum())
            near_edges = int(((times >= lo - 0.0005) & (times <= hi + 0.0005)).sum())
            check(inside <= n <= near_edges, f"{who}: a bar of {n} calls over {lo} to {hi} ms, where the CSV has "
                  f"{inside} to {near_edges}")

    # A's and B's PSNR and SSIM of every frame against the reference.
    for pid, measure, decimals in (("baseline-psnr", psnr, 2), ("baseline-ssim", ssim, 4)):
        start = page.find(f'data-plot="{pid}"')
        svg = page[start:page.find("</svg>", start)]
        for who, outs in (("A", a), ("B", b)):
            shown = {int(f): float(v) for f, v in re.findall(rf"<title>frame ([0-9]+), {who}: (?:PSNR|SSIM) ([-0-9.]+)", svg)}
            check(sorted(shown) == list(range(FRAMES)), f"{pid} {who}: frames {sorted(shown)}")
            for f, v in shown.items():
                printed_near(str(v), measure(outs[f], refs[f]), decimals, f"{pid} {who} frame {f}")

    # The frame where A and B differ most: the first of the lowest SSIM of B against A.
    ssims = [ssim(b[f], a[f]) for f in range(FRAMES)]
    worst = int(np.argmin(ssims))
    check(worst == 3, f"the fixture's darkest frame, 3, is not the lowest SSIM of B against A ({ssims})")
    pictures = dict(re.findall(r'<img data-picture="(baseline-output|subject-output|baseline-difference)" '
                               r'data-frame="([0-9]+)"', page))
    check(set(pictures.values()) == {str(worst)}, f"the pictures are of frames {pictures}, not of frame {worst}, "
          f"the first of the lowest SSIM of B against A ({ssims[worst]:.6f})")
    uris = dict(re.findall(r'<img data-picture="([a-z-]+)"[^>]* src="(data:image/png;base64,[^"]+)"', page))
    for pid, outs in (("baseline-output", a), ("subject-output", b)):
        want = ((np.minimum(outs[worst].astype(np.int64), 65535) * 255 + 65535 // 2) // 65535).astype(np.uint8)
        check(np.array_equal(png_pixels(uris[pid]), want), f"the {pid} picture is not frame {worst}'s output")
    diff = np.abs(b[worst].astype(np.int64) - a[worst].astype(np.int64))
    heat = png_pixels(uris["baseline-difference"])
    # The scale's ends: the largest difference brightest, none darkest.
    check(diff.max() > 0 and (heat[diff == diff.max()] == [252, 255, 164]).all() and
          (heat[diff == 0] == [0, 0, 4]).all(), "the heat map's colours are not |B - A| on its scale")
    check(f"0 to {diff.max()}" in page, f"the heat map's scale does not end at the largest difference, {diff.max()}")

if failures:
    print("\n".join(failures[:60]))
    print(f"report_baseline_numbers_test: {len(failures)} failures")
    sys.exit(1)
print("report_baseline_numbers_test: the section against the baseline agrees with the JSON, the CSV and the files")
