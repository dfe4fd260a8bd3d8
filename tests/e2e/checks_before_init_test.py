"""quorvix-run refuses before Init what would fail only after every frame ran: an output name of
no format it writes, a PNG wider or taller than libpng takes, an output whose hidden temporary's
path is longer than the system takes, a run whose memory the machine does not have, a damaged
input PNG. Each refusal is one "quorvix-run:" line that names the thing and what to do, with no
Init run and no file left. And one image compared with --expect is compared once, and says so.

Usage: checks_before_init_test.py QUORVIX_RUN QUORVIX_CTX DEMO_JSON WORK_DIR NATIVE [LAUNCHER...]
(NATIVE: 1 where the program runs natively and without a sanitizer, so that an address-space
limit means what it says)
"""
import json
import os
import re
import resource
import struct
import subprocess
import sys
import tempfile
import zlib

tool, ctx_tool, demo_json, work, native = sys.argv[1:6]
launcher = sys.argv[6:]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def run(args, cwd, program=None, address_space=0):
    def limit():
        if address_space:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    return subprocess.run(launcher + [program or tool] + args, cwd=cwd, capture_output=True,
                          text=True, preexec_fn=limit, timeout=120)


def context(tmp, name, height, width):
    model = json.load(open(demo_json))
    model["graphs"][0]["inputs"][0]["dimensions"] = [1, height, width, 1]
    model["graphs"][0]["outputs"][0]["dimensions"] = [1, height, width, 1]
    json.dump(model, open(os.path.join(tmp, name + ".json"), "w"))
    built = run(["build", name + ".json", "-o", name + ".ctx"], tmp, ctx_tool)
    if built.returncode != 0:
        sys.exit(f"checks_before_init_test: quorvix-ctx build failed: {built.stderr}")
    return name + ".ctx"


def png(width, height, tail=b""):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(2 * width) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"") + tail)


def refused(name, args, cwd, line, **kw):
    """A run refused before Init with `line` (a regular expression) as its one stderr line."""
    before = set(os.listdir(cwd))
    r = run(args, cwd, **kw)
    check(r.returncode == 1, f"{name}: exit {r.returncode}, stderr {r.stderr[-500:]!r}")
    check(re.fullmatch("quorvix-run: " + line + "\n", r.stderr) is not None,
          f"{name}: stderr {r.stderr[:60]!r} ... {r.stderr[-250:]!r}")
    check("QnnDspAlgoInit" not in r.stdout, f"{name}: Init ran: {r.stdout[-500:]!r}")
    left = set(os.listdir(cwd)) - before
    check(not left, f"{name}: files left: {sorted(left)}")


