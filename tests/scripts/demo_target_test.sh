#!/usr/bin/env bash
# The target demo, which scripts/demo.sh builds, makes exactly the programs, libraries and model
# that the demo runs, and nothing else of the tree (no test, no benchmark): the files that the
# commands Ninja would run for it write with -o (links and the model's build; objects aside).
# Usage: demo_target_test.sh <ninja> <binary dir>
set -euo pipefail

ninja=$1 build=$2
expected="bin/quorvix-ctx
bin/quorvix-run
lib/libquorvix_cdsp.so
lib/quorvix-emu/libQnnSystem.so
lib/quorvix-emu/libcdsprpc.so
lib/quorvix-emu/libquorvix_skel.so
share/quorvix/models/demo.ctx"
actual=$("$ninja" -C "$build" -t commands demo | grep -oE ' -o [^ ]+' | awk '{print $2}' |
         sed "s|^$build/||" | grep -v '\.o$' | sort -u)
if [[ "$actual" != "$expected" ]]; then
  diff -u <(echo "$expected") <(echo "$actual") || true
  echo "demo_target_test: the target demo builds other products than the demo runs (- expected, + built)" >&2
  exit 1
fi
echo "demo_target_test: the target demo builds the $(wc -l <<<"$actual") products the demo runs"
