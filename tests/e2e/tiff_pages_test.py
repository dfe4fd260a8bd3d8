"""Reading a page of a multi-page TIFF costs the same whatever the page count: counted in the
file reads (pread64) of whole runs of 200 and 800 one-pixel pages, through strace. A page found
by walking the chain from the first would make the runs' reads grow with the square of the
pages (16 times for 4 times the pages); the reads a run makes grow with its pages alone.

Usage: tiff_pages_test.py QUORVIX_RUN QUORVIX_CTX DEMO_JSON WORK_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import tifffile

tool, ctx_tool, demo_json, work = sys.argv[1:5]
strace = shutil.which("strace")
if strace is None:
    sys.exit("tiff_pages_test: strace is missing: run scripts/setup.sh (it installs strace)")
# A container may forbid tracing (ptrace): then there is nothing to count with, which is no fault
# of the reader's. Exit 77 is ctest's "skipped" here.
if subprocess.run([strace, "-o", os.devnull, "true"], capture_output=True).returncode != 0:
    print("tiff_pages_test: strace cannot trace here (ptrace refused); skipped")
    sys.exit(77)

with tempfile.TemporaryDirectory(dir=work) as tmp:
    model = json.load(open(demo_json))
    model["graphs"][0]["inputs"][0]["dimensions"] = [1, 1, 1, 1]
    model["graphs"][0]["outputs"][0]["dimensions"] = [1, 1, 1, 1]
    json.dump(model, open(os.path.join(tmp, "m.json"), "w"))
    if subprocess.run([ctx_tool, "build", "m.json", "-o", "m.ctx"], cwd=tmp).returncode != 0:
        sys.exit("tiff_pages_test: quorvix-ctx build failed")
    reads = {}
    for pages in (200, 800):
        with tifffile.TiffWriter(os.path.join(tmp, f"p{pages}.tif")) as t:
            for i in range(pages):
                t.write(np.full((1, 1), i, dtype=np.uint16), photometric="minisblack", metadata=None)
        r = subprocess.run([strace, "-f", "-c", "-e", "trace=pread64", "-o", "calls.txt", tool,
                            f"p{pages}.tif", "--context", "m.ctx", "-o", "o.raw", "--log-file", "l.log"],
                           cwd=tmp, capture_output=True, timeout=120)
        if r.returncode != 0:
            sys.exit(f"tiff_pages_test: the run of {pages} pages: exit {r.returncode}, {r.stderr[-400:]!r}")
        out = np.fromfile(os.path.join(tmp, "o.raw"), "<u2")
        if len(out) != pages:
            sys.exit(f"tiff_pages_test: {pages} pages gave {len(out)} frames")
        # "% time  seconds  usecs/call  calls  [errors]  syscall": the calls are the fourth.
        counted = [line.split() for line in open(os.path.join(tmp, "calls.txt"))]
        calls = [f[3] for f in counted if f and f[-1] == "pread64"]
        if not calls:
            sys.exit("tiff_pages_test: strace counted no pread64: " + open(os.path.join(tmp, "calls.txt")).read())
        reads[pages] = int(calls[0])
    growth = reads[800] / reads[200]
    print(f"tiff_pages_test: {reads[200]} reads for 200 pages, {reads[800]} for 800 ({growth:.2f} times)")
    # 4 times the pages, and a little for the fixed reads of a run: linear.
    if growth > 5:
        sys.exit(f"tiff_pages_test: FAIL: 4 times the pages made {growth:.2f} times the reads")
print("tiff_pages_test: all passed")
