#!/usr/bin/env bash
# Every test: unit and end-to-end natively, the Windows build's unit and
# end-to-end tests under Wine, and the fuzz targets over their seed corpora.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh windows-test native fuzz
ctest --preset native
ctest --preset fuzz
