#!/usr/bin/env bash
# The Windows build and its tests under Wine: builds the native helpers (demo
# shop, wire server) in the default build, cross-compiles the `windows` preset
# with their paths, then runs every Windows test under Wine in a fresh prefix of
# build/windows, on a virtual screen.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$(date +%s)

# The loopback servers the Wine tests talk to run natively.
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target demo-shop wire_server
cmake --preset windows -DFUELCARD_WIRE_SERVER="$PWD/build/default/tests/support/wire_server" \
      -DFUELCARD_DEMO_SHOP="$PWD/build/default/demo/demo-shop" >/dev/null
cmake --build --preset windows -j "$jobs"
built=$(date +%s)

export WINEPREFIX="$PWD/build/windows/wineprefix"
export LC_ALL=zh_CN.GBK WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"

# A virtual screen on a free display number.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb_pid=$!
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  rm -f "$display_file"
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  [[ -s "$display_file" ]] && break
  sleep 0.1
done
[[ -s "$display_file" ]] || { echo "test-windows: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$display_file")"

ctest --test-dir build/windows -j 8 --timeout 600 --output-on-failure --no-tests=error
ended=$(date +%s)
echo "test-windows: build $((built - started)) s, tests under Wine $((ended - built)) s," \
     "$(stat -c %s build/windows/app/win32/fuelcard-monitor.exe) bytes fuelcard-monitor.exe"
