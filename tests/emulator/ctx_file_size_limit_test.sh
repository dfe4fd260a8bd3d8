#!/bin/sh
# quorvix-ctx under a file-size limit: the write fails with a line and exit 2, and no file, whole
# or hidden, is left (SIGXFSZ used to end the process with its temporary behind).
# Usage: ctx_file_size_limit_test.sh QUORVIX_CTX
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/ctx_fsize.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
echo '{"graphs": [{"name": "g"}], "payload": {"size": 4096}}' >"$dir/d.json"
# The limit is set in a subshell whose own output goes to a pipe, which the limit does not touch.
err=$( (ulimit -f 0; "$1" build "$dir/d.json" -o "$dir/m.ctx" 2>&1; echo "exit $?") | cat)
left=$(cd "$dir" && ls -A | grep -v '^d\.json$')
case "$err" in
  *"m.ctx: write failed: File too large"*"exit 2") ;;
  *) echo "expected the write's failure and exit 2, got: $err"; exit 1 ;;
esac
[ -z "$left" ] || { echo "left behind: $left"; exit 1; }
echo ok
