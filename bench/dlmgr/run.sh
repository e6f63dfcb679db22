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

need() {
  if ! command -v "$1" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$1" ]; then
    echo "installing $2" >&2
    if [ "$(id -u)" -eq 0 ]; then apt-get install -y -q "$2" >/dev/null; else sudo apt-get install -y -q "$2" >/dev/null; fi
  fi
}
need wrk wrk
need nginx nginx-light
need curl curl
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target fenwary-gateway-plugin agent_sink dlmgr_clients -j2 >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
UP_PORT=$(free_port)
FIXED_PORT=$(free_port)
GW_PORT=$(free_port)

WORK=$(mktemp -d /tmp/gw-dlmgr-bench.XXXXXX)
chmod 755 "$WORK"
GW_PID=""
SINK_PID=""
stop_pid() {
  [ -n "$1" ] || return 0
  kill -INT "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$GW_PID"
  stop_pid "$SINK_PID"
  if [ -f "$WORK/nginx/nginx.pid" ]; then
    kill "$(cat "$WORK/nginx/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 50); do [ -f "$WORK/nginx/nginx.pid" ] || break; sleep 0.1; done
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www" "$WORK/nginx" "$WORK/tree/bin" "$WORK/tree/db" "$WORK/tree/sockets"
echo "creating the ${SIZE_MB} MiB package" >&2
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/www/pkg.bin"
chmod 0755 "$WORK/www"
chmod 0644 "$WORK/www/pkg.bin"
SUM=$(sha256sum "$WORK/www/pkg.bin" | cut -d' ' -f1)
BYTES=$((SIZE_MB * 1024 * 1024))

cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  types { }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$UP_PORT;
    access_log $WORK/nginx/upstream.log;
    root $WORK/www;
  }
  server {
    listen 127.0.0.1:$FIXED_PORT;
    access_log off;
    location /download/ { return 302 /file$WORK/tree/download/SHA256/$SUM/pkg.bin; }
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"

cat >"$WORK/tree/bin/gateway_agent_plugin_cfg.json" <<CONF
{
  "pluginPath": {"shutdown": "/shutdown", "reloadConfig": "/reload", "statistics": "/statistics", "purging": "/purging"},
  "agentPath": {"data": "/errors"},
  "brokerPath": {"brokerErrorsPath": "/broker/errors", "brokerStatisticsPath": "/broker/statistics"},
  "logLevel": "$LOG_LEVEL",
  "hostname": "127.0.0.1",
  "port": $GW_PORT,
  "downloadRetry": 3,
  "downloadRetryDelayInSeconds": 10,
  "dBSyncTimeInSeconds": 30,
  "maxConcurrentRequests": 100000000,
  "downloadPath": "$WORK/tree/download"
}
CONF
SOCK=$WORK/tree/sockets
"$BUILD_DIR/bin/agent_sink" "$SOCK/logger.sock" "$SOCK/p2a.sock" >"$WORK/sink.out" 2>&1 &
SINK_PID=$!
for _ in $(seq 100); do [ -S "$SOCK/logger.sock" ] && break; sleep 0.05; done
ln -s "$BUILD_DIR/bin/fenwary-gateway-plugin" "$WORK/tree/bin/fenwary-gateway-plugin"
(cd "$WORK/tree/bin" && exec ./fenwary-gateway-plugin "$WORK/tree/bin/gateway_agent_plugin_cfg.json" \
  "$WORK/tree/bin/fenwary-gateway-plugin.log" "$SOCK/a2p.sock" "$SOCK/p2a.sock" "$SOCK/logger.sock") \
  >"$WORK/agent.log" 2>&1 &
GW_PID=$!

wait_health() {
  for _ in $(seq 200); do
    if curl -sf -o /dev/null "http://127.0.0.1:$GW_PORT/health"; then return 0; fi
    sleep 0.1
  done
  echo "the gateway does not answer; its output:" >&2
  tail -20 "$WORK/agent.log" >&2
  return 1
}
wait_health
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
  local threads=$(( $2 < 2 ? 1 : 2 ))
  wrk -t"$threads" -c"$2" -d"${DURATION}s" "${hdr[@]}" "$1" 2>/dev/null | awk '/^Requests\/sec:/ { printf "%.0f", $2 }'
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
    v=$(rps "http://127.0.0.1:$GW_PORT/download/" "$c"); g=$(awk -v a="$g" -v b="${v:-0}" 'BEGIN { print (b > a) ? b : a }')
    v=$(rps "http://127.0.0.1:$FIXED_PORT/download/" "$c"); n=$(awk -v a="$n" -v b="${v:-0}" 'BEGIN { print (b > a) ? b : a }')
  done
  h=$(rps "http://127.0.0.1:$GW_PORT/health" "$c")
  printf '    %5s %12s %12s %7s %16s\n' "$c" "$g" "$n" "$(awk -v a="$g" -v b="$n" 'BEGIN { if (b > 0) printf "%.3f", a / b }')" "$h"
done
stop_pid "$GW_PID"
GW_PID=""
# The sink writes its counts when it stops.
stop_pid "$SINK_PID"
SINK_PID=""
echo "logger socket: $(cat "$WORK/sink.out" 2>/dev/null || true)" >&2
echo "target: gateway >= 0.5 x nginx (goal 0.8 x)" >&2
