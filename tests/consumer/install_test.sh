#!/usr/bin/env bash
# The installed package, as an outside build and its users meet it:
#   1. `cmake --install` into a fresh prefix; no installed file names the build tree, the library's
#      SONAME is libquorvix_cdsp.so and every RUNPATH entry of ours is $ORIGIN-relative;
#   2. the prefix is moved as a whole; the installed quorvix-run runs the installed demo model with
#      no environment variable, and (host builds) the library loads by itself;
#   3. tests/consumer/project, a project of its own, finds the package there with
#      find_package(QuorvixCdsp CONFIG), builds a minimal imaging host in C and runs it;
#   4. (host builds) the same program built with plain cc and pkg-config's flags alone;
#   5. the installed pages: every relative link resolves inside the prefix, and (host builds) every
#      C block of the integration guide builds with -Wall -Wextra -Werror and runs, a program on
#      the demo model in the emulator's strict mode, a recipe in doc_recipes_driver.c; the
#      guide's own commands build and run its imaging host, with the moved prefix for theirs.
# The library's one dependency outside the package, Debian's liblog.so.0 (package android-liblog),
# is listed by the library and found through its RUNPATH in the moved prefix (step 2).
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

echo "== the library's liblog.so.0, found where its RUNPATH says, from Debian's android-liblog"
lib=$p/lib/libquorvix_cdsp.so
readelf -d "$lib" | grep -q 'NEEDED.*\[liblog\.so\.0\]' || fail "lib/libquorvix_cdsp.so does not list liblog.so.0"
runpath=$(readelf -d "$lib" | sed -nE 's/.*\((RUNPATH|RPATH)\).*\[(.*)\]/\2/p')
liblog=""
IFS=: read -r -a entries <<<"$runpath"
for e in "${entries[@]}"; do
  [[ -e "${e/\$ORIGIN/$p/lib}/liblog.so.0" ]] && { liblog=${e/\$ORIGIN/$p/lib}/liblog.so.0; break; }
done
[[ -n "$liblog" ]] || fail "no RUNPATH entry of lib/libquorvix_cdsp.so ($runpath) holds liblog.so.0"
owner=$(dpkg -S "$(readlink -f "$liblog")" 2>/dev/null | cut -d: -f1) || true
[[ "$owner" == android-liblog ]] || fail "$liblog comes from '${owner:-no package}', not android-liblog, which the docs name"
if (( ${#launcher[@]} == 0 )); then
  found=$(env -u LD_LIBRARY_PATH ldd "$lib" | sed -nE 's/^\s*liblog\.so\.0 => (\S+).*/\1/p')
  [[ "$found" == "$liblog" ]] || fail "the loader finds liblog.so.0 at '${found:-nowhere}', not $liblog"
fi
echo "$liblog, from $owner"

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

echo "== the installed pages"
python3 "$source/tests/consumer/doc_links.py" "$p/share/doc" || fail "a link of the installed pages does not resolve"
if (( ${#launcher[@]} == 0 )); then
  driver=$source/tests/consumer/doc_recipes_driver.c
  programs=$(python3 "$source/tests/consumer/doc_snippets.py" snippets "$driver" "$p/share/doc/quorvix-cdsp/integration.md") \
    || fail "the guide's C blocks could not be gathered"
  cp "$driver" snippets/
  export LD_LIBRARY_PATH="$p/lib:$p/lib/quorvix-emu" QUORVIX_EMU_STRICT=1
  for c in $programs doc_recipes_driver.c; do
    # shellcheck disable=SC2086
    cc -Wall -Wextra -Werror "snippets/$c" -o "snippets/${c%.c}" $flags || fail "the guide's $c does not build: $(cat "snippets/$c")"
  done
  for c in $programs; do
    "snippets/${c%.c}" "$p/share/quorvix/models/demo.ctx" 640 480 >snippet.out 2>snippet.err \
      || { cat "snippets/$c" snippet.out snippet.err; fail "the guide's $c failed"; }
    tail -n 1 snippet.out
  done
  # The guide's commands that build and run its imaging_host.c, as a reader types them, in a
  # shell with nothing of the test's environment but strict mode.
  commands=$(awk '/^```sh$/ {on = 1; block = ""; next} on && /^```$/ {on = 0; if (block ~ /imaging_host\.c/) print block; next} on {block = block $0 "\n"}' \
    "$p/share/doc/quorvix-cdsp/integration.md")
  [[ -n "$commands" ]] || fail "the guide has no sh block that builds imaging_host.c"
  [[ "$commands" == */opt/quorvix* ]] || fail "the guide's commands name no prefix /opt/quorvix to put the package's in place of: $commands"
  host=$(grep -l '^/\* imaging_host\.c' snippets/program_*.c) || fail "the guide has no C block imaging_host.c"
  mkdir reader && cp "$host" reader/imaging_host.c
  (cd reader && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH QUORVIX_EMU_STRICT=1 \
     bash -euo pipefail -c "${commands//\/opt\/quorvix/$p}") >reader.out 2>reader.err \
    || { echo "$commands"; cat reader.out reader.err; fail "the guide's commands for imaging_host.c failed"; }
  grep -qx 'imaging_host: 0 of 10 frames failed' reader.out || { cat reader.out reader.err; fail "the guide's commands did not run imaging_host to its end"; }
  cat reader.out
  # The DSP restarts after every third frame call: the recipe recovers some frames.
  QUORVIX_EMU_RESTART_EVERY=3 snippets/doc_recipes_driver "$p/share/quorvix/models/demo.ctx" 640 480 8 \
    >recipes.out 2>recipes.err || { cat snippets/recipes.c recipes.out recipes.err; fail "the guide's recipes failed"; }
  grep -q "qnndsp_singleThread failed" recipes.err || { cat recipes.out recipes.err; fail "no frame met a DSP restart"; }
  tail -n 1 recipes.out
  unset LD_LIBRARY_PATH QUORVIX_EMU_STRICT
fi
echo "install_test: passed"
