#!/usr/bin/env bash
# The launcher's main job in check mode: a valid launch request gets the
# verdict, natively and as the Windows exe under Wine; a refused one gets its
# stage code and exit code 1.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "building (the first time takes a few minutes)..."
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
