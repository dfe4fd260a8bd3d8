"""The report's numbers against a computation of this test's own, from the run's timings CSV, its
JSON summary and its output and reference files, at frame counts that are not round (37, and
4,001, past the 4,000 points beyond which a series is drawn by bucket): the headline cards, every
frame call's mark or bucket (min, mean, max, to the last frame), the histogram's counts and its
percentile lines (nearest rank), the PSNR of every frame, and the worst frame, the first of two
equal lowest ones. numpy is the arithmetic; nothing is read back from the program but its page.

Usage: report_numbers_test.py QUORVIX_RUN QUORVIX_CTX DEMO_JSON WORK_DIR [LAUNCHER...]
"""
import html
import json
import math
import os
import re
import subprocess
import sys
import tempfile

try:
    import numpy as np
except ImportError as e:
    sys.exit(f"report_numbers_test: {e}; numpy for Debian's /usr/bin/python3 is missing: run "
             "scripts/setup.sh (it installs python3-numpy)")

tool, ctx_tool, demo_json, work = sys.argv[1:5]
launcher = sys.argv[5:]
failures = []
# Frames of 48x48 through the model: SSIM's 11x11 window fits, 4,001 of them run in a few seconds,
# and each call takes long enough (tens of microseconds) for its latency to differ from the next's.
SIDE = 48


def check(ok, what):
    if not ok:
        failures.append(what)


def run(args, cwd, program=None, env=None):
    return subprocess.run(launcher + [program or tool] + args, cwd=cwd, capture_output=True, text=True,
                          env=env)


def nearest_rank(sorted_values, p):
    # The smallest value with at least p % of the values at or below it.
    return sorted_values[max(1, math.ceil(p / 100.0 * len(sorted_values) - 1e-9)) - 1]


# The percentiles come from a fixed histogram of 0.1 us units, exact to a unit below 0.2 ms and
# within 1 part in 2048 above (docs/building.md), and the CSV rounds to the unit: the two can be
# a unit apart. min, max and mean are exact.
PERCENTILE = 1 / 2048
UNIT_MS = 0.0001


def near(printed, value, decimals, what, relative=0.0):
    # A figure printed to `decimals` places of a value that the CSV gives to 0.1 us.
    check(abs(float(printed) - value) <= 0.5 * 10 ** -decimals + 1e-4 + abs(value) * relative + 1e-9,
          f"{what}: the report says {printed}, the computation {value:.6f}")


def titles(svg):
    return [html.unescape(t) for t in re.findall(r"<title>([^<]*)</title>", svg)]


def plot(page, pid):
    start = page.find(f'data-plot="{pid}"')
    check(start >= 0, f"no plot {pid}")
    return page[start:page.find("</svg>", start)]


