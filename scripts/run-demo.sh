#!/usr/bin/env bash
# Installs what the tool needs to build and run (not the test packages),
# builds it (run preset: build/run), starts the demo shop on 127.0.0.1 and
# opens the window pointed at it. Needs a desktop (DISPLAY or
# WAYLAND_DISPLAY). Closing the window, or Ctrl+C here, stops both. The shop
# listens on the built-in default 127.0.0.1:18080; when that port is taken it
# takes a free one and the window is pointed there through FUELCARD_SHOP_HOST.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  echo "run-demo: no desktop (DISPLAY is not set); the window needs one" >&2
  exit 1
fi

# Only the install needs root. Started as a user, it asks sudo for the
# missing packages; started with sudo, it builds and runs as the user who
# called it, so build/ stays theirs.
if [[ $(id -u) -eq 0 && -n "${SUDO_USER:-}" && "${SUDO_USER}" != root ]]; then
  scripts/install-deps.sh
  exec sudo -u "$SUDO_USER" env DISPLAY="${DISPLAY:-}" WAYLAND_DISPLAY="${WAYLAND_DISPLAY:-}" \
    XAUTHORITY="${XAUTHORITY:-}" XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-}" "$0" "$@"
fi
if [[ $(id -u) -ne 0 ]] && ! scripts/install-deps.sh --check 2>/dev/null; then
  echo "run-demo: installing the missing packages needs root: sudo scripts/install-deps.sh" >&2
  sudo scripts/install-deps.sh
fi
scripts/install-deps.sh
cmake --preset run
cmake --build --preset run -j "$(nproc)" --target fuelcard-monitor demo-shop

bin=build/run
port_file=$(mktemp)
shop_pid=
stop_shop() {
  if [[ -n "$shop_pid" ]]; then
    kill "$shop_pid" 2>/dev/null || true
    wait "$shop_pid" 2>/dev/null || true
  fi
  rm -f "$port_file"
}
trap stop_shop EXIT
trap 'exit 130' INT TERM

start_shop() {
  "$bin/demo/demo-shop" --port "$1" >"$port_file" &
  shop_pid=$!
  for _ in $(seq 100); do
    [[ -s "$port_file" ]] && return 0
    kill -0 "$shop_pid" 2>/dev/null || break
    sleep 0.05
  done
  wait "$shop_pid" 2>/dev/null || true
  shop_pid=
  return 1
}

if start_shop 18080; then
  unset FUELCARD_SHOP_HOST
else
  echo "run-demo: 127.0.0.1:18080 is taken; starting the demo shop on a free port" >&2
  start_shop 0 || { echo "run-demo: the demo shop did not start" >&2; exit 1; }
  export FUELCARD_SHOP_HOST="127.0.0.1:$(head -n1 "$port_file")"
fi
echo "run-demo: demo shop on 127.0.0.1:$(head -n1 "$port_file"); press 查询 in the window"

status=0
"$bin/app/qt/fuelcard-monitor" || status=$?
exit "$status"
