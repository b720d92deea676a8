#!/usr/bin/env bash
# Measures what the uploader exists for, in one command: upload throughput against the machine's
# own limits, the client's cost, latency hiding by parallel connections, the job list at scale and
# the service's block rate. Prints a table and writes a CSV under bench/results/.
#
# The machine is shared and absolute times drift, so every goal is a ratio of figures measured
# side by side in this run. See bench/README.md for the knobs (BENCH_* variables) and the columns.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

build=${BENCH_BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
jobs=${BENCH_JOBS:-2}
file_mib=${BENCH_FILE_MIB:-1024}
repeat=${BENCH_REPEAT:-2}
latency_mib=${BENCH_LATENCY_FILE_MIB:-256}
list_jobs=${BENCH_LIST_JOBS:-10000}

./scripts/install-deps.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQCP_BUILD_BENCH=ON \
  -DQCP_BUILD_UPLOADER=ON -DQCP_SANITIZE= >/dev/null
cmake --build "$build" -j "$jobs" --target vod-service uploader-cli uploader \
  bench_md5 bench_plain_post bench_rusage bench_service_load
bin="$build/bin"
# Another vod-service binary may stand in, to compare a change of the service side by side.
service_bin=${BENCH_VOD_SERVICE:-$bin/vod-service}

mkdir -p bench/results
stamp=$(date +%Y%m%d-%H%M%S)
csv="$root/bench/results/bench-$stamp.csv"
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/qcp-bench.XXXXXX")
svc_pid=""
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  case "${svc_root:-}" in /dev/shm/qcp-bench-service.*) rm -rf "$svc_root" ;; esac
}
trap cleanup EXIT

# A throw-away account; the secret only ever travels in the environment and the accounts file.
access_key="bench-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
secret_key="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
(umask 077; printf '%s %s\n' "$access_key" "$secret_key" > "$work/accounts")
export UPLOADER_ACCESS_KEY="$access_key" UPLOADER_SECRET_KEY="$secret_key"

echo "section,metric,value,unit,goal,verdict" > "$csv"
# record SECTION METRIC VALUE UNIT [GOAL VERDICT]
record() {
  printf '%s,%s,%s,%s,%s,%s\n' "$1" "$2" "$3" "$4" "${5:-}" "${6:-}" >> "$csv"
}
# A field "name=value" of a line of key=value pairs.
field() { sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<< "$1"; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo pass; else echo MISSED; fi; }
# User + system CPU seconds a running process has used so far.
proc_cpu() {
  awk -v tck="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / tck }' "/proc/$1/stat"
}

# The service's files go to memory when there is room: what is measured is the uploader and the
# CPU the two programs share, not this machine's virtual disk, whose latency swings from one
# minute to the next and would set the pace of every block.
svc_root=${BENCH_SERVICE_DATA:-}
if [ -z "$svc_root" ]; then
  svc_root="$work"
  shm_free_kib=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
  if [ -w /dev/shm ] && [ "${shm_free_kib:-0}" -gt $(( (2 * file_mib + 512) * 1024 )) ]; then
    svc_root=$(mktemp -d /dev/shm/qcp-bench-service.XXXXXX)
  fi
fi
svc_count=0
# start_service [fault options...]: a fresh vod-service with empty data; sets svc_pid and svc_url.
start_service() {
  svc_count=$((svc_count + 1))
  svc_dir="$svc_root/service-$svc_count"
  mkdir -p "$svc_dir"
  "$service_bin" --listen 127.0.0.1:0 --data "$svc_dir/data" --accounts "$work/accounts" \
    "$@" > "$svc_dir/url" 2>/dev/null &
  svc_pid=$!
  for _ in $(seq 100); do
    [ -s "$svc_dir/url" ] && break
    sleep 0.1
  done
  svc_url=$(head -n 1 "$svc_dir/url")
  [ -n "$svc_url" ] || { echo "vod-service did not start" >&2; exit 1; }
}
stop_service() {
  kill "$svc_pid" 2>/dev/null || true
  wait "$svc_pid" 2>/dev/null || true
  svc_pid=""
  rm -rf "$svc_dir"
}

