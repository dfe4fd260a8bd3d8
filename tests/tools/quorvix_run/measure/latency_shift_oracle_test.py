"""quorvix-run's comparison of frame-call times against independent implementations: the
Mann-Whitney p-value against scipy.stats.mannwhitneyu(subject, baseline, alternative="two-sided",
method="asymptotic"), the Hodges-Lehmann shift and the medians against numpy.median (of the full
outer difference for the shift), and Moses' interval against the same order statistics taken
from the sorted outer difference. All must agree to 1e-9 relative, on seeded samples (sizes 1 to
500, unequal, with ties from coarse to none) and on the timings CSV of a run of quorvix-run, its
even frames against its odd ones (one run: under qemu each costs seconds).

Usage: latency_shift_oracle_test.py LATENCY_SHIFT_PROBE QUORVIX_RUN WORK_DIR [LAUNCHER...]
"""
import csv
import math
import subprocess
import sys
import tempfile

try:
    import numpy as np
    from scipy.stats import mannwhitneyu
except ImportError as e:
    sys.exit(f"latency_shift_oracle_test: {e}; scipy and numpy for Debian's /usr/bin/python3 are "
             "missing: run scripts/setup.sh (it installs python3-scipy and python3-numpy)")

probe, tool, work = sys.argv[1:4]
launcher = sys.argv[4:]
failures = []
Z = 1.959963984540054


def oracle(subject, baseline):
    n, m = len(subject), len(baseline)
    differences = np.sort(np.subtract.outer(subject, baseline).ravel())
    # Moses: the (C+1)-th and (N-C)-th smallest of the N differences, the whole range where C < 0.
    c = max(0, math.floor(n * m / 2 - Z * math.sqrt(n * m * (n + m + 1) / 12)))
    p = mannwhitneyu(subject, baseline, alternative="two-sided", method="asymptotic").pvalue
    return [np.median(baseline), np.median(subject), np.median(differences),
            differences[c], differences[n * m - c - 1], p]


def cases():
    rng = np.random.default_rng(2024)
    # Ties from every time shared many times over (a spread of 3 ticks) to almost none.
    for spread in (1, 3, 40, 2000, 10 ** 6):
        for _ in range(8):
            n, m = (int(k) for k in rng.integers(1, 501, 2))
            base = int(rng.integers(5000, 50000))
            shift = int(rng.integers(-spread, spread + 1))
            yield (f"spread {spread}, {n} against {m}",
                   rng.integers(base, base + spread + 1, n) + shift,
                   rng.integers(base, base + spread + 1, m))
    # Frame-call times as they come: skewed, with a slow tail.
    for n, m in ((500, 500), (37, 480)):
        yield (f"lognormal, {n} against {m}", np.rint(rng.lognormal(9.5, 0.4, n)).astype(np.int64),
               np.rint(rng.lognormal(9.4, 0.6, m)).astype(np.int64))
    one = np.array([12345])
    yield "one against one", one, np.array([12000])
    yield "one against many", one, rng.integers(12000, 12700, 301)
    yield "many against one", rng.integers(12000, 12700, 299), one
    yield "every time equal", np.full(40, 777), np.full(23, 777)
    yield "disjoint", rng.integers(20000, 21000, 120), rng.integers(10000, 11000, 130)


def timings(tmp):
    out = subprocess.run(launcher + [tool, "--frames", "60", "--timings", "t.csv", "-o", "t.pgm"],
                         cwd=tmp, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"quorvix-run failed ({out.returncode}): {out.stdout}{out.stderr}")
    with open(f"{tmp}/t.csv") as f:
        # The CSV's microseconds carry one decimal: the digits are the ticks.
        return np.array([int(row["microseconds"].replace(".", "")) for row in csv.DictReader(f)
                         if row["result"] == "0"])


def agree(what, ours, theirs):
    names = ("baseline median", "subject median", "shift", "low", "high", "p")
    for name, a, b in zip(names, ours, theirs):
        if not abs(a - b) <= 1e-9 * max(abs(a), abs(b)):
            failures.append(f"{what}: {name} {a!r}, numpy or scipy {b!r}")


with tempfile.TemporaryDirectory(dir=work) as tmp:
    all_cases = list(cases())
    run = timings(tmp)
    if len(run) < 40:
        sys.exit(f"quorvix-run's timings CSV holds {len(run)} successful calls of the 60 asked "
                 "for, and the test needs 40: run quorvix-run --frames 60 by hand to see why")
    all_cases.append(("a run's timings CSV, even frames against odd", run[0::2], run[1::2]))
    text = "".join(" ".join(str(int(t)) for t in side) + "\n"
                   for _, subject, baseline in all_cases for side in (subject, baseline))
    out = subprocess.run(launcher + [probe], input=text, capture_output=True, text=True)
    lines = out.stdout.splitlines()
    if out.returncode != 0 or len(lines) != len(all_cases):
        sys.exit(f"latency_shift_probe failed ({out.returncode}): {out.stdout}{out.stderr}")
    for (what, subject, baseline), line in zip(all_cases, lines):
        agree(what, [float(v) for v in line.split()], oracle(subject, baseline))

for f in failures:
    print("FAIL:", f)
print(f"{'failed' if failures else 'passed'}: latency shift and Mann-Whitney against scipy "
      "and numpy")
sys.exit(1 if failures else 0)
