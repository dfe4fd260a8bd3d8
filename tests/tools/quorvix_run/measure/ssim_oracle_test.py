"""quorvix-run's SSIM against an independent implementation: scikit-image's structural_similarity
with the standard settings (Gaussian window of sigma 1.5, population covariance, the dynamic range
2^bits - 1). Its own value must agree to 4 decimals on pairs at 16 and at 10 bits, with content up
to the frame's edges where a border taken wrongly shows; and the figures quorvix-run prints (the
--expect line, --json and the demo's line) carry the same value. On x86-64 the probe's figures are
checked for both copies of SSIM's loops, the one for AVX2 and FMA on a CPU that has them and the
baseline one (QUORVIX_RUN_SIMD=baseline).

Usage: ssim_oracle_test.py SSIM_PROBE QUORVIX_RUN WORK_DIR [LAUNCHER...]
"""
import json
import os
import platform
import re
import subprocess
import sys
import tempfile

try:
    import numpy as np
    from pgm import read_pgm, write_pgm
    from skimage.metrics import structural_similarity
except ImportError as e:
    sys.exit(f"ssim_oracle_test: {e}; scikit-image for Debian's /usr/bin/python3 is missing: run "
             "scripts/setup.sh (it installs python3-skimage)")

probe, tool, work = sys.argv[1:4]
launcher = sys.argv[4:]
failures = []


def oracle(a, b, bits):
    return structural_similarity(a.astype(np.float64), b.astype(np.float64), gaussian_weights=True,
                                 sigma=1.5, use_sample_covariance=False,
                                 data_range=float(2 ** bits - 1))


# The printed figures have four decimals; the probe's have all of them. SSIM filters its windows
# in floats where their precision is enough, within 2 * 10^-6 on these pairs; taken without the
# tiles' offsets and their check, the floats are 6 * 10^-6 off on a bright area with noise.
kPrinted, kExact = 5e-5, 4e-6
worst = {}


def agree(what, ours, theirs, tolerance=kPrinted, copy="printed"):
    worst[copy] = max(worst.get(copy, (0.0, "")), (abs(ours - theirs), what))
    if abs(ours - theirs) >= tolerance:
        failures.append(f"{what}: quorvix-run {ours:.6f} ({copy}), scikit-image {theirs:.6f}")


def run(args, cwd, env=None):
    return subprocess.run(launcher + args, cwd=cwd, capture_output=True, text=True,
                          env=None if env is None else {**os.environ, **env})


# The copies of SSIM's loops to check, each with the environment that selects it: the one chosen
# by default must be the AVX2 one on an x86-64 host that has AVX2 and FMA (run natively), so that
# its figures are the ones checked.
def has_avx2_fma():
    if launcher or platform.machine() != "x86_64":
        return False
    flags = next((line.split() for line in open("/proc/cpuinfo") if line.startswith("flags")), [])
    return "avx2" in flags and "fma" in flags


copies = [("avx2+fma", {}), ("baseline", {"QUORVIX_RUN_SIMD": "baseline"})] if has_avx2_fma() \
    else [("baseline", {})]


rng = np.random.default_rng(7)


