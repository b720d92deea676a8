#!/usr/bin/env bash
# Pictures of the desktop uploader for a look at its window:
#   1. build/bin/uploader under Xvfb (offscreen when Xvfb is missing), started on a temporary
#      data folder whose data.db lists jobs waiting, succeeded and failed;
#   2. from the uploader's test suite: the window with jobs in all five states, Qt's file dialog
#      and a message box, a failed job's tip shown on hover, 1,200 jobs scrolled to the one
#      uploading (against vod-service), and the settings dialog with a field's problem shown.
# Usage: scripts/screenshot.sh [OUTPUT_DIR]   (default build/screenshots)
# Environment: BUILD_DIR (default build) holds bin/uploader and bin/uploader_tests.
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

shot="$out/uploader-stored.png"
if command -v xvfb-run > /dev/null; then
  xvfb-run -a -s "-screen 0 1280x800x24" \
    "$build/bin/uploader" --data-dir "$work" --screenshot "$shot"
else
  QT_QPA_PLATFORM=offscreen "$build/bin/uploader" --data-dir "$work" --screenshot "$shot"
fi
echo "stored jobs:   $shot"

if [ -x "$build/bin/uploader_tests" ]; then
  # Under Xvfb the tests draw on a real X server, tips and dialogs as windows of their own.
  pictures=(env UPLOADER_SCREENSHOT_DIR="$out")
  if command -v xvfb-run > /dev/null; then
    pictures+=(QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24")
  else
    pictures+=(QT_QPA_PLATFORM=offscreen)
  fi
  "${pictures[@]}" "$build/bin/uploader_tests" \
    --gtest_filter='WindowPicture.*:RunTest.TheUploadingRowStaysInViewUnlessTheUserScrollsAway:SettingsDialogTest.Picture' \
    > "$work/picture.log" 2>&1 || { cat "$work/picture.log" >&2; exit 1; }
  echo "every state:   $out/uploader-states.png"
  echo "file dialog:   $out/file-dialog.png"
  echo "message box:   $out/message-box.png"
  echo "failed tip:    $out/failed-tip.png"
  echo "1,200 jobs:    $out/uploader-1200-jobs.png"
  echo "settings:      $out/settings-dialog.png"
fi
