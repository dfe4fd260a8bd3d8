#!/usr/bin/env bash
# The whole test suite, from scratch: installs what is missing, then configures, builds and tests
# the host, host-asan and arm64 (under qemu-aarch64) presets one after another, each in a folder of
# its own, build/test/<preset>, and the host preset once more in a fresh folder outside build/ (a
# build must not depend on where its binary folder is). build/host is the demo's (scripts/demo.sh)
# and is left as it is, pictures included; a run that changes it counts as a failure. It ends with
# one line "N passed, N failed, N skipped" summed over all runs, and exits non-zero if anything
# failed, including a run that did not configure or build, or one that ran no test at all.
# By default it also proves that every CMake build type builds with warnings as errors: the run
# outside build/ is a Release build (its purpose, a folder anywhere, holds for any type), and
# MinSizeRel is compiled, without linking or testing, with gcc and with clang (see build_only
# below); each such build counts as one passed, or failed.
# Usage: scripts/test.sh [preset...]   (default: host host-asan arm64, then host outside build/;
# naming presets runs only those, in build/test/<preset>. QUORVIX_JOBS=N caps the build and test
# parallelism, which is otherwise the number of cores)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

presets=("$@")
outside=""
if (( ${#presets[@]} == 0 )); then
  presets=(host host-asan arm64)
  outside=$(mktemp -d "${TMPDIR:-/tmp}/quorvix-outside.XXXXXX")
  trap 'rm -rf "$outside"' EXIT
fi
tests=build/test
# Each run: "<preset> <binary folder> <label> [cmake argument...]".
runs=()
for p in "${presets[@]}"; do runs+=("$p $tests/$p $p"); done
[[ -n "$outside" ]] && runs+=("host $outside/host host-outside -DCMAKE_BUILD_TYPE=Release")
# The build types no run tests: MinSizeRel with gcc, whose flow-dependent warnings
# (-Wclobbered, -Wmaybe-uninitialized, -Wmismatched-new-delete) change with the optimiser, and
# with clang, whose warnings do not depend on it (so one optimised type of clang's stands for
# both). Debug is host-asan's, RelWithDebInfo host's and arm64's, Release host-outside's.
# Each: "<label> <cmake argument...>".
build_only=()
if [[ -n "$outside" ]]; then
  build_only+=("host-minsizerel-gcc -DCMAKE_BUILD_TYPE=MinSizeRel")
  build_only+=("host-minsizerel-clang -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14")
fi

# The demo's folder as it is now: every file with its size and modification time.
demo_dir=build/host
demo_listing() { [[ -d "$demo_dir" ]] && find "$demo_dir" -printf '%P %s %T@\n' | sort; }
demo_before=$(demo_listing)

setup_args=()
need_arm64=0
for p in "${presets[@]}"; do [[ "$p" == arm64 ]] && need_arm64=1; done
(( need_arm64 )) || setup_args+=(--no-arm64)
scripts/setup.sh "${setup_args[@]}" || { echo "test: setup failed"; echo "0 passed, 1 failed, 0 skipped"; exit 1; }

jobs=${QUORVIX_JOBS:-$(nproc)}
passed=0
failed=0
skipped=0
summary=()

# The test preset's settings as ctest arguments, one per line, and its environment as lines
# "env NAME=VALUE".
preset_test_args() {
  /usr/bin/python3 - "$1" <<'PY'
import json, sys
presets = {p["name"]: p for p in json.load(open("CMakePresets.json"))["testPresets"]}
p = presets[sys.argv[1]]
if p.get("output", {}).get("outputOnFailure"):
    print("--output-on-failure")
timeout = p.get("execution", {}).get("timeout")
if timeout:
    print("--timeout"); print(timeout)
for name, value in p.get("environment", {}).items():
    print(f"env {name}={value}")
PY
}

for run in "${runs[@]}"; do
  read -r preset dir label cmake_args <<<"$run"
  read -r -a cmake_args <<<"${cmake_args:-}"
  start=$SECONDS
  echo
  echo "==== ${label}: configure (${dir})"
  rm -rf "$dir"
  mkdir -p "$tests"
  log="$tests/${label}.build.log"
  if ! cmake --preset "$preset" -B "$dir" "${cmake_args[@]}" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "test: ${label} did not configure (whole log: $log)"
    failed=$((failed + 1)); summary+=("${label}: configure failed")
    continue
  fi
  echo "==== ${label}: build"
  if ! cmake --build "$dir" -j "$jobs" >>"$log" 2>&1; then
    grep -E -B2 -A12 'error|FAILED' "$log" | head -n 120
    echo "test: ${label} did not build (whole log: $log)"
    failed=$((failed + 1)); summary+=("${label}: build failed")
    continue
  fi
  echo "==== ${label}: test"
  out="$tests/${label}.ctest.log"
  # Not "ctest --preset": with a preset, ctest tests the preset's own binary folder whatever
  # --test-dir says, so a run outside build/ would test another folder or none. The preset's
  # environment, timeout and output setting are taken from CMakePresets.json instead.
  preset_test_args "$preset" >"$tests/${label}.ctest.args" || {
    echo "test: no test preset $preset in CMakePresets.json"
    failed=$((failed + 1)); summary+=("${label}: no test preset"); continue
  }
  ctest_args=(); ctest_env=()
  while IFS= read -r a; do
    if [[ "$a" == "env "* ]]; then ctest_env+=("${a#env }"); else ctest_args+=("$a"); fi
  done <"$tests/${label}.ctest.args"
  env "${ctest_env[@]}" ctest --test-dir "$dir" -j "$jobs" "${ctest_args[@]}" 2>&1 | tee "$out"
  # ctest's closing line: "97% tests passed, 1 tests failed out of 35".
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1)
  if [[ -z "$line" ]]; then
    echo "test: ${label} ran no test"
    failed=$((failed + 1)); summary+=("${label}: no test ran")
    continue
  fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  # ctest counts a skipped test among the passed ones; it is listed as "(Skipped)".
  s=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$out")
  passed=$((passed + t - f - s))
  failed=$((failed + f))
  skipped=$((skipped + s))
  summary+=("${label}: $((t - f - s)) passed, ${f} failed, ${s} skipped ($((SECONDS - start)) s)")
done

# Build-only runs: every object file of the host tree, compiled with the type's flags and
# -Werror. A warning is all that a build type can add to what the tested runs build, and it comes
# from the compiler, so the links, the generated models and the tests are left out.
for run in "${build_only[@]}"; do
  read -r label cmake_args <<<"$run"
  read -r -a cmake_args <<<"$cmake_args"
  dir=$tests/$label
  start=$SECONDS
  echo
  echo "==== ${label}: configure and compile (${dir})"
  rm -rf "$dir"
  mkdir -p "$tests"
  log="$tests/${label}.build.log"
  if ! cmake --preset host -B "$dir" "${cmake_args[@]}" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "test: ${label} did not configure (whole log: $log)"
    failed=$((failed + 1)); summary+=("${label}: configure failed")
    continue
  fi
  objects=$(ninja -C "$dir" -t targets all 2>>"$log" | sed -n 's/^\(.*\.o\): .*/\1/p')
  if [[ -z "$objects" ]]; then
    echo "test: ${label} has no object file to compile (whole log: $log)"
    failed=$((failed + 1)); summary+=("${label}: no object file found"); continue
  fi
  # shellcheck disable=SC2086 # one argument per object file
  if ! ninja -C "$dir" -j "$jobs" $objects >>"$log" 2>&1; then
    grep -E -B2 -A12 'error|FAILED' "$log" | head -n 120
    echo "test: ${label} did not build (whole log: $log)"
    failed=$((failed + 1)); summary+=("${label}: build failed")
    continue
  fi
  passed=$((passed + 1))
  summary+=("${label}: built, $(wc -w <<<"$objects") object files ($((SECONDS - start)) s)")
done

if [[ "$(demo_listing)" != "$demo_before" ]]; then
  failed=$((failed + 1))
  summary+=("the demo's folder $demo_dir changed during the runs: the tests must leave it alone")
fi

echo
for s in "${summary[@]}"; do echo "  $s"; done
echo "${passed} passed, ${failed} failed, ${skipped} skipped"
(( failed == 0 ))