def pairs(bits):
    top = 2 ** bits - 1
    yy, xx = np.mgrid[0:61, 0:97]
    # Bright bars along every edge and a ramp between: a window shifted or cut at the border,
    # or rows and columns exchanged, moves the mean well past the fourth decimal.
    a = (xx * top / 96.0) * 0.6
    a[:, :3] = top
    a[:4, :] = top * 0.9
    a[-2:, :] = 0
    a = np.clip(a, 0, top)
    b = np.clip(a + rng.normal(0, top * 0.08, a.shape), 0, top)
    b[:, -6:] = top * 0.2
    c = rng.integers(0, top + 1, (11, 11))          # one window exactly
    d = np.clip(c + rng.integers(-top // 8, top // 8 + 1, c.shape), 0, top)
    e = rng.integers(0, top + 1, (40, 23))          # taller than wide
    f = np.roll(e, 1, axis=0)
    # Several of the strips the SSIM walks down (128 window centres each), the last one cut short:
    # a strip's edge taken wrongly, or its window's reach into the next one lost, moves the mean
    # past the fourth decimal.
    g = np.clip(np.add.outer(np.arange(30) * top / 60.0, np.arange(531) * top / 1200.0), 0, top)
    g[:, ::7] = top
    h = np.clip(g + rng.normal(0, top * 0.1, g.shape), 0, top)
    h[:, 250:270] = 0
    # Flat areas with little noise, where a variance is a small difference of two large means of
    # squares: at the top of the range the most precision is asked for, and a bright area beside
    # a dark one (on either side, in a strip's first columns or its last) lies far from any
    # single offset the samples could be taken less. And noise over the whole range, where the
    # variances are largest.
    flat = lambda level: np.full((150, 150), level * top)
    bright, dark = flat(0.99), flat(0.015)
    beside = dark.copy()
    beside[:, 40:70] = top * 0.995
    beside[70:, 100:] = top
    beside[20:30, 120:] = top * 0.5
    noisy = lambda base, sigma: np.clip(np.rint(base + rng.normal(0, sigma, base.shape)), 0, top)
    full = rng.integers(0, top + 1, (150, 150))
    above = flat(0.005)[:138, :74]
    above[69:] = top * 0.995
    # Noise of C2's size, drawn apart for the two frames: the variances matter most against C2.
    halves = flat(0.05)[:138, :74]
    halves[69:] = top * 0.95
    return [("ramp and noise 97x61", a, b), ("one window 11x11", c, d),
            ("random, shifted 23x40", e, f), ("identical", a, a), ("five strips 531x30", g, h),
            ("bright flat 150x150", noisy(bright, top * 3e-5), noisy(bright, top * 3e-5)),
            ("dark flat 150x150", noisy(dark, top * 3e-5), noisy(dark, top * 3e-5)),
            ("bright beside dark 150x150", noisy(beside, top * 3e-5), noisy(beside, top * 3e-5)),
            ("bright above dark 74x138", noisy(above, top * 3e-5), noisy(above, top * 3e-5)),
            ("bright above dark, noise 74x138", noisy(halves, top * 0.03),
             noisy(halves, top * 0.03)),
            ("bright, noise 150x150", noisy(flat(0.9), top * 0.03), noisy(flat(0.9), top * 0.03)),
            ("full-range noise 150x150", full, np.clip(full + rng.integers(-top // 4, top // 4 + 1,
                                                                           full.shape), 0, top))]


with tempfile.TemporaryDirectory(dir=work) as tmp:
    for bits in (16, 10):
        cases = pairs(bits)
        args = [probe, str(bits)]
        for i, (_, a, b) in enumerate(cases):
            write_pgm(f"{tmp}/a{i}.pgm", a.astype(np.uint16))
            write_pgm(f"{tmp}/b{i}.pgm", b.astype(np.uint16))
            args += [f"{tmp}/a{i}.pgm", f"{tmp}/b{i}.pgm"]
        small = rng.integers(0, 2 ** bits, (10, 20)).astype(np.uint16)
        write_pgm(f"{tmp}/small.pgm", small)
        args += [f"{tmp}/small.pgm", f"{tmp}/small.pgm"]
        theirs = [oracle(a.astype(np.uint16), b.astype(np.uint16), bits) for _, a, b in cases]
        for copy, env in copies:
            out = run(args, tmp, env)
            lines = out.stdout.split()
            if out.returncode != 0 or len(lines) != len(cases) + 2:
                sys.exit(f"ssim_probe failed ({out.returncode}): {out.stdout}{out.stderr}")
            if lines[0] != copy:
                failures.append(f"SSIM ran its {lines[0]} copy where the {copy} one was asked for "
                                f"(environment {env}): see tiles() in ssim.cpp")
            for (name, _, _), line, their in zip(cases, lines[1:], theirs):
                agree(f"{name} at {bits} bits", float(line), their, kExact, copy)
            # A frame smaller than the window has no SSIM; scikit-image refuses it too.
            if lines[-1] != "none":
                failures.append(f"a 20x10 frame at {bits} bits gave {lines[-1]} in the {copy} "
                                "copy, not none")

    # What quorvix-run prints. The demo: the noisy input and the output against the clean chart.
    demo = run([tool, "--frames", "1", "--save-input", "noisy.pgm", "--save-clean", "clean.pgm",
                "-o", "out.pgm", "--side-by-side", "sbs.png"], tmp)
    if demo.returncode != 0:
        sys.exit(f"the demo failed ({demo.returncode}): {demo.stdout}{demo.stderr}")
    noisy, clean, output = (read_pgm(f"{tmp}/{n}.pgm") for n in ("noisy", "clean", "out"))
    m = re.search(r"^demo: SSIM against the clean chart: noisy input (\S+), output (\S+)$",
                  demo.stdout, re.M)
    if not m:
        failures.append("no demo SSIM line in:\n" + demo.stdout)
    else:
        agree("demo, noisy input", float(m.group(1)), oracle(noisy, clean, 16))
        agree("demo, output", float(m.group(2)), oracle(output, clean, 16))

    # --expect at 10 bits, frame by frame: the noisy chart passed through against the clean one,
    # then the output; the line has the mean, --json the mean and the lowest.
    noisy10, clean10 = noisy >> 6, clean >> 6
    write_pgm(f"{tmp}/in10.pgm", noisy10)
    write_pgm(f"{tmp}/ref10.pgm", clean10)
    cmp = run([tool, "in10.pgm", "--frames", "1", "--run-model", "0", "--bit-width", "10",
               "--expect", "ref10.pgm", "--tolerance", "65535", "-o", "o10.pgm", "--json",
               "s.json"], tmp)
    if cmp.returncode != 0:
        sys.exit(f"the comparison failed ({cmp.returncode}): {cmp.stdout}{cmp.stderr}")
    theirs = oracle(noisy10, clean10, 10)
    m = re.search(r"; PSNR \S+ dB, SSIM (\S+) at 10 bits$", cmp.stdout, re.M)
    if not m:
        failures.append("no SSIM on the comparison line in:\n" + cmp.stdout)
    else:
        agree("--expect line at 10 bits", float(m.group(1)), theirs)
    summary = json.load(open(f"{tmp}/s.json"))["comparison"]["ssim"]
    agree("--json mean at 10 bits", summary["mean"], theirs)
    agree("--json lowest at 10 bits", summary["lowest"], theirs)

for f in failures:
    print("FAIL:", f)
largest = ", ".join(f"{d:.2g} of the {copy} copy's ({what})" if copy != "printed" else
                    f"{d:.2g} of the printed figures ({what})" for copy, (d, what) in worst.items())
print(f"{'failed' if failures else 'passed'}: SSIM against scikit-image; the largest differences: "
      f"{largest}")
sys.exit(1 if failures else 0)
