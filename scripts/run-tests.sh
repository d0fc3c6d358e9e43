#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests the
# normal configuration, the AddressSanitizer + UndefinedBehaviorSanitizer
# configuration, the threaded tests under ThreadSanitizer, and runs every
# fuzz target briefly.  Exits non-zero when anything fails.
#
#   scripts/run-tests.sh            everything
#   KEST_TEST_CONFIGS="normal" scripts/run-tests.sh    only some configurations
#   KEST_FUZZ_SECONDS=5 scripts/run-tests.sh           shorter fuzzing
#   KEST_JOBS=2 scripts/run-tests.sh                   parallelism (default: nproc)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh --test

jobs=${KEST_JOBS:-$(nproc)}
configs=${KEST_TEST_CONFIGS:-"normal asan tsan fuzz"}
werror=OFF
if [ "${CI:-}" = "true" ]; then
  werror=ON
fi

configure() {
  local dir=$1
  shift
  cmake -G Ninja -S "$top" -B "$top/build/$dir" -DKEST_WERROR=$werror "$@" > "$top/build/$dir.configure.log" 2>&1 ||
    { cat "$top/build/$dir.configure.log"; return 1; }
}

status=0
mkdir -p build
for config in $configs; do
  echo "=== configuration: $config"
  case $config in
    normal)
      # The tests and benchmarks are switched on explicitly: the main-job
      # command configures the same tree without them.
      configure normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_BUILD_TESTS=ON -DKEST_BUILD_BENCHMARKS=ON
      cmake --build build/normal -j "$jobs"
      ctest --test-dir build/normal -j "$jobs" --output-on-failure || status=1
      ;;
    asan)
      configure asan -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=address -DKEST_BUILD_TESTS=ON -DKEST_BUILD_BENCHMARKS=OFF
      cmake --build build/asan -j "$jobs"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build/asan -j "$jobs" --output-on-failure || status=1
      ;;
    tsan)
      # Only the threaded tests: every test program whose name says threads;
      # and the launcher's, whose babysitter waits for signals: the
      # sanitizer's deferred delivery of signals makes a lost one show.
      tsan_tests='threads|^integration-launch-test$'
      configure tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_SANITIZE=thread -DKEST_BUILD_TESTS=ON -DKEST_BUILD_BENCHMARKS=OFF
      # Build just those programs (and what they need), not the whole tree.
      tsan_targets=$(ctest --test-dir build/tsan -N -R "$tsan_tests" | sed -n 's/^ *Test *#[0-9]*: *//p')
      if [ -n "$tsan_targets" ]; then
        # shellcheck disable=SC2086
        cmake --build build/tsan -j "$jobs" --target $tsan_targets
      fi
      TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j "$jobs" -R "$tsan_tests" --output-on-failure --no-tests=ignore || status=1
      ;;
    fuzz)
      CC=clang CXX=clang++ configure fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_BUILD_FUZZERS=ON \
        -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCHMARKS=OFF
      cmake --build build/fuzz -j "$jobs"
      scripts/run-fuzzers.sh build/fuzz "${KEST_FUZZ_SECONDS:-60}" || status=1
      ;;
    *)
      echo "unknown configuration $config" >&2
      exit 2
      ;;
  esac
done

if [ $status -ne 0 ]; then
  echo "=== some tests FAILED"
else
  echo "=== all configurations passed"
fi
exit $status