def one_run(frames, tmp):
    rng = np.random.default_rng(frames)
    inputs = rng.integers(0, 65536, (frames, SIDE, SIDE), dtype=np.uint16)
    noise = rng.integers(-40, 41, (frames, SIDE, SIDE))
    refs = np.clip(inputs.astype(np.int64) + noise, 0, 65535).astype(np.uint16)
    # The lowest SSIM and PSNR, whatever the model does: a reference that is the input's negative,
    # twice over: a later frame with the same input and reference is equal to it, so not the worst.
    worst, twin = frames // 3, frames - 2
    refs[worst] = 65535 - inputs[worst]
    inputs[twin], refs[twin] = inputs[worst], refs[worst]
    inputs.astype("<u2").tofile(os.path.join(tmp, "in.raw"))
    refs.astype("<u2").tofile(os.path.join(tmp, "ref.raw"))
    # The longer run with a DSP restart every 97th call, each recovered: failed calls among the
    # successful ones, which the histogram leaves out and the cards count.
    env = dict(os.environ, QUORVIX_EMU_RESTART_EVERY="97") if frames > 4000 else None
    r = run(["in.raw", "--width", str(SIDE), "--height", str(SIDE), "--context", "side.ctx",
             "--expect", "ref.raw", "--tolerance", "65535", "-o", "out.raw", "--recover", "1",
             "--timings", "t.csv", "--json", "s.json", "--report", "r.html", "--workers", "3"], tmp, env=env)
    if r.returncode != 0:
        failures.append(f"{frames} frames: exit {r.returncode}: {r.stderr[-2000:]}")
        return
    page = open(os.path.join(tmp, "r.html")).read()
    summary = json.load(open(os.path.join(tmp, "s.json")))
    rows = [line.split(",") for line in open(os.path.join(tmp, "t.csv")).read().splitlines()[1:]]
    index = np.array([int(r[0]) for r in rows])
    ms = np.array([float(r[1]) / 1000.0 for r in rows])
    result = np.array([int(r[2]) for r in rows])
    # One row per call: a frame that failed and was retried has a row for each of its calls.
    ok = ms[result == 0]
    ok_frames = index[result == 0]
    check(list(ok_frames) == list(range(frames)), f"{frames} frames: the CSV's successful calls")
    check(len(rows) == frames + int((result != 0).sum()), f"{frames} frames: the CSV has {len(rows)} rows")
    srt = np.sort(ok)
    oracle = {"min": srt[0], "max": srt[-1], "mean": ok.mean(),
              "p50": nearest_rank(srt, 50), "p90": nearest_rank(srt, 90), "p99": nearest_rank(srt, 99)}
    label = f"{frames} frames"
    for k, v in oracle.items():
        slack = 0.00006 + (v * PERCENTILE + UNIT_MS if k.startswith("p") else 0)
        check(abs(summary["latencyMs"][k] - v) <= slack, f"{label}: JSON {k} {summary['latencyMs'][k]}, CSV {v}")

    # The cards at the top.
    cards = dict((html.unescape(k), html.unescape(v)) for v, k in
                 re.findall(r'<div class="v">([^<]*)</div><div class="k">([^<]*)</div>', page))
    for p in ("p50", "p90", "p99"):
        near(cards[f"{p} latency"].split()[0], oracle[p], 3, f"{label}: card {p}", PERCENTILE)
    check(cards.get("frames done of " + str(frames)) == str(frames) or
          any(k.startswith("frames done") and v == str(frames) for k, v in cards.items()),
          f"{label}: frames card {cards}")
    check(cards.get("failed calls") == str(int((result != 0).sum())), f"{label}: failed calls card")
    psnr = []
    for f in range(frames):
        o = np.fromfile(os.path.join(tmp, "out.raw"), dtype="<u2", count=SIDE * SIDE,
                        offset=f * SIDE * SIDE * 2).astype(np.float64)
        mse = np.mean((o - refs[f].reshape(-1).astype(np.float64)) ** 2)
        psnr.append(math.inf if mse == 0 else 10 * math.log10(65535.0 ** 2 / mse))
    psnr = np.array(psnr)

    # The latency of every call: one mark per call, or one bucket per thousandth of the run whose
    # min, mean and max are those of its calls, the last ending at the last frame.
    lat = titles(plot(page, "latency"))
    marks = [t for t in lat if re.fullmatch(r"frame \d+: [0-9.]+ ms", t)]
    buckets = [re.fullmatch(r"frames (\d+) to (\d+) \((\d+) values\): min ([0-9.]+) ms, mean ([0-9.]+) ms, "
                            r"max ([0-9.]+) ms", t) for t in lat]
    buckets = [b for b in buckets if b]
    if frames <= 4000:
        check(len(marks) == frames, f"{label}: {len(marks)} latency marks")
        for t in marks:
            f, v = re.fullmatch(r"frame (\d+): ([0-9.]+) ms", t).groups()
            near(v, ok[int(f)], 3, f"{label}: latency of frame {f}")
    else:
        check(len(buckets) > 0 and int(buckets[-1].group(2)) == frames - 1,
              f"{label}: the last bucket ends at {buckets[-1].group(2) if buckets else None}")
        check(sum(int(b.group(3)) for b in buckets) == len(ok), f"{label}: the buckets hold "
              f"{sum(int(b.group(3)) for b in buckets)} values of {len(ok)}")
        for b in buckets:
            a, z = int(b.group(1)), int(b.group(2))
            part = ok[(ok_frames >= a) & (ok_frames <= z)]
            check(int(b.group(3)) == len(part), f"{label}: bucket {a}-{z} counts {b.group(3)}")
            near(b.group(4), part.min(), 3, f"{label}: bucket {a}-{z} min")
            near(b.group(5), part.mean(), 3, f"{label}: bucket {a}-{z} mean")
            near(b.group(6), part.max(), 3, f"{label}: bucket {a}-{z} max")

    # The histogram: every successful call in one bin, the percentile lines at the nearest rank.
    hist = titles(plot(page, "histogram"))
    total = 0
    for t in hist:
        m = re.fullmatch(r"([0-9.]+) to ([0-9.]+) ms: (\d+) calls?", t)
        if not m:
            continue
        lo, hi, n = float(m.group(1)), float(m.group(2)), int(m.group(3))
        total += n
        # The edges are printed to 3 decimals: a call within half a thousandth of one may be
        # either side of it.
        surely = int(((ok > lo + 0.0005) & (ok < hi - 0.0005)).sum())
        maybe = int(((ok >= lo - 0.0005) & (ok <= hi + 0.0005)).sum())
        check(surely <= n <= maybe, f"{label}: bin {lo} to {hi} ms has {n} calls, the CSV {surely} to {maybe}")
    check(total == len(ok), f"{label}: the histogram holds {total} calls of {len(ok)}")
    for p in ("p50", "p90", "p99"):
        m = [t for t in hist if t.startswith(p + " ")]
        check(len(m) == 1, f"{label}: histogram line {p}: {m}")
        if m:
            near(m[0].split()[1], oracle[p], 3, f"{label}: histogram line {p}", PERCENTILE)

    # PSNR of every frame, and the worst frame: the first of the two lowest.
    q = titles(plot(page, "psnr"))
    if frames <= 4000:
        shown = {int(f): v for f, v in (re.fullmatch(r"frame (\d+): PSNR ([0-9.]+) dB", t).groups()
                                        for t in q if re.fullmatch(r"frame \d+: PSNR [0-9.]+ dB", t))}
        check(sorted(shown) == list(range(frames)), f"{label}: PSNR marks of {len(shown)} frames")
        for f, v in shown.items():
            near(v, psnr[f], 2, f"{label}: PSNR of frame {f}")
    else:
        qb = [re.fullmatch(r"frames (\d+) to (\d+) \((\d+) values\): min ([0-9.]+) dB, mean ([0-9.]+) dB, "
                           r"max ([0-9.]+) dB", t) for t in q]
        qb = [b for b in qb if b]
        check(qb and int(qb[-1].group(2)) == frames - 1, f"{label}: the last PSNR bucket")
        for b in qb:
            a, z = int(b.group(1)), int(b.group(2))
            near(b.group(4), psnr[a:z + 1].min(), 2, f"{label}: PSNR bucket {a}-{z} min")
            near(b.group(6), psnr[a:z + 1].max(), 2, f"{label}: PSNR bucket {a}-{z} max")
    check(int(np.argmin(psnr)) == worst, f"{label}: the fixture's worst frame is {np.argmin(psnr)}")
    m = re.search(r"<h3>Frame (\d+), the furthest from its reference", page)
    check(m is not None and int(m.group(1)) == worst,
          f"{label}: the report shows frame {m.group(1) if m else None}, the first of the lowest is {worst}")
    near(cards["dB PSNR against the reference"] if "dB PSNR against the reference" in cards else
         [v for k, v in cards.items() if "PSNR" in k][0].split()[0],
         10 * math.log10(65535.0 ** 2 / np.mean([(np.fromfile(os.path.join(tmp, "out.raw"), dtype="<u2")
                                                   .astype(np.float64) - refs.reshape(-1)) ** 2])),
         2, f"{label}: the PSNR card")


with tempfile.TemporaryDirectory(dir=work) as tmp:
    model = json.load(open(demo_json))
    model["graphs"][0]["inputs"][0]["dimensions"] = [1, SIDE, SIDE, 1]
    model["graphs"][0]["outputs"][0]["dimensions"] = [1, SIDE, SIDE, 1]
    json.dump(model, open(os.path.join(tmp, "side.json"), "w"))
    built = run(["build", "side.json", "-o", "side.ctx"], tmp, ctx_tool)
    if built.returncode != 0:
        sys.exit(f"report_numbers_test: quorvix-ctx build failed: {built.stderr}")
    for frames in (37, 4001):
        one_run(frames, tmp)

if failures:
    print("\n".join(failures[:60]))
    print(f"report_numbers_test: {len(failures)} failures")
    sys.exit(1)
print("report_numbers_test: the report's numbers agree with the CSV, the JSON and the files")
