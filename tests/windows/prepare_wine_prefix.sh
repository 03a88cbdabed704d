#!/usr/bin/env bash
# Makes the Wine prefix named by WINEPREFIX once: a fresh prefix, booted
# without add-on downloads. An existing prefix is left as it is.
set -euo pipefail
: "${WINEPREFIX:?}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}" WINEDEBUG="${WINEDEBUG:--all}"
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i
  wineserver -w
fi
