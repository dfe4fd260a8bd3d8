#!/usr/bin/env bash
# The main job on a host: installs the packages the demo needs (scripts/setup.sh --demo: no
# browser, image-metric, sanitizer or cross package, which only the tests use), configures the
# host preset, builds only what the demo runs (the target demo: the library, the platform
# emulator, quorvix-run, quorvix-ctx and the demo model; no test or benchmark) and runs the
# imaging host quorvix-run with no arguments, which drives libquorvix_cdsp.so through Init,
# frames and Deinit on the demo model against the emulated DSP. Its frames are a test chart under
# a noise draw of each frame's own, as a camera's frames differ.
# It runs inside the binary folder, so its output image (quorvix-run-out.png) lands there and not
# in the source tree; scripts/test.sh builds elsewhere and leaves it there. For other runs call
# <binary folder>/bin/quorvix-run yourself (see the README).
# Usage: scripts/demo.sh [BINARY_DIR]   (default: build/host; any folder works; QUORVIX_JOBS=N caps
# the build's parallelism, which is otherwise the number of cores)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${1:-build/host}

scripts/setup.sh --demo
cmake --preset host -B "$build"
cmake --build "$build" -j "${QUORVIX_JOBS:-$(nproc)}" --target demo
cd "$build"
exec bin/quorvix-run
