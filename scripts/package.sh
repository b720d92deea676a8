#!/usr/bin/env bash
# Builds the Debian package of the three programs (uploader, uploader-cli, vod-service):
#   scripts/package.sh            -> build-pkg/quilloncloud-uploader_<version>_<arch>.deb
# Environment: BUILD_DIR (default build-pkg). Install it with: apt-get install ./build-pkg/*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build=${BUILD_DIR:-build-pkg}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQCP_BUILD_UPLOADER=ON \
  -DQCP_SANITIZE= >/dev/null
# Only what the package holds; tests and benchmarks are not built for it.
cmake --build "$build" -j "$(nproc)" --target qcp_installed
(cd "$build" && cpack -G DEB)
ls -1 "$build"/*.deb
