#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each for a bounded
# time, two at a time, starting from the seed corpus in fuzz/corpus/. New
# inputs go to build/fuzz/work/<target>/, a crash or hang to
# build/fuzz/artifacts/; either ends the script with an error and the log.
# By default the whole run takes under two minutes on two cores.
#
#   scripts/fuzz.sh [seconds per target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(text_fuzz headers_fuzz cookies_fuzz answer_fuzz answer_block_fuzz)

# The header-block target is small and runs alone in the last round.
seconds_for() {
  if [[ -n $seconds ]]; then
    echo "$seconds"
  elif [[ $1 == answer_block_fuzz ]]; then
    echo 20
  else
    echo 44
  fi
}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

out=build/fuzz
mkdir -p "$out/artifacts"
run() {
  local target=$1
  mkdir -p "$out/work/$target"
  "$out/fuzz/$target" -max_total_time="$(seconds_for "$target")" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" \
    "$out/work/$target" "fuzz/corpus/$target" >"$out/$target.log" 2>&1
}
report() {
  local target=$1 status=$2
  local runs rate
  runs=$(grep -a 'stat::number_of_executed_units' "$out/$target.log" | awk '{print $2}')
  rate=$(grep -a 'stat::average_exec_per_sec' "$out/$target.log" | awk '{print $2}')
  if [[ $status -eq 0 ]]; then
    echo "fuzz $target: ${runs:-?} runs, ${rate:-?}/s, no fault"
  else
    echo "fuzz $target: FAILED (exit $status); log $out/$target.log:" >&2
    tail -n 40 "$out/$target.log" >&2
  fi
}

failed=0
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  for target in "${targets[@]:i:2}"; do
    run "$target" &
    pids+=("$!")
  done
  for k in "${!pids[@]}"; do
    status=0
    wait "${pids[$k]}" || status=$?
    report "${targets[$((i + k))]}" "$status"
    [[ $status -eq 0 ]] || failed=1
  done
done
exit "$failed"
