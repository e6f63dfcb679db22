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

. "$ROOT/bench/lib.sh"
bench_deps
bench_build "$BUILD_DIR" gw_server_bench
SERVER=$BUILD_DIR/bin/gw_server_bench

file_server_pair gw-range-load 1024 "location = /health { return 200 'ok'; }"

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

measure() { wrk_measure "$1" "$2" --timeout 60s -s "$ROOT/bench/server/range.lua"; }  # url concurrency -> "mbps rps"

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
