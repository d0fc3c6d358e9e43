#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for the given number of seconds,
# starting from its seed corpus in fuzz/corpus/<target>/, as many at once
# as there are cores.  New inputs go to a scratch directory, so the kept
# corpus only changes by hand.  Exits non-zero when any target finds a
# crash, a leak or a timeout; its artifacts are kept and named.
#
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build directory}
seconds=${2:-60}
jobs=${KEST_JOBS:-$(nproc)}
work=$(mktemp -d)

run_one() {
  local target=$1 name scratch seeds
  name=$(basename "$target")
  scratch="$work/$name"
  seeds="$top/fuzz/corpus/$name"
  mkdir -p "$scratch/corpus" "$seeds"
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$scratch/" "$scratch/corpus" "$seeds" > "$scratch/log" 2>&1; then
    echo "--- $name: $(grep -E '^#[0-9]+' "$scratch/log" | tail -n 1 | awk '{print $1}' | tr -d '#') runs in ${seconds}s, no finding"
    rm -rf "$scratch"
  else
    echo "--- $name FAILED; log and artifacts in $scratch"
    tail -n 40 "$scratch/log"
    return 1
  fi
}

shopt -s nullglob
targets=("$build"/fuzz/*-fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz"
  exit 0
fi

status=0
pids=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || status=1
  done
  run_one "$target" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
rmdir "$work" 2>/dev/null || true
exit $status
