#!/usr/bin/env bash
# Instructions that one frame costs, counted by valgrind's callgrind inside QnnDspAlgoProcess:
#   - those executed in the library's own object, libquorvix_cdsp.so (goal: at most 200);
#   - those of everything below Process except the skeleton (the library, the emulated RPC layer
#     and whatever C library code they call), at 3840x2160 against 1x1 (goal: ratio at most 1.01,
#     that is, the host side does not grow with the image).
# Each figure is the difference between a run of FEW and a run of MANY frames, divided by the
# difference of the counts, so that Init, the first frame's lazy binding and start-up cancel out.
#
# Usage: scripts/callgrind_frame.sh [BUILD_DIR] [--check]
#   BUILD_DIR  a host build with quorvix-frame-driver built, in any folder (default: the checkout's
#              build/host)
#   --check    exit 1 when a goal is missed
# Environment: QUORVIX_CG_FEW (default 3), QUORVIX_CG_MANY (default 11).
set -euo pipefail

build=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/host
check=0
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) build=$arg ;;
  esac
done

driver=$build/bin/quorvix-frame-driver
models=$build/tests/bench/models
few=${QUORVIX_CG_FEW:-3}
many=${QUORVIX_CG_MANY:-11}
for f in "$driver" "$models/frame_1x1.ctx" "$models/frame_4k.ctx"; do
  [[ -e "$f" ]] || { echo "callgrind_frame: $f is missing; build quorvix-frame-driver in $build" >&2; exit 2; }
done
command -v valgrind >/dev/null || { echo "callgrind_frame: valgrind is not installed" >&2; exit 2; }
(( many > few )) || { echo "callgrind_frame: QUORVIX_CG_MANY must exceed QUORVIX_CG_FEW" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run NAME MODEL WIDTH HEIGHT FRAMES: one callgrind run; runModel 0 keeps the skeleton's share a
# plain copy, which is excluded from the figures anyway.
run() {
  local out=$work/$1.out
  if ! valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect=QnnDspAlgoProcess \
      --compress-strings=no --compress-pos=no \
      "$driver" "$2" "$3" "$4" "$5" 0 >"$work/$1.log" 2>&1; then
    echo "callgrind_frame: the run $1 failed:" >&2
    tail -20 "$work/$1.log" >&2
    exit 2
  fi
}

run small_few "$models/frame_1x1.ctx" 1 1 "$few"
run small_many "$models/frame_1x1.ctx" 1 1 "$many"
run large_few "$models/frame_4k.ctx" 3840 2160 "$few"
run large_many "$models/frame_4k.ctx" 3840 2160 "$many"

python3 - "$work" "$few" "$many" "$check" <<'EOF'
import os, sys

work, few, many, check = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
LIBRARY, SKELETON = "libquorvix_cdsp.so", "libquorvix_skel.so"

def tally(path):
    """Self instructions of the library's object, self instructions of all objects, and the
    inclusive instructions of calls into the skeleton from outside it."""
    library = total = skeleton = 0
    ob = cob = ""
    in_call = False
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            if line.startswith("ob="):
                ob = line[3:]
            elif line.startswith("cob="):
                cob = line[4:]
            elif line.startswith("calls="):
                in_call = True
            elif line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if in_call:
                    callee = cob or ob
                    if os.path.basename(callee) == SKELETON and os.path.basename(ob) != SKELETON:
                        skeleton += cost
                    in_call = False
                    cob = ""
                else:
                    total += cost
                    if os.path.basename(ob) == LIBRARY:
                        library += cost
    return library, total, skeleton

def per_frame(name):
    lf, tf, sf = tally(os.path.join(work, name + "_few.out"))
    lm, tm, sm = tally(os.path.join(work, name + "_many.out"))
    n = many - few
    return (lm - lf) / n, ((tm - sm) - (tf - sf)) / n

lib_small, host_small = per_frame("small")
lib_large, host_large = per_frame("large")
ratio = host_large / host_small if host_small else float("inf")
print(f"instructions per frame in {LIBRARY}: {lib_small:.0f} at 1x1, {lib_large:.0f} at 3840x2160 (goal <= 200)")
print(f"instructions per frame below Process, skeleton excluded: {host_small:.0f} at 1x1, "
      f"{host_large:.0f} at 3840x2160, ratio {ratio:.4f} (goal <= 1.01)", flush=True)
if check and (lib_small > 200 or lib_large > 200 or ratio > 1.01):
    print("callgrind_frame: a goal is missed", file=sys.stderr)
    sys.exit(1)
EOF
