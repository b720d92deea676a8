#!/usr/bin/env bash
# Chaos soak: one uploader-cli run over many files through fault-proxy to a vod-service that is
# killed with SIGKILL and started again on the same port and data folder while the files upload.
# Afterwards every file must have ended either OK, with a URL whose download is the file byte for
# byte, or FAILED with a transient status after its retries (an empty file: -1009). An OK whose
# bytes differ, or without a URL, is a lost file; the run fails on any, and on a hang.
#
#   chaos_soak.sh BIN_DIR [SEED]
#
# BIN_DIR holds uploader-cli, vod-service and fault-proxy. bench/soak.sh builds them and runs the
# full soak; CTest runs the short one (SOAK_SHORT=1). Knobs (environment):
#   SOAK_SEED             seed of the sizes, the faults and the kills (default 1; the argument wins)
#   SOAK_SHORT=1          a handful of files around the block size, two kills, bounded to 150 s
#   SOAK_FILES            number of files (default 200)
#   SOAK_MAX_MIB          largest file (default 64)
#   SOAK_KILLS            kills of vod-service during the run (default 8)
#   SOAK_DOWN_MS          longest time the service stays down after a kill (default 3000)
#   SOAK_TIMEOUT          seconds uploader-cli may take before it counts as hung (default 2400)
#   SOAK_RETRIES          retry_count (default 8)
#   SOAK_PROXY_OPTIONS    fault chances for fault-proxy (see its --help)
#   SOAK_SERVICE_OPTIONS  extra vod-service options (the short run slows the link with --rate-limit)
#   SOAK_RSS_LIMIT_MIB    fail when uploader-cli's peak resident memory exceeds this
#   SOAK_TMPDIR           where the files and the service's data go (default $TMPDIR or /tmp)
#   SOAK_KEEP=1           keep the work folder
#   VOD_SERVICE_BIN, SOAK_UPLOADER_CLI  other binaries for the service and the client
set -euo pipefail

bin=${1:?usage: chaos_soak.sh BIN_DIR [SEED]}
seed=${2:-${SOAK_SEED:-1}}
short=${SOAK_SHORT:-0}
service_bin=${VOD_SERVICE_BIN:-$bin/vod-service}
cli_bin=${SOAK_UPLOADER_CLI:-$bin/uploader-cli}
proxy_bin=$bin/fault-proxy
block=2097152
mib=1048576

