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
# Rows that compare two programs side by side take the median of this many alternating rounds:
# one lucky or unlucky round on a shared machine cannot move their verdict.
ratio_rounds=${BENCH_RATIO_ROUNDS:-5}
latency_mib=${BENCH_LATENCY_FILE_MIB:-256}
list_jobs=${BENCH_LIST_JOBS:-10000}
big_list_jobs=${BENCH_BIG_LIST_JOBS:-100000}
link_mib=${BENCH_LINK_FILE_MIB:-128}
fast_link_mib=${BENCH_FAST_LINK_FILE_MIB:-1024}
fast_link_connections=${BENCH_FAST_LINK_CONNECTIONS:-3 4 6 8 12}
small_files=${BENCH_SMALL_FILES:-1000}
many_paths=${BENCH_MANY_PATHS:-100000}
many_seconds=${BENCH_MANY_SECONDS:-10}
small_transfer_files=${BENCH_SMALL_TRANSFER_FILES:-1000}
# want SECTION: whether BENCH_ONLY (names separated by spaces or commas; empty: all) runs it.
want() { [ -z "${BENCH_ONLY:-}" ] || [[ " ${BENCH_ONLY//,/ } " == *" $1 "* ]]; }

./scripts/install-deps.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQCP_BUILD_BENCH=ON \
  -DQCP_BUILD_UPLOADER=ON -DQCP_SANITIZE= >/dev/null
# The desktop uploader only for the sections that run it: it is by far the longest to build.
targets=(vod-service uploader-cli bench_md5 bench_plain_post bench_rusage bench_service_load
  bench_service_memory)
if want job_list || want desktop; then targets+=(uploader); fi
if want job_list; then targets+=(bench_ui_stall); fi
if want job_filter; then targets+=(bench_list_filter); fi
if want md5_lanes; then targets+=(bench_md5_lanes); fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
bin="$build/bin"
# Another vod-service binary may stand in, to compare a change of the service side by side.
service_bin=${BENCH_VOD_SERVICE:-$bin/vod-service}
# And another uploader-cli, to compare a change of the engine the same way.
cli_bin=${BENCH_UPLOADER_CLI:-$bin/uploader-cli}

