#!/usr/bin/python3
"""How often quorvix-run against a baseline finds a planted slowdown, and how often it cries
wolf: the detection and false-alarm rates of --max-slowdown over seeded runs on this machine.

Two models are built with quorvix-ctx from the demo's description: A as it is, and B with
"extraMicroseconds" set to a share (--planted, default 10 %) of A's call as measured here first
(the median of a run of A alone). Then, for each seed:

  detection:   quorvix-run --baseline A --context B --max-slowdown 5 (exit 4: found)
  false alarm: quorvix-run --baseline A --context A' --max-slowdown 1 (exit 4: a false alarm),
               A' a second binary of A's own description, so that the two instances are as
               alike as two files can make them

each over --frames demo frames (default 300) with --seed (1 to --runs, default 100). Goals: found
in at least 95 of 100, a false alarm in at most 2 of 100. Prints the counts, the spread of the
shifts' lower bounds and the load average before and after; exit 0 when both goals are met, 1
when one is missed, 2 when a run fails in another way (its standard error is shown).

It measures the machine as much as the tool, so it is not part of the test suite: run it by hand
on a host build (a few minutes), e.g.

  scripts/baseline_detection.py build/host
"""
import argparse
import csv
import json
import os
import statistics
import subprocess
import sys
import tempfile

EXIT_GATE = 4


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build", help="a host build folder, or the folder of its quorvix-run and "
                                 "quorvix-ctx")
    p.add_argument("--runs", type=int, default=100, help="seeds of each kind (default 100)")
    p.add_argument("--frames", type=int, default=300, help="frames per run (default 300)")
    p.add_argument("--planted", type=float, default=10.0,
                   help="the planted slowdown, in percent of A's measured call (default 10)")
    p.add_argument("--max-slowdown", type=float, default=5.0,
                   help="the gate the planted slowdown must trip (default 5)")
    p.add_argument("--false-alarm-slowdown", type=float, default=1.0,
                   help="the gate identical models must not trip (default 1)")
    p.add_argument("--size", default="640x480",
                   help="the models' frame, WIDTHxHEIGHT (default 640x480, the demo's)")
    p.add_argument("--workers", type=int,
                   help="quorvix-run's --workers for the runs (default: quorvix-run's own)")
    p.add_argument("--keep", help="keep the models and the last runs' files in this folder")
    return p.parse_args()


def tool_path(build, name):
    # A build folder, or the folder of its programs.
    path = os.path.abspath(os.path.join(build, name))
    if not os.access(path, os.X_OK):
        path = os.path.abspath(os.path.join(build, "bin", name))
    if not os.access(path, os.X_OK):
        sys.exit(f"baseline_detection: no {path}; build the host preset first "
                 "(cmake --preset host && cmake --build --preset host -j4)")
    return path


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=600)


def fail(what, result):
    sys.exit(f"baseline_detection: {what} exited {result.returncode}:\n{result.stderr.strip()}")


def build_model(ctx_tool, demo_json, work, name, size, extra_microseconds=0):
    model = json.load(open(demo_json))
    width, height = size
    for graph in model["graphs"]:
        for tensor in graph["inputs"] + graph["outputs"]:
            tensor["dimensions"] = [1, height, width, 1]
    if extra_microseconds > 0:
        model["model"]["extraMicroseconds"] = extra_microseconds
    description = os.path.join(work, name + ".json")
    with open(description, "w") as f:
        json.dump(model, f)
    binary = os.path.join(work, name + ".ctx")
    result = run([ctx_tool, "build", description, "-o", binary], work)
    if result.returncode != 0:
        fail(f"quorvix-ctx build {description}", result)
    return binary


def median_call_us(tool, context, frames, run_options, work):
    result = run([tool, "--context", context, "--frames", str(frames), "--timings", "alone.csv"] +
                 run_options, work)
    if result.returncode != 0:
        fail("quorvix-run of A alone", result)
    with open(os.path.join(work, "alone.csv")) as f:
        return statistics.median(float(row["microseconds"]) for row in csv.DictReader(f))


