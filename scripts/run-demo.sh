#!/usr/bin/env bash
# The launcher's main job. Check mode: a valid launch request gets the
# verdict, a refused one its stage code and exit code 1, natively and as the
# Windows exe under Wine. Session mode: a small core script runs in the
# sandbox through the launcher, our command runner and the real Node.js, and
# its output, an echoed input line and its exit code come back through the
# launcher, natively and under Wine.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
echo "building (the first time takes several minutes)..."
scripts/build.sh native-release windows >/dev/null || exit 1

native=build/native-release/bin/production-native-launch
exe=build/windows/bin/production-native-launch.exe
export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all
tests/e2e/wine-server.sh start
trap 'tests/e2e/wine-server.sh stop' EXIT

show() {
  local label=$1; shift
  echo "== $label"
  "$@"
  echo "(exit code $?)"
}
refused=$(sed 's/"networkPolicy":"loopback-only"/"networkPolicy":"Enabled"/' examples/request.json)

show "native, check mode, examples/request.json" "$native" --check-stdin <examples/request.json
show "Windows exe under Wine, check mode, examples/request.json" wine "$exe" --check-stdin <examples/request.json
show "native, a refused request (networkPolicy \"Enabled\")" "$native" --check-stdin <<<"$refused"
show "Windows exe under Wine, the same refused request" wine "$exe" --check-stdin <<<"$refused"
show "native, a wrong argument" "$native" --CHECK-STDIN </dev/null

# Session mode on a prepared machine. Wine has no local accounts and no
# logon, so under Wine the session runs the Windows build's copies in
# test-bin/, whose accounts and logon come from the machine's records;
# everything else in them is the same objects as the shipped exes.
echo "== native, session mode"
LAUNCH_E2E_BIN="$PWD/build/native-release/bin" build/native-release/bin/session-demo
echo "== Windows exes under Wine, session mode"
LAUNCH_E2E_BIN="$PWD/build/windows/test-bin" LAUNCH_E2E_WINE=1 build/native-release/bin/session-demo
