#!/usr/bin/env bash
# A device package, as far as a machine without the NDK can make one: the project configured as a
# device build (no emulator: the library links a given libcdsprpc.so, here the emulator's standing
# in for the device's) with this machine's compilers. Checks what differs from a host package:
#   - the archive holds exactly the device rows of archive_files.txt;
#   - the library loads the System library from /odm/lib64/libQnnSystem.so, as it is, and has no
#     RUNPATH; no installed file names the build tree or the folder of the libcdsprpc.so it linked;
#   - find_package(QuorvixCdsp) refuses without QUORVIX_CDSPRPC_LIB, saying so, and with it an
#     outside project links Quorvix::cdsp against that file.
# Usage: device_package_test.sh <source dir> <generator> <libcdsprpc.so> <archive_files.txt>
#        <folder of this machine's liblog.so>
set -euo pipefail

source=$1 generator=$2 cdsprpc=$3 list=$4 liblog_dir=$5
fail() { echo "device_package_test: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvix-device-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# The stand-in lies in a folder of its own, so that a path to it in a package can be told apart;
# beside it, the emulator's rpcmem declarations stand in for the platform's header.
mkdir device && cp "$cdsprpc" device/libcdsprpc.so && cp "$source/include/quorvix_rpcmem.h" device/

echo "== configure and build as a device build"
cmake -S "$source" -B build -G "$generator" -DCMAKE_BUILD_TYPE=Release -DQUORVIX_BUILD_EMULATOR=OFF \
  -DQUORVIX_BUILD_TESTS=OFF -DQUORVIX_BUILD_TOOLS=OFF -DQUORVIX_BUILD_BENCH=OFF \
  -DQUORVIX_CDSPRPC_LIB="$work/device/libcdsprpc.so" >build.log 2>&1 || { cat build.log; fail "did not configure"; }
cmake --build build >>build.log 2>&1 || { cat build.log; fail "did not build"; }

echo "== archive"
"$source/tests/consumer/package_test.sh" "$work/build" "$list" device Release

echo "== install"
cmake --install build --prefix "$work/prefix" >install.log 2>&1 || { cat install.log; fail "cmake --install failed"; }
lib=$work/prefix/lib/libquorvix_cdsp.so
grep -qaF /odm/lib64/libQnnSystem.so "$lib" || fail "the device library does not name /odm/lib64/libQnnSystem.so"
! grep -qaF quorvix-emu "$lib" || fail "the device library names the emulator's folder quorvix-emu"
! readelf -d "$lib" | grep -qE 'RUNPATH|RPATH' || fail "the device library has a RUNPATH: $(readelf -d "$lib" | grep -E 'RUNPATH|RPATH')"
for p in "$work/build" "$work/device"; do
  if named=$(grep -rlF "$p" "$work/prefix"); then fail "installed files name $p: $(echo $named)"; fi
done

echo "== find_package from an outside project"
args=(-S "$source/tests/consumer/project" -G "$generator" -DCMAKE_PREFIX_PATH="$work/prefix"
      -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)
if cmake "${args[@]}" -B refused >refused.log 2>&1; then fail "the device package was found without QUORVIX_CDSPRPC_LIB"; fi
grep -q "QUORVIX_CDSPRPC_LIB" refused.log || { cat refused.log; fail "the refusal does not name QUORVIX_CDSPRPC_LIB"; }
# Linux has no liblog on the linker's default path, where a device's sysroot has one.
cmake "${args[@]}" -B consumer -DQUORVIX_CDSPRPC_LIB="$work/device/libcdsprpc.so" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-rpath-link,$liblog_dir" -DCMAKE_C_FLAGS="-I$work/device" \
  >consumer.log 2>&1 || { cat consumer.log; fail "the consumer did not configure with QUORVIX_CDSPRPC_LIB"; }
cmake --build consumer >>consumer.log 2>&1 || { cat consumer.log; fail "the consumer did not build"; }
readelf -d consumer/imaging_host | grep -q 'NEEDED.*\[libcdsprpc.so\]' || fail "the consumer does not link libcdsprpc.so"
readelf -d consumer/imaging_host | grep -q 'NEEDED.*\[libquorvix_cdsp.so\]' || fail "the consumer does not link libquorvix_cdsp.so"
echo "device_package_test: passed"
