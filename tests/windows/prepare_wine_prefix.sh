#!/usr/bin/env bash
# Makes the Wine prefix named by WINEPREFIX once: a fresh prefix, booted
# without add-on downloads, where a program that crashes ends with a
# backtrace on its stderr instead of waiting for a click on the crash dialog
# (on the tests' virtual screen nobody clicks). An existing prefix is left
# as it is.
set -euo pipefail
: "${WINEPREFIX:?}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}" WINEDEBUG="${WINEDEBUG:--all}"
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
  wineserver -w
fi
