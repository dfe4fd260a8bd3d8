"""A slowdown planted with quorvix-ctx reaches every frame of a quorvix-run run, through the
System library and the library's Init, and changes the speed only: a model with
"extraMicroseconds": 20000 takes at least 20 ms a frame in the run's own timings, and its outputs
are those of the same model without it, byte for byte. Only a lower bound on the time: a busy
machine may make any frame longer.

Usage: planted_slowdown_test.py QUORVIX_RUN QUORVIX_CTX DEMO_JSON WORK_DIR [LAUNCHER...]
"""
import csv
import json
import os
import subprocess
import sys
import tempfile

tool, ctx_tool, demo_json, work = sys.argv[1:5]
launcher = sys.argv[5:]
EXTRA_MICROSECONDS = 20000
FRAMES = 4


def run(args, cwd):
    result = subprocess.run(launcher + args, cwd=cwd, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        sys.exit(f"{' '.join(args)} -> {result.returncode}\n{result.stderr}")
    return result


def build(tmp, name, extra):
    model = json.load(open(demo_json))
    for graph in model["graphs"]:
        for tensor in graph["inputs"] + graph["outputs"]:
            tensor["dimensions"] = [1, 48, 64, 1]  # small frames: the model's own work is short
    if extra is not None:
        model["model"]["extraMicroseconds"] = extra
    path = os.path.join(tmp, name + ".json")
    json.dump(model, open(path, "w"))
    run([ctx_tool, "build", path, "-o", os.path.join(tmp, name + ".ctx")], tmp)
    return name + ".ctx"


def frames(tmp, context, name):
    run([tool, "--context", context, "--frames", str(FRAMES), "-o", name + "-%d.pgm",
         "--timings", name + ".csv"], tmp)
    with open(os.path.join(tmp, name + ".csv")) as f:
        times = [float(row["microseconds"]) for row in csv.DictReader(f)]
    outputs = [open(os.path.join(tmp, f"{name}-{i}.pgm"), "rb").read() for i in range(FRAMES)]
    return times, outputs


with tempfile.TemporaryDirectory(dir=work) as tmp:
    plain_times, plain_outputs = frames(tmp, build(tmp, "plain", None), "plain")
    slow_times, slow_outputs = frames(tmp, build(tmp, "slow", EXTRA_MICROSECONDS), "slow")

failures = []
if len(slow_times) != FRAMES or len(plain_times) != FRAMES:
    failures.append(f"timings of {len(plain_times)} and {len(slow_times)} frames, not {FRAMES} each")
short = [t for t in slow_times if t < EXTRA_MICROSECONDS]
if short:
    failures.append(f"frames shorter than the planted {EXTRA_MICROSECONDS} us: {short} of {slow_times}")
if slow_outputs != plain_outputs:
    failures.append("the planted slowdown changed the outputs")
if failures:
    sys.exit("\n".join(failures))
print(f"frames of the planted model: {slow_times} us; without it: {plain_times} us")
