#!/usr/bin/env bash
# Builds the Debian packages the Debian way, with dpkg-buildpackage from a clean copy of the tree,
# then checks them with lintian and hardening-check:
#   scripts/package.sh   -> build-pkg/quilloncloud-uploader_<version>_<arch>.deb (the desktop
#                           uploader), quilloncloud-uploader-cli_… (uploader-cli, no Qt),
#                           vod-service_… (the service and its systemd unit, not enabled),
#                           quilloncloud-uploader-common_<version>_all.deb (setting.ini(5)),
#                           and the -dbgsym package of each program
# Install them with: apt-get install ./build-pkg/quilloncloud-uploader-cli_*.deb … (see README).
# Environment: BUILD_DIR (default build-pkg); DEB_BUILD_OPTIONS (default parallel=<cores>).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# The tools, and the build dependencies debian/control names.
tools=(debhelper devscripts lintian dpkg-dev)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -ne 0 ] || ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  $SUDO apt-get update -qq
  [ ${#missing[@]} -eq 0 ] || $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  $SUDO apt-get build-dep -y -qq ./
fi

build=$(realpath -m "${BUILD_DIR:-build-pkg}")
version=$(dpkg-parsechangelog -S Version)
source=$(dpkg-parsechangelog -S Source)
rm -rf "$build"
mkdir -p "$build"

# A clean tree: the files git knows of (new ones not yet committed included), else the tree
# without its build folders. The packages then land in $build, beside the copy.
copy="$build/$source-$version"
mkdir -p "$copy"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' path; do [ -e "$path" ] && printf '%s\0' "$path"; done |
    tar --null -T - -cf - | tar -xf - -C "$copy"
else
  tar --exclude='./build*' --exclude='./demo' -cf - . | tar -xf - -C "$copy"
fi

export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
(cd "$copy" && dpkg-buildpackage -us -uc -b) > "$build/build.log" 2>&1 ||
  { tail -n 60 "$build/build.log" >&2; echo "package.sh: the build failed: $build/build.log" >&2; exit 1; }
changes=$(ls "$build"/"${source}_${version}"_*.changes)

# Errors and warnings fail; the info tags that remain are printed.
lintian --pedantic --display-info --fail-on error,warning "$changes"

# Every program built with the distribution's hardening. Control-flow protection (CET) is not
# asked for: Debian 12's C library start files do not carry the CET property, so no program
# linked with them can, whatever it is compiled with.
unpacked="$build/unpacked"
for deb in "$build"/*.deb; do
  case "$deb" in *-dbgsym_*) continue ;; esac
  dpkg-deb -x "$deb" "$unpacked"
done
for program in "$unpacked"/usr/bin/*; do
  hardening-check --nocfprotection "$program"
done
rm -rf "$unpacked"

rm -rf "$copy"
ls -1 "$build"/*.deb
