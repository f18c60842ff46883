#!/usr/bin/env bash
# Every test: unit and end-to-end natively, the Windows build's unit and
# end-to-end tests under Wine, and the fuzz targets over their seed corpora.
# The release exe and the benchmarks are built too (not run), so that a broken
# release link or benchmark cannot land unseen. The tests run while those last
# builds compile: on a machine of two cores that keeps the whole run short.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh windows-test native

log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --preset native >"$log" 2>&1 &
tests=$!

built=0
scripts/build.sh fuzz windows native-release || built=$?
passed=0
wait "$tests" || passed=$?
cat "$log"
[ "$built" -eq 0 ] || { echo "a build failed" >&2; exit "$built"; }
[ "$passed" -eq 0 ] || exit "$passed"
ctest --preset fuzz
