#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with; only the missing ones.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libsqlite3-dev sqlite3 libcjson-dev
  qt6-base-dev qt6-base-private-dev qt6-translations-l10n libgl-dev qtkeychain-qt6-dev
  qt6-tools-dev qt6-l10n-tools
  libcpp-httplib-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-wqy-microhei
  xvfb xauth curl openssl
  weston qt6-wayland openbox xdotool
  dpkg-dev file
  desktop-file-utils appstream librsvg2-bin groff-base
  clang libclang-rt-14-dev clang-format
  gnome-keyring dbus-daemon libsecret-tools
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-gi qt6-xdgdesktopportal-platformtheme
)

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
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
