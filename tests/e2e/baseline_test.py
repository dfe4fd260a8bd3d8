"""quorvix-run against a baseline, end to end on emulator models: two instances in one process fed
the same frames in A B B A order; B's pictures against A's and both against a reference, checked
with numpy (and scikit-image's SSIM) on the two runs' own outputs; the latency figures checked
with scipy on the run's own timings CSV; the summary's "baseline" object; the gates and exit
code 4; the checks before Init; and both instances ended on every way out (the emulator's strict
mode turns an instance left open into exit status 86).

The planted slowdown is the emulator's own: a kernel whose sums of 16-bit pixels do not fit 32
bits makes its row loops add in 64-bit lanes, about twice the time of the demo kernel's.

Usage: baseline_test.py QUORVIX_RUN QUORVIX_CTX DEMO_JSON LIBRARY RPC_LIBRARY DEINIT_FAILS NO_DEINIT
                        WORK_DIR [LAUNCHER...]
(DEINIT_FAILS and NO_DEINIT: builds of the library whose Deinit fails, and without Deinit.)
"""
import csv
import html
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                                "quorvix_run"))
try:
    import numpy as np
    from pgm import read_pgm, write_pgm
    from scipy.stats import mannwhitneyu
    from skimage.metrics import structural_similarity
except ImportError as e:
    sys.exit(f"baseline_test: {e}; numpy, scipy and scikit-image for Debian's /usr/bin/python3 "
             "are missing: run scripts/setup.sh")

tool, ctx_tool, demo_json, library, rpc_library, deinit_fails, no_deinit, work = sys.argv[1:9]
launcher = sys.argv[9:]
failures = []
W, H = 160, 120
FRAMES = 24  # a sequence of 4 frames, looped: enough calls for the statistics, a few seconds


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def run(args, cwd, env=None, program=None):
    full = dict(os.environ, QUORVIX_EMU_STRICT="1", **(env or {}))
    return subprocess.run(launcher + [program or tool] + args, cwd=cwd, capture_output=True,
                          text=True, timeout=300, env=full)


def model(tmp, name, kernel, bias, shift, height=H, width=W, batch=1, channels=1):
    m = json.load(open(demo_json))
    m["model"] = {"kernel": kernel, "bias": bias, "shift": shift}
    for t in ("inputs", "outputs"):
        m["graphs"][0][t][0]["dimensions"] = [batch, height, width, channels]
    json.dump(m, open(os.path.join(tmp, name + ".json"), "w"))
    built = run(["build", name + ".json", "-o", name + ".ctx"], tmp, program=ctx_tool)
    if built.returncode != 0:
        sys.exit(f"baseline_test: quorvix-ctx build failed: {built.stderr}")
    return name + ".ctx"


def psnr(sum_squares, pixels):
    return math.inf if sum_squares == 0 else 10 * math.log10(65535.0 ** 2 * pixels / sum_squares)


def ssim(a, b):
    return structural_similarity(a.astype(np.float64), b.astype(np.float64), gaussian_weights=True,
                                 sigma=1.5, use_sample_covariance=False, data_range=65535.0)


def figures(outs, refs):
    """What quorvix-run gives for outputs against references: numpy's count of differing pixels,
    frames that differ, max abs diff, PSNR over all pixels, scikit-image's mean SSIM."""
    d = [np.abs(o.astype(np.int64) - r.astype(np.int64)) for o, r in zip(outs, refs)]
    squares = sum(int((x * x).sum()) for x in d)
    return {"differing": sum(int((x != 0).sum()) for x in d),
            "frames": sum(1 for x in d if x.any()),
            "max": max(int(x.max()) for x in d),
            "psnr": psnr(squares, sum(x.size for x in d)),
            "ssim": float(np.mean([ssim(o, r) for o, r in zip(outs, refs)]))}


def close(a, b, rel):
    return a == b or abs(a - b) <= rel * max(abs(a), abs(b))


def hodges_lehmann(b, a):
    return float(np.median(np.subtract.outer(b, a)))


def stderr_lines(r):
    return [l for l in r.stderr.splitlines() if l.startswith("quorvix-run:")]


