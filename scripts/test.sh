#!/usr/bin/env bash
# The whole test suite, from scratch: installs what is missing, then configures, builds and tests
# the host, host-asan and arm64 (under qemu-aarch64) presets one after another, and ends with one
# line "N passed, N failed" summed over the three. Exits non-zero if anything failed, including a
# preset that did not configure or build, or one that ran no test at all.
# Usage: scripts/test.sh [preset...]   (default: host host-asan arm64; QUORVIX_JOBS=N caps the
# build and test parallelism, which is otherwise the number of cores)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

presets=("$@")
(( ${#presets[@]} )) || presets=(host host-asan arm64)

setup_args=()
need_arm64=0
for p in "${presets[@]}"; do [[ "$p" == arm64 ]] && need_arm64=1; done
(( need_arm64 )) || setup_args+=(--no-arm64)
scripts/setup.sh "${setup_args[@]}" || { echo "test: setup failed"; echo "0 passed, 1 failed"; exit 1; }

jobs=${QUORVIX_JOBS:-$(nproc)}
passed=0
failed=0
summary=()

for preset in "${presets[@]}"; do
  echo
  echo "==== ${preset}: configure"
  rm -rf "build/${preset}"
  mkdir -p build
  log="build/${preset}.build.log"
  if ! cmake --preset "$preset" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "test: ${preset} did not configure (whole log: $log)"
    failed=$((failed + 1)); summary+=("${preset}: configure failed")
    continue
  fi
  echo "==== ${preset}: build"
  if ! cmake --build --preset "$preset" -j "$jobs" >>"$log" 2>&1; then
    grep -E -B2 -A12 'error|FAILED' "$log" | head -n 120
    echo "test: ${preset} did not build (whole log: $log)"
    failed=$((failed + 1)); summary+=("${preset}: build failed")
    continue
  fi
  echo "==== ${preset}: test"
  out="build/${preset}.ctest.log"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$out"
  # ctest's closing line: "97% tests passed, 1 tests failed out of 35".
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1)
  if [[ -z "$line" ]]; then
    echo "test: ${preset} ran no test"
    failed=$((failed + 1)); summary+=("${preset}: no test ran")
    continue
  fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  # ctest counts a skipped test among the passed ones; it is listed as "(Skipped)".
  s=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$out")
  passed=$((passed + t - f - s))
  failed=$((failed + f))
  summary+=("${preset}: $((t - f - s)) passed, ${f} failed, ${s} skipped")
done

echo
for s in "${summary[@]}"; do echo "  $s"; done
echo "${passed} passed, ${failed} failed"
(( failed == 0 ))
