#!/usr/bin/env bash
# `cmake --preset android-arm64` on a machine that lacks what a device build needs stops with our
# message naming what is missing as its only error: CMake adds nothing after it but its closing
# "Configuring incomplete" line, and no error of its own (a build program or compilers not found),
# which would send the reader the wrong way.
# Usage: android_preset_test.sh <source dir>
set -uo pipefail

source=$1
fail() { echo "android_preset_test: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvix-android-preset.XXXXXX")
trap 'rm -rf "$work"' EXIT
# An NDK folder that has the toolchain file where a real one has it, so that the checks after the
# NDK's are reached.
mkdir -p "$work/ndk/build/cmake" && touch "$work/ndk/build/cmake/android.toolchain.cmake"

# Each case: the name, ANDROID_NDK ("-" unset), the -D options, and what our message says.
cases=(
  "no NDK|-||ANDROID_NDK is not set"
  "NDK without its toolchain file|$work|-DQUORVIX_CDSPRPC_LIB=$work/none.so|ANDROID_NDK ($work) must be the top folder of an NDK"
  "no libcdsprpc.so|$work/ndk||QUORVIX_CDSPRPC_LIB is not set"
  "a libcdsprpc.so that is not there|$work/ndk|-DQUORVIX_CDSPRPC_LIB=$work/none.so|names $work/none.so, which does not exist"
)
cd "$source"
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name ndk option says <<<"$c"
  n=$((n + 1))
  env=(env -u ANDROID_NDK)
  [[ "$ndk" != - ]] && env+=(ANDROID_NDK="$ndk")
  # shellcheck disable=SC2086
  if "${env[@]}" cmake --preset android-arm64 -B "$work/build$n" $option >"$work/out" 2>"$work/err"; then
    fail "$name: the configure succeeded"
  fi
  # CMake's messages fold lines: compare with the whitespace joined.
  errors=$(tr -s ' \n' '  ' <"$work/err")
  [[ "$errors" == *"$says"* ]] || { cat "$work/err"; fail "$name: no line says '$says'"; }
  count=$(grep -c '^CMake Error' "$work/err")
  [[ "$count" == 1 ]] || { cat "$work/err"; fail "$name: $count errors, where ours should be the only one"; }
  echo "android_preset_test: $name: stopped with our message alone"
done