def both_ended(name, r):
    """Both instances' Deinit ran, and the emulator's strict mode found no session left."""
    check("QnnDspAlgoDeinit -> 0" in r.stdout and "baseline QnnDspAlgoDeinit -> 0" in r.stdout,
          f"{name}: not both Deinit: {r.stdout[-600:]!r}")
    check(r.returncode != 86 and "at exit" not in r.stderr, f"{name}: an instance left: {r.stderr[-600:]!r}")


with tempfile.TemporaryDirectory(dir=os.path.abspath(work)) as tmp:
    old = model(tmp, "old", [1, 2, 1, 2, 4, 2, 1, 2, 1], 8, 4)
    new = model(tmp, "new", [1, 1, 1, 1, 8, 1, 1, 1, 1], 8, 4)
    slow = model(tmp, "slow", [1, 2, 1, 2, 40000, 2, 1, 2, 1], 0, 15)
    small = model(tmp, "small", [1, 2, 1, 2, 4, 2, 1, 2, 1], 8, 4, H // 2, W // 2)
    batched = model(tmp, "batched", [1, 2, 1, 2, 4, 2, 1, 2, 1], 8, 4, batch=2)
    colour = model(tmp, "colour", [1, 2, 1, 2, 4, 2, 1, 2, 1], 8, 4, channels=3)
    rng = np.random.default_rng(24)
    clean = [(np.clip(np.add.outer(np.arange(H) * 300, np.arange(W) * 200) + k * 4000, 0, 65535))
             .astype(np.uint16) for k in range(4)]
    noisy = [np.clip(c + rng.normal(0, 4000, c.shape), 0, 65535).astype(np.uint16) for c in clean]
    open(os.path.join(tmp, "in.raw"), "wb").write(b"".join(f.astype("<u2").tobytes() for f in noisy))
    open(os.path.join(tmp, "ref.raw"), "wb").write(b"".join(f.astype("<u2").tobytes() for f in clean))
    raw = ["in.raw", "--width", str(W), "--height", str(H)]

    # The main path: a sequence looped, both against the reference, A's outputs and B's per frame.
    os.mkdir(os.path.join(tmp, "main"))
    r = run(raw + ["--context", new, "--baseline", old, "--expect", "ref.raw", "--tolerance",
                   "65535", "--frames", str(FRAMES), "-o", "main/b_%02d.pgm", "--baseline-output", "main/a_%02d.pgm",
                   "--json", "main/s.json", "--timings", "main/t.csv", "--workers", "2",
                   "--report", "main/r.html", "--trace", "main/trace.json"], tmp)
    check(r.returncode == 0, f"main: exit {r.returncode}: {r.stderr[-800:]!r}")
    both_ended("main", r)
    summary = json.load(open(os.path.join(tmp, "main/s.json")))
    trace = json.load(open(os.path.join(tmp, "main/trace.json")))
    calls = [e for e in trace["traceEvents"] if e.get("name", "").startswith("QnnDspAlgoProcess")]
    check(len(calls) == 2 * FRAMES and os.path.getsize(os.path.join(tmp, "main/r.html")) > 0,
          f"main: {len(calls)} calls in the trace, or no report")
    b_out = [read_pgm(os.path.join(tmp, f"main/b_{i:02d}.pgm")) for i in range(FRAMES)]
    a_out = [read_pgm(os.path.join(tmp, f"main/a_{i:02d}.pgm")) for i in range(FRAMES)]
    refs = [clean[i % 4] for i in range(FRAMES)]
    base = summary["baseline"]
    check(list(base) == ["context", "library", "latency", "outputs", "verdict"] and
          list(base["latency"]) == ["baselineMedianMs", "medianMs", "shiftMs", "shiftCi95Ms",
                                    "mannWhitneyP"] and
          list(base["outputs"]) == ["framesDiffering", "maxAbsDiff", "psnrDb", "ssim"],
          f"main: the baseline object's fields: {base}")
    check(base["context"] == old and base["library"] == library, f"main: A named as {base}")

    # Pictures: B against A per frame, numpy's figures exactly (SSIM within scikit-image's
    # agreement with the tool's, tested on its own).
    ab = figures(b_out, a_out)
    o = base["outputs"]
    check(ab["frames"] == FRAMES, f"main: the two models' outputs differ in {ab['frames']} frames only")
    check(o["framesDiffering"] == ab["frames"] and o["maxAbsDiff"] == ab["max"] and
          o["psnrDb"] == ab["psnr"] and abs(o["ssim"] - ab["ssim"]) < 5e-5,
          f"main: outputs {o}, numpy {ab}")
    check(f"{ab['differing']} of {FRAMES * W * H} pixels differ, max abs diff {ab['max']}, "
          f"PSNR {ab['psnr']:.2f} dB" in r.stdout, f"main: the pictures' line: {r.stdout[-900:]!r}")
    # Both against the reference, side by side.
    fa, fb = figures(a_out, refs), figures(b_out, refs)
    check(f"PSNR A {fa['psnr']:.2f} dB, B {fb['psnr']:.2f} dB, {fb['psnr'] - fa['psnr']:+.2f} dB"
          in r.stdout, f"main: A {fa['psnr']:.2f}, B {fb['psnr']:.2f} not in {r.stdout[-900:]!r}")
    check(summary["comparison"]["psnrDb"] == fb["psnr"], f"main: B's own comparison {summary['comparison']}")
    check(re.search(r"^verdict: .+$", r.stdout, re.M) and base["verdict"] in r.stdout,
          f"main: the verdict: {base['verdict']!r}")

    # The timings: a row per call, each frame's two calls in A B, B A order; and the statistics
    # on exactly these rows.
    rows = list(csv.DictReader(open(os.path.join(tmp, "main/t.csv"))))
    check(open(os.path.join(tmp, "main/t.csv")).readline() == "index,microseconds,result,instance\n",
          "main: the timings' header")
    order = [(int(x["index"]), x["instance"]) for x in rows]
    check(order == [(f, w) for f in range(FRAMES)
                    for w in (("baseline", "subject") if f % 2 == 0 else ("subject", "baseline"))],
          f"main: calls not in A B B A order: {order[:8]}")
    ticks = {w: np.array([round(float(x["microseconds"]) * 10) for x in rows
                          if x["instance"] == w and x["result"] == "0"], dtype=np.int64)
             for w in ("baseline", "subject")}
    a_t, b_t = ticks["baseline"], ticks["subject"]
    lat = base["latency"]
    p = mannwhitneyu(b_t, a_t, alternative="two-sided", method="asymptotic").pvalue
    shift = hodges_lehmann(b_t, a_t)
    diffs = np.sort(np.subtract.outer(b_t, a_t).ravel())
    low, high = lat["shiftCi95Ms"]
    # The interval's ends are pairwise differences at ranks as far from either end.
    at_low = set(np.nonzero(diffs == round(low * 1e4))[0])
    at_high = set(len(diffs) - 1 - np.nonzero(diffs == round(high * 1e4))[0])
    check(close(lat["mannWhitneyP"], p, 1e-9), f"main: p {lat['mannWhitneyP']}, scipy {p}")
    check(close(lat["shiftMs"], shift / 1e4, 1e-9), f"main: shift {lat['shiftMs']}, numpy {shift / 1e4}")
    check(close(lat["baselineMedianMs"], float(np.median(a_t)) / 1e4, 1e-9) and
          close(lat["medianMs"], float(np.median(b_t)) / 1e4, 1e-9), f"main: medians {lat}")
    check(low <= lat["shiftMs"] <= high and at_low & at_high, f"main: interval {low}, {high}")

    # A alone gives the outputs it gave beside B (its own input buffer, filled from the same
    # read); and without a baseline the timings are as they were.
    r = run(raw + ["--context", old, "--frames", str(FRAMES), "-o", "solo_%02d.pgm", "--timings",
                   "solo.csv"], tmp)
    check(r.returncode == 0 and open(os.path.join(tmp, "solo.csv")).read().splitlines()[0] ==
          "index,microseconds,result", f"solo: exit {r.returncode}, timings changed")
    check(r.returncode == 0 and all(np.array_equal(read_pgm(os.path.join(tmp, f"solo_{i:02d}.pgm")), a)
                                    for i, a in enumerate(a_out)), "solo: A's outputs beside B differ")

    # The gates: exit 4 with every output written, and 0 where the gate holds. The quality loss
    # is set just below and just above the loss numpy finds on the main run's outputs.
    loss = fa["psnr"] - fb["psnr"]
    check(loss > 0.05, f"gates: the new model loses only {loss} dB: no gate to try")
    gates = [
        # The planted slowdown doubles a call natively, and is 5 % of it in a sanitized build.
        ("slower than 1 %", [slow, old, "--max-slowdown", "1"], 4, "B is slower than A beyond --max-slowdown 1 %"),
        ("faster holds 0 %", [old, slow, "--max-slowdown", "0"], 0, None),
        # The same model as both: its interval straddles 0, so the gate at 0 % holds unless the
        # lower bound (not the upper one) lies above 0; the exit is judged by the rule below.
        ("the same model at 0 %", [old, old, "--max-slowdown", "0"], None, "B is slower than A beyond --max-slowdown 0 %"),
        ("quality loss exceeded", [new, old, "--expect", "ref.raw", "--tolerance", "65535", "--max-quality-loss", f"{loss - 0.01:.4f}"],
         4, "B is worse than A beyond --max-quality-loss"),
        ("quality loss held", [new, old, "--expect", "ref.raw", "--tolerance", "65535", "--max-quality-loss", f"{loss + 0.01:.4f}"], 0, None),
        # Not a gate: --expect keeps its meaning for B, and its mismatch ends the run with 3.
        ("B beyond the tolerance", [new, old, "--expect", "ref.raw"], 3, "120 of 120 frames differ from ../ref.raw by more than the tolerance 0"),
    ]
    for i, (name, (subject, baseline, *more), code, line) in enumerate(gates):
        ruled = code is None  # either exit, as the rule on the run's own figures decides
        d = os.path.join(tmp, f"gate{i}")
        os.mkdir(d)
        r = run(["../in.raw", "--width", str(W), "--height", str(H), "--context", "../" + subject,
                 "--baseline", "../" + baseline, "--frames", "120", "-o", "b.raw",
                 "--baseline-output", "a.raw", "--json", "s.json", "--timings", "t.csv", "--report", "r.html"] +
                [m.replace("ref.raw", "../ref.raw") for m in more], d)
        if ruled and r.returncode in (0, 4):
            code = r.returncode
            line = line if code == 4 else None
        check(r.returncode == code, f"gate {name}: exit {r.returncode}, not {code}: {r.stdout[-500:]!r} {stderr_lines(r)}")
        said = stderr_lines(r)
        check((line is None and not said) or
              (line is not None and len(said) == 1 and said[0].startswith("quorvix-run: " + line) and
               said[0].endswith(f"; exit code {code}")), f"gate {name}: stderr {said}")
        written = all(os.path.exists(os.path.join(d, f)) for f in ("b.raw", "a.raw", "s.json", "t.csv", "r.html"))
        # The page holds the line too, though it is said after the page is written.
        check(not written or line is None or line in open(os.path.join(d, "r.html")).read(),
              f"gate {name}: the report lacks the gate's line")
        check(written and json.load(open(os.path.join(d, "s.json")))["exitCode"] == code,
              f"gate {name}: not every output written: {os.listdir(d)}")
        if written and "--max-slowdown" in more:
            # The rule on the run's own figures: the lower bound against PCT % of A's median.
            lat = json.load(open(os.path.join(d, "s.json")))["baseline"]["latency"]
            over = lat["shiftCi95Ms"][0] > float(more[1]) / 100 * lat["baselineMedianMs"]
            check(over == (r.returncode == 4), f"gate {name}: exit {r.returncode} for {lat}")
        both_ended(f"gate {name}", r)

    # Refused before Init, with one line that says what to give; no Init ran, nothing written.
    open(os.path.join(tmp, "junk.so"), "w").write("not a library\n")
    os.mkfifo(os.path.join(tmp, "ff.ctx"))
    os.mkdir(os.path.join(tmp, "folder.ctx"))
    refusals = [
        ("another input size", ["--baseline", small], r"the baseline model in small\.ctx takes 80x60 frames, but "
         r"the subject's frames are 160x120 \(old\.ctx\); both instances run the same frames: give a baseline "
         r"of the subject's input size"),
        ("a baseline of two images a frame", ["--baseline", batched], r"batched\.ctx: graph 0's input is not a "
         r"\[1, height, width, 1\] image; both instances run the subject's single-channel frames: give a baseline "
         r"whose graph 0 takes \[1, height, width, 1\] \(--baseline\)"),
        ("a baseline of three channels", ["--baseline", colour], r"colour\.ctx: graph 0's input is not a "
         r"\[1, height, width, 1\] image; both instances run the subject's single-channel frames: give a baseline "
         r"whose graph 0 takes \[1, height, width, 1\] \(--baseline\)"),
        ("a subject of three channels", ["--baseline", old, "--context", colour], r"colour\.ctx: graph 0's input is "
         r"not a \[1, height, width, 1\] image; the frames are single-channel images: give a context whose graph 0 "
         r"takes \[1, height, width, 1\] \(--context\)"),
        ("a library that does not load", ["--baseline", new, "--baseline-library", "junk.so"],
         r"cannot load the library junk\.so: .*\nquorvix-run: no Init ran: give --baseline-library a build of "
         r"the library that loads and exports the three entry points"),
        ("another interface", ["--baseline", new, "--baseline-library", rpc_library],
         re.escape(rpc_library) + r" does not export QnnDspAlgoInit, QnnDspAlgoProcess and QnnDspAlgoDeinit\n"
         r"quorvix-run: no Init ran: give --baseline-library a build of the library that loads and exports the "
         r"three entry points"),
        ("a library without Deinit", ["--baseline", new, "--baseline-library", no_deinit],
         re.escape(no_deinit) + r" does not export QnnDspAlgoDeinit\nquorvix-run: no Init ran: give "
         r"--baseline-library a build of the library that loads and exports the three entry points"),
        ("one file of A's outputs for a sequence", ["--baseline", new, "--baseline-output", "a.png"],
         r"--baseline-output a\.png: the input is a sequence of 4 frames; give --baseline-output a pattern with one "
         r"%d field \(out_%04d\.png\), a TIFF or a raw file"),
        ("a baseline not there", ["--baseline", "none.ctx"], r"baseline context binary not found: none\.ctx \(--baseline\)"),
        ("a baseline that is a FIFO", ["--baseline", "ff.ctx"],
         r"ff\.ctx: is a FIFO, not a regular file; give the context binary's file \(--baseline\)"),
        ("a baseline that is a folder", ["--baseline", "folder.ctx"],
         r"folder\.ctx: is a folder; give the context binary's file \(--baseline\)"),
        ("a gate without a baseline", ["--max-slowdown", "5"],
         r"--max-slowdown is about a run against a baseline; give --baseline A\.ctx as well"),
        ("a quality gate without --expect", ["--baseline", new, "--max-quality-loss", "1"],
         r"--max-quality-loss compares both instances' PSNR against a reference; give --expect as well"),
        ("a slowdown gate on too few frames", ["--baseline", new, "--max-slowdown", "5"],
         r"--max-slowdown needs at least 10 frames a side for its 95 % interval, and the run has 2; "
         r"give --frames 10 or more"),
    ]
    for name, more, line in refusals:
        before = set(os.listdir(tmp))
        subject = [] if "--context" in more else ["--context", old]
        r = run(raw + subject + ["--frames", "2", "-o", "x.raw", "--json", "x.json"] + more, tmp)
        check(r.returncode == 1, f"refused {name}: exit {r.returncode}")
        check(re.fullmatch("quorvix-run: " + line + "\n", "\n".join(stderr_lines(r)) + "\n") is not None,
              f"refused {name}: stderr {stderr_lines(r)}")
        check("QnnDspAlgoInit" not in r.stdout, f"refused {name}: Init ran")
        check(set(os.listdir(tmp)) == before, f"refused {name}: left {set(os.listdir(tmp)) - before}")

    # The same context as both runs, says so, and finds the outputs equal; also where the library
    # is named without a slash, which dlopen finds as the subject's, already loaded.
    bare = os.path.basename(library)
    for more, said in (([], f"baseline library: {library} (the subject's)\n"),
                       (["--baseline-library", bare], f"baseline library: {bare} (loaded {library}, the subject's)\n")):
        r = run(raw + ["--context", old, "--baseline", old, "--frames", "6", "-o", "same.raw", "--json", "same.json"] +
                more, tmp)
        check(r.returncode == 0 and said in r.stdout and "baseline: old.ctx is the subject's context on the same "
              "library: the run goes on, and every difference it finds is a false alarm of this machine" in r.stdout,
              f"same {more}: exit {r.returncode}: {r.stdout[:600]!r}")
        if r.returncode == 0:
            base = json.load(open(os.path.join(tmp, "same.json")))["baseline"]
            check(base["outputs"]["framesDiffering"] == 0, f"same {more}: outputs differ")
            # The name as typed, and the file it loaded beside it where that is another name.
            check(list(base)[:3] == ["context", "library", "libraryLoaded"] and base["libraryLoaded"] == library
                  if more else "libraryLoaded" not in base, f"same {more}: library named as {list(base)[:3]}")

    # Too few calls a side for the interval to be one of 95 %: the figures are given, no verdict
    # rests on them. The minimum is checked against the interval's exact coverage, from the
    # Mann-Whitney null distribution: it must be at least the first count covering 95 %.
    def exact_coverage(n):
        table = {(0, 0): [1]}  # (i, j): arrangements of i + j values, counted by U
        for i in range(n + 1):
            for j in range(n + 1):
                if i and j:
                    above, below = table[(i - 1, j)], table[(i, j - 1)]
                    row = [0] * (i * j + 1)
                    for k, v in enumerate(above): row[k + j] += v
                    for k, v in enumerate(below): row[k] += v
                    table[(i, j)] = row
                elif (i, j) != (0, 0):
                    table[(i, j)] = [1]
        counts = table[(n, n)]
        c = max(math.floor(n * n / 2 - 1.959963984540054 * math.sqrt(n * n * (2 * n + 1) / 12)), 0)
        return 1 - 2 * sum(counts[:c + 1]) / math.comb(2 * n, n)
    first_covering = next(n for n in range(1, 40) if exact_coverage(n) >= 0.95)
    for frames, more in ((3, []), (1, ["--expect", "ref.raw", "--tolerance", "65535"])):
        r = run(["in.raw", "--width", str(W), "--height", str(H), "--context", old, "--baseline", old,
                 "--frames", str(frames), "-o", "few.raw", "--json", "few.json"] + more, tmp)
        said = re.search(r"^verdict: too few frames for a latency verdict \((\d+) of A's and (\d+) of B's "
                         r"calls timed; the 95 % interval needs (\d+) a side\): give --frames (\d+) or more;",
                         r.stdout, re.M)
        check(r.returncode == 0 and said and said.group(1) == said.group(2) == str(frames) and
              int(said.group(3)) >= first_covering and said.group(3) == said.group(4),
              f"too few frames ({frames}): exit {r.returncode}: {r.stdout[-700:]!r}")
        if r.returncode == 0:
            base = json.load(open(os.path.join(tmp, "few.json")))["baseline"]
            check(base["latency"] is not None and base["verdict"].startswith("too few frames"),
                  f"too few frames ({frames}): {base}")
    # One image with --expect runs once alone, but 30 times against a baseline: one call a side
    # is no latency comparison.
    open(os.path.join(tmp, "one.raw"), "wb").write(noisy[0].astype("<u2").tobytes())
    open(os.path.join(tmp, "one_ref.raw"), "wb").write(clean[0].astype("<u2").tobytes())
    r = run(["one.raw", "--width", str(W), "--height", str(H), "--context", new, "--baseline", old,
             "--expect", "one_ref.raw", "--tolerance", "65535", "-o", "one_out.raw", "--timings", "one.csv"], tmp)
    timed = [x["instance"] for x in csv.DictReader(open(os.path.join(tmp, "one.csv")))] if r.returncode == 0 else []
    check(timed.count("baseline") == timed.count("subject") == 30 and "verdict: too few" not in r.stdout,
          f"one image against a baseline: exit {r.returncode}, {len(timed)} calls: {r.stdout[-500:]!r}")

    # A copy of the library at another path is a second copy, loaded beside the first (in a prefix
    # of its own, as it finds the System library from its folder): the same figures as one library.
    prefix = os.path.join(tmp, "prefix", "lib")
    os.makedirs(prefix)
    shutil.copy(library, prefix)
    os.symlink(os.path.join(os.path.dirname(library), "quorvix-emu"), os.path.join(prefix, "quorvix-emu"))
    copy = os.path.join(prefix, os.path.basename(library))
    # The frames in reverse, so that the frame where A and B differ most is not frame 0.
    open(os.path.join(tmp, "rev.raw"), "wb").write(b"".join(f.astype("<u2").tobytes() for f in noisy[::-1]))
    r = run(["rev.raw", "--width", str(W), "--height", str(H), "--context", new, "--baseline", old,
             "--baseline-library", copy, "--frames", str(FRAMES), "-o", "copy_b_%02d.pgm",
             "--baseline-output", "copy_a_%02d.pgm", "--json", "copy.json"], tmp)
    check(r.returncode == 0 and f"baseline library: {copy}\n" in r.stdout, f"copy: exit {r.returncode}: {r.stderr[-600:]!r}")
    both_ended("copy", r)
    if r.returncode == 0:
        copied = {w: [read_pgm(os.path.join(tmp, f"copy_{w}_{i:02d}.pgm")) for i in range(FRAMES)] for w in "ab"}
        same = all(np.array_equal(copied[w][i], outs[3 - i % 4])
                   for w, outs in (("a", a_out), ("b", b_out)) for i in range(FRAMES))
        check(same, "copy: the outputs of a second copy differ from one library's")
        # A run without --report names the frame where A and B differ most as the report does:
        # the first of the lowest SSIM of B against A.
        ssims = [ssim(b, a) for a, b in zip(copied["a"], copied["b"])]
        lowest = min(range(FRAMES), key=lambda i: (ssims[i], i))
        check(lowest != 0 and f"; most in frame {lowest}\n" in r.stdout,
              f"copy: not most in frame {lowest}: {r.stdout[-700:]!r}")

    # A DSP restart ends both instances' sessions: each recovers on its own call with --recover,
    # and the outputs are those of a run without restarts.
    r = run(raw + ["--context", new, "--baseline", old, "--frames", str(FRAMES), "--recover", "1",
                   "-o", "rec_b_%02d.pgm", "--baseline-output", "rec_a_%02d.pgm", "--json", "rec.json",
                   "--timings", "rec.csv"], tmp, env={"QUORVIX_EMU_RESTART_EVERY": "5"})
    check(r.returncode == 0, f"restarts: exit {r.returncode}: {stderr_lines(r)}")
    if r.returncode == 0:
        # The counts are both instances', A's share beside them, as the timings hold them.
        failed = [x["instance"] for x in csv.DictReader(open(os.path.join(tmp, "rec.csv"))) if x["result"] != "0"]
        rec = json.load(open(os.path.join(tmp, "rec.json")))
        a_recovered = len(re.findall(r"recovery 1 of frame \d+ \(baseline\)", r.stdout))
        check(rec["frames"]["failedCalls"] == len(failed) and
              rec["frames"]["baselineFailedCalls"] == failed.count("baseline") > 0 and
              rec["baselineRecovered"]["frames"] == a_recovered and
              f"{len(failed)} failed calls ({failed.count('baseline')} of them the baseline's)" in r.stdout and
              f"baseline: {failed.count('baseline')} failed calls, {a_recovered} frames recovered after "
              f"{a_recovered} restarts of the instance" in r.stdout,
              f"restarts: counts {rec['frames']}, {rec.get('baselineRecovered')}, {failed}: {r.stdout[-900:]!r}")
    check(re.search(r"recovery 1 of frame \d+ \(baseline\)", r.stdout) and
          re.search(r"recovery 1 of frame \d+ \(subject\)", r.stdout), f"restarts: not both recovered: {r.stdout[-900:]!r}")
    both_ended("restarts", r)
    if r.returncode == 0:
        same = all(np.array_equal(read_pgm(os.path.join(tmp, f"rec_{w}_{i:02d}.pgm")), o)
                   for w, outs in (("a", a_out), ("b", b_out)) for i, o in enumerate(outs))
        check(same, "restarts: the outputs differ from a run without restarts")
    # Without --recover the baseline's failed frame ends the run: it says whose call it was. A
    # restart after the fourth call (frame 1's A) meets frame 2's first call, A's.
    r = run(raw + ["--context", new, "--baseline", old, "--frames", str(FRAMES), "-o", "f.raw"], tmp,
            env={"QUORVIX_EMU_RESTART_EVERY": "4"})
    check(r.returncode == 1 and "quorvix-run: the failing call was the baseline's (old.ctx)" in r.stderr and
          "1 failed calls (1 of them the baseline's)" in r.stdout and
          "baseline: 1 failed call, none retried without --recover" in r.stdout,
          f"failed frame: exit {r.returncode}: {stderr_lines(r)} {r.stdout[-600:]!r}")
    both_ended("failed frame", r)

    # B's Init fails after A's ran (a context the emulator's System library refuses): A is ended.
    open(os.path.join(tmp, "bad.ctx"), "wb").write(b"not a context binary")
    r = run(raw + ["--context", "bad.ctx", "--baseline", old, "--frames", "2", "-o", "bad.raw",
                   "--report", "bad.html"], tmp)
    check(r.returncode == 1 and "baseline QnnDspAlgoInit -> 0" in r.stdout and
          "quorvix-run: the subject's initialization (bad.ctx) failed; the library log names the failing step"
          in stderr_lines(r) and
          "baseline QnnDspAlgoDeinit -> 0" in r.stdout and r.returncode != 86,
          f"B's Init failed: exit {r.returncode}: {r.stdout[-500:]!r} {r.stderr[-300:]!r}")
    # Its report still names A, in the section and in the summary it embeds, and says why
    # nothing compares.
    page = open(os.path.join(tmp, "bad.html")).read() if os.path.exists(os.path.join(tmp, "bad.html")) else ""
    embedded = re.search(r"--json writes it</summary><pre>(.*?)</pre>", page, re.S)
    named = json.loads(html.unescape(embedded.group(1))).get("baseline") if embedded else None
    check('data-baseline="init-failed"' in page and
          named == {"context": old, "library": library, "latency": None, "outputs": None, "verdict": None},
          f"B's Init failed: report's baseline {named!r}, init-failed section {'init-failed' in page}")

    # A failed Deinit of either instance fails the run with a line that names it, and the summary
    # gives both results.
    for whose, more, results in (
            ("baseline", ["--baseline-library", deinit_fails], {"result": 0, "baselineResult": -1}),
            ("subject", ["--library", deinit_fails, "--baseline-library", library], {"result": -1, "baselineResult": 0})):
        r = run(raw + ["--context", new, "--baseline", old, "--frames", "2", "-o", "d.raw", "--json", "d.json"] + more,
                tmp, env={"QUORVIX_TEST_WRAPPED": library})
        ctx = old if whose == "baseline" else new
        check(r.returncode == 1 and f"quorvix-run: the {whose}'s QnnDspAlgoDeinit failed with -1 ({ctx}); the library "
              "log names the failing step" in stderr_lines(r) and "at exit" not in r.stderr,
              f"{whose}'s Deinit failed: exit {r.returncode}: {stderr_lines(r)}")
        if os.path.exists(os.path.join(tmp, "d.json")):
            check(json.load(open(os.path.join(tmp, "d.json")))["deinit"] == results,
                  f"{whose}'s Deinit failed: {json.load(open(os.path.join(tmp, 'd.json')))['deinit']}")
        else:
            check(False, f"{whose}'s Deinit failed: no summary")

    # An interrupted run ends both instances, and its summary compares nothing.
    proc = subprocess.Popen(launcher + [tool] + raw + ["--context", new, "--baseline", old, "--frames",
                            "1000000", "-o", "i.raw", "--baseline-output", "ia.raw", "--json", "i.json"], cwd=tmp, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, QUORVIX_EMU_STRICT="1"))
    time.sleep(1.5 if not launcher else 6)
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=120)
    ended = subprocess.CompletedProcess([], proc.returncode, out, err)
    check(proc.returncode == 143 and "i.raw is left as it was; ia.raw (--baseline-output) is left as it was" in err,
          f"interrupted: exit {proc.returncode}: {err[-500:]!r}")
    both_ended("interrupted", ended)
    if proc.returncode == 143:
        check(json.load(open(os.path.join(tmp, "i.json")))["baseline"]["verdict"] is None,
              "interrupted: a verdict on a run cut short")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("baseline_test: all checks passed")
