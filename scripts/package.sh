#!/usr/bin/env bash
# Builds the Debian package of the three programs (uploader, uploader-cli, vod-service):
#   scripts/package.sh            -> build-pkg/quilloncloud-uploader_<version>_<arch>.deb
# The programs, their manual pages, the desktop entry, its metainfo and icons, and bash and zsh
# completion of uploader-cli and vod-service.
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
deb=$(ls -1t "$build"/*.deb | head -n 1)
# The package must carry what the install rules promise beside the programs: the manual pages,
# the desktop entry, the metainfo that software centres read, the icon at every size, and the
# shell completion of both command-line programs.
contents=$(dpkg-deb -c "$deb")
paths=(
  usr/bin/uploader usr/bin/uploader-cli usr/bin/vod-service
  usr/share/man/man1/uploader.1.gz usr/share/man/man1/uploader-cli.1.gz
  usr/share/man/man1/vod-service.1.gz
  usr/share/applications/quilloncloud-uploader.desktop
  usr/share/metainfo/example.quilloncloud.uploader.metainfo.xml
  usr/share/icons/hicolor/scalable/apps/quilloncloud-uploader.svg
  usr/share/bash-completion/completions/uploader-cli
  usr/share/bash-completion/completions/vod-service
  usr/share/zsh/vendor-completions/_uploader-cli usr/share/zsh/vendor-completions/_vod-service
)
for size in 16 22 24 32 48 64 128 256; do
  paths+=("usr/share/icons/hicolor/${size}x${size}/apps/quilloncloud-uploader.png")
done
for path in "${paths[@]}"; do
  if ! grep -q " \./$path\$" <<< "$contents"; then
    echo "package.sh: $deb lacks /$path" >&2
    exit 1
  fi
done
echo "$deb"
