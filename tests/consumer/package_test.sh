#!/usr/bin/env bash
# The archive cpack makes from a build holds exactly the files archive_files.txt lists for its kind
# of package, under one top folder named after the package.
# Usage: package_test.sh <binary dir> <archive_files.txt> <host|device> [build type]
set -euo pipefail

build=$1 list=$2 platform=$3 config=$(tr '[:upper:]' '[:lower:]' <<<"${4:-noconfig}")
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvix-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
archives=("$work"/*.tar.gz)
(( ${#archives[@]} == 1 )) && [[ -f "${archives[0]}" ]] || { echo "package_test: cpack made no single .tar.gz in $work" >&2; exit 1; }
top=$(basename "${archives[0]}" .tar.gz)
[[ "$top" == quorvix-cdsp-*-"$platform"-* ]] || { echo "package_test: archive $top is not a $platform package" >&2; exit 1; }

# Expected: every line of the list, the host-only ones only in a host package.
sed -e '/^#/d' -e '/^$/d' -e "s/<config>/$config/" "$list" |
  while read -r first rest; do
    if [[ "$first" != host ]]; then
      echo "$top/$first"
    elif [[ "$platform" == host ]]; then
      echo "$top/$rest"
    fi
  done | sort >"$work/expected"
tar tzf "${archives[0]}" | grep -v '/$' | sort >"$work/actual"
if ! diff -u "$work/expected" "$work/actual"; then
  echo "package_test: the archive's files differ from $list (- expected, + in the archive)" >&2
  exit 1
fi
echo "package_test: $(wc -l <"$work/actual") files in ${top}.tar.gz, as listed"
