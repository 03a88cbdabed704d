#!/usr/bin/env bash
# fuelcard-watch.exe under Wine against the demo shop on 127.0.0.1: --count 1
# and --until-in-stock exit codes, JSON lines that parse, text in the GBK
# console code page, history lines after a torn one, a bad option.
#   wine_watch.sh DEMO_SHOP FUELCARD_WATCH_EXE
# Runs in the Wine environment of the tests (LC_ALL=zh_CN.GBK: code page 936).
set -euo pipefail
demo_shop=$1 watch_exe=$2
work=$(mktemp -d)
shop_pid=
cleanup() {
  [[ -n $shop_pid ]] && kill "$shop_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
exec 3>&2  # the test's own stderr, for failures from inside redirected runs
fail() { echo "wine_watch: $*" >&3; exit 1; }
wine_locale=${LC_ALL:?the Wine locale, zh_CN.GBK}
# A run that crashes anywhere, even in a thread at its very end, fails the
# test, whatever its exit code says.
watch() {
  local status=0
  LC_ALL=$wine_locale command wine "$watch_exe" "$@" 2>"$work/wine-err" || status=$?
  cat "$work/wine-err" >&2
  if grep -qa '^wine: Unhandled' "$work/wine-err"; then
    fail "fuelcard-watch.exe $* crashed: $(grep -a -m1 '^wine: Unhandled' "$work/wine-err")"
  fi
  return "$status"
}

# Starts a demo shop following the script; sets host.
start_shop() {
  [[ -n $shop_pid ]] && kill "$shop_pid" 2>/dev/null || true
  "$demo_shop" --port 0 --script "$1" >"$work/port" &
  shop_pid=$!
  local port= tries
  for tries in $(seq 1 100); do
    port=$(head -n1 "$work/port")
    [[ -n $port ]] && break
    sleep 0.1
  done
  [[ -n $port ]] || fail "demo shop gave no port"
  host="127.0.0.1:$port"
}
LC_ALL=C

# One check: one text line in GBK with the figure, exit 0, the summary on stderr.
start_shop '37'
status=0
watch --host "$host" --count 1 >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 0 ]] || fail "--count 1 exit code $status: $(cat "$work/err")"
line=$(tr -d '\r' <"$work/out")
# "  油卡  库存 37" in GBK.
[[ $line == *$'  \xD3\xCD\xBF\xA8  \xBF\xE2\xB4\xE6 37' ]] || fail "text line: $line"
grep -q '1 check, 0 failures' "$work/err" || fail "summary: $(cat "$work/err")"

# A GBK figure in JSON: UTF-8, every line parses.
start_shop '0,%C0%FA,0,5'
status=0
watch --host "$host" --until-in-stock --period 0.2 --format jsonl >"$work/out" 2>"$work/err" ||
  status=$?
[[ $status -eq 0 ]] || fail "--until-in-stock exit code $status: $(cat "$work/err")"
python3 - "$work/out" <<'PY' || fail "JSON lines: $(cat "$work/out")"
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert [l["outcome"] for l in lines] == ["stock", "figure", "stock", "stock"], lines
assert lines[1]["figure"] == "历" and lines[3]["stock"] == 5, lines
assert all(l["item"] == "油卡" for l in lines), lines
PY

# The history file: appended after a torn line, which stays on its own line.
start_shop '1,2'
printf '{"time":"2026-' >"$work/history.jsonl"
status=0
watch --host "$host" --count 2 --period 0.2 --quiet --history "$(winepath -w "$work/history.jsonl")" \
  >"$work/out" 2>&1 || status=$?
[[ $status -eq 0 ]] || fail "--history exit code $status: $(cat "$work/out")"
python3 - "$work/history.jsonl" <<'PY' || fail "history: $(cat "$work/history.jsonl")"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
assert lines[0] == '{"time":"2026-' and lines[-1] == "", lines
records = [json.loads(l) for l in lines[1:-1]]
assert [r.get("record") for r in records] == ["start", None, None, "stop"], lines
assert [r["stock"] for r in records[1:-1]] == [1, 2], lines
PY

# --count runs out before --until-in-stock is met: 3.
start_shop '0'
status=0
watch --host "$host" --until-in-stock --count 2 --period 0.2 --quiet >"$work/out" 2>&1 || status=$?
[[ $status -eq 3 ]] || fail "--count before --until-in-stock exit code $status"

# A bad option: 2 and one line naming it.
status=0
watch --period 0 >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 2 ]] || fail "bad option exit code $status"
grep -q -- '--period' "$work/err" || fail "bad option message: $(cat "$work/err")"
# --serve: no live page in this build, 2 and the reason, before any check.
start_shop '5'
status=0
watch --host "$host" --serve 127.0.0.1:0 >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 2 ]] || fail "--serve exit code $status"
grep -q 'not available in the Windows build' "$work/err" || fail "--serve message: $(cat "$work/err")"
[[ ! -s $work/out ]] || fail "--serve checked: $(cat "$work/out")"

# What the Windows build cannot reach a shop with: 2 and a line saying so.
for args in "--cacert ca.pem" "--noproxy localhost" "--proxy socks5h://127.0.0.1:1"; do
  status=0
  # shellcheck disable=SC2086 # each case is its words
  watch $args --count 1 >"$work/out" 2>"$work/err" || status=$?
  [[ $status -eq 2 ]] || fail "$args exit code $status"
  grep -q 'the Windows build' "$work/err" || fail "$args message: $(cat "$work/err")"
done
echo "wine_watch: all passed"
