#!/usr/bin/env bash
# Load comparison of the package server against nginx, both on 127.0.0.1 in
# the same run: one FILE_MB MiB file ("/file/...", default 256) and the health
# reply ("/health", a fixed small JSON for nginx) with 1, 16 and 128
# concurrent clients. Prints file throughput (MB/s) and requests per second
# with the ratio to nginx, and each server's CPU time (user + system) per
# request or per MiB served: on a shared machine the CPU cost is steadier
# than the rate.
#
# The file is fetched by two clients, each a route of its own:
#  - "file": gw_file_load, keep-alive clients reading READ_KB KiB per call
#    (default 256). The servers bound the rate: each moves bytes as fast as
#    its sending path allows.
#  - "file-wrk": wrk, which reads 8 KiB per call. On loopback wrk itself is
#    the limit (one CPU busy, whichever server it asks), so the two servers
#    come out equal within the noise.
# nginx serves the file with tcp_nopush off: on loopback it moves a file
# faster so (1.6-2x at one connection), and it is the peer at its best.
#
#   bench/server/run_load.sh                 # defaults below
#   DURATION=5 CONCURRENCY="1 16" bench/server/run_load.sh
#
# Environment: BUILD_DIR (Release build of gw_server_bench and gw_file_load;
# configured and built when missing), DURATION (seconds per run, default
# 10), CONCURRENCY, GW_PORT / NGINX_PORT (defaults 18480 / 18481),
# IO_THREADS (server network threads and nginx workers, default 2), ROUTES
# ("file file-wrk health"), REPEAT (runs per point, alternating the two
# servers; the best of each counts, default 2: the machine is shared, so
# single runs are noisy), FILE_MB, READ_KB, PIN ("CLIENT_CPUS:SERVER_CPUS",
# e.g. "0:1"; default off): the client and both servers each held to their
# CPUs. Unpinned, where the scheduler puts the client and the server's
# sending thread moves a single-connection file rate by +-20 % from run to
# run, for either server alike.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-server-bench}
DURATION=${DURATION:-10}
CONCURRENCY=${CONCURRENCY:-"1 16 128"}
GW_PORT=${GW_PORT:-18480}
NGINX_PORT=${NGINX_PORT:-18481}
IO_THREADS=${IO_THREADS:-2}
ROUTES=${ROUTES:-"file file-wrk health"}
REPEAT=${REPEAT:-2}
FILE_MB=${FILE_MB:-256}
READ_KB=${READ_KB:-256}

. "$ROOT/bench/lib.sh"
bench_deps
bench_build "$BUILD_DIR" gw_server_bench gw_file_load
SERVER=$BUILD_DIR/bin/gw_server_bench
LOAD=$BUILD_DIR/bin/gw_file_load

file_server_pair gw-load "$FILE_MB" "tcp_nopush off;
    location = /health {
      default_type application/json;
      return 200 '{\"code\":200,\"message\":\"gateway server uptime: 1h0m0s\"}\\n';
    }"

# Checks both serve the same bytes before measuring.
for port in "$GW_PORT" "$NGINX_PORT"; do
  len=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/file$FILE")
  [ "$len" = "$((FILE_MB * 1048576))" ] || { echo "port $port served $len bytes" >&2; exit 1; }
done

# CPU clock ticks (user + system) used so far by the given processes.
cpu_ticks() {
  local t=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] && t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
  done
  echo "$t"
}
TICK_US=$((1000000 / $(getconf CLK_TCK)))

# wrk's exact counts (its printed rates are rounded to about 1 %): bytes,
# requests and microseconds of the run.
cat >"$WORK/exact.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("exact %d %d %d\n", summary.bytes, summary.requests, summary.duration))
end
LUA

