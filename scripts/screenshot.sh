#!/usr/bin/env bash
# Pictures of the desktop uploader for a look at its window, on a 1920x1080 Xvfb screen with the
# openbox window manager (offscreen when Xvfb is missing):
#   1. build/bin/uploader started on a temporary data folder whose data.db lists jobs waiting,
#      succeeded and failed, on a Chinese and on an English desktop;
#   2. from the uploader's test suite: the window with jobs in all five states, Qt's file dialog
#      and a message box, a failed job's tip shown on hover, 1,200 jobs scrolled to the one
#      uploading (against vod-service), the keyboard's focus mark on a button, the window on its
#      screen, the settings dialog with a field's problem shown (alone and on the screen), the
#      list's menu with 设置's keys and tip, and 用户信息设置 and 设置 in English.
# Usage: scripts/screenshot.sh [OUTPUT_DIR]   (default build/screenshots)
# Environment: BUILD_DIR (default build) holds bin/uploader and bin/uploader_tests;
# QT_SCALE_FACTOR=2 takes the pictures at twice the scale.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build}")
out=$(realpath -m "${1:-$build/screenshots}")
mkdir -p "$out"

if [ ! -x "$build/bin/uploader" ]; then
  echo "missing $build/bin/uploader: build the target uploader first" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/uploader-shot-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/media"

# name, size in bytes, stored state, stored status code
jobs=(
  "宣传片 2026.mp4|734003|0|0"
  "trailer.mp4|3145728|3|0"
  "missing-codec.mkv|1048576|4|-1009"
  "behind the scenes.mp4|98304|0|0"
  "product demo.mp4|5242880|3|0"
  "rejected by service.mp4|1000|4|132"
  "it's \"quoted\".mov|2300000|0|0"
)
sql="CREATE TABLE upload_file(file VARCHAR(1024) PRIMARY KEY NOT NULL,"
sql+=" url VARCHAR(1024) NOT NULL DEFAULT '', state INT NOT NULL, error INT NOT NULL);"
for job in "${jobs[@]}"; do
  IFS='|' read -r name size state error <<< "$job"
  head -c "$size" /dev/urandom > "$work/media/$name"
  quoted=${work}/media/${name//\'/\'\'}
  sql+=" INSERT INTO upload_file VALUES('$quoted', '', $state, $error);"
done
sqlite3 "$work/data.db" "$sql"

# Runs the command on its own X server with a window manager, which frames and places windows
# as a desktop does, so that tips and dialogs are windows of their own; offscreen without Xvfb.
on_screen() {
  if ! command -v xvfb-run > /dev/null; then
    QT_QPA_PLATFORM=offscreen "$@"
    return
  fi
  # shellcheck disable=SC2016  # expanded by the inner shell
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
    wm=
    if command -v openbox > /dev/null; then
      openbox > /dev/null 2>&1 &
      wm=$!
      for _ in $(seq 50); do  # until it manages the screen, at most 5 s
        xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q "window id" && break
        sleep 0.1
      done
    fi
    status=0
    "$@" || status=$?
    [ -z "$wm" ] || kill "$wm" 2> /dev/null || true
    exit "$status"' on-screen "$@"
}

# The desktop's language decides the interface's (LANGUAGE first, then LC_ALL, LC_MESSAGES, LANG).
in_language() {
  (
    unset LANGUAGE LC_ALL LC_MESSAGES
    export LANG=$1
    shift
    "$@"
  )
}

shot="$out/uploader-stored.png"
in_language zh_CN.UTF-8 on_screen "$build/bin/uploader" --data-dir "$work" --screenshot "$shot"
echo "stored jobs:   $shot"
shot="$out/uploader-stored-en.png"
in_language en_US.UTF-8 on_screen "$build/bin/uploader" --data-dir "$work" --screenshot "$shot"
echo "in English:    $shot"

if [ -x "$build/bin/uploader_tests" ]; then
  pictures='WindowPicture.*:RunTest.TheUploadingRowStaysInViewUnlessTheUserScrollsAway'
  pictures+=':KeyboardTest.AFocusedButtonHasAVisibleFrameAndTakesSpaceAndEnter'
  pictures+=':ScreenPicture.*:SettingsDialogTest.Picture'
  pictures+=':LanguageTest.EnglishDesktopsGetTheEnglishInterface'
  pictures+=':MaximisedPicture.*'
  UPLOADER_SCREENSHOT_DIR="$out" on_screen "$build/bin/uploader_tests" \
    --gtest_filter="$pictures" > "$work/picture.log" 2>&1 ||
    { cat "$work/picture.log" >&2; exit 1; }
  scale=${QT_SCALE_FACTOR:-1}
  echo "every state:   $out/uploader-states.png"
  echo "file dialog:   $out/file-dialog.png"
  echo "message box:   $out/message-box.png"
  echo "failed tip:    $out/failed-tip.png"
  echo "1,200 jobs:    $out/uploader-1200-jobs.png"
  echo "focus mark:    $out/focus-mark.png"
  echo "on its screen: $out/screen-${scale}x.png $out/window-${scale}x.png"
  echo "settings:      $out/settings-dialog.png $out/settings-dialog-screen.png"
  echo "settings menu: $out/settings-menu.png"
  echo "in English:    $out/user-info-en.png $out/settings-en.png"
  echo "maximised:     $out/maximised-filter-{light,dark}-${scale}x.png $out/maximised-failed-view-{light,dark}-${scale}x.png"
fi
