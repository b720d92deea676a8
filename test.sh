#!/usr/bin/env bash
# Sets everything up and runs every test: the format check, a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, the engine's threading tests under ThreadSanitizer, and the
# fuzz targets.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

echo "== format: every C++ file as .clang-format says =="
# Build folders (generated code) and the fuzz corpus (inputs, not code) are not ours to format.
mapfile -t cxx_files < <(find . \( -path './build*' -o -path './.git' -o -path './tests/fuzz/corpus' \) \
  -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print | sort)
clang-format --dry-run -Werror "${cxx_files[@]}" ||
  { echo "Unformatted code: run clang-format -i on the files above (see CONTRIBUTING.md)."; exit 1; }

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
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan "" -DCMAKE_BUILD_TYPE=Debug -DQCP_SANITIZE=address -DQCP_BUILD_BENCH=OFF

echo "== ThreadSanitizer: engine threading and end-to-end tests =="
# The engine is what runs under ThreadSanitizer here; the service it talks to is the normal build.
VOD_SERVICE_BIN="$PWD/build/bin/vod-service" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  run_suite build-tsan "core|e2e" -DCMAKE_BUILD_TYPE=Debug -DQCP_SANITIZE=thread \
  -DQCP_BUILD_UPLOADER=OFF -DQCP_BUILD_BENCH=OFF
echo "== ThreadSanitizer: the service, which digests the blocks of several connections together =="
(cd build-tsan &&
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/../tests/tsan.supp" \
  ctest --output-on-failure -j "$jobs" -L service)

# ---------------------------------------------------------------------------------------------
echo "== fuzzing: every parser of outside input, ${QCP_FUZZ_SECONDS:-20} s each =="
# libFuzzer targets built with clang; each starts from its committed corpus (regression cases
# included) and fails the run on a crash, a leak, undefined behaviour or a broken invariant. The
# corpus is copied so that new inputs never land in the tree; a failing input is kept in
# build-fuzz/artifacts/.
cmake -S . -B build-fuzz -G Ninja -DQCP_FUZZ=ON -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
fuzz_tmp=$(mktemp -d)
trap 'rm -rf "$fuzz_tmp"' EXIT
mkdir -p build-fuzz/artifacts
for corpus in tests/fuzz/corpus/*/; do
  target=$(basename "$corpus")
  cp -r "$corpus" "$fuzz_tmp/$target"
  echo "-- fuzz_$target"
  TMPDIR="$fuzz_tmp" build-fuzz/bin/fuzz_"$target" "$fuzz_tmp/$target" \
    -max_total_time="${QCP_FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$PWD/build-fuzz/artifacts/$target-" 2>"$fuzz_tmp/$target.log" ||
    { tail -n 60 "$fuzz_tmp/$target.log"; exit 1; }
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|Done)' "$fuzz_tmp/$target.log"
done

echo "All test suites passed."
