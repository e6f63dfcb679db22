#!/usr/bin/env bash
# The download manager under load, on 127.0.0.1, in one run:
#
#  (a) CLIENTS clients (default 200) poll "/download/" for one new package of
#      SIZE_MB MiB (default 256) served by nginx until each has read the whole
#      file from its redirect. Reports the upstream GETs (must be 1) and the
#      time until the last client had the file, next to one `curl` of the
#      file from the upstream.
#  (b) requests per second of "/download/" for that package, now cached (the
#      302 path), next to nginx answering a fixed 302, with wrk: runs of the
#      two alternate, REPEAT per point, the best of each counts.
#
# The gateway runs with its log lines going to the logger socket of a
# stand-in agent core that drops them (agent_sink), at LOG_LEVEL.
#
#   bench/dlmgr/run.sh
#   CLIENTS=50 SIZE_MB=64 DURATION=5 bench/dlmgr/run.sh
#
# Environment: BUILD_DIR (Release build; configured and built when missing),
# CLIENTS, SIZE_MB, POLL_MS (client polling pause, default 100), DURATION
# (seconds per wrk run, default 10), CONCURRENCY (wrk connections, default
# "16 64"), LOG_LEVEL (the gateway's, default INFO), REPEAT (default 2).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-dlmgr-bench}
CLIENTS=${CLIENTS:-200}
SIZE_MB=${SIZE_MB:-256}
POLL_MS=${POLL_MS:-100}
DURATION=${DURATION:-10}
CONCURRENCY=${CONCURRENCY:-"16 64"}
LOG_LEVEL=${LOG_LEVEL:-INFO}
REPEAT=${REPEAT:-2}

. "$ROOT/bench/lib.sh"
. "$ROOT/bench/dlmgr/gateway.sh"
bench_deps
bench_build "$BUILD_DIR" fenwary-gateway-plugin agent_sink dlmgr_clients

UP_PORT=$(free_port)
FIXED_PORT=$(free_port)
GW_PORT=$(free_port)

bench_workdir gw-dlmgr-bench
mkdir -p "$WORK/www" "$WORK/tree/bin" "$WORK/tree/db" "$WORK/tree/sockets"
echo "creating the ${SIZE_MB} MiB package" >&2
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/www/pkg.bin"
chmod 0755 "$WORK/www"
chmod 0644 "$WORK/www/pkg.bin"
SUM=$(sha256sum "$WORK/www/pkg.bin" | cut -d' ' -f1)
BYTES=$((SIZE_MB * 1024 * 1024))

nginx_start 2 "  server {
    listen 127.0.0.1:$UP_PORT;
    access_log $WORK/nginx/upstream.log;
    root $WORK/www;
  }
  server {
    listen 127.0.0.1:$FIXED_PORT;
    location /download/ { return 302 /file$WORK/tree/download/SHA256/$SUM/pkg.bin; }
  }"

gateway_start 200
URL="http://127.0.0.1:$UP_PORT/pkg.bin"

cat "$WORK/www/pkg.bin" >/dev/null  # page cache, as for the gateway's own fetch
curl_s=$(curl -s -o "$WORK/curl.bin" -w '%{time_total}' "$URL")
rm -f "$WORK/curl.bin"
: >"$WORK/nginx/upstream.log"

echo "(a) $CLIENTS clients polling every ${POLL_MS} ms for a new ${SIZE_MB} MiB package" >&2
swarm=$("$BUILD_DIR/bin/dlmgr_clients" "$GW_PORT" "$URL" "$SUM" "$CLIENTS" "$POLL_MS" "$BYTES")
gets=$(grep -c '"GET /pkg.bin ' "$WORK/nginx/upstream.log" || true)
heads=$(grep -c '"HEAD /pkg.bin ' "$WORK/nginx/upstream.log" || true)
field() { sed -E "s/.*$1=([0-9.]+).*/\\1/" <<<"$2"; }
echo "$swarm" >&2
# The same fan-out straight from nginx: what serving the copies costs alone.
fanout=$("$BUILD_DIR/bin/dlmgr_clients" "$UP_PORT" "/pkg.bin" "$SUM" "$CLIENTS" "$POLL_MS" "$BYTES" direct)
echo "$fanout" >&2

printf '\n(a) one new %s MiB package, %s clients\n' "$SIZE_MB" "$CLIENTS"
printf '    upstream GETs                      %s (HEAD probes %s)\n' "$gets" "$heads"
printf '    first client redirected            %s s\n' "$(field first_redirect_s "$swarm")"
printf '    last client has the file           %s s\n' "$(field last_s "$swarm")"
printf '    one curl of the file from origin   %s s\n' "$curl_s"
printf '    %s clients reading it from nginx   %s s (last)\n' "$CLIENTS" "$(field last_s "$fanout")"

# wrk with the request headers of a real client.
hdr=(-H "url: $URL" -H "checksumType: SHA256" -H "checksumValue: $SUM" -H "endpointID: bench" -H "hostName: bench")
rps() {  # url connections
  wrk_measure "$1" "$2" "${hdr[@]}" | awk '{ printf "%.0f", $2 }'
}
check=$(curl -s -o /dev/null -w '%{http_code}' "${hdr[@]}" "http://127.0.0.1:$GW_PORT/download/")
[ "$check" = "302" ] || { echo "the cached package answers $check, not 302" >&2; exit 1; }

printf '\n(b) "/download/" of a cached package (302) at %s, requests per second (best of %s, alternating)\n' \
  "$LOG_LEVEL" "$REPEAT"
# The gateway's "/health" shows what the server frame alone allows.
printf '    %5s %12s %12s %7s %16s\n' conns gateway nginx ratio "gateway /health"
for c in $CONCURRENCY; do
  g=0 n=0
  for _ in $(seq "$REPEAT"); do
    v=$(rps "http://127.0.0.1:$GW_PORT/download/" "$c"); g=$(max "$g" "$v")
    v=$(rps "http://127.0.0.1:$FIXED_PORT/download/" "$c"); n=$(max "$n" "$v")
  done
  h=$(rps "http://127.0.0.1:$GW_PORT/health" "$c")
  printf '    %5s %12s %12s %7s %16s\n' "$c" "$g" "$n" "$(ratio "$g" "$n")" "$h"
done
stop_pid "$GW_PID"
# The sink writes its counts when it stops.
stop_pid "$SINK_PID"
BENCH_PIDS=()
echo "logger socket: $(cat "$WORK/sink.out" 2>/dev/null || true)" >&2
echo "target: gateway >= 0.5 x nginx (goal 0.8 x)" >&2
