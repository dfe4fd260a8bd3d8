"""quorvix-run's memory estimate counts what libtiff holds while a worker decodes a TIFF page: the
stored bytes of the file's largest strip (tifffile's own table of them is the oracle) and the
codec's tables, on each reading worker. Under an address-space limit too low for the run, the
refusal before Init lists that part with its figures.

Usage: tiff_memory_test.py QUORVIX_RUN QUORVIX_CTX DEMO_JSON WORK_DIR
"""
import json
import os
import re
import resource
import subprocess
import sys
import tempfile

import numpy as np
import tifffile

tool, ctx_tool, demo_json, work = sys.argv[1:5]
failures = []
W, H = 512, 256


def check(ok, what):
    if not ok:
        failures.append(what)


def bytes_text(n):
    """As quorvix-run prints a size."""
    if n >= 10_000_000_000:
        return f"{n / 1e9:.0f} GB"
    if n >= 1_000_000_000:
        return f"{n / 1e9:.1f} GB"
    if n >= 1_000_000:
        return f"{n / 1e6:.0f} MB"
    if n >= 1_000:
        return f"{n / 1e3:.0f} KB"
    return f"{n} bytes"


def limited(megabytes):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return apply


with tempfile.TemporaryDirectory(dir=work) as tmp:
    model = json.load(open(demo_json))
    model["graphs"][0]["inputs"][0]["dimensions"] = [1, H, W, 1]
    model["graphs"][0]["outputs"][0]["dimensions"] = [1, H, W, 1]
    json.dump(model, open(os.path.join(tmp, "m.json"), "w"))
    if subprocess.run([ctx_tool, "build", "m.json", "-o", "m.ctx"], cwd=tmp).returncode != 0:
        sys.exit("tiff_memory_test: quorvix-ctx build failed")
    # Noise does not compress: each page is one Deflate strip of a little more than its samples,
    # the second page's the largest.
    rng = np.random.default_rng(3)
    pages = [rng.integers(0, 256, (H, W), dtype=np.uint16), rng.integers(0, 65536, (H, W), dtype=np.uint16)]
    with tifffile.TiffWriter(os.path.join(tmp, "p.tif")) as t:
        for p in pages:
            t.write(p, compression="zlib", photometric="minisblack", rowsperstrip=H)
    with tifffile.TiffFile(os.path.join(tmp, "p.tif")) as t:
        largest = max(max(page.databytecounts) for page in t.pages)
    per_reader = largest + (1 << 20)  # the codec's tables, as counted
    r = subprocess.run([tool, "p.tif", "--context", "m.ctx", "--workers", "3", "-o", "o.raw",
                        "--log-file", "l.log"], cwd=tmp, capture_output=True, timeout=60,
                       preexec_fn=limited(64))
    err = r.stderr.decode(errors="replace")
    # Two pages: two readers at most, whatever --workers says.
    part = (f"the TIFF decoder's strip or tile buffers ({bytes_text(per_reader)} on each of 2 "
            f"reading workers) {bytes_text(2 * per_reader)}")
    check(r.returncode == 1 and err.startswith("quorvix-run: the run needs about ") and part in err,
          f"exit {r.returncode}; the line does not list {part!r}: {err!r}")
    check(not os.path.exists(os.path.join(tmp, "o.raw")), "o.raw was written")

for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print("tiff_memory_test: all passed")
