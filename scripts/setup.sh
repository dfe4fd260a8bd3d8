#!/usr/bin/env bash
# Installs every Debian package the builds and tests need. Safe to run again: packages that are
# already there are left alone, and apt is only asked when something is missing.
# Usage: scripts/setup.sh [--no-arm64]
set -euo pipefail

want_arm64=1
[[ "${1:-}" == "--no-arm64" ]] && want_arm64=0

host_pkgs=(
  build-essential cmake ninja-build pkg-config git python3
  clang-14 libclang-rt-14-dev lld-14
  libgtest-dev libgmock-dev libbenchmark-dev
  android-liblog-dev nlohmann-json3-dev libcli11-dev libpng-dev
  valgrind
  # Test-only: independent checks of quorvix-run's SSIM (scikit-image, run by /usr/bin/python3),
  # of its report's numbers (numpy) and of its HTML report (a headless browser).
  python3-skimage python3-numpy chromium
  # For quorvix-png-compare only, the measurement behind quorvix-run's PNG settings.
  libspng-dev libdeflate-dev
)
arm64_pkgs=(
  g++-aarch64-linux-gnu qemu-user
  android-liblog-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libc6:arm64 libstdc++6:arm64
  libpng-dev:arm64
)

missing=()
is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

for p in "${host_pkgs[@]}"; do is_installed "$p" || missing+=("$p"); done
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
