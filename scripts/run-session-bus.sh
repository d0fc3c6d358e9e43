#!/usr/bin/env bash
# Runs a session bus from the build tree, in the foreground.
#
# On a fresh Debian machine this installs the missing build packages,
# configures and builds the normal configuration, and then starts
# kest-daemon with the build tree's session configuration.  The daemon
# prints its address on the first line of standard output; Ctrl-C (or
# SIGTERM to this script) stops it the orderly way, which removes its
# socket.
#
#   scripts/run-session-bus.sh                 build, then run
#   scripts/run-session-bus.sh --address=unix:path=/tmp/my-bus
#                                              extra kest-daemon options
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
cmake -G Ninja -S "$top" -B "$top/build/normal" > /dev/null
cmake --build "$top/build/normal" -j "$(nproc)" --target kest-daemon kest-send kest-monitor > /dev/null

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