def gated_runs(tool, baseline, subject, gate, args, work):
    """The seeds whose run exits 4, and each run's lower bound of the shift in % of A's median."""
    tripped, lows = [], []
    for seed in range(1, args.runs + 1):
        result = run([tool, "--baseline", baseline, "--context", subject, "--frames",
                      str(args.frames), "--seed", str(seed), "--max-slowdown", str(gate),
                      "--json", "run.json"] + args.run_options, work)
        if result.returncode not in (0, EXIT_GATE):
            fail(f"quorvix-run --baseline {baseline} --context {subject} --seed {seed}", result)
        if result.returncode == EXIT_GATE:
            tripped.append(seed)
        with open(os.path.join(work, "run.json")) as f:
            latency = json.load(f)["baseline"]["latency"]
        lows.append(100.0 * latency["shiftCi95Ms"][0] / latency["baselineMedianMs"])
    return tripped, lows


def spread(values):
    q = statistics.quantiles(values, n=20, method="inclusive")
    return (f"min {min(values):+.2f} %, 5th percentile {q[0]:+.2f} %, median "
            f"{statistics.median(values):+.2f} %, 95th {q[-1]:+.2f} %, max {max(values):+.2f} %")


def load():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    args = parse_args()
    if args.runs < 2:
        sys.exit("baseline_detection: --runs must be at least 2 (the spread needs two runs)")
    try:
        size = tuple(int(n) for n in args.size.split("x"))
        if len(size) != 2 or min(size) < 1:
            raise ValueError
    except ValueError:
        sys.exit(f"baseline_detection: --size {args.size} is not WIDTHxHEIGHT, e.g. 640x480")
    args.run_options = ["--workers", str(args.workers)] if args.workers else []
    tool = tool_path(args.build, "quorvix-run")
    ctx_tool = tool_path(args.build, "quorvix-ctx")
    demo_json = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models",
                             "demo.json")
    with tempfile.TemporaryDirectory() as scratch:
        work = os.path.abspath(args.keep) if args.keep else scratch
        os.makedirs(work, exist_ok=True)
        print(f"before: {load()}, {os.cpu_count()} CPUs; quorvix-run options "
              f"{' '.join(args.run_options) or '(none beyond the ones below)'}")
        a = build_model(ctx_tool, demo_json, work, "a", size)
        a_again = build_model(ctx_tool, demo_json, work, "a_again", size)
        call_us = median_call_us(tool, a, args.frames, args.run_options, work)
        extra = max(1, round(call_us * args.planted / 100))
        b = build_model(ctx_tool, demo_json, work, "b", size, extra)
        print(f"A's call at {size[0]}x{size[1]}: median {call_us:.1f} us over {args.frames} "
              f"frames; B plants extraMicroseconds {extra} ({100 * extra / call_us:.1f} %; the "
              "field is whole microseconds)")
        found, found_lows = gated_runs(tool, a, b, args.max_slowdown, args, work)
        print(f"planted slowdown found (exit 4 with --max-slowdown {args.max_slowdown:g}): "
              f"{len(found)} of {args.runs}")
        print(f"  lower bound of the shift: {spread(found_lows)}")
        missed = [s for s in range(1, args.runs + 1) if s not in found]
        if missed:
            print(f"  missed at seeds {missed}")
        alarms, alarm_lows = gated_runs(tool, a, a_again, args.false_alarm_slowdown, args, work)
        print(f"identical models gated (exit 4 with --max-slowdown {args.false_alarm_slowdown:g}): "
              f"{len(alarms)} of {args.runs}" + (f", at seeds {alarms}" if alarms else ""))
        print(f"  lower bound of the shift: {spread(alarm_lows)}")
        print(f"after: {load()}")
    # The goals are stated per 100 runs; for another count they scale.
    detection_met = len(found) >= 0.95 * args.runs
    false_alarms_met = len(alarms) <= 0.02 * args.runs
    print(f"goals: found in >= 95 %: {'met' if detection_met else 'MISSED'}; false alarms "
          f"<= 2 %: {'met' if false_alarms_met else 'MISSED'}")
    return 0 if detection_met and false_alarms_met else 1


if __name__ == "__main__":
    sys.exit(main())