with tempfile.TemporaryDirectory(dir=work) as tmp:
    formats = (r"; give a name ending in \.png, \.pgm \(P5\), \.tif, \.raw or \.bin \(raw samples, "
               r"little-endian\), or a device or a pipe")
    open(os.path.join(tmp, "frame.raw"), "wb").write(bytes(2 * 640 * 480))
    raw = ["frame.raw", "--width", "640", "--height", "480"]
    rows = [
        ("-o x.jpg", raw + ["-o", "x.jpg"], r"-o x\.jpg: \.jpg is no format quorvix-run writes" + formats),
        ("-o X.JPEG", raw + ["-o", "X.JPEG"], r"-o X\.JPEG: \.JPEG is no format quorvix-run writes" + formats),
        ("-o without extension", raw + ["-o", "out"], r"-o out: a name without an extension" + formats),
        ("--diff d.jpg", raw + ["--expect", "frame.raw", "--diff", "d.jpg", "-o", "o.raw"],
         r"--diff d\.jpg: \.jpg is no format quorvix-run writes" + formats),
        ("demo --side-by-side s.gif", ["--frames", "1", "-o", "o.png", "--side-by-side", "s.gif"],
         r"--side-by-side s\.gif: \.gif is no format quorvix-run writes" + formats),
    ]
    for name, args, line in rows:
        refused(name, args, tmp, line)
    # A hidden file named by its extension alone is a name left out.
    os.mkdir(os.path.join(tmp, "o"))
    for out in ("o/.png", ".pgm"):
        refused(f"-o {out}", raw + ["-o", out], tmp,
                "-o " + re.escape(out) + r": a name that is only an extension, with nothing before it; "
                r"give the file a name, as in out" + re.escape(out[-4:]))
    # A device takes raw samples under any name.
    r = run(raw + ["--frames", "1", "-o", "/dev/null"], tmp)
    check(r.returncode == 0, f"-o /dev/null: exit {r.returncode}: {r.stderr[-500:]}")

    # One pixel wider than libpng takes: refused as a PNG output, drawn without pictures in the
    # report, and no "libpng error" on stderr.
    wide = context(tmp, "wide", 1, 1000001)
    open(os.path.join(tmp, "wide.raw"), "wb").write(bytes(2 * 1000001))
    big = ["wide.raw", "--width", "1000001", "--height", "1", "--context", wide, "--frames", "1"]
    refused("-o wide.png", big + ["-o", "w.png"], tmp,
            r"-o w\.png: the picture is 1000001x1, and a PNG holds at most 1000000 pixels a side "
            r"\(libpng's limit\); give -o a \.pgm, \.tif or raw name")
    refused("--side-by-side of 3 panels", ["--frames", "1", "--context", context(tmp, "third", 1, 333331),
                                           "-o", "o.raw", "--side-by-side", "s.png"], tmp,
            r"--side-by-side s\.png: the picture is 1000009x21, and a PNG holds at most 1000000 pixels a "
            r"side \(libpng's limit\); give --side-by-side a \.pgm, \.tif or raw name")
    r = run(big + ["-o", "w.raw", "--expect", "wide.raw", "--report", "r.html"], tmp)
    check(r.returncode == 0 and "libpng" not in r.stderr, f"wide report: exit {r.returncode}: {r.stderr[-500:]}")
    page = open(os.path.join(tmp, "r.html")).read() if r.returncode == 0 else ""
    check("No pictures of frame 0, the furthest from its reference: a frame of 1000001x1 is larger "
          "than a picture of the page can be (1000000 pixels a side)." in page, "wide report: no word on the pictures")

    # A path the system takes whose hidden temporary it does not: refused, nothing in the folder.
    deep = "d"
    while len(deep) < 3900:  # the last name short: NAME_MAX is not what is tested here
        deep += "/" + "d" * 200
    os.makedirs(os.path.join(tmp, deep))
    name = deep + "/" + "o" * (4080 - len(deep) - 1 - 4) + ".pgm"  # 4080 bytes: under PATH_MAX
    refused("a long path", raw + ["-o", name], tmp,
            r"the output d/.*\.pgm: the hidden temporary it is written to first would have a path of up "
            r"to 4107 bytes, over the system's limit of 4095; give -o a path of at most 4068 bytes, 12 "
            r"fewer \(a relative one, or from a shorter folder\)")
    check(os.listdir(os.path.join(tmp, deep)) == [], "a long path: the folder is not empty")
    # A last name longer than a temporary keeps of it (228 bytes): shortening the name by what
    # the line said changed nothing, and the path over PATH_MAX itself was not named. The advice
    # is followed: a path of the length it gives is taken.
    near = deep[:3820] + "/" + "e" * 25  # a folder of 3846 bytes
    os.makedirs(os.path.join(tmp, near))
    for total, said in (
            (4087, r"the hidden temporary it is written to first would have a path of up to 4102 bytes"),
            (4096, r"a path of 4096 bytes")):
        long_name = near + "/" + "o" * (total - len(near) - 1 - 4) + ".pgm"
        refused(f"a path of {total} bytes, its name of {total - len(near) - 1}", raw + ["-o", long_name], tmp,
                r"the output d/.*\.pgm: " + said + r", over the system's limit of 4095; give -o a path of "
                r"at most 4068 bytes, " + str(total - 4068) + r" fewer \(a relative one, or from a shorter "
                r"folder\)")
        followed = near + "/" + "o" * (4068 - len(near) - 1 - 4) + ".pgm"
        r = run(raw + ["--frames", "1", "-o", followed], tmp)
        check(r.returncode == 0, f"the advised path of 4068 bytes: exit {r.returncode}: {r.stderr[-300:]!r}")
        if os.path.exists(os.path.join(tmp, followed)):
            os.remove(os.path.join(tmp, followed))

    if native == "1":
        # Memory: 64 pairs of frames of 2^30 - 1 pixels are 275 GB, more than any machine has.
        # Refused before the demo's chart is made. Under a cap of 16 GB, so that a run which is
        # not refused fails at once instead of taking the machine's memory; natively only, where
        # a cap is a cap.
        huge = context(tmp, "huge", 32769, 32767)
        refused("64 pairs of 2 GB frames", ["--context", huge, "--buffers", "64", "-o", "o.png"], tmp,
                r"the run needs about [0-9.]+ GB of (memory|address space), and [0-9.]+ [GM]B is there "
                r"\(.*\): the buffer pool \(64 pairs of an input and an output frame of 2\.1 GB\) 275 GB, "
                r".*; lower --buffers, or .* \(nothing was started\)", address_space=16 << 30)
        # 66 threads' stacks of 8 MB each (and the emulator's, one a CPU) do not fit an address
        # space of 300 MB.
        refused("66 threads in 300 MB", ["--workers", "64", "-o", "o.png"], tmp,
                r"the run needs about [0-9.]+ [GM]B of address space, and [0-9]+ MB is there \(the address-space "
                r"limit \(ulimit -v, RLIMIT_AS\) of 315 MB less the [0-9]+ MB mapped now\): the stacks of [0-9]+ "
                r"threads [0-9]+ MB, .*; lower --workers, or lower --buffers \(nothing was started\)",
                address_space=300 << 20)
        # A small frame's size in the line is not rounded up to "1 MB".
        open(os.path.join(tmp, "small.raw"), "wb").write(bytes(2 * 64 * 48))
        refused("a 64x48 frame in 100 MB", ["small.raw", "--width", "64", "--height", "48", "--context",
                                            context(tmp, "small", 48, 64), "-o", "small.pgm"], tmp,
                r"the run needs about .*, the buffer pool \([0-9]+ pairs? of an input and an output frame "
                r"of 6 KB\) [0-9]+ KB, .*", address_space=100 << 20)
        os.remove(os.path.join(tmp, "small.raw"))
        # Under any address-space limit a run the estimate lets through does not fail for memory
        # (glibc's arenas, 64 MB of address space each, and the emulator's threads were not
        # counted: 300 MB and 1000 MB passed the check and failed at the first frame).
        passed = 0
        for mb in (300, 450, 700, 1000, 1500):
            r = run(["--frames", "5", "-o", "o.png"], tmp, address_space=mb << 20)
            passed += r.returncode == 0
            check(r.returncode == 0 or (r.returncode == 1 and "(nothing was started)" in r.stderr and
                                        "QnnDspAlgoInit" not in r.stdout),
                  f"demo under ulimit -v of {mb} MB: exit {r.returncode}: {r.stderr[-300:]!r}")
        check(passed > 0, "demo under an address-space limit: refused even at 1500 MB")
        # One wide frame compared: SSIM's rows are charged to the one worker that compares it,
        # not to all 8 (8 x 520 bytes x 200000 = 832 MB was refused under 900 MB).
        open(os.path.join(tmp, "w.raw"), "wb").write(bytes(2 * 16 * 200000))
        r = run(["w.raw", "--width", "200000", "--height", "16", "--context", context(tmp, "w", 16, 200000),
                 "--workers", "8", "-o", "w.pgm", "--expect", "w.raw", "--report", "w.html"], tmp,
                address_space=900 << 20)
        check(r.returncode == 0, f"one wide frame compared in 900 MB: exit {r.returncode}: {r.stderr[-400:]!r}")
        for leftover in ("w.raw", "w.pgm", "w.html", "w.json", "w.ctx"):
            if os.path.exists(os.path.join(tmp, leftover)):
                os.remove(os.path.join(tmp, leftover))
        for leftover in ("o.png", "quorvix-run-report.html", "quorvix-run-side-by-side.png"):
            if os.path.exists(os.path.join(tmp, leftover)):
                os.remove(os.path.join(tmp, leftover))

    # A damaged input PNG: its name and what is wrong.
    open(os.path.join(tmp, "tail.png"), "wb").write(png(640, 480, b"junk"))
    refused("bytes after the end", ["tail.png", "-o", "o.pgm"], tmp,
            r"tail\.png: a damaged PNG file \(4 bytes after its end chunk, at offset [0-9]+\); give an "
            r"undamaged file")

    # One image: compared once, and run once by default with --expect (30 times without).
    open(os.path.join(tmp, "in.png"), "wb").write(png(640, 480))
    for args, frames, where in (
            ([], 1, "the one input image (compared once)"),
            (["--frames", "5"], 5, "the one input image (compared once, of its 5 runs)")):
        r = run(["in.png", "--expect", "in.png", "--tolerance", "65535", "-o", "o.pgm", "--json", "s.json"] + args, tmp)
        check(r.returncode == 0, f"one image {args}: exit {r.returncode}: {r.stderr[-500:]}")
        check(f"frames: {frames} of {frames} done" in r.stdout, f"one image {args}: {r.stdout[-800:]}")
        check(re.search(r"compare with in\.png: \d+ of 307200 pixels differ \(0 by more than 65535\) in " +
                        re.escape(where) + "; ", r.stdout) is not None, f"one image {args}: {r.stdout[-800:]}")
        summary = json.load(open(os.path.join(tmp, "s.json"))) if r.returncode == 0 else {}
        check(summary.get("comparison", {}).get("frames") == 1 and summary["frames"]["done"] == frames,
              f"one image {args}: JSON {summary.get('comparison')}")
    r = run(["in.png", "-o", "o.pgm"], tmp)
    check("frames: 30 of 30 done" in r.stdout, f"one image without --expect: {r.stdout[-500:]}")

if failures:
    print("\n".join(failures))
    print(f"checks_before_init_test: {len(failures)} failures")
    sys.exit(1)
print("checks_before_init_test: every refusal came before Init, with its line")
