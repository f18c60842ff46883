#!/usr/bin/env bash
# Configures and builds the given presets; "native" also learns where the
# Windows test build put its programs, so that its tests run them under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in "$@"; do
  extra=()
  if [ "$preset" = native ] && [ -d build/windows-test/bin ]; then
    extra=(-DLAUNCH_WINDOWS_EXE_DIR="$PWD/build/windows-test/bin")
  fi
  cmake --preset "$preset" "${extra[@]}" >/dev/null
  cmake --build --preset "$preset"
done
