#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for SECONDS seconds, all at once, each on
# a scratch copy of its committed seeds (fuzz/corpus/<target>/), so the seeds stay small.
# Prints each target's executions and exits non-zero when any target found a crash, leak,
# timeout or broken property; the inputs that did are kept in build/fuzz/findings/.
#
# Usage: fuzz/run.sh SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -ne 1 || ! $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh SECONDS" >&2
  exit 2
fi
readonly seconds=$1
readonly targets=(options_fuzz number_fuzz quote_fuzz message_fuzz)
readonly binaries=build/fuzz/fuzz
readonly findings=build/fuzz/findings

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! cmake --workflow --preset fuzz >"$scratch/build.log" 2>&1; then
  cat "$scratch/build.log" >&2
  echo "fuzz: the fuzz preset did not build" >&2
  exit 1
fi
mkdir -p "$findings"

declare -A pids
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/${target%_fuzz}
  mkdir -p "$scratch/$target"
  cp "$seeds"/* "$scratch/$target/"
  # A hard stop well past -max_total_time, in case a target hangs in a way libFuzzer's own
  # -timeout does not catch.
  timeout --kill-after=30 $((seconds + 120)) \
    "$binaries/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -entropic_scale_per_exec_time=1 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$scratch/$target" >"$scratch/$target.log" 2>&1 &
  pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  status=0
  wait "${pids[$target]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target.log")
  corpus=$(find "$scratch/$target" -type f | wc -l)
  if [[ $status -eq 0 ]]; then
    echo "fuzz: $target: ok, ${runs:-0} executions in ${seconds} s, corpus $corpus inputs"
  else
    failed=1
    cp "$scratch/$target.log" "$findings/$target.log"
    echo "fuzz: $target: FAILED (status $status) after ${runs:-?} executions;" \
      "log in $findings/$target.log" >&2
    grep -E '^(==[0-9]+==ERROR|property violated|SUMMARY|artifact_prefix|Test unit written)' \
      "$scratch/$target.log" | head -n 20 >&2 || true
  fi
done
exit "$failed"
