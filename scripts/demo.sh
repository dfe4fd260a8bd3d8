#!/usr/bin/env bash
# The main job on a host: installs the host packages, builds the host preset (library, platform
# emulator, tools) and runs the imaging host quorvix-run with no arguments, which drives
# libquorvix_cdsp.so through Init, frames and Deinit on the demo model against the emulated DSP.
# It runs inside build/host, so its output image (quorvix-run-out.png) lands there and not in the
# source tree. For other runs call build/host/bin/quorvix-run yourself (see the README).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/setup.sh --no-arm64
cmake --preset host
cmake --build --preset host -j "$(nproc)"
cd build/host
exec bin/quorvix-run
