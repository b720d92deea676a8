#!/usr/bin/env bash
# Sets everything up and runs the uploader against a local vod-service with a demo account.
# With a display it opens the desktop uploader; without one it uploads a few sample files with
# uploader-cli and prints where they can be downloaded.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

./scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQCP_BUILD_UPLOADER=ON >/dev/null
targets="vod-service uploader-cli"
if cmake --build build --target help | grep -q '^uploader:'; then targets="$targets uploader"; fi
cmake --build build -j "$(nproc)" --target $targets

demo="$root/demo"
mkdir -p "$demo/service-data"
chmod 700 "$demo"

# The demo account's keys are made on the first run and kept in the demo folder, never built in.
if [ ! -s "$demo/accounts" ]; then
  access_key="demo-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  secret_key="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  (umask 077; printf '%s %s\n' "$access_key" "$secret_key" > "$demo/accounts")
fi
read -r access_key secret_key < "$demo/accounts"

# Start the service on a free loopback port; its first line is the URL it listens on.
rm -f "$demo/service.url"
./build/bin/vod-service --listen 127.0.0.1:0 --data "$demo/service-data" \
  --accounts "$demo/accounts" > "$demo/service.url" 2>> "$demo/service.log" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$demo/service.url" ] && break
  sleep 0.1
done
base_url=$(head -n 1 "$demo/service.url")
if [ -z "$base_url" ]; then
  echo "vod-service did not start; see $demo/service.log" >&2
  exit 1
fi

# Point the tools at it: the engine reads setting.ini beside the program.
# connections_per_task is offered as a comment: 3 (the default) suits most links, and "auto"
# is for long fast ones (see README).
printf 'upload_request_url = %s/upload\r\n; connections_per_task = auto\r\n' "$base_url" \
  > build/bin/setting.ini

echo "vod-service is listening at $base_url (log: $demo/service.log)"
echo "Demo account:  Access Key: $access_key"
echo "               Secret Key: $secret_key"

if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && [ -x build/bin/uploader ]; then
  echo "Opening the uploader; enter the keys above in 用户信息 (User information)."
  echo "Its job list (data.db) is kept in $demo."
  "$root/build/bin/uploader" --data-dir "$demo"
  exit 0
fi

echo "No display: uploading sample files with uploader-cli."
samples="$demo/samples"
mkdir -p "$samples"
for spec in "trailer.mp4:3000000" "interview.mov:12000000" "clip.mkv:700000"; do
  name=${spec%%:*}; size=${spec##*:}
  [ -f "$samples/$name" ] || head -c "$size" /dev/urandom > "$samples/$name"
done

set +e
UPLOADER_ACCESS_KEY="$access_key" UPLOADER_SECRET_KEY="$secret_key" \
  ./build/bin/uploader-cli "$samples" | tee "$demo/last-upload.txt"
status=${PIPESTATUS[0]}
set -e

echo
echo "The uploaded files can be downloaded from the service while it runs:"
awk '$1 == "OK" { print "  " ($3 == "" ? $2 ": already held by the service from an earlier run" : "curl -O " $3) }' "$demo/last-upload.txt"
if [ -t 0 ]; then
  read -r -p "Press Enter to stop vod-service. " _ || true
fi
exit "$status"
