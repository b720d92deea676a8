#!/usr/bin/env bash
# The full chaos soak: builds vod-service, uploader-cli and fault-proxy, then uploads 200 files of
# 0 to 64 MiB in one uploader-cli run through fault-proxy while vod-service is killed with SIGKILL
# and started again, and checks every outcome against the files (tests/chaos/chaos_soak.sh).
#
#   bench/soak.sh [SEED]        # or SOAK_SEED=N; the knobs are in bench/README.md
#
# Not part of ./test.sh, which runs the short version through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${SOAK_BUILD_DIR:-build}
seed=${1:-${SOAK_SEED:-$(date +%s)}}

./scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQCP_SANITIZE= >/dev/null
cmake --build "$build" -j "${SOAK_JOBS:-2}" --target vod-service uploader-cli fault-proxy

# Three connections of 2 MiB blocks and 32 MiB besides, as the benchmarks hold it.
export SOAK_RSS_LIMIT_MIB=${SOAK_RSS_LIMIT_MIB:-38}
exec bash tests/chaos/chaos_soak.sh "$build/bin" "$seed"
