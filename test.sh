#!/usr/bin/env bash
# Sets everything up and runs every test: a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, and the engine's threading tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  local labels=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${labels:+-L "$labels"})
}

echo "== normal build =="
run_suite build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQCP_BUILD_UPLOADER=ON -DQCP_SANITIZE=

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan "" -DCMAKE_BUILD_TYPE=Debug -DQCP_SANITIZE=address -DQCP_BUILD_BENCH=OFF

echo "== ThreadSanitizer: engine threading and end-to-end tests =="
# The engine is what runs under ThreadSanitizer here; the service it talks to is the normal build.
VOD_SERVICE_BIN="$PWD/build/bin/vod-service" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  run_suite build-tsan "core|e2e" -DCMAKE_BUILD_TYPE=Debug -DQCP_SANITIZE=thread \
  -DQCP_BUILD_UPLOADER=OFF -DQCP_BUILD_BENCH=OFF

echo "All test suites passed."
