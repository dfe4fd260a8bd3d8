"""quorvix-run's outputs to standard output by any of its names: the samples of -o /dev/stdout
(/proc/self/fd/1, /dev/fd/1, the file standard output is redirected to) reach standard output
alone, byte for byte those of -o out.raw, while the run's text goes to stderr; --json and --report
the same; two outputs that reach standard output are refused before Init.

Usage: stdout_output_test.py QUORVIX_RUN QUORVIX_CTX DEMO_JSON WORK_DIR [LAUNCHER...]
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

tool, ctx_tool, demo_json, work = sys.argv[1:5]
launcher = sys.argv[5:]
failures = []
W, H = 9, 5


def check(ok, what):
    if not ok:
        failures.append(what)


def run(args, cwd, program=None, stdout=subprocess.PIPE):
    return subprocess.run(launcher + [program or tool] + args, cwd=cwd, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=120)


with tempfile.TemporaryDirectory(dir=work) as tmp:
    model = json.load(open(demo_json))
    model["graphs"][0]["inputs"][0]["dimensions"] = [1, H, W, 1]
    model["graphs"][0]["outputs"][0]["dimensions"] = [1, H, W, 1]
    json.dump(model, open(os.path.join(tmp, "m.json"), "w"))
    if run(["build", "m.json", "-o", "m.ctx"], tmp, ctx_tool).returncode != 0:
        sys.exit("stdout_output_test: quorvix-ctx build failed")
    # Two frames of a raw sequence: -o of a sequence's raw name holds both.
    frames = bytes((i * 37) % 256 for i in range(2 * W * H * 2))
    open(os.path.join(tmp, "in.raw"), "wb").write(frames)
    common = ["in.raw", "--width", str(W), "--height", str(H), "--context", "m.ctx",
              "--log-file", "library.log"]
    want = run(common + ["-o", "want.raw"], tmp)
    check(want.returncode == 0, f"the run into a file: exit {want.returncode}, {want.stderr[-300:]!r}")
    samples = open(os.path.join(tmp, "want.raw"), "rb").read()
    check(len(samples) == 2 * W * H * 2, f"want.raw has {len(samples)} bytes")
    text = want.stdout.decode()
    check("input: in.raw" in text, f"the run's text on stdout: {text!r}")

    for name in ("/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"):
        r = run(common + ["-o", name], tmp)
        check(r.returncode == 0, f"-o {name}: exit {r.returncode}, {r.stderr[-300:]!r}")
        check(r.stdout == samples, f"-o {name}: stdout holds {len(r.stdout)} bytes, "
              f"starting {r.stdout[:60]!r}, not the samples alone")
        check(b"input: in.raw" in r.stderr, f"-o {name}: the run's text is not on stderr")
    # Standard output redirected to the file that -o names: written in place, text and all kept
    # apart.
    with open(os.path.join(tmp, "same.raw"), "wb") as f:
        r = run(common + ["-o", "same.raw"], tmp, stdout=f)
    check(r.returncode == 0, f"-o same.raw > same.raw: exit {r.returncode}, {r.stderr[-300:]!r}")
    check(open(os.path.join(tmp, "same.raw"), "rb").read() == samples,
          "-o same.raw > same.raw: the file is not the samples alone")

    # The summary and the report by a name of standard output: their bytes alone.
    r = run(common + ["-o", "o.raw", "--json", "/dev/stdout"], tmp)
    try:
        check(json.loads(r.stdout)["tool"]["name"] == "quorvix-run", "--json /dev/stdout: the tool")
    except ValueError:
        check(False, f"--json /dev/stdout: stdout is no JSON: {r.stdout[:200]!r}")
    r = run(common + ["-o", "o.raw", "--report", "/dev/fd/1"], tmp)
    check(r.returncode == 0 and r.stdout.startswith(b"<!DOCTYPE html>") and r.stdout.rstrip().endswith(b"</html>"),
          f"--report /dev/fd/1: exit {r.returncode}, stdout {r.stdout[:80]!r}...{r.stdout[-40:]!r}")

    # Two of them would be mixed in one stream.
    r = run(common + ["-o", "/dev/stdout", "--json", "-"], tmp)
    check(r.returncode == 1 and r.stderr.decode().endswith(
          "\nquorvix-run: the summary (--json -) and the output (-o /dev/stdout) both go to standard "
          "output; give one of them a file\n") and b"QnnDspAlgoInit" not in r.stdout + r.stderr,
          f"two outputs to stdout: exit {r.returncode}, stderr {r.stderr[-300:]!r}")

for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print("stdout_output_test: all passed")
