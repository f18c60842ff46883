#!/usr/bin/env bash
# Fails, saying how to make it, when the Windows build that the native tests
# were configured to run under Wine is not there.
set -euo pipefail
dir="${1:?usage: $0 WINDOWS_TEST_BIN_DIR}"
for program in production-native-launch quarn-command-runner quarn-windows-sandbox-setup sandbox-policy unit_os; do
  if [ ! -f "$dir/$program.exe" ]; then
    echo "no Windows build: $dir/$program.exe is missing; run scripts/build.sh windows first," >&2
    echo "or configure the native build with -DLAUNCH_WINDOWS_EXE_DIR= to leave the Windows tests out" >&2
    exit 1
  fi
done