# upload FILE CONNECTIONS BLOCK_BYTES: one uploader-cli run against the current service; sets
# up_wall up_user up_sys up_rss_kib up_svc_cpu. A fresh file key makes every run a new upload.
# Lines in upload_ini_extra go into its setting.ini too.
upload_count=0
upload_ini_extra=""
upload() {
  upload_count=$((upload_count + 1))
  local ini="$work/setting-$upload_count.ini"
  printf 'upload_request_url = %s/upload\nconnections_per_task = %d\nupload_block_size = %d\n%s\n' \
    "$svc_url" "$2" "$3" "$upload_ini_extra" > "$ini"
  local svc_before
  svc_before=$(proc_cpu "$svc_pid")
  if ! "$bin/bench_rusage" "$work/rusage" timeout 600 "$bin/uploader-cli" --settings "$ini" \
      --file-key "bench-$stamp-$upload_count" "$1" > "$work/upload.out" \
      || ! grep -q '^OK ' "$work/upload.out"; then
    echo "upload failed:" >&2; cat "$work/upload.out" >&2; exit 1
  fi
  up_svc_cpu=$(calc "$(proc_cpu "$svc_pid") - $svc_before" 3)
  local usage
  usage=$(cat "$work/rusage")
  up_wall=$(field "$usage" wall_s)
  up_user=$(field "$usage" user_s)
  up_sys=$(field "$usage" sys_s)
  up_rss_kib=$(field "$usage" max_rss_kib)
}

max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }

echo "== the service keeps its files under $svc_root"
echo "== preparing a $file_mib MiB file of random bytes"
big="$work/random-$file_mib.bin"
head -c $((file_mib * 1048576)) /dev/urandom > "$big"
file_bytes=$((file_mib * 1048576))
gib=$(calc "$file_bytes / 1073741824" 6)

# --- 1 and 2: throughput against MD5 and a plain POST; client cost ----------------------------
echo "== throughput: $repeat round(s) of MD5, plain POST, uploader-cli 3x2 MiB and 3x4 MiB"
start_service
cat "$big" > /dev/null  # into the page cache for every reader alike
best_md5=0; best_plain=0
declare -A best_rate best_cpu best_rss_run peak_rss best_svc
for b in 2 4; do best_rate[$b]=0; peak_rss[$b]=0; done
for round in $(seq "$repeat"); do
  line=$("$bin/bench_md5" "$big")
  best_md5=$(max "$best_md5" "$(field "$line" mib_per_s)")
  line=$("$bin/bench_plain_post" "$svc_url/discard" "$big")
  best_plain=$(max "$best_plain" "$(field "$line" mib_per_s)")
  for b in 2 4; do
    upload "$big" 3 $((b * 1048576))
    rate=$(calc "$file_mib / $up_wall" 1)
    echo "   round $round: ${b} MiB blocks ${rate} MiB/s (md5 best so far $best_md5, plain $best_plain)"
    peak_rss[$b]=$(max "${peak_rss[$b]}" "$up_rss_kib")
    if awk "BEGIN { exit !($rate > ${best_rate[$b]}) }"; then
      best_rate[$b]=$rate
      best_cpu[$b]=$(calc "($up_user + $up_sys) / $gib" 2)
      best_svc[$b]=$(calc "$up_svc_cpu / $gib" 2)
    fi
  done
  # Each upload leaves its file with the service; start the next round on an empty disk.
  stop_service
  start_service
done
stop_service