mkdir -p bench/results
stamp=$(date +%Y%m%d-%H%M%S)
csv="$root/bench/results/bench-$stamp.csv"
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/qcp-bench.XXXXXX")
svc_pid=""
cleanup() {
  if [ -n "${company_pid:-}" ]; then kill "$company_pid" 2>/dev/null || true; wait "$company_pid" 2>/dev/null || true; fi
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
# The rows whose goals are for two cores run both programs pinned to two of the cores this script
# may use (BENCH_TWO_CORES, `taskset -c` form); the all-core rows run unpinned. `pinned` holds the
# taskset prefix while a pinned part runs, and the programs it starts inherit it.
allowed_cores=$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)
two_cores=${BENCH_TWO_CORES:-$(awk -v list="$allowed_cores" 'BEGIN {
  n = split(list, parts, ","); got = ""; k = 0
  for (i = 1; i <= n && k < 2; i++) {
    m = split(parts[i], r, "-"); hi = m == 2 ? r[2] : r[1]
    for (c = r[1]; c <= hi && k < 2; c++) { got = got (k ? "," : "") c; k++ }
  }
  print got }')}
all_cores=$(nproc)
pinned=()
pin_two() { pinned=(taskset -c "$two_cores"); }
unpin() { pinned=(); }
svc_count=0
# start_service [fault options...]: a fresh vod-service with empty data; sets svc_pid and svc_url.
start_service() {
  svc_count=$((svc_count + 1))
  svc_dir="$svc_root/service-$svc_count"
  mkdir -p "$svc_dir"
  "${pinned[@]}" "$service_bin" --listen 127.0.0.1:0 --data "$svc_dir/data" --accounts "$work/accounts" \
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
# CONNECTIONS may be "auto". With upload_count_sockets=1 it also sets up_sockets: the most
# sockets uploader-cli had open at once (sampled every 20 ms), its connections to the service.
upload_count=0
upload_ini_extra=""
upload_count_sockets=0
upload() {
  upload_count=$((upload_count + 1))
  local ini="$work/setting-$upload_count.ini"
  printf 'upload_request_url = %s/upload\nconnections_per_task = %s\nupload_block_size = %d\n%s\n' \
    "$svc_url" "$2" "$3" "$upload_ini_extra" > "$ini"
  local svc_before sampler=""
  svc_before=$(proc_cpu "$svc_pid")
  if [ "$upload_count_sockets" = 1 ]; then
    count_sockets "bench-$stamp-$upload_count" > "$work/sockets" &
    sampler=$!
  fi
  local ok=1
  "${pinned[@]}" "$bin/bench_rusage" "$work/rusage" timeout 600 "$cli_bin" --settings "$ini" \
      --file-key "bench-$stamp-$upload_count" "$1" > "$work/upload.out" || ok=0
  if [ -n "$sampler" ]; then
    kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true
    up_sockets=$(tail -n 1 "$work/sockets")
  fi
  if [ "$ok" = 0 ] || ! grep -q '^OK ' "$work/upload.out"; then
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

# count_sockets FILE_KEY: prints the most sockets the uploader-cli run with that file key has
# had open so far, a line each time it grows (the last line is the peak); at most 600 s.
count_sockets() {
  local pid="" peak=0 n
  echo 0
  for _ in $(seq 30000); do
    [ -n "$pid" ] || pid=$(pgrep -f -n -- "--file-key $1( |\$)" | head -n 1 || true)
    if [ -n "$pid" ]; then
      n=$(find "/proc/$pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)
      if [ "$n" -gt "$peak" ]; then peak=$n; echo "$peak"; fi
    fi
    sleep 0.02
  done
}
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
# median VALUES...: the middle value, or the mean of the two middle ones.
median() {
  printf '%s\n' "$@" | sort -g | awk -v p="${MEDIAN_DIGITS:-3}" '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.*f", p, m }'
}

echo "== the service keeps its files under $svc_root"
echo "== preparing a $file_mib MiB file of random bytes"
big="$work/random-$file_mib.bin"
head -c $((file_mib * 1048576)) /dev/urandom > "$big"
file_bytes=$((file_mib * 1048576))
gib=$(calc "$file_bytes / 1073741824" 6)

# --- 1 and 2: throughput against MD5 and a plain POST; client cost ----------------------------
if want throughput; then
echo "== throughput: $ratio_rounds round(s) of MD5, plain POST, uploader-cli 3x2 MiB and 3x4 MiB," \
  "medians of the rounds, on two cores (taskset -c $two_cores; MD5 on core ${two_cores%%,*})," \
  "then plain POST and 3x2 MiB on all $all_cores cores ($allowed_cores)"
pin_two
start_service
cat "$big" > /dev/null  # into the page cache for every reader alike
# Each round measures MD5 and both uploads back to back, so a ratio is taken within its round and
# the verdict goes by the median round: a round run while something else held a core moves it
# no more than a lucky one.
md5_rates=(); md5_cpus=(); plain_rates=(); own_md5_rates=(); openssl_md5_rates=()
declare -A rates cpus svcs rate_vs_md5 cpu_vs_md5 svc_vs_md5 peak_rss
for b in 2 4; do peak_rss[$b]=0; done
for round in $(seq "$ratio_rounds"); do
  # The yardstick is the fastest single-thread MD5 this machine has, taken in this round:
  # bench_md5 or `openssl dgst -md5`, whichever is faster, its rate and its CPU together.
  line=$(taskset -c "${two_cores%%,*}" "$bin/bench_md5" "$big")
  md5_rate=$(field "$line" mib_per_s)
  md5_cpu_round=$(calc "$(field "$line" cpu_seconds) / $gib" 3)
  taskset -c "${two_cores%%,*}" "$bin/bench_rusage" "$work/rusage" openssl dgst -md5 "$big" > /dev/null
  usage=$(cat "$work/rusage")
  openssl_rate=$(calc "$file_mib / $(field "$usage" wall_s)" 1)
  own_md5_rates+=("$md5_rate"); openssl_md5_rates+=("$openssl_rate")
  echo "   round $round: MD5 bench_md5 $md5_rate MiB/s, openssl dgst $openssl_rate MiB/s"
  if awk "BEGIN { exit !($openssl_rate > $md5_rate) }"; then
    md5_rate=$openssl_rate
    md5_cpu_round=$(calc "($(field "$usage" user_s) + $(field "$usage" sys_s)) / $gib" 3)
  fi
  md5_rates+=("$md5_rate"); md5_cpus+=("$md5_cpu_round")
  line=$("${pinned[@]}" "$bin/bench_plain_post" "$svc_url/discard" "$big")
  plain_rates+=("$(field "$line" mib_per_s)")
  for b in 2 4; do
    upload "$big" 3 $((b * 1048576))
    rate=$(calc "$file_mib / $up_wall" 1)
    cpu=$(calc "($up_user + $up_sys) / $gib" 3)
    svc=$(calc "$up_svc_cpu / $gib" 3)
    echo "   round $round: ${b} MiB blocks ${rate} MiB/s, CPU client $cpu service $svc s/GiB" \
      "(md5 $md5_rate MiB/s, $md5_cpu_round s/GiB)"
    peak_rss[$b]=$(max "${peak_rss[$b]}" "$up_rss_kib")
    rates[$b]+=" $rate"; cpus[$b]+=" $cpu"; svcs[$b]+=" $svc"
    rate_vs_md5[$b]+=" $(calc "$rate / $md5_rate" 4)"
    cpu_vs_md5[$b]+=" $(calc "$cpu / $md5_cpu_round" 4)"
    svc_vs_md5[$b]+=" $(calc "$svc / $md5_cpu_round" 4)"
  done
  # Each upload leaves its file with the service; start the next round on an empty disk.
  stop_service
  start_service
done
stop_service
unpin

# All cores: the upload against one plain POST of the file, both unpinned, alternating.
all_plain_rates=(); all_rates=(); all_ratios=()
for round in $(seq "$ratio_rounds"); do
  start_service
  line=$("$bin/bench_plain_post" "$svc_url/discard" "$big")
  all_plain=$(field "$line" mib_per_s)
  upload "$big" 3 2097152
  all_rate=$(calc "$file_mib / $up_wall" 1)
  stop_service
  echo "   round $round, all $all_cores cores: plain POST $all_plain MiB/s, 3x2 MiB $all_rate MiB/s" \
    "(CPU client $(calc "($up_user + $up_sys) / $gib" 3) service $(calc "$up_svc_cpu / $gib" 3) s/GiB)"
  all_plain_rates+=("$all_plain"); all_rates+=("$all_rate")
  all_ratios+=("$(calc "$all_rate / $all_plain" 4)")
done
all_ratio=$(median "${all_ratios[@]}")
record throughput cores_two "${two_cores//,/;}" cores
record throughput cores_all "$all_cores" cores
record throughput plain_post_discard_all_cores "$(MEDIAN_DIGITS=1 median "${all_plain_rates[@]}")" MiB/s
record throughput upload_3x2MiB_all_cores "$(MEDIAN_DIGITS=1 median "${all_rates[@]}")" MiB/s
record throughput upload_3x2MiB_vs_plain_post_all_cores "$all_ratio" ratio ">= 0.85" \
  "$(verdict "$all_ratio >= 0.85")"

record throughput md5_single_core "$(MEDIAN_DIGITS=1 median "${md5_rates[@]}")" MiB/s
record throughput md5_bench_md5 "$(MEDIAN_DIGITS=1 median "${own_md5_rates[@]}")" MiB/s
record throughput md5_openssl_dgst "$(MEDIAN_DIGITS=1 median "${openssl_md5_rates[@]}")" MiB/s
record throughput plain_post_discard "$(MEDIAN_DIGITS=1 median "${plain_rates[@]}")" MiB/s
plain_median=$(median "${plain_rates[@]}")
for b in 2 4; do
  # shellcheck disable=SC2086  # the per-round lists split on purpose
  {
  rate=$(MEDIAN_DIGITS=1 median ${rates[$b]})
  ratio_md5=$(median ${rate_vs_md5[$b]})
  cli_ratio=$(median ${cpu_vs_md5[$b]})
  svc_ratio=$(median ${svc_vs_md5[$b]})
  cpu=$(MEDIAN_DIGITS=2 median ${cpus[$b]})
  svc=$(MEDIAN_DIGITS=2 median ${svcs[$b]})
  }
  # The goals are for the default settings (2 MiB blocks); 4 MiB blocks are for comparison.
  goal=0.5; [ "$b" = 2 ] && goal=1.3
  record throughput "upload_3x${b}MiB" "$rate" MiB/s
  record throughput "upload_3x${b}MiB_vs_md5" "$ratio_md5" ratio ">= $goal" "$(verdict "$ratio_md5 >= $goal")"
  record throughput "upload_3x${b}MiB_vs_plain_post" "$(calc "$rate / $plain_median" 3)" ratio
  record client_cost "cli_cpu_per_gib_3x${b}MiB" "$cpu" s/GiB
  record client_cost "service_cpu_per_gib_3x${b}MiB" "$svc" s/GiB
  rss_mib=$(calc "${peak_rss[$b]} / 1024" 1)
  limit=$((3 * b + 32)); [ "$b" = 2 ] && limit=48
  record client_cost "cli_peak_rss_3x${b}MiB" "$rss_mib" MiB "<= $limit" "$(verdict "$rss_mib <= $limit")"
  if [ "$b" = 2 ]; then
    record client_cost "cli_cpu_vs_md5_3x${b}MiB" "$cli_ratio" ratio "<= 0.6" "$(verdict "$cli_ratio <= 0.6")"
    record client_cost "service_cpu_vs_md5_3x${b}MiB" "$svc_ratio" ratio "<= 0.6" "$(verdict "$svc_ratio <= 0.6")"
  else
    record client_cost "cli_cpu_vs_md5_3x${b}MiB" "$cli_ratio" ratio
    record client_cost "service_cpu_vs_md5_3x${b}MiB" "$svc_ratio" ratio
  fi
done
md5_median=$(median "${md5_rates[@]}")
record client_cost md5_cpu_per_gib "$(calc "1024 / $md5_median" 2)" s/GiB
# The CPU one MD5 pass over a GiB took (bench_md5's own rusage, median of the rounds): what the
# client's and the service's CPU per GiB are held against, round by round.
record client_cost md5_cpu_per_gib_rusage "$(median "${md5_cpus[@]}")" s/GiB
fi

# --- eight blocks' MD5 in one pass against OpenSSL's one at a time, one core -------------------
if want md5_lanes; then
md5_core=${BENCH_MD5_LANES_CORE:-$(awk '/^Cpus_allowed_list/ { split($2, c, "[-,]"); print c[1] }' /proc/self/status)}
echo "== md5_lanes: eight 2 MiB blocks in one pass against eight OpenSSL MD5s, on core $md5_core," \
  "median of $ratio_rounds runs"
lanes_ratios=(); pair_ratios=()
for round in $(seq "$ratio_rounds"); do
  line=$(taskset -c "$md5_core" "$bin/bench_md5_lanes")
  echo "   round $round: $line"
  lanes_ratios+=("$(field "$line" lanes_vs_openssl)"); pair_ratios+=("$(field "$line" pair_vs_openssl)")
done
lanes_ratio=$(median "${lanes_ratios[@]}")
record md5_lanes lanes_used "$(field "$line" lanes)" ""
record md5_lanes eight_2MiB_vs_openssl "$lanes_ratio" ratio ">= 3" "$(verdict "$lanes_ratio >= 3")"
record md5_lanes pair_2MiB_vs_openssl "$(median "${pair_ratios[@]}")" ratio
fi

# --- HTTPS against HTTP ----------------------------------------------------------------------
# The same file and settings (3 connections, 2 MiB blocks) over HTTP and over HTTPS, alternating,
# each against a fresh service; the certificate comes from a CA made for this run, and the
# uploader trusts it through ca_bundle, as a company CA would be.
if want https; then
echo "== https: $ratio_rounds round(s) of uploader-cli 3x2 MiB over HTTP, then over HTTPS, medians"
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
# What the cipher both sides agree on (TLS 1.3, TLS_AES_256_GCM_SHA384 with this OpenSSL and
# libcurl) costs a GiB on one core, in 16 KiB records: OpenSSL's own rate, in kB/s.
gcm_kbps=$(openssl speed -seconds 2 -bytes 16384 -evp aes-256-gcm 2>/dev/null | tail -n 1 \
  | awk '{ v = $NF; sub(/k$/, "", v); print v }')
gcm_cpu_per_gib=$(calc "1073741824 / ($gcm_kbps * 1000)" 4)
http_rates=(); https_rates=(); tls_ratios=(); tls_extra_cpus=()
for round in $(seq "$ratio_rounds"); do
  start_service
  upload "$big" 3 2097152
  http_rate=$(calc "$file_mib / $up_wall" 1)
  http_cpu=$(calc "$up_user + $up_sys + $up_svc_cpu" 3)
  stop_service
  start_service --tls-cert "$tls/server.pem" --tls-key "$tls/server.key"
  upload_ini_extra="ca_bundle = $tls/ca.pem"
  upload "$big" 3 2097152
  upload_ini_extra=""
  https_rate=$(calc "$file_mib / $up_wall" 1)
  https_cpu=$(calc "$up_user + $up_sys + $up_svc_cpu" 3)
  stop_service
  echo "   round $round: HTTP ${http_rate} MiB/s, HTTPS ${https_rate} MiB/s;" \
    "client + service CPU ${http_cpu} s, ${https_cpu} s"
  http_rates+=("$http_rate"); https_rates+=("$https_rate")
  tls_ratios+=("$(calc "$https_rate / $http_rate" 4)")
  tls_extra_cpus+=("$(calc "($https_cpu - $http_cpu) / $gib" 4)")
done
tls_extra_cpu=$(median "${tls_extra_cpus[@]}")
# The client encrypts every byte once and the service decrypts it once.
tls_cpu_ratio=$(calc "$tls_extra_cpu / (2 * $gcm_cpu_per_gib)" 3)
tls_ratio=$(median "${tls_ratios[@]}")
record https upload_3x2MiB_http "$(MEDIAN_DIGITS=1 median "${http_rates[@]}")" MiB/s
record https upload_3x2MiB_https "$(MEDIAN_DIGITS=1 median "${https_rates[@]}")" MiB/s
record https upload_3x2MiB_https_vs_http "$tls_ratio" ratio ">= 0.8" "$(verdict "$tls_ratio >= 0.8")"
record https tls_extra_cpu_per_gib "$tls_extra_cpu" s/GiB
record https aes_256_gcm_cpu_per_gib "$gcm_cpu_per_gib" s/GiB
record https tls_extra_cpu_vs_aes_gcm_twice "$tls_cpu_ratio" ratio "<= 1.5" \
  "$(verdict "$tls_cpu_ratio <= 1.5")"
fi

# --- 3: latency hiding -----------------------------------------------------------------------
# Every upload also pays a fixed cost the connections cannot hide (the program's start, the
# upload request and the scene query, each a delayed round trip: about 0.1 s here), so the file
# is large enough for the transfer itself to dominate.
echo "== latency: 20 ms answer delay, $latency_mib MiB file, 1 MiB blocks, 1/2/3/6 connections," \
  "best of $repeat"
mid="$work/random-$latency_mib.bin"
head -c $((latency_mib * 1048576)) "$big" > "$mid"
rm -f "$big"
if want latency; then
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
fi

# --- a slow link with a long round trip ------------------------------------------------------
# vod-service --rate-limit reads bodies no faster than the link (one budget for all connections;
# TCP holds the client back) and --delay-ms answers that long after each body: 100 Mbit/s at
# 50 ms with the default settings, 1 Gbit/s at 50 ms with fixed connection counts and with
# connections_per_task = auto, 1 Gbit/s at 100 ms with 3 and auto, and 10 Mbit/s at 50 ms,
# where auto must cost no more memory and no more connections than 3. MiB/s over the whole
# run, the start and the two requests before the first block included, so the fast links get
# the larger file. A fresh service for each upload: the service keeps what it receives.
if want link; then
echo "== link: 100 Mbit/s, 1 Gbit/s and 10 Mbit/s, 50 and 100 ms answer delays; $link_mib MiB at" \
  "default settings, $fast_link_mib MiB with $fast_link_connections and auto, best of $repeat"
link_file="$work/link-$fast_link_mib.bin"
head -c $(( (fast_link_mib > link_mib ? fast_link_mib : link_mib) * 1048576 )) /dev/urandom \
  > "$link_file"
slow_file="$work/link-$link_mib.bin"
head -c $((link_mib * 1048576)) "$link_file" > "$slow_file"
# link_ratio FILE_MIB LINK_BYTES_PER_S: the last upload's rate over the link's.
link_ratio() { calc "$1 * 1048576 / $up_wall / $2" 3; }
# link_upload DELAY_MS LINK_BYTES_PER_S FILE FILE_MIB CONNECTIONS: one upload over a fresh
# emulated link; sets link_rate (MiB/s) and link_share (of the link), besides upload's figures.
link_upload() {
  start_service --delay-ms "$1" --rate-limit "$2"
  upload "$3" "$5" 2097152
  stop_service
  link_rate=$(calc "$4 / $up_wall" 1)
  link_share=$(link_ratio "$4" "$2")
}
slow_link=12500000
best_slow=0
for round in $(seq "$repeat"); do
  link_upload 50 "$slow_link" "$slow_file" "$link_mib" 3
  echo "   round $round: 100 Mbit/s link, $link_rate MiB/s, $link_share of the link"
  best_slow=$(max "$best_slow" "$link_share")
done
rm -f "$slow_file"
record link 100mbit_50ms_3x2MiB "$(calc "$best_slow * $slow_link / 1048576" 1)" MiB/s
record link 100mbit_50ms_vs_link "$best_slow" ratio ">= 0.95" "$(verdict "$best_slow >= 0.95")"

fast_link=125000000
declare -A fast_ratio slow_ratio
for c in $fast_link_connections auto; do fast_ratio[$c]=0; done
for c in 3 auto; do slow_ratio[$c]=0; done
for round in $(seq "$repeat"); do
  for c in $fast_link_connections auto; do
    link_upload 50 "$fast_link" "$link_file" "$fast_link_mib" "$c"
    echo "   round $round: 1 Gbit/s link, 50 ms, $c connection(s), $link_rate MiB/s," \
      "$link_share of the link"
    fast_ratio[$c]=$(max "${fast_ratio[$c]}" "$link_share")
  done
  for c in 3 auto; do
    link_upload 100 "$fast_link" "$link_file" "$fast_link_mib" "$c"
    echo "   round $round: 1 Gbit/s link, 100 ms, $c connection(s), $link_rate MiB/s," \
      "$link_share of the link"
    slow_ratio[$c]=$(max "${slow_ratio[$c]}" "$link_share")
  done
done
rm -f "$link_file"
enough=none
for c in $fast_link_connections; do
  record link "1gbit_50ms_${c}x2MiB_vs_link" "${fast_ratio[$c]}" ratio
  if [ "$enough" = none ] && awk "BEGIN { exit !(${fast_ratio[$c]} >= 0.85) }"; then enough=$c; fi
done
record link 1gbit_50ms_connections_for_0.85 "$enough" connections
record link 1gbit_50ms_auto_vs_link "${fast_ratio[auto]}" ratio ">= 0.9" \
  "$(verdict "${fast_ratio[auto]} >= 0.9")"
record link 1gbit_100ms_3x2MiB_vs_link "${slow_ratio[3]}" ratio
record link 1gbit_100ms_auto_vs_link "${slow_ratio[auto]}" ratio ">= 0.9" \
  "$(verdict "${slow_ratio[auto]} >= 0.9")"

# 10 Gbit/s with 5 ms to the far end, all cores: the default settings and auto.
ten_link=1250000000
ten_mib=${BENCH_TEN_GBIT_FILE_MIB:-1024}
ten_file="$work/ten-$ten_mib.bin"
head -c $((ten_mib * 1048576)) /dev/urandom > "$ten_file"
declare -A ten_ratio
for c in 3 auto; do ten_ratio[$c]=0; done
for round in $(seq "$repeat"); do
  for c in 3 auto; do
    link_upload 5 "$ten_link" "$ten_file" "$ten_mib" "$c"
    echo "   round $round: 10 Gbit/s link, 5 ms, $c connection(s), all $all_cores cores," \
      "$link_rate MiB/s, $link_share of the link"
    ten_ratio[$c]=$(max "${ten_ratio[$c]}" "$link_share")
  done
done
rm -f "$ten_file"
record link 10gbit_5ms_3x2MiB_vs_link "${ten_ratio[3]}" ratio ">= 0.9" \
  "$(verdict "${ten_ratio[3]} >= 0.9")"
record link 10gbit_5ms_auto_vs_link "${ten_ratio[auto]}" ratio ">= 0.9" \
  "$(verdict "${ten_ratio[auto]} >= 0.9")"

# 10 Mbit/s: a file of about 13 s there, with 3 connections and with auto; the most memory and
# sockets any round of each took.
thin_link=1250000
thin_mib=${BENCH_THIN_LINK_FILE_MIB:-16}
thin_file="$work/thin-$thin_mib.bin"
head -c $((thin_mib * 1048576)) /dev/urandom > "$thin_file"
declare -A thin_rss thin_sockets
for c in 3 auto; do thin_rss[$c]=0; thin_sockets[$c]=0; done
upload_count_sockets=1
for round in $(seq "$repeat"); do
  for c in 3 auto; do
    link_upload 50 "$thin_link" "$thin_file" "$thin_mib" "$c"
    echo "   round $round: 10 Mbit/s link, $c connection(s), $link_share of the link," \
      "peak memory $(calc "$up_rss_kib / 1024" 1) MiB, $up_sockets sockets at most"
    thin_rss[$c]=$(max "${thin_rss[$c]}" "$up_rss_kib")
    thin_sockets[$c]=$(max "${thin_sockets[$c]}" "$up_sockets")
  done
done
upload_count_sockets=0
rm -f "$thin_file"
thin_rss_3=$(calc "${thin_rss[3]} / 1024" 1)
thin_rss_auto=$(calc "${thin_rss[auto]} / 1024" 1)
record link 10mbit_50ms_3x2MiB_peak_rss "$thin_rss_3" MiB
# A mebibyte either way is the allocator's, not the connections'.
record link 10mbit_50ms_auto_peak_rss "$thin_rss_auto" MiB "<= with 3 + 1" \
  "$(verdict "$thin_rss_auto <= $thin_rss_3 + 1")"
record link 10mbit_50ms_3x2MiB_sockets "${thin_sockets[3]}" sockets
record link 10mbit_50ms_auto_sockets "${thin_sockets[auto]}" sockets "<= with 3" \
  "$(verdict "${thin_sockets[auto]} <= ${thin_sockets[3]}")"
fi

# --- the bandwidth limit ---------------------------------------------------------------------
# max_upload_rate at 1, 10 and 100 MiB/s: a file of eight seconds' worth over three connections;
# the rate measured over the whole run (start-up and token included) against the limit.
if want rate_limit; then
echo "== rate limit: max_upload_rate 1, 10 and 100 MiB/s, 3x2 MiB, 8 s of data each"
start_service
for limit_mib in ${BENCH_RATE_LIMITS:-1 10 100}; do
  limited="$work/limited-$limit_mib.bin"
  head -c $((limit_mib * 8 * 1048576)) /dev/urandom > "$limited"
  upload_ini_extra="max_upload_rate = ${limit_mib}M"
  upload "$limited" 3 2097152
  upload_ini_extra=""
  ratio=$(calc "8 / $up_wall" 3)  # (8 x limit bytes / wall) / limit
  echo "   ${limit_mib} MiB/s: ${up_wall} s, measured ÷ limit $ratio"
  record rate_limit "limit_${limit_mib}MiB_measured_vs_limit" "$ratio" ratio "0.95 to 1.05" \
    "$(verdict "$ratio >= 0.95 && $ratio <= 1.05")"
  rm -f "$limited"
done
stop_service
fi

# --- many small files ------------------------------------------------------------------------
# uploader-cli with a folder of 256 KiB files at a 20 ms answer delay. Each file needs three
# round trips (upload request, scene query, its one block), so anything above 3 delays a file is
# time the uploader adds: start-up, connection set-up, waits of its own.
if want small_files; then
echo "== small files: $small_files files of 256 KiB, 20 ms answer delay"
small_dir="$work/small"
mkdir -p "$small_dir"
head -c $((small_files * 262144)) /dev/urandom | split -b 262144 -d -a 6 - "$small_dir/clip-"
start_service --delay-ms 20
upload "$small_dir" 3 2097152
uploaded=$(grep -c '^OK ' "$work/upload.out" || true)
stop_service
rm -rf "$small_dir"
if [ "$uploaded" != "$small_files" ]; then
  echo "small files: $uploaded of $small_files uploaded" >&2; exit 1
fi
per_file_ms=$(calc "$up_wall * 1000 / $small_files" 1)
trips=$(calc "$per_file_ms / 20" 2)
echo "   $per_file_ms ms a file, $trips round trips of 20 ms"
record small_files small_256KiB_ms_per_file "$per_file_ms" ms
record small_files small_256KiB_round_trips_per_file "$trips" delays "<= 3.6" "$(verdict "$trips <= 3.6")"
fi

# --- the service's connection cap ------------------------------------------------------------
# $cap_clients uploader-cli runs at once, $cap_files files of 1 MiB each in blocks of 256 KiB, against
# --max-connections 8: with 3 connections each they want three times the places there are, and
# connections kept alive with nothing to send must make way for those with work waiting. The
# time for all of them, at 1 connection each and at 3, alternating, median of the rounds.
cap_clients=${BENCH_CAP_CLIENTS:-8}
cap_files=${BENCH_CAP_FILES:-10}
if want service_cap; then
echo "== service_cap: $ratio_rounds round(s) of $cap_clients clients x $cap_files files," \
  "1 and 3 connections each, --max-connections 8"
cap_dir="$work/cap"
for c in $(seq "$cap_clients"); do
  mkdir -p "$cap_dir/client-$c"
  head -c $((cap_files * 1048576)) /dev/urandom | split -b 1048576 -d -a 3 - "$cap_dir/client-$c/clip-"
done
# cap_run CONNECTIONS ROUND: sets cap_wall, the seconds until every client has ended.
cap_run() {
  local ini="$work/cap-$1.ini" pids=() c ok=1 started
  printf 'upload_request_url = %s/upload\nconnections_per_task = %s\nupload_block_size = 262144\n' \
    "$svc_url" "$1" > "$ini"
  started=$(date +%s.%N)
  for c in $(seq "$cap_clients"); do
    timeout 120 "$cli_bin" --settings "$ini" --file-key "cap-$stamp-$2-$1-$c" \
      "$cap_dir/client-$c" > "$work/cap-$c.out" &
    pids+=($!)
  done
  for c in "${pids[@]}"; do wait "$c" || ok=0; done
  cap_wall=$(calc "$(date +%s.%N) - $started" 3)
  local uploaded
  uploaded=$(cat "$work"/cap-*.out | grep -c '^OK ' || true)
  if [ "$ok" = 0 ] || [ "$uploaded" != $((cap_clients * cap_files)) ]; then
    echo "service_cap: $uploaded of $((cap_clients * cap_files)) uploaded at $1 connections" \
      "in $cap_wall s" >&2
    exit 1
  fi
}
cap_one=() cap_three=() cap_ratios=()
for round in $(seq "$ratio_rounds"); do
  start_service --max-connections 8
  cap_run 1 "$round"
  one=$cap_wall
  cap_run 3 "$round"
  stop_service
  cap_one+=("$one") cap_three+=("$cap_wall") cap_ratios+=("$(calc "$cap_wall / $one" 3)")
  echo "   round $round: $one s at 1 connection, $cap_wall s at 3"
done
cap_ratio=$(MEDIAN_DIGITS=3 median "${cap_ratios[@]}")
record service_cap "cap8_${cap_clients}x${cap_files}_1conn" "$(median "${cap_one[@]}")" s
record service_cap "cap8_${cap_clients}x${cap_files}_3conn" "$(median "${cap_three[@]}")" s
record service_cap "cap8_${cap_clients}x${cap_files}_3conn_vs_1conn" "$cap_ratio" ratio "<= 2" \
  "$(verdict "$cap_ratio <= 2")"
rm -rf "$cap_dir"
fi

# --- many paths on standard input -------------------------------------------------------------
# `... | uploader-cli --json --files-from -` with $many_paths names on a pipe: how soon the first
# upload starts (from the start of the program to its first "start" line) and the peak memory,
# against the same for a list of 10 names. The list is read as the uploads go, so neither may
# grow with the list. Two lists: names of small files (1 KiB each; a whole run would take minutes
# of round trips, so SIGTERM stops it after $many_seconds s, which also shows the clean stop),
# and names of which 99 in 100 are missing (run to the end: every name gets its line).
# random_files DIR COUNT BYTES LIST: COUNT files of BYTES random bytes in DIR, named in LIST.
random_files() {
  mkdir -p "$1"
  head -c $(($2 * $3)) /dev/urandom | split -b "$3" -d -a 7 - "$1/clip-"
  ls -1 "$1" | sed "s|^|$1/|" > "$4"
}
if want many_paths; then
echo "== many paths: $many_paths names on standard input, small files and mostly missing ones"
many_dir="$work/many"
random_files "$many_dir" "$many_paths" 1024 "$work/many-small.list"
awk -v dir="$many_dir" '{ if ((NR - 1) % 100 == 0) print; else printf "%s/missing-%07d\n", dir, NR }' \
  "$work/many-small.list" > "$work/many-missing.list"
# many_run LIST [SECONDS]: one run fed LIST through a pipe, against a fresh service, stopped with
# SIGTERM after SECONDS when given; sets many_first_ms many_rss many_wall many_ok many_failed
# many_stopped many_exit.
many_run() {
  start_service
  local ini="$work/many.ini"
  printf 'upload_request_url = %s/upload\n' "$svc_url" > "$ini"
  local limit=()
  if [ -n "${2:-}" ]; then limit=(timeout --preserve-status -s TERM "$2"); fi
  local t0
  t0=$(date +%s%N)
  cat "$1" | "$bin/bench_rusage" "$work/rusage" "${limit[@]}" "$cli_bin" --settings "$ini" \
    --json --files-from - 2>/dev/null \
    | { IFS= read -r first; date +%s%N > "$work/many.first"; printf '%s\n' "$first" > "$work/many.out"
        cat >> "$work/many.out"; } || true
  stop_service
  local usage
  usage=$(cat "$work/rusage")
  many_first_ms=$(calc "($(cat "$work/many.first") - $t0) / 1000000" 1)
  many_rss=$(calc "$(field "$usage" max_rss_kib) / 1024" 1)
  many_wall=$(field "$usage" wall_s)
  many_exit=$(field "$usage" exit)
  many_ok=$(grep -c '"event":"result".*"outcome":"ok"' "$work/many.out" || true)
  many_failed=$(grep -c '"event":"result".*"outcome":"failed"' "$work/many.out" || true)
  many_stopped=$(grep -c '"event":"result".*"outcome":"stopped"' "$work/many.out" || true)
}
head -n 10 "$work/many-small.list" > "$work/many-10.list"
many_run "$work/many-10.list"
base_first=$many_first_ms; base_rss=$many_rss
echo "   10 names: first start after $base_first ms, peak memory $base_rss MiB"
[ "$many_ok" = 10 ] || { echo "many paths: $many_ok of 10 uploaded" >&2; exit 1; }

many_run "$work/many-small.list" "$many_seconds"
# 143: the program stopped on its SIGTERM and said so, with at most the current file stopped.
if [ "$many_exit" != 143 ] || [ "$many_stopped" -gt 1 ]; then
  echo "many paths: no clean stop after $many_seconds s (exit $many_exit)" >&2; exit 1
fi
small_rate=$(calc "$many_ok / $many_wall" 1)
echo "   $many_paths small files: first start after $many_first_ms ms, $many_ok uploaded in" \
  "$many_wall s, peak memory $many_rss MiB"
record many_paths first_start_10_names_ms "$base_first" ms
record many_paths rss_10_names "$base_rss" MiB
record many_paths "first_start_${many_paths}_small_ms" "$many_first_ms" ms "<= 10 names + 100" \
  "$(verdict "$many_first_ms <= $base_first + 100")"
record many_paths "rss_${many_paths}_small_${many_seconds}s" "$many_rss" MiB "<= 10 names + 8" \
  "$(verdict "$many_rss <= $base_rss + 8")"
record many_paths "small_files_per_s" "$small_rate" files/s

many_run "$work/many-missing.list"
expected_ok=$(( (many_paths + 99) / 100 ))
if [ "$many_ok" != "$expected_ok" ] || [ $((many_ok + many_failed)) != "$many_paths" ]; then
  echo "many paths: $many_ok uploaded and $many_failed failed of $many_paths" >&2; exit 1
fi
echo "   $many_paths names, 99 in 100 missing: first start after $many_first_ms ms, all done in" \
  "$many_wall s, peak memory $many_rss MiB"
record many_paths "first_start_${many_paths}_mostly_missing_ms" "$many_first_ms" ms \
  "<= 10 names + 100" "$(verdict "$many_first_ms <= $base_first + 100")"
record many_paths "rss_${many_paths}_mostly_missing" "$many_rss" MiB "<= 10 names + 8" \
  "$(verdict "$many_rss <= $base_rss + 8")"
record many_paths "mostly_missing_names_per_s" "$(calc "$many_paths / $many_wall" 0)" names/s
rm -rf "$many_dir"
fi

# --- many small files at once ----------------------------------------------------------------
# $small_transfer_files files of 256 KiB behind a service that waits 20 ms before every answer:
# each file costs three round trips, one after another, so `--transfers 8` should take about 8
# files at a time and reach at least 6 times the files per second of `--transfers 1`. A fresh
# service for each run: the second would hold every file already.
if want many_small_transfers; then
echo "== many small transfers: $small_transfer_files files of 256 KiB, 20 ms a round trip"
transfer_dir="$work/transfers"
random_files "$transfer_dir" "$small_transfer_files" 262144 "$work/transfers.list"
declare -A transfer_rate
for transfers in 1 8; do
  start_service --delay-ms 20
  printf 'upload_request_url = %s/upload\n' "$svc_url" > "$work/transfers.ini"
  t0=$(date +%s%N)
  "$cli_bin" --settings "$work/transfers.ini" --quiet --transfers "$transfers" \
    --files-from "$work/transfers.list" > "$work/transfers.out" 2>/dev/null || true
  t1=$(date +%s%N)
  stop_service
  ok=$(grep -c '^OK ' "$work/transfers.out" || true)
  [ "$ok" = "$small_transfer_files" ] || { echo "many small transfers: $ok of $small_transfer_files uploaded" >&2; exit 1; }
  seconds=$(calc "($t1 - $t0) / 1000000000" 3)
  transfer_rate[$transfers]=$(calc "$small_transfer_files / $seconds" 1)
  echo "   --transfers $transfers: $seconds s, ${transfer_rate[$transfers]} files/s"
  record many_small_transfers "files_per_s_transfers_$transfers" "${transfer_rate[$transfers]}" files/s
done
transfer_gain=$(calc "${transfer_rate[8]} / ${transfer_rate[1]}" 2)
record many_small_transfers gain_8_over_1 "$transfer_gain" x ">= 6" "$(verdict "$transfer_gain >= 6")"
rm -rf "$transfer_dir"
fi

# --- 5: the service's block rate -------------------------------------------------------------
if want service; then
echo "== service: blocks per second from 3 parallel clients"
start_service
for spec in 65536:1000 2097152:64; do
  line=$("$bin/bench_service_load" "$svc_url" "${spec%%:*}" "${spec##*:}")
  kib=$(( ${spec%%:*} / 1024 ))
  record service "blocks_per_s_3clients_${kib}KiB" "$(field "$line" blocks_per_s)" blocks/s
  record service "mib_per_s_3clients_${kib}KiB" "$(field "$line" mib_per_s)" MiB/s
done
stop_service
fi

# --- the service's memory after a burst of stalled bodies ------------------------------------
# 1,000 connections each send half of a 2 MiB block body and hold on; then all close. What the
# service keeps resident 10 s later, against what it had before, is memory it never gives back.
# A burst of 100 bodies of 8 MiB (the largest allowed) comes first: once blocks that large have
# been freed, glibc's malloc serves 2 MiB ones from its heap, which keeps what it is given back.
if want service_memory; then
echo "== service_memory: 100 stalled 8 MiB bodies, then 1000 stalled 2 MiB bodies, closed," \
  "resident memory 10 s later"
# The service takes at most half its descriptors' worth of connections.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
start_service --max-connections 2000
warm=$("$bin/bench_service_memory" "$svc_url" "$svc_pid" 100 8388608 3 1 1 2>/dev/null)
line=$("$bin/bench_service_memory" "$svc_url" "$svc_pid" 1000 2097152 8 10 1 2>/dev/null)
echo "   $warm"
echo "   $line"
mem_left=$(calc "$(field "$line" after_mib) - $(field "$warm" before_mib)" 1)
record service_memory burst_1000x2MiB_peak_rss "$(field "$line" peak_mib)" MiB
record service_memory burst_1000x2MiB_refused "$(field "$line" refused)" connections
record service_memory rss_10s_after_burst_minus_before "$mem_left" MiB "<= 64" \
  "$(verdict "$mem_left <= 64")"
stop_service
fi

# --- the service's digest desk beside stalled and small bodies ---------------------------------
# One upload beside company that must cost it nothing, each ratio taken within its round against
# the same upload alone, every upload against a fresh service: $stalled_count connections that each
# sent half of a 2 MiB block and then nothing (uploader-cli 3 x 2 MiB), and a client posting a
# 1 KiB block every 20 ms (uploader-cli with one connection, 2 MiB blocks).
if want service_stall; then
stalled_count=${BENCH_STALLED:-1000}
stall_mib=${BENCH_STALL_FILE_MIB:-256}
neighbour_mib=${BENCH_NEIGHBOUR_FILE_MIB:-512}
echo "== service_stall: $ratio_rounds round(s) of uploader-cli alone and beside $stalled_count" \
  "stalled connections ($stall_mib MiB, 3x2 MiB) or a 1 KiB block every 20 ms ($neighbour_mib MiB," \
  "1x2 MiB), medians"
# The service needs a descriptor per connection (and one per file it sends back), the company
# program one per connection: the soft limit goes up to the hard one when it is lower.
stall_cap=$((stalled_count + 64))
# Room for every one of them and the upload, and for a 2 MiB body each.
stall_service=(--max-connections "$stall_cap" --body-memory $((stall_cap * 2097152)))
need_fds=$((2 * stall_cap + 64))
soft_fds=$(ulimit -Sn); hard_fds=$(ulimit -Hn)
if [ "$soft_fds" != unlimited ] && [ "$soft_fds" -lt "$need_fds" ]; then
  if [ "$hard_fds" = unlimited ] || [ "$hard_fds" -ge "$need_fds" ]; then
    ulimit -Sn "$need_fds"
  else
    ulimit -Sn "$hard_fds"
  fi
fi
desk_big="$work/desk-$neighbour_mib.bin"
head -c $((neighbour_mib * 1048576)) /dev/urandom > "$desk_big"
desk_small="$work/desk-$stall_mib.bin"
head -c $((stall_mib * 1048576)) "$desk_big" > "$desk_small"
company_pid=""
# company_start MODE ARGS...: bench_service_load MODE against the current service, in the
# background. Waits (at most 60 s) for its first line, and then until the service has read all
# that it sent: a body is stalled once nothing more of it is on its way.
company_start() {
  local mode=$1
  shift
  : > "$work/company.out"
  "$bin/bench_service_load" "$mode" "$svc_url" "$@" > "$work/company.out" 2> "$work/company.err" &
  company_pid=$!
  for _ in $(seq 600); do
    [ -s "$work/company.out" ] && break
    kill -0 "$company_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$work/company.out" ]; then
    echo "bench_service_load $mode did not start: $(cat "$work/company.err")" >&2; exit 1
  fi
  for _ in $(seq 600); do
    [ "$(service_sockets | awk '{ q += $1 } END { print q + 0 }')" = 0 ] && break
    sleep 0.1
  done
}
# The service's end of every connection to it: receive queue first.
service_sockets() { ss -tnH state established "( sport = :${svc_url##*:} )"; }
company_stop() {
  kill "$company_pid" 2>/dev/null || true
  wait "$company_pid" 2>/dev/null || true
  company_pid=""
}
# beside FILE_MIB FILE CONNECTIONS MODE ARGS...: FILE uploaded with CONNECTIONS of 2 MiB blocks
# alone, then beside bench_service_load MODE ARGS, each against a fresh service; sets alone and
# with (MiB/s) and kept (connections the service still had open at the end, the upload's
# included).
beside() {
  local mib=$1 file=$2 connections=$3
  shift 3
  start_service "${stall_service[@]}"
  upload "$file" "$connections" 2097152
  alone=$(calc "$mib / $up_wall" 1)
  stop_service
  start_service "${stall_service[@]}"
  company_start "$@"
  upload "$file" "$connections" 2097152
  with=$(calc "$mib / $up_wall" 1)
  kept=$(service_sockets | wc -l)
  company_stop
  stop_service
}
stall_alone=(); stall_with=(); stall_ratios=(); small_alone=(); small_with=(); small_ratios=()
for round in $(seq "$ratio_rounds"); do
  # The service drops a body that moved no bytes for 10 to 20 s, so the upload comes right after
  # the connections stalled, and they are held no longer than that.
  beside "$stall_mib" "$desk_small" 3 --stalled "$stalled_count" 30
  echo "   round $round: 3x2 MiB alone $alone MiB/s, beside $stalled_count stalled $with MiB/s" \
    "($kept connections open at its end)"
  stall_alone+=("$alone"); stall_with+=("$with"); stall_ratios+=("$(calc "$with / $alone" 4)")
  beside "$neighbour_mib" "$desk_big" 1 --small 1024 20 600
  echo "   round $round: 1x2 MiB alone $alone MiB/s, beside 1 KiB every 20 ms $with MiB/s"
  small_alone+=("$alone"); small_with+=("$with"); small_ratios+=("$(calc "$with / $alone" 4)")
done
rm -f "$desk_big" "$desk_small"
ratio=$(median "${stall_ratios[@]}")
record service_stall upload_3x2MiB_alone "$(MEDIAN_DIGITS=1 median "${stall_alone[@]}")" MiB/s
record service_stall "upload_3x2MiB_beside_${stalled_count}_stalled" \
  "$(MEDIAN_DIGITS=1 median "${stall_with[@]}")" MiB/s
record service_stall "upload_3x2MiB_beside_${stalled_count}_stalled_vs_alone" "$ratio" ratio \
  ">= 0.9" "$(verdict "$ratio >= 0.9")"
ratio=$(median "${small_ratios[@]}")
record service_stall upload_1x2MiB_alone "$(MEDIAN_DIGITS=1 median "${small_alone[@]}")" MiB/s
record service_stall upload_1x2MiB_beside_1KiB_every_20ms \
  "$(MEDIAN_DIGITS=1 median "${small_with[@]}")" MiB/s
record service_stall upload_1x2MiB_beside_1KiB_every_20ms_vs_alone "$ratio" ratio ">= 0.9" \
  "$(verdict "$ratio >= 0.9")"
fi

# --- 4: the job list at scale ----------------------------------------------------------------
if want job_list; then
echo "== job list: $list_jobs files, start-up, adding a folder, memory"
folder="$work/folder"
mkdir -p "$folder"
filler=$(printf '%1024s' '')
for i in $(seq -w 1 "$list_jobs"); do printf '%s' "$filler" > "$folder/clip-$i.mp4"; done
ui="$work/ui"
mkdir -p "$ui" "$work/config"
# run_uploader ARGS...: one offscreen uploader in the job-list folder $ui; sets ui_out and
# ui_usage.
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
# add_and_restart JOBS FOLDER: adds FOLDER to the empty job list in $ui, then starts again with
# those jobs stored; sets added added_jobs add_rss shown shown_jobs shown_wall shown_rss.
add_and_restart() {
  run_uploader --add-folder "$2"
  added=$(field "$ui_out" add_folder_ms)
  added_jobs=$(sed -n 's/.*add_folder_ms=[0-9]* jobs=\([0-9]*\).*/\1/p' <<< "$ui_out")
  add_rss=$(calc "$(field "$ui_usage" max_rss_kib) / 1024" 1)
  run_uploader
  shown=$(field "$ui_out" shown_ms)
  shown_jobs=$(sed -n 's/.*shown_ms=[0-9]* jobs=\([0-9]*\).*/\1/p' <<< "$ui_out")
  shown_wall=$(calc "$(field "$ui_usage" wall_s) * 1000" 0)
  shown_rss=$(calc "$(field "$ui_usage" max_rss_kib) / 1024" 1)
}
run_uploader
record job_list startup_empty_ms "$(field "$ui_out" shown_ms)" ms
record job_list rss_empty "$(calc "$(field "$ui_usage" max_rss_kib) / 1024" 1)" MiB
add_and_restart "$list_jobs" "$folder"
record job_list "add_folder_${list_jobs}_ms" "$added" ms "< 3000" "$(verdict "$added < 3000 && $added_jobs == $list_jobs")"
record job_list add_folder_jobs_added "$added_jobs" jobs
record job_list "startup_${list_jobs}_jobs_ms" "$shown" ms "< 1500" "$(verdict "$shown < 1500 && $shown_jobs == $list_jobs")"
record job_list "startup_${list_jobs}_jobs_process_wall" "$shown_wall" ms
record job_list "rss_${list_jobs}_jobs" "$shown_rss" MiB "< 100" "$(verdict "$shown_rss < 100")"
rm -rf "$folder"

# Ten times as many jobs, in a job list of their own. The files are empty (the list takes any
# regular file): a hundred thousand of them are made in a second and cost no data blocks.
echo "== job list: $big_list_jobs files, adding a folder, start-up, memory"
big_folder="$work/big-folder"
mkdir -p "$big_folder"
(cd "$big_folder" && seq -f 'clip-%06.0f.mp4' 1 "$big_list_jobs" | xargs touch)
ui="$work/ui-big"
mkdir -p "$ui"
add_and_restart "$big_list_jobs" "$big_folder"
n=$big_list_jobs
record job_list "add_folder_${n}_ms" "$added" ms "< 5000" "$(verdict "$added < 5000 && $added_jobs == $n")"
record job_list "add_folder_${n}_jobs_added" "$added_jobs" jobs
record job_list "rss_add_folder_${n}_jobs" "$add_rss" MiB "< 200" "$(verdict "$add_rss < 200")"
record job_list "startup_${n}_jobs_ms" "$shown" ms "< 1500" "$(verdict "$shown < 1500 && $shown_jobs == $n")"
record job_list "startup_${n}_jobs_process_wall" "$shown_wall" ms
record job_list "rss_${n}_jobs" "$shown_rss" MiB "< 200" "$(verdict "$shown_rss < 200")"
# The add-folder command, in steps from the event loop: the longest time the window's loop went
# without a turn (input would have waited that long), into a job list of its own.
stall_dir="$work/ui-stall"
mkdir -p "$stall_dir"
stall_out=$(cd "$stall_dir" && QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/config" \
  timeout 300 "$bin/bench_ui_stall" "$stall_dir/data.db" "$big_folder" 2>/dev/null) || true
stall=$(field "$stall_out" longest_stall_ms)
stall_jobs=$(field "$stall_out" jobs)
if [ -z "$stall" ]; then echo "bench_ui_stall reported nothing: $stall_out" >&2; exit 1; fi
record job_list "add_folder_${n}_longest_stall_ms" "$stall" ms "< 100" "$(verdict "$stall < 100 && $stall_jobs == $n")"
record job_list "add_folder_${n}_in_steps_ms" "$(field "$stall_out" add_folder_steps_ms)" ms
rm -rf "$big_folder" "$ui" "$stall_dir"
fi

# The find bar over 100,000 listed jobs: a letter typed in its field to the list painted with
# the result, for the first letter (every job looked at), a second and clearing the field.
if want job_filter; then
echo "== job filter: a letter typed in the find bar over $big_list_jobs jobs"
filter_dir="$work/ui-filter"
mkdir -p "$filter_dir"
filter_out=$(cd "$filter_dir" && QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/config" \
  timeout 300 "$bin/bench_list_filter" "$filter_dir/data.db" "$big_list_jobs" 2>/dev/null) || true
first=$(field "$filter_out" first_letter_ms)
if [ -z "$first" ]; then echo "bench_list_filter reported nothing: $filter_out" >&2; exit 1; fi
n=$(field "$filter_out" jobs)
second=$(field "$filter_out" second_letter_ms)
clear=$(field "$filter_out" clear_ms)
record job_filter "first_letter_${n}_jobs_ms" "$first" ms "< 100" "$(verdict "$first < 100 && $(field "$filter_out" first_shown) > 0")"
record job_filter "second_letter_${n}_jobs_ms" "$second" ms "< 100" "$(verdict "$second < 100")"
record job_filter "clear_${n}_jobs_ms" "$clear" ms "< 100" "$(verdict "$clear < 100 && $(field "$filter_out" all_shown) == $n")"
rm -rf "$filter_dir"
fi

# --- the desktop uploader against uploader-cli ----------------------------------------------
# The same file, settings (3 connections, 2 MiB blocks) and service binary; each upload against
# a fresh service, alternating. uploader-cli's rate is over its whole process, like the
# throughput rows; the desktop uploader's over its run (start of the run to the last job's
# "上传完成", token, upload request and scene query included), as --quit-after-run reports it:
# its window's start-up is the job-list rows' business. The keys reach both through the
# environment exported above.
if want desktop; then
echo "== desktop: $ratio_rounds round(s) of uploader-cli and the desktop uploader, 3x2 MiB," \
  "$file_mib MiB, medians"
case "$svc_root" in /dev/shm/*) desk_dir="$svc_root/desktop" ;; *) desk_dir="$work/desktop" ;; esac
mkdir -p "$desk_dir" "$work/config"
desk_file="$desk_dir/random-$file_mib.bin"
head -c $((file_mib * 1048576)) /dev/urandom > "$desk_file"
cli_rates=(); desk_rates=(); desk_ratios=(); desk_rss_kib=0
for round in $(seq "$ratio_rounds"); do
  start_service
  upload "$desk_file" 3 2097152
  cli_rate=$(calc "$file_mib / $up_wall" 1)
  stop_service
  start_service
  desk_ini="$work/desktop-$round.ini"
  printf 'upload_request_url = %s/upload\nconnections_per_task = 3\nupload_block_size = 2097152\n' \
    "$svc_url" > "$desk_ini"
  desk_data="$work/desktop-data-$round"
  mkdir -p "$desk_data"
  desk_out=$(QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/config" \
    "$bin/bench_rusage" "$work/rusage" timeout 600 "$bin/uploader" --data-dir "$desk_data" \
    --settings "$desk_ini" --quit-after-run "$desk_file" 2>/dev/null) || true
  stop_service
  if ! grep -q 'run_ms=[0-9]* outcome=succeeded' <<< "$desk_out"; then
    echo "desktop upload failed: $desk_out ($(cat "$work/rusage"))" >&2; exit 1
  fi
  desk_usage=$(cat "$work/rusage")
  desk_rate=$(calc "$file_mib * 1000 / $(field "$desk_out" run_ms)" 1)
  desk_rss_kib=$(max "$desk_rss_kib" "$(field "$desk_usage" max_rss_kib)")
  echo "   round $round: uploader-cli ${cli_rate} MiB/s, desktop ${desk_rate} MiB/s" \
    "(process $(field "$desk_usage" wall_s) s, CPU $(field "$desk_usage" user_s)+$(field "$desk_usage" sys_s) s)"
  cli_rates+=("$cli_rate"); desk_rates+=("$desk_rate")
  desk_ratios+=("$(calc "$desk_rate / $cli_rate" 4)")
  rm -rf "$desk_data"
done
rm -f "$desk_file"
desk_ratio=$(median "${desk_ratios[@]}")
record desktop upload_3x2MiB_cli "$(MEDIAN_DIGITS=1 median "${cli_rates[@]}")" MiB/s
record desktop upload_3x2MiB_desktop "$(MEDIAN_DIGITS=1 median "${desk_rates[@]}")" MiB/s
record desktop upload_3x2MiB_desktop_vs_cli "$desk_ratio" ratio ">= 0.95" "$(verdict "$desk_ratio >= 0.95")"
record desktop desktop_peak_rss_3x2MiB "$(calc "$desk_rss_kib / 1024" 1)" MiB
fi

echo
echo "Results ($(nproc) cores, load average now $(cut -d' ' -f1-3 /proc/loadavg)); CSV: $csv"
awk -F, 'NR == 1 { printf "%-12s %-36s %10s %-8s %-8s %s\n", $1, $2, $3, $4, $5, $6; next }
         { printf "%-12s %-36s %10s %-8s %-8s %s\n", $1, $2, $3, $4, $5, $6 }' "$csv"
