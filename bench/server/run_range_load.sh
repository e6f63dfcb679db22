#!/usr/bin/env bash
# Ranged reads from the package server against nginx, both on 127.0.0.1 in
# the same run: 1 MiB byte ranges at random offsets of one 1 GiB file, with
# 16 concurrent clients (wrk and range.lua beside this script). Prints the
# throughput (MB/s) and requests per second with the ratio to nginx.
#
#   bench/server/run_range_load.sh
#   DURATION=5 CONCURRENCY="4 16" bench/server/run_range_load.sh
#
# Environment: BUILD_DIR (Release build of gw_server_bench; configured and
# built when missing), DURATION (seconds per run, default 10), CONCURRENCY
# (default 16), GW_PORT / NGINX_PORT (defaults 18490 / 18491), IO_THREADS
# (server network threads and nginx workers, default 2), REPEAT (runs per
# point, alternating the two servers; the best of each counts, default 3),
# WORK_BASE (folder of the work tree: the file and the gateway's client
# statistics database; default /tmp, on disk: the database's writes are
# part of what is measured).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-server-bench}
DURATION=${DURATION:-10}
CONCURRENCY=${CONCURRENCY:-16}
GW_PORT=${GW_PORT:-18490}
NGINX_PORT=${NGINX_PORT:-18491}
IO_THREADS=${IO_THREADS:-2}
REPEAT=${REPEAT:-3}
export RANGE_FILE_SIZE=1073741824
export RANGE_BYTES=1048576

WITH_BENCH=1 "$ROOT/scripts/install-deps"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -x "$BUILD_DIR/bin/gw_server_bench" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target gw_server_bench -j2 >/dev/null
SERVER=$BUILD_DIR/bin/gw_server_bench

WORK=$(mktemp -d "${WORK_BASE:-/tmp}/gw-range-load.XXXXXX")
chmod 755 "$WORK"
DL=$WORK/dl
PKG_DIR=$DL/MD5/0123456789abcdef
mkdir -p "$PKG_DIR" "$WORK/nginx"
FILE=$PKG_DIR/package.bin
GW_PID=""

cleanup() {
  [ -n "$GW_PID" ] && kill "$GW_PID" 2>/dev/null && wait "$GW_PID" 2>/dev/null || true
  if [ -f "$WORK/nginx/nginx.pid" ]; then
    kill "$(cat "$WORK/nginx/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 50); do [ -f "$WORK/nginx/nginx.pid" ] || break; sleep 0.1; done
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "creating the 1 GiB package file" >&2
dd if=/dev/urandom of="$FILE" bs=4M count=256 status=none
chmod -R a+rX "$DL"
cat "$FILE" >/dev/null  # into the page cache for both servers

cat >"$WORK/nginx/nginx.conf" <<NGINX
worker_processes $IO_THREADS;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 15s;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  types { }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /health { return 200 'ok'; }
    location /file$DL/ { alias $DL/; }
  }
}
NGINX
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"

"$SERVER" "$GW_PORT" "$DL" "$IO_THREADS" 2>"$WORK/server.log" &
GW_PID=$!

wait_port() {
  for _ in $(seq 100); do
    if curl -sf -o /dev/null "http://127.0.0.1:$1/health"; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}
wait_port "$GW_PORT"
wait_port "$NGINX_PORT"

# Both answer a range with 206 and the same bytes before measuring.
probe=$((RANGE_FILE_SIZE / 3))
range="bytes=$probe-$((probe + RANGE_BYTES - 1))"
want=$(dd if="$FILE" iflag=skip_bytes,count_bytes skip="$probe" count="$RANGE_BYTES" bs=1M status=none |
  sha256sum | cut -d' ' -f1)
for port in "$GW_PORT" "$NGINX_PORT"; do
  out=$(curl -s -H "Range: $range" -o "$WORK/probe" -w '%{http_code}' "http://127.0.0.1:$port/file$FILE")
  got=$(sha256sum <"$WORK/probe" | cut -d' ' -f1)
  [ "$out" = "206" ] && [ "$got" = "$want" ] || { echo "port $port answered $out with other bytes" >&2; exit 1; }
done

# wrk's "Transfer/sec" in MB/s and "Requests/sec".
measure() {  # url concurrency -> "mbps rps"
  local threads=$(( $2 < 2 ? 1 : 2 ))
  wrk -t"$threads" -c"$2" -d"${DURATION}s" --timeout 60s -s "$ROOT/bench/server/range.lua" "$1" 2>/dev/null | awk '
    /^Requests\/sec:/ { rps = $2 }
    /^Transfer\/sec:/ {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", v)
      f = (unit == "GB") ? 1024 : (unit == "MB") ? 1 : (unit == "KB") ? 1/1024 : 1/1048576
      mbps = v * f
    }
    END { printf "%.1f %.1f\n", mbps, rps }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }

printf '%-8s %5s %14s %14s %10s %10s %7s\n' "target" "conc" "gateway" "nginx" "gw rps" "nginx rps" "ratio"
for c in $CONCURRENCY; do
  gw=0 ng=0 gwr=0 ngr=0
  for _ in $(seq "$REPEAT"); do
    read -r m r < <(measure "http://127.0.0.1:$GW_PORT/file$FILE" "$c"); gw=$(max "$gw" "$m"); gwr=$(max "$gwr" "$r")
    read -r m r < <(measure "http://127.0.0.1:$NGINX_PORT/file$FILE" "$c"); ng=$(max "$ng" "$m"); ngr=$(max "$ngr" "$r")
  done
  printf '%-8s %5s %9.1f MB/s %9.1f MB/s %10.0f %10.0f %7s\n' "range" "$c" "$gw" "$ng" "$gwr" "$ngr" "$(ratio "$gw" "$ng")"
done
echo "target: ranged reads >= 0.90 x nginx" >&2
