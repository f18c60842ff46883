#!/usr/bin/env bash
# Configures and builds the given presets. Build "windows" before "native":
# the native tests run the Windows build's test programs under Wine, and fail
# loudly when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in "$@"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
