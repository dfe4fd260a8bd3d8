#!/usr/bin/env bash
# The installed package, as an outside build and its users meet it:
#   1. `cmake --install` into a fresh prefix; no installed file names the build tree, the library's
#      SONAME is libquorvix_cdsp.so and every RUNPATH entry of ours is $ORIGIN-relative;
#   2. the prefix is moved as a whole; the installed quorvix-run runs the installed demo model with
#      no environment variable, and (host builds) the library loads by itself;
#   3. tests/consumer/project, a project of its own, finds the package there with
#      find_package(QuorvixCdsp CONFIG), builds a minimal imaging host in C and runs it;
#   4. (host builds) the same program built with plain cc and pkg-config's flags alone.
# Usage: install_test.sh <binary dir> <source dir> <generator> <toolchain file or -> [launcher...]
# The launcher (a cross build's emulator, e.g. qemu-aarch64 with its arguments) starts the
# installed programs; without one the programs run directly and step 4 runs too.
set -euo pipefail

build=$1 source=$2 generator=$3 toolchain=$4
shift 4
launcher=("$@")

fail() { echo "install_test: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvix-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "== install into a fresh prefix"
cmake --install "$build" --prefix "$work/prefix" >install.log 2>&1 || { cat install.log; fail "cmake --install failed"; }
if named=$(grep -rlF "$build" "$work/prefix"); then
  fail "installed files name the build tree $build: $(echo $named)"
fi
soname=$(readelf -d "$work/prefix/lib/libquorvix_cdsp.so" | sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p')
[[ "$soname" == libquorvix_cdsp.so ]] || fail "lib/libquorvix_cdsp.so has SONAME '$soname', expected libquorvix_cdsp.so"
while IFS= read -r f; do
  runpath=$(readelf -d "$f" 2>/dev/null | sed -nE 's/.*\((RUNPATH|RPATH)\).*\[(.*)\]/\2/p')
  IFS=: read -r -a entries <<<"$runpath"
  for e in "${entries[@]}"; do
    # Entries outside the project are the system's (Debian's liblog folder), never a prefix path.
    [[ "$e" == '$ORIGIN'* || "$e" == /usr/* ]] || fail "${f#$work/prefix/} has RUNPATH entry '$e'"
  done
done < <(find "$work/prefix" -type f \( -name '*.so' -o -path '*/bin/*' \))

echo "== move the prefix; installed quorvix-run on the installed demo model"
mv "$work/prefix" "$work/moved"
p=$work/moved
env -u LD_LIBRARY_PATH "${launcher[@]}" "$p/bin/quorvix-run" >run.out 2>run.err || { cat run.out run.err; fail "the installed quorvix-run failed"; }
grep -q "^demo: 640x480 test chart .*, model $p/share/quorvix/models/demo.ctx\$" run.out || { cat run.out; fail "quorvix-run did not take the installed demo model"; }
grep -q "^QnnDspAlgoInit -> 0 " run.out || { cat run.out run.err; fail "Init failed from the moved prefix"; }

if (( ${#launcher[@]} == 0 )); then
  # A process that loads the library alone, as a pipeline's dlopen does: nothing else of the
  # platform is loaded yet, so the library's own RUNPATH must find the emulator's libcdsprpc.so.
  env -u LD_LIBRARY_PATH python3 -c 'import ctypes, sys; ctypes.CDLL(sys.argv[1])' "$p/lib/libquorvix_cdsp.so" \
    || fail "lib/libquorvix_cdsp.so does not load by itself from the moved prefix"
fi

echo "== find_package(QuorvixCdsp CONFIG) from an outside project"
args=(-S "$source/tests/consumer/project" -B "$work/consumer" -G "$generator" -DCMAKE_PREFIX_PATH="$p"
      -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)
[[ "$toolchain" != - ]] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${args[@]}" >consumer.log 2>&1 || { cat consumer.log; fail "the consumer project did not configure"; }
cmake --build "$work/consumer" >>consumer.log 2>&1 || { cat consumer.log; fail "the consumer project did not build"; }
env -u LD_LIBRARY_PATH "${launcher[@]}" "$work/consumer/imaging_host" "$p/share/quorvix/models/demo.ctx" 640 480 \
  >host.out 2>host.err || { cat host.out host.err; fail "the CMake-built imaging host failed"; }
cat host.out

if (( ${#launcher[@]} == 0 )); then
  echo "== cc \$(pkg-config --cflags --libs quorvix-cdsp)"
  flags=$(PKG_CONFIG_PATH="$p/lib/pkgconfig" pkg-config --cflags --libs quorvix-cdsp) || fail "pkg-config does not know quorvix-cdsp"
  # shellcheck disable=SC2086
  cc -Wall -Wextra -Werror "$source/tests/consumer/project/imaging_host.c" -o imaging_host_pc $flags \
    || fail "cc with pkg-config's flags ($flags) failed"
  LD_LIBRARY_PATH="$p/lib:$p/lib/quorvix-emu" ./imaging_host_pc "$p/share/quorvix/models/demo.ctx" 640 480 \
    >pc.out 2>pc.err || { cat pc.out pc.err; fail "the pkg-config-built imaging host failed"; }
  cat pc.out
fi
echo "install_test: passed"