record throughput md5_single_core "$best_md5" MiB/s
record throughput plain_post_discard "$best_plain" MiB/s
for b in 2 4; do
  ratio_md5=$(calc "${best_rate[$b]} / $best_md5" 3)
  record throughput "upload_3x${b}MiB" "${best_rate[$b]}" MiB/s
  record throughput "upload_3x${b}MiB_vs_md5" "$ratio_md5" ratio ">= 0.5" "$(verdict "$ratio_md5 >= 0.5")"
  record throughput "upload_3x${b}MiB_vs_plain_post" "$(calc "${best_rate[$b]} / $best_plain" 3)" ratio
  record client_cost "cli_cpu_per_gib_3x${b}MiB" "${best_cpu[$b]}" s/GiB
  record client_cost "service_cpu_per_gib_3x${b}MiB" "${best_svc[$b]}" s/GiB
  rss_mib=$(calc "${peak_rss[$b]} / 1024" 1)
  limit=$((3 * b + 32))
  record client_cost "cli_peak_rss_3x${b}MiB" "$rss_mib" MiB "<= $limit" "$(verdict "$rss_mib <= $limit")"
done
record client_cost md5_cpu_per_gib "$(calc "1024 / $best_md5" 2)" s/GiB

# --- HTTPS against HTTP ----------------------------------------------------------------------
# The same file and settings (3 connections, 2 MiB blocks) over HTTP and over HTTPS, alternating,
# each against a fresh service; the certificate comes from a CA made for this run, and the
# uploader trusts it through ca_bundle, as a company CA would be.
echo "== https: $repeat round(s) of uploader-cli 3x2 MiB over HTTP, then over HTTPS"
tls="$work/tls"
mkdir -p "$tls"
ec_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec_key[@]}" -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 \
  -subj "/CN=bench CA" 2>/dev/null
openssl req -new "${ec_key[@]}" -keyout "$tls/server.key" -out "$tls/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -set_serial 1 \
  -days 2 -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
best_http=0; best_https=0
for round in $(seq "$repeat"); do
  start_service
  upload "$big" 3 2097152
  http_rate=$(calc "$file_mib / $up_wall" 1)
  stop_service
  start_service --tls-cert "$tls/server.pem" --tls-key "$tls/server.key"
  upload_ini_extra="ca_bundle = $tls/ca.pem"
  upload "$big" 3 2097152
  upload_ini_extra=""
  https_rate=$(calc "$file_mib / $up_wall" 1)
  stop_service
  echo "   round $round: HTTP ${http_rate} MiB/s, HTTPS ${https_rate} MiB/s"
  best_http=$(max "$best_http" "$http_rate")
  best_https=$(max "$best_https" "$https_rate")
done
tls_ratio=$(calc "$best_https / $best_http" 3)
record https upload_3x2MiB_http "$best_http" MiB/s
record https upload_3x2MiB_https "$best_https" MiB/s
record https upload_3x2MiB_https_vs_http "$tls_ratio" ratio ">= 0.8" "$(verdict "$tls_ratio >= 0.8")"

# --- 3: latency hiding -----------------------------------------------------------------------
# Every upload also pays a fixed cost the connections cannot hide (the program's start, the
# upload request and the scene query, each a delayed round trip: about 0.1 s here), so the file
# is large enough for the transfer itself to dominate.
echo "== latency: 20 ms answer delay, $latency_mib MiB file, 1 MiB blocks, 1/2/3/6 connections," \
  "best of $repeat"
mid="$work/random-$latency_mib.bin"
head -c $((latency_mib * 1048576)) "$big" > "$mid"
rm -f "$big"
start_service --delay-ms 20
declare -A lat_rate
for c in 1 2 3 6; do lat_rate[$c]=0; done
for round in $(seq "$repeat"); do
  for c in 1 2 3 6; do
    upload "$mid" "$c" 1048576
    rate=$(calc "$latency_mib / $up_wall" 1)
    echo "   round $round: $c connection(s) $rate MiB/s"
    lat_rate[$c]=$(max "${lat_rate[$c]}" "$rate")
  done
