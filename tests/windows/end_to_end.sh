#!/usr/bin/env bash
# The Windows program end to end under Wine: against the demo shop on
# 127.0.0.1, a real mouse click on "查询", the log box read back through
# WM_GETTEXT, then the window closed, which must end the process with 0; and
# a bad shop host, which must show the reason in a message box and end with -1.
#   end_to_end.sh DEMO_SHOP FUELCARD_MONITOR_EXE LOG_READER_EXE
# Needs DISPLAY (a virtual screen) and the Wine environment of the tests.
set -euo pipefail
demo_shop=$1 monitor_exe=$2 log_reader=$3
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "end_to_end: $*" >&2; exit 1; }
# Wine runs in the caller's locale (GBK: code page 936); this script compares
# bytes in the C locale.
wine_locale=${LC_ALL:?the Wine locale, zh_CN.GBK}
wine() { LC_ALL=$wine_locale command wine "$@"; }

# Starts the demo shop with the given answer delay and the program against it;
# sets monitor_pid and waits for the window, leaving the button's centre in x, y.
start_monitor() {
  local delay_ms=$1 port where
  coproc SHOP { exec "$demo_shop" --port 0 --delay-ms "$delay_ms"; }
  pids+=("$SHOP_PID")
  read -r -t 10 port <&"${SHOP[0]}" || fail "demo shop gave no port"
  FUELCARD_SHOP_HOST="127.0.0.1:$port" wine "$monitor_exe" &
  monitor_pid=$!
  pids+=("$monitor_pid")
  where=$(wine "$log_reader" where) || fail "the window did not appear"
  read -r x y <<<"${where//$'\r'/}"
}

# Closes the window; the process must end with exit code 0.
close_monitor() {
  wine "$log_reader" close || fail "could not close the window"
  local status=0
  wait "$monitor_pid" || status=$?
  [[ $status -eq 0 ]] || fail "exit code $status after close"
  kill "$SHOP_PID" 2>/dev/null || true
  wait "$SHOP_PID" 2>/dev/null || true
}

LC_ALL=C
prefix=$'\xCF\xD6\xD3\xD0\xD3\xCD\xBF\xA8 \xBF\xE2\xB4\xE6\xA3\xBA '

# A quick shop: no line before the click, then one report line a second.
start_monitor 0
sleep 1.5
wine "$log_reader" text >"$work/log"
[[ ! -s "$work/log" ]] || fail "lines before the click: $(od -c "$work/log" | head)"
xdotool mousemove "$x" "$y" click 1
for _ in $(seq 1 60); do
  wine "$log_reader" text >"$work/log"
  [[ $(grep -c $'\r$' "$work/log" || true) -ge 2 ]] && break
  sleep 0.5
done
lines=$(grep -c $'\r$' "$work/log" || true)
[[ $lines -ge 2 ]] || fail "expected two report lines, got: $(od -c "$work/log" | head)"
# Every line is the GBK prefix, the figure the demo shop reports, CR LF.
while IFS= read -r line; do
  [[ $line == "$prefix"*$'\r' ]] || fail "unexpected line: $(printf %s "$line" | od -An -tx1)"
  figure=${line#"$prefix"}
  figure=${figure%$'\r'}
  [[ $figure =~ ^[0-9]+$ ]] || fail "unexpected figure: $figure"
done <"$work/log"
# The box holds the characters themselves: GBK was read as code page 936.
wine "$log_reader" wide >"$work/wide"
grep -q "现有油卡 库存： " "$work/wide" || fail "the box does not show the prefix: $(od -c "$work/wide" | head -3)"
close_monitor
echo "end_to_end: $lines report lines, closed with exit code 0"

# A slow shop: closing while requests are in flight still ends with 0 at once.
# Waiting for the workers would take more than ten seconds.
start_monitor 20000
xdotool mousemove "$x" "$y" click 1
sleep 2.5
wine "$log_reader" text >"$work/log"
[[ ! -s "$work/log" ]] || fail "a line from a slow shop too early"
closing=$(date +%s)
close_monitor
(($(date +%s) - closing < 8)) || fail "the close waited for the workers"
echo "end_to_end: closed with requests in flight, exit code 0"

# A bad shop host: the reason in a message box, then exit code -1 (255 here).
FUELCARD_SHOP_HOST="shop/x" wine "$monitor_exe" &
monitor_pid=$!
pids+=("$monitor_pid")
message=$(wine "$log_reader" fatal) || fail "no message box for a bad FUELCARD_SHOP_HOST"
[[ ${message//$'\r'/} == "FUELCARD_SHOP_HOST is not a plain host or host:port" ]] ||
  fail "unexpected message: $message"
status=0
wait "$monitor_pid" || status=$?
[[ $status -eq 255 ]] || fail "exit code $status after a bad host"
echo "end_to_end: a bad shop host shows its message box and ends with -1"
