#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need. Safe to run again: packages that are
# already there are left alone, and apt is only asked when something is missing.
# Usage: scripts/setup.sh [--demo | --no-arm64]
#   (none)      everything: what the demo needs, what only the tests use, the arm64 cross build
#   --no-arm64  everything but the arm64 cross build
#   --demo      only what scripts/demo.sh needs: configure the host preset and build its target demo
set -euo pipefail

want_tests=1
want_arm64=1
case "${1:-}" in
  "") ;;
  --no-arm64) want_arm64=0 ;;
  --demo) want_tests=0; want_arm64=0 ;;
  *) echo "setup: unknown option '$1'; use --demo, --no-arm64 or nothing (everything)" >&2; exit 2 ;;
esac

# What the demo needs: the compiler and build tools, what the library, the emulator and the tools
# link, and the test and benchmark frameworks, which the host preset's configure looks for (it
# configures the tests; the demo builds none of them).
demo_pkgs=(
  build-essential cmake ninja-build pkg-config
  android-liblog-dev nlohmann-json3-dev libcli11-dev libpng-dev libtiff-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# What only the tests and benchmarks use.
test_pkgs=(
  git python3
  # The host-asan preset's compiler and sanitizer runtimes.
  clang-14 libclang-rt-14-dev lld-14
  # The instruction counts of scripts/callgrind_frame.sh.
  valgrind
  # Test-only: independent checks of quorvix-run's SSIM (scikit-image, run by /usr/bin/python3),
  # of its report's numbers (numpy), of its latency shift and Mann-Whitney test (scipy) and of
  # its HTML report (a headless browser).
  python3-skimage python3-numpy python3-scipy chromium
  # Test-only: an independent writer of the TIFF fixtures that quorvix-run reads.
  python3-tifffile
  # Test-only: the count of a TIFF sequence's file reads, which must grow with its pages alone.
  strace
  # For quorvix-png-compare only, the measurement behind quorvix-run's PNG settings.
  libspng-dev libdeflate-dev
)
arm64_pkgs=(
  g++-aarch64-linux-gnu qemu-user
  android-liblog-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libc6:arm64 libstdc++6:arm64
  libpng-dev:arm64 libtiff-dev:arm64
)

missing=()
is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

for p in "${demo_pkgs[@]}"; do is_installed "$p" || missing+=("$p"); done
if (( want_tests )); then
  for p in "${test_pkgs[@]}"; do is_installed "$p" || missing+=("$p"); done
fi
if (( want_arm64 )); then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "setup: adding the arm64 architecture to dpkg"
    dpkg --add-architecture arm64
    need_update=1
  fi
  for p in "${arm64_pkgs[@]}"; do is_installed "$p" || missing+=("$p"); done
fi

if (( ${#missing[@]} == 0 )) && [[ -z "${need_update:-}" ]]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
