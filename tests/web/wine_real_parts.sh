#!/usr/bin/env bash
# Runs a command (the Wine connection tests) while real parts run natively on
# 127.0.0.1, each on a free port, all stopped when the command ends:
#   wine_real_parts.sh [--system-proxy] WIRE_SERVER DEMO_SHOP COMMAND...
# the wire_server program (FUELCARD_TEST_PORT), the demo shop (FUELCARD_SHOP_PORT),
# the demo shop over TLS with a throwaway self-signed certificate made here
# by the openssl command (FUELCARD_TLS_SHOP_PORT), and Debian's tinyproxy
# asking for Basic credentials user:secret (FUELCARD_TINYPROXY_PORT; its log,
# as a Windows path, in FUELCARD_TINYPROXY_LOG). With --system-proxy the
# command's environment names tinyproxy in http_proxy too, which Wine reads
# once, as the system's proxy setting.
set -euo pipefail
system_proxy=
if [[ ${1-} == --system-proxy ]]; then
  system_proxy=yes
  shift
fi
wire_server=$1 demo_shop=$2
shift 2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "wine_real_parts: $*" >&2; exit 1; }

# Starts a server that prints its port as its first stdout line; sets port.
start_printing_port() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  port=
  for _ in $(seq 1 400); do
    port=$(head -n1 "$work/$name.out")
    [[ -n $port ]] && return
    sleep 0.05
  done
  fail "$name gave no port: $(cat "$work/$name.err")"
}

is_open() { (: <"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_printing_port wire "$wire_server"
export FUELCARD_TEST_PORT=$port
start_printing_port shop "$demo_shop" --port 0
export FUELCARD_SHOP_PORT=$port

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/shop.key" -out "$work/shop.pem" >"$work/openssl.out" 2>&1 ||
  fail "openssl: $(cat "$work/openssl.out")"
start_printing_port tls_shop "$demo_shop" --port 0 --tls "$work/shop.pem" "$work/shop.key"
export FUELCARD_TLS_SHOP_PORT=$port

# tinyproxy takes its port from its config; another program may take a free
# one first, so a few are tried.
log="$work/tinyproxy.log"
for _ in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/tinyproxy.conf" <<EOF
Port $port
Listen 127.0.0.1
Timeout 30
MaxClients 20
LogLevel Connect
LogFile "$log"
Allow 127.0.0.1
BasicAuth user secret
DisableViaHeader Yes
EOF
  tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.out" 2>&1 &
  proxy_pid=$!
  pids+=("$proxy_pid")
  for _ in $(seq 1 400); do
    is_open "$port" && break
    kill -0 "$proxy_pid" 2>/dev/null || break
    sleep 0.05
  done
  is_open "$port" && break
  kill "$proxy_pid" 2>/dev/null || true
  port=
done
[[ -n $port ]] || fail "tinyproxy did not start: $(cat "$work/tinyproxy.out")"
export FUELCARD_TINYPROXY_PORT=$port
# Wine's drive Z: is the root folder.
export FUELCARD_TINYPROXY_LOG="Z:${log//\//\\}"
if [[ -n $system_proxy ]]; then export http_proxy="http://127.0.0.1:$port"; fi

"$@"