if [ "$short" = 1 ]; then
  kills=${SOAK_KILLS:-2}
  down_ms=${SOAK_DOWN_MS:-1500}
  timeout_s=${SOAK_TIMEOUT:-150}
  # Many faults in few requests; a slow link keeps the upload going long enough for the kills.
  proxy_options=${SOAK_PROXY_OPTIONS:-"--reset-body 0.05 --drop 0.05 --stall 0.03 --stall-ms 2500
    --delay 0.05 --delay-ms 300 --truncate 0.06 --truncate-head 0.04 --gateway-error 0.05"}
  service_options=${SOAK_SERVICE_OPTIONS:-"--rate-limit 4000000"}
else
  kills=${SOAK_KILLS:-8}
  down_ms=${SOAK_DOWN_MS:-3000}
  timeout_s=${SOAK_TIMEOUT:-2400}
  proxy_options=${SOAK_PROXY_OPTIONS:-"--reset-body 0.02 --drop 0.02 --stall 0.01 --stall-ms 4000
    --delay 0.03 --delay-ms 300 --truncate 0.02 --truncate-head 0.01 --gateway-error 0.03"}
  service_options=${SOAK_SERVICE_OPTIONS:-}
fi
files=${SOAK_FILES:-200}
max_bytes=$(( ${SOAK_MAX_MIB:-64} * mib ))
retries=${SOAK_RETRIES:-8}

for program in "$service_bin" "$cli_bin" "$proxy_bin"; do
  [ -x "$program" ] || { echo "soak: $program is missing; build it first" >&2; exit 2; }
done

work=$(mktemp -d "${SOAK_TMPDIR:-${TMPDIR:-/tmp}}/qcp-soak.XXXXXX")
cli_pid="" proxy_pid="" svc_pid=""
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  local pid
  for pid in "$cli_pid" "$proxy_pid" "$svc_pid"; do
    if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
  if [ "${SOAK_KEEP:-0}" = 1 ]; then echo "soak: work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the files: sizes from the seed, the block-size edges always among them ------------------
RANDOM=$seed
# rand BELOW: a number from 0 to BELOW-1 in $r, from bash's seeded generator (no subshell, so
# the sequence advances).
rand() { r=$(( $1 > 0 ? ((RANDOM << 30) | (RANDOM << 15) | RANDOM) % $1 : 0 )); }
if [ "$short" = 1 ]; then
  sizes=(0 1 $((block - 1)) "$block" $((block + 1)) $((2 * block + 1)) $((2 * block + 3 * mib + 3)))
  files=${#sizes[@]}
else
  sizes=(0 1 $((block - 1)) "$block" $((block + 1)) $((2 * block)) $((2 * block + 1)) 1023 1024
    $((3 * block - 1)) "$max_bytes")
  while [ ${#sizes[@]} -lt "$files" ]; do
    rand 3
    case $r in
      0) rand 27; bits=$r; rand $(( (1 << bits) + 1 )); size=$(( (1 << bits) + r )) ;;  # any magnitude
      1) rand 32; k=$((r + 1)); rand 5; size=$(( k * block + r - 2 )) ;;  # next to a block edge
      *) rand $((max_bytes + 1)); size=$r ;;
    esac
    [ "$size" -gt "$max_bytes" ] && size=$max_bytes
    sizes+=("$size")
  done
  sizes=("${sizes[@]:0:$files}")
fi
mkdir -p "$work/files"
# Files are known by their path below files/.
declare -A size_of
total_bytes=0
for i in "${!sizes[@]}"; do
  name=$(printf 'f%03d-%d' "$i" "${sizes[$i]}")
  head -c "${sizes[$i]}" /dev/urandom > "$work/files/$name"
  size_of[$name]=${sizes[$i]}
  total_bytes=$((total_bytes + sizes[i]))
done
# Camera-card pairs: two cards' clips of one name, size and modification time, different bytes.
# Each must end as itself, never as the other card's clip or a mix of the two.
if [ "$short" = 1 ]; then
  pair_sizes=($((2 * block + 5)))
else
  pair_sizes=($((block + 7)) $((3 * block)) 65536 $((5 * block + 1)))
fi
for i in "${!pair_sizes[@]}"; do
  clip=$(printf 'C%04d.MP4' "$((i + 1))")
  for card in card1 card2; do
    mkdir -p "$work/files/$card"
    head -c "${pair_sizes[$i]}" /dev/urandom > "$work/files/$card/$clip"
    size_of[$card/$clip]=${pair_sizes[$i]}
    total_bytes=$((total_bytes + pair_sizes[i]))
  done
  touch -r "$work/files/card1/$clip" "$work/files/card2/$clip"
  files=$((files + 2))
done
echo "soak: seed $seed, $files files (${#pair_sizes[@]} camera-card pairs), $total_bytes bytes"

# ---- the service behind the proxy -----------------------------------------------------------
access_key="soak-$seed"
secret_key="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
(umask 077; printf '%s %s\n' "$access_key" "$secret_key" > "$work/accounts")

# start_service PORT [--public-url URL]: sets svc_pid and svc_url; false when it did not start.
start_service() {
  local port=$1; shift
  : > "$work/service.url"
  # shellcheck disable=SC2086  # the options split on purpose
  "$service_bin" --listen "127.0.0.1:$port" --data "$work/data" --accounts "$work/accounts" \
    "$@" $service_options > "$work/service.url" 2>> "$work/service.log" &
  svc_pid=$!
  for _ in $(seq 200); do
    [ -s "$work/service.url" ] && break
    kill -0 "$svc_pid" 2>/dev/null || break
    sleep 0.05
  done
  svc_url=$(head -n 1 "$work/service.url")
  if [ -z "$svc_url" ]; then
    kill -9 "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; svc_pid=""
    return 1
  fi
}
# The service needs the proxy's address for the URLs it hands out, and the proxy the service's
# port: a first start picks a free port, the later ones keep it.
start_service 0 || { echo "soak: vod-service did not start" >&2; tail "$work/service.log" >&2; exit 1; }
svc_port=${svc_url##*:}
kill "$svc_pid"; wait "$svc_pid" || true; svc_pid=""
# shellcheck disable=SC2086
"$proxy_bin" --upstream "127.0.0.1:$svc_port" --seed "$seed" --stats "$work/proxy.stats" \
  --log "$work/proxy-requests.log" $proxy_options > "$work/proxy.url" 2> "$work/proxy.log" &
proxy_pid=$!
for _ in $(seq 100); do [ -s "$work/proxy.url" ] && break; sleep 0.05; done
proxy_url=$(head -n 1 "$work/proxy.url")
[ -n "$proxy_url" ] || { echo "soak: fault-proxy did not start" >&2; cat "$work/proxy.log" >&2; exit 1; }
# restart_service: the same port and data folder; a few tries, as the port may linger.
restart_service() {
  for _ in 1 2 3 4 5; do
    start_service "$svc_port" --public-url "$proxy_url" && return 0
    sleep 0.5
  done
  echo "soak: vod-service did not start again on port $svc_port" >&2
  tail "$work/service.log" >&2
  exit 1
}
restart_service
svc_base=$svc_url

# ---- the kill plan: after a seeded share of the bytes, down for a seeded time ---------------
kill_at=() down_us=()
for _ in $(seq "$kills"); do
  rand 900; kill_at+=($(( total_bytes * (50 + r) / 1000 )))
  rand "$down_ms"; down_us+=($(( (200 + r) * 1000 )))
done
mapfile -t kill_at < <(printf '%s\n' "${kill_at[@]}" | sort -n)

# proxy_stat NAME: one of fault-proxy's counters, 0 before its first report.
proxy_stat() {
  awk -v k="$1" '$1 == k { v = $2 } END { printf "%.0f\n", v }' "$work/proxy.stats" 2>/dev/null || echo 0
}
now_us() { local t=$EPOCHREALTIME; echo $(( ${t/./} )); }

cat > "$work/setting.ini" <<EOF
upload_request_url = $proxy_url/upload
connections_per_task = 3
upload_block_size = $block
connect_timeout = 5
low_speed_time = 3
retry_count = $retries
retry_delay = 0.2
EOF

complain() { echo "soak: $*" >&2; }

# ---- the run --------------------------------------------------------------------------------
export UPLOADER_ACCESS_KEY=$access_key UPLOADER_SECRET_KEY=$secret_key
# What uploader-cli remembers of the uploads it began stays in the work folder.
export XDG_STATE_HOME=$work/state
started=$(now_us)
deadline=$(( started + timeout_s * 1000000 ))
"$cli_bin" --settings "$work/setting.ini" -r "$work/files" > "$work/cli.out" 2> "$work/cli.err" &
cli_pid=$!
kills_done=0 up_at=0 hung=0 peak_kib=0 early_kib=0 rss_samples=0 service_died=0
# check_service: notes a service that ended without being killed (a crash, a sanitizer's report).
check_service() {
  if [ -n "$svc_pid" ] && ! kill -0 "$svc_pid" 2>/dev/null; then
    wait "$svc_pid" 2>/dev/null && svc_status=0 || svc_status=$?
    complain "vod-service ended by itself (status $svc_status)"
    service_died=1 svc_pid=""
  fi
}
running() { kill -0 "$cli_pid" 2>/dev/null && ! grep -q '^State:.*zombie' "/proc/$cli_pid/status" 2>/dev/null; }
while running; do
  now=$(now_us)
  if [ "$now" -ge "$deadline" ]; then hung=1; kill -9 "$cli_pid" 2>/dev/null || true; break; fi
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$cli_pid/status" 2>/dev/null || true)
  if [ -n "$hwm" ]; then
    peak_kib=$hwm
    rss_samples=$((rss_samples + 1))
    # The peak once the first files are under way, against the peak at the end: flat memory
    # means the later files add nothing.
    [ $(( now - started )) -lt 10000000 ] && early_kib=$hwm
  fi
  check_service
  if [ -n "$svc_pid" ] && [ "$kills_done" -lt "$kills" ] &&
     [ "$(proxy_stat client_block_bytes)" -ge "${kill_at[$kills_done]}" ]; then
    kill -9 "$svc_pid"; wait "$svc_pid" 2>/dev/null || true; svc_pid=""
    up_at=$(( now + down_us[kills_done] ))
    kills_done=$((kills_done + 1))
    echo "soak: killed vod-service ($kills_done/$kills) after $(( (now - started) / 1000 )) ms"
  fi
  if [ -z "$svc_pid" ] && [ "$now" -ge "$up_at" ]; then restart_service; fi
  sleep 0.1
done
cli_rc=0
wait "$cli_pid" || cli_rc=$?
cli_pid=""
run_ms=$(( ($(now_us) - started) / 1000 ))
check_service
[ -n "$svc_pid" ] || restart_service
proxy_rc=0
if kill -TERM "$proxy_pid" 2>/dev/null; then wait "$proxy_pid" || proxy_rc=$?; else proxy_rc=died; fi
proxy_pid=""

# ---- every line checked against the files ----------------------------------------------------
# service_copy NAME: whether the service holds the file whole after all, for the report of an OK
# without a URL. The session records name the file; its URL is /files/SESSION/NAME.
service_copy() {
  local record id base=${1##*/} any=0
  # A camera-card pair shares a file name: any of the sessions may be this file's.
  for record in $(grep -l "\"filename\":\"$base\"" "$work"/data/sessions/*.json 2>/dev/null); do
    any=1
    id=$(basename "$record" .json)
    if curl -sS --fail --max-time 120 -o "$work/download" "$svc_base/files/$id/$base" 2>/dev/null &&
       cmp -s "$work/download" "$work/files/$1"; then
      echo "the service does hold it whole at $svc_base/files/$id/$base"
      return
    fi
  done
  [ "$any" = 1 ] || { echo "the service has no session for it"; return; }
  echo "the service does not hold it whole"
}
declare -A seen
ok=0 failed=0 lost=0 unexpected=0
declare -A failed_codes
while IFS= read -r line; do
  read -r verdict path rest <<< "$line"
  name=${path#"$work/files/"}
  if [ -z "${size_of[$name]+x}" ] || [ -n "${seen[$name]+x}" ]; then
    complain "unexpected line: $line"; unexpected=$((unexpected + 1)); continue
  fi
  seen[$name]=1
  case $verdict in
    OK)
      url=$rest
      if [ -z "$url" ] || [[ "$url" != "$proxy_url/"* ]]; then
        complain "LOST $name: OK without a URL of this service: '$url' ($(service_copy "$name"))"
        lost=$((lost + 1))
        continue
      fi
      # Straight from the service, not through the proxy.
      if ! curl -sS --fail --max-time 120 -o "$work/download" "$svc_base/${url#"$proxy_url/"}" ||
         ! cmp -s "$work/download" "$work/files/$name"; then
        complain "LOST $name (${size_of[$name]} bytes): OK, but $url does not give the file back" \
          "($(stat -c %s "$work/download" 2>/dev/null || echo no) bytes downloaded)"
        lost=$((lost + 1))
        continue
      fi
      ok=$((ok + 1))
      if [ "${size_of[$name]}" = 0 ]; then
        complain "an empty file ended OK: $line"; unexpected=$((unexpected + 1))
      fi
      ;;
    FAILED)
      read -r code _ <<< "$rest"
      failed=$((failed + 1))
      failed_codes[$code]=$(( ${failed_codes[$code]:-0} + 1 ))
      if [ "${size_of[$name]}" = 0 ]; then
        [ "$code" = -1009 ] || { complain "empty file: $line"; unexpected=$((unexpected + 1)); }
      else
        # Network, upload request, scene query, timeout, service error: what faults cause.
        case $code in
          -1001|-1002|-1003|-1006|-1007) ;;
          *) complain "not a transient failure: $line"; unexpected=$((unexpected + 1)) ;;
        esac
      fi
      ;;
    *) complain "unexpected line: $line"; unexpected=$((unexpected + 1)) ;;
  esac
done < "$work/cli.out"
missing=$(( files - ${#seen[@]} ))
[ "$missing" -eq 0 ] || complain "$missing file(s) have no line"

# ---- the figures ----------------------------------------------------------------------------
gib() { awk -v b="$1" 'BEGIN { printf "%.2f GiB", b / 1073741824 }'; }
sent=$(proxy_stat client_block_bytes)
resent=$(( sent > total_bytes ? sent - total_bytes : 0 ))
faults=""
for kind in reset_body drop stall delay truncate truncate_head gateway_502 gateway_503; do
  faults+=" $kind $(proxy_stat "fault_$kind"),"
done
codes=""
for code in "${!failed_codes[@]}"; do codes+=" $code x${failed_codes[$code]}"; done
echo "soak: seed $seed: $files files, $total_bytes bytes ($(gib "$total_bytes")), uploader-cli" \
  "ran $run_ms ms, exit $cli_rc"
echo "soak: faults injected $(proxy_stat faults_injected):${faults%,}"
echo "soak: service unreachable: answered 502 $(proxy_stat upstream_down_502), reset" \
  "$(proxy_stat upstream_down_reset); exchanges cut by the service $(proxy_stat upstream_lost)"
echo "soak: kills $kills_done of $kills planned (kill -9, then a restart on the same port)"
echo "soak: block bytes sent $sent ($(gib "$sent")), resent $resent ($(gib "$resent"))," \
  "requests $(proxy_stat requests) on $(proxy_stat connections) connections"
echo "soak: files ok $ok, failed $failed${codes:+ (}${codes# }${codes:+)}, no line $missing," \
  "unexpected lines or codes $unexpected"
echo "soak: uploader-cli peak RSS $(( peak_kib / 1024 )) MiB ($(( early_kib / 1024 )) MiB" \
  "in the first 10 s; $rss_samples samples)"
status=0
if [ "$hung" = 1 ]; then complain "HANG: uploader-cli still ran after $timeout_s s"; status=1; fi
if [ -n "${SOAK_RSS_LIMIT_MIB:-}" ] && [ $(( peak_kib / 1024 )) -gt "$SOAK_RSS_LIMIT_MIB" ]; then
  complain "peak RSS above ${SOAK_RSS_LIMIT_MIB} MiB"; status=1
fi
if [ "$unexpected" -gt 0 ] || [ "$missing" -gt 0 ]; then status=1; fi
# A crash or a sanitizer's report in any of the three programs fails the run as well.
if [ "$cli_rc" -gt 1 ]; then complain "uploader-cli exited with $cli_rc"; status=1; fi
if [ "$proxy_rc" != 0 ]; then complain "fault-proxy failed ($proxy_rc)"; status=1; fi
if [ "$service_died" = 1 ]; then status=1; fi
for log in cli.err proxy.log service.log; do
  if grep -qE 'ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$work/$log"; then
    complain "a sanitizer reported in $log:"; grep -m 20 -A 12 -E 'Sanitizer|runtime error:' "$work/$log" >&2
    status=1
  fi
done
if [ "$short" = 1 ] && { [ "$kills_done" -lt 1 ] || [ "$ok" -lt 1 ]; }; then
  complain "the run proved nothing: $kills_done kills, $ok files uploaded"; status=1
fi
echo "soak: lost $lost"
[ "$lost" -eq 0 ] || status=1
if [ "$status" != 0 ]; then
  echo "--- uploader-cli output"; cat "$work/cli.out"
  echo "--- uploader-cli errors (last 30 lines)"; tail -n 30 "$work/cli.err"
  # The logs outlive the work folder (which may hold gigabytes of files).
  logs="${SOAK_TMPDIR:-${TMPDIR:-/tmp}}/qcp-soak-logs-$seed-$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$logs"
  cp "$work/cli.out" "$work/cli.err" "$work/proxy-requests.log" "$work/service.log" \
    "$work/proxy.stats" "$work/proxy.log" "$logs/"
  echo "--- logs (uploader-cli, each request through the proxy, the service) kept in $logs"
fi
exit "$status"
