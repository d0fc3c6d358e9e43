#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for the given number of seconds,
# starting from its seed corpus in fuzz/corpus/<target>/.  New inputs go to
# a scratch directory, so the kept corpus only changes by hand.
#
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build directory}
seconds=${2:-60}
status=0
shopt -s nullglob
for target in "$build"/fuzz/*-fuzz; do
  name=$(basename "$target")
  seeds="$top/fuzz/corpus/$name"
  scratch=$(mktemp -d)
  mkdir -p "$seeds"
  echo "--- $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$scratch/" "$scratch" "$seeds" > "$scratch/log" 2>&1; then
    tail -n 40 "$scratch/log"
    echo "$name FAILED; artifacts in $scratch"
    status=1
    continue
  fi
  grep -E '^(#[0-9]+ +DONE|Done)' "$scratch/log" | tail -n 1 || true
  rm -rf "$scratch"
done
exit $status
