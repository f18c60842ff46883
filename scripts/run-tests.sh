#!/usr/bin/env bash
# Every test: unit and end-to-end natively, the Windows build's unit and
# end-to-end tests under Wine, and the fuzz targets over their seed corpora
# (replayed by the native sanitizer build; the clang fuzz build is for
# fuzzing sessions, see tests/fuzz/CMakeLists.txt).
# The Windows build is the one whose exes ship, with its test programs beside
# them; the benchmarks build (not run) in the native build, so that a broken
# benchmark cannot land unseen.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh windows native
ctest --preset native
