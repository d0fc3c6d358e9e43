#!/usr/bin/env bash
# Installs the Debian packages Kest needs.  Only what is missing is
# installed; with everything present it changes nothing.  Everything it
# prints goes to standard error, so that a caller's standard output stays
# its own.
#
#   scripts/install-deps.sh          what building and running Kest needs
#   scripts/install-deps.sh --test   also the test toolchain (GoogleTest,
#                                    Google Benchmark, clang for the fuzzers,
#                                    Xvfb, the service manager's tools, ...)
set -euo pipefail
exec 1>&2

packages=(
  build-essential cmake ninja-build pkg-config
  libexpat1-dev libsystemd-dev libx11-dev
)
if [ "${1:-}" = "--test" ]; then
  packages+=(
    git clang libclang-rt-14-dev nlohmann-json3-dev
    googletest libgtest-dev libbenchmark-dev
    systemd xvfb x11-utils tcsh
    valgrind groff-base python3
  )
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--test]"
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