done
for c in 1 2 3 6; do record latency "delay20ms_${c}conn" "${lat_rate[$c]}" MiB/s; done
stop_service
for c in 2 3 6; do
  scale=$(calc "${lat_rate[$c]} / ${lat_rate[1]}" 2)
  if [ "$c" = 3 ]; then
    record latency "delay20ms_${c}conn_vs_1" "$scale" ratio ">= 2.5" "$(verdict "$scale >= 2.5")"
  else
    record latency "delay20ms_${c}conn_vs_1" "$scale" ratio
  fi
done

# --- 5: the service's block rate -------------------------------------------------------------
echo "== service: blocks per second from 3 parallel clients"
start_service
for spec in 65536:1000 2097152:64; do
  line=$("$bin/bench_service_load" "$svc_url" "${spec%%:*}" "${spec##*:}")
  kib=$(( ${spec%%:*} / 1024 ))
  record service "blocks_per_s_3clients_${kib}KiB" "$(field "$line" blocks_per_s)" blocks/s
  record service "mib_per_s_3clients_${kib}KiB" "$(field "$line" mib_per_s)" MiB/s
done
stop_service

# --- 4: the job list at scale ----------------------------------------------------------------
echo "== job list: $list_jobs files, start-up, adding a folder, memory"
folder="$work/folder"
mkdir -p "$folder"
filler=$(printf '%1024s' '')
for i in $(seq -w 1 "$list_jobs"); do printf '%s' "$filler" > "$folder/clip-$i.mp4"; done
ui="$work/ui"
mkdir -p "$ui" "$work/config"
# run_uploader ARGS...: one offscreen uploader in the job-list folder; sets ui_out and ui_usage.
run_uploader() {
  ui_out=$(cd "$ui" && QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/config" \
    "$bin/bench_rusage" "$work/rusage" timeout 300 "$bin/uploader" --data-dir "$ui" \
    --quit-after-shown "$@" \
    2>/dev/null) || true
  ui_usage=$(cat "$work/rusage")
  if ! grep -q 'shown_ms=' <<< "$ui_out"; then
    echo "uploader did not report its start-up ($ui_usage): $ui_out" >&2; exit 1
  fi
}
run_uploader
record job_list startup_empty_ms "$(field "$ui_out" shown_ms)" ms
record job_list rss_empty "$(calc "$(field "$ui_usage" max_rss_kib) / 1024" 1)" MiB
run_uploader --add-folder "$folder"
added=$(field "$ui_out" add_folder_ms)
added_jobs=$(sed -n 's/.*add_folder_ms=[0-9]* jobs=\([0-9]*\).*/\1/p' <<< "$ui_out")
record job_list "add_folder_${list_jobs}_ms" "$added" ms "< 3000" "$(verdict "$added < 3000 && $added_jobs == $list_jobs")"
record job_list add_folder_jobs_added "$added_jobs" jobs
run_uploader
shown=$(field "$ui_out" shown_ms)
shown_jobs=$(sed -n 's/.*shown_ms=[0-9]* jobs=\([0-9]*\).*/\1/p' <<< "$ui_out")
record job_list "startup_${list_jobs}_jobs_ms" "$shown" ms "< 1500" "$(verdict "$shown < 1500 && $shown_jobs == $list_jobs")"
record job_list "startup_${list_jobs}_jobs_process_wall" "$(calc "$(field "$ui_usage" wall_s) * 1000" 0)" ms
rss=$(calc "$(field "$ui_usage" max_rss_kib) / 1024" 1)
record job_list "rss_${list_jobs}_jobs" "$rss" MiB "< 100" "$(verdict "$rss < 100")"

echo
echo "Results ($(nproc) cores, load average now $(cut -d' ' -f1-3 /proc/loadavg)); CSV: $csv"
awk -F, 'NR == 1 { printf "%-12s %-36s %10s %-8s %-8s %s\n", $1, $2, $3, $4, $5, $6; next }
         { printf "%-12s %-36s %10s %-8s %-8s %s\n", $1, $2, $3, $4, $5, $6 }' "$csv"