# MB/s (MiB per second), requests per second, and the CPU the server's
# processes (pids after the first three arguments) used per request and per
# MiB, in microseconds. CLIENT is wrk or load (gw_file_load).
measure() {  # client url concurrency pid... -> "mbps rps cpu_us_per_request cpu_us_per_mib"
  local client=$1 url=$2 conc=$3 threads=$(( $3 < 2 ? 1 : 2 ))
  shift 3
  local before after
  before=$(cpu_ticks "$@")
  local out
  if [ "$client" = load ]; then
    local port=${url#http://127.0.0.1:}
    out=$($CLIENT_PREFIX "$LOAD" "${port%%/*}" "/${port#*/}" "$conc" "$threads" "$DURATION" "$READ_KB")
  else
    out=$($CLIENT_PREFIX wrk -t"$threads" -c"$conc" -d"${DURATION}s" --timeout 120s -s "$WORK/exact.lua" "$url" 2>/dev/null)
  fi
  after=$(cpu_ticks "$@")
  awk -v cpu=$(( (after - before) * TICK_US )) '
    /^exact / { bytes = $2; n = $3; us = $4 }
    END {
      mib = bytes / 1048576
      printf "%.1f %.1f %.1f %.1f\n", (us > 0) ? mib / (us / 1e6) : 0, (us > 0) ? n / (us / 1e6) : 0,
        (n > 0) ? cpu / n : 0, (mib > 0) ? cpu / mib : 0
    }' <<<"$out"
}


min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }

NGINX_PIDS=$(pgrep -P "$(cat "$WORK/nginx/nginx.pid")" | tr '\n' ' ')

CLIENT_PREFIX=
if [ -n "${PIN:-}" ]; then
  CLIENT_PREFIX="taskset -c ${PIN%%:*}"
  for p in "$GW_PID" $NGINX_PIDS; do taskset -a -c -p "${PIN#*:}" "$p" >/dev/null; done
  echo "client on CPUs ${PIN%%:*}, servers on CPUs ${PIN#*:}" >&2
fi

# best_of client url_gw url_nginx concurrency field cpu_field -> "gw nginx gw_cpu nginx_cpu"
# (the best rate and the lowest CPU cost of the runs)
best_of() {
  local client=$1 gw=0 ng=0 gc=1e18 nc=1e18 v
  shift
  for _ in $(seq "$REPEAT"); do
    v=$(measure "$client" "$1" "$3" "$GW_PID"); gw=$(max "$gw" "$(cut -d' ' -f"$4" <<<"$v")"); gc=$(min "$gc" "$(cut -d' ' -f"$5" <<<"$v")")
    # shellcheck disable=SC2086
    v=$(measure "$client" "$2" "$3" $NGINX_PIDS); ng=$(max "$ng" "$(cut -d' ' -f"$4" <<<"$v")"); nc=$(min "$nc" "$(cut -d' ' -f"$5" <<<"$v")")
  done
  echo "$gw $ng $gc $nc"
}

printf '%-8s %5s %14s %14s %7s %22s\n' "target" "conc" "gateway" "nginx" "ratio" "CPU gateway / nginx"
for route in file file-wrk; do
  [[ " $ROUTES " == *" $route "* ]] || continue
  client=load
  [ "$route" = file-wrk ] && client=wrk
  for c in $CONCURRENCY; do
    read -r gw ng gc nc < <(best_of "$client" "http://127.0.0.1:$GW_PORT/file$FILE" "http://127.0.0.1:$NGINX_PORT/file$FILE" "$c" 1 4)
    printf '%-8s %5s %9.1f MB/s %9.1f MB/s %7s %7.0f / %5.0f us/MiB\n' "$route" "$c" "$gw" "$ng" "$(ratio "$gw" "$ng")" "$gc" "$nc"
  done
done
for c in $CONCURRENCY; do
  [[ " $ROUTES " == *" health "* ]] || break
  read -r gw ng gc nc < <(best_of wrk "http://127.0.0.1:$GW_PORT/health" "http://127.0.0.1:$NGINX_PORT/health" "$c" 2 3)
  printf '%-8s %5s %10.0f rps %10.0f rps %7s %7.1f / %5.1f us/req\n' "health" "$c" "$gw" "$ng" "$(ratio "$gw" "$ng")" "$gc" "$nc"
done
echo "targets: file >= 1.00 x nginx, health >= 0.90 x nginx" >&2
