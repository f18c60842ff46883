#!/usr/bin/env bash
# Starts (or stops) the one Wine server that the end-to-end tests share, so
# that each Windows process starts in well under a second. The prefix is made
# once and set to Windows 10, which the Windows build of Node.js requires.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEDEBUG=-all
case "${1:-}" in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1
      wine winecfg -v win10 >/dev/null 2>&1
    fi
    wineserver -p </dev/null >/dev/null 2>&1 || true  # already running is fine
    # The first start after a change of prefix or server can take many seconds
    # (the prefix is brought up to date); take that here, not in a test.
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
