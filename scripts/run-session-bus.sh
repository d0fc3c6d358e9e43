#!/usr/bin/env bash
# Runs a session bus from the build tree, in the foreground.
#
# On a fresh Debian machine this installs the missing packages that
# building and running need, configures and builds the normal
# configuration, and then starts kest-daemon with the build tree's session
# configuration.  Package installation and build output go to standard
# error, so the first line of standard output is the daemon's address;
# Ctrl-C (or SIGTERM to this script) stops it the orderly way, which
# removes its socket.  KEST_JOBS sets the build's parallelism.
#
#   scripts/run-session-bus.sh                 build, then run
#   scripts/run-session-bus.sh --address=unix:path=/tmp/my-bus
#                                              extra kest-daemon options
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
# A tree configured for the first time here leaves out the tests and
# benchmarks, whose packages come with the test command
# (scripts/run-tests.sh switches them on in the same tree).
options=()
if [ ! -f "$top/build/normal/CMakeCache.txt" ]; then
  options=(-DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCHMARKS=OFF)
fi
cmake -G Ninja -S "$top" -B "$top/build/normal" "${options[@]}" >&2
cmake --build "$top/build/normal" -j "${KEST_JOBS:-$(nproc)}" --target kest-daemon kest-ctl kest-send kest-monitor >&2

# The daemon stops cleanly on SIGTERM only, so Ctrl-C is passed on as
# SIGTERM.  (A command started in the background by a script ignores
# SIGINT itself.)
"$top/build/normal/bus/kest-daemon" --config-file="$top/build/normal/config/session.conf" \
  --print-address --nofork --nopidfile "$@" &
daemon=$!
trap 'kill -TERM "$daemon" 2> /dev/null || true' INT TERM
while kill -0 "$daemon" 2> /dev/null; do
  wait "$daemon" || true
done
# The daemon's own exit status.
wait "$daemon"
