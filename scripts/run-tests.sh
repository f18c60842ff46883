#!/usr/bin/env bash
# Every test: unit and end-to-end natively, the Windows build's unit and
# end-to-end tests under Wine, and the fuzz targets over their seed corpora.
# The release exe and the benchmarks are built too (not run), so that a broken
# release link or benchmark cannot land unseen.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh windows-test native fuzz windows native-release
ctest --preset native
ctest --preset fuzz
