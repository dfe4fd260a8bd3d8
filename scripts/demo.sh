#!/usr/bin/env bash
# The main job on a host: installs the host packages, builds the host preset (library, platform
# emulator, tools) and runs the imaging host quorvix-run, which drives libquorvix_cdsp.so through
# init, frames and teardown against the emulated DSP.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/setup.sh --no-arm64
cmake --preset host
cmake --build --preset host -j "$(nproc)"
exec build/host/bin/quorvix-run "$@"
