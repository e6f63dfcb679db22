# Shared pieces of the load scripts, sourced by them:
#   . "$ROOT/bench/lib.sh"
# Every helper stays on 127.0.0.1. bench_cleanup (set as the EXIT trap by
# bench_workdir) stops what the helpers started and removes the work folder.

# The benchmark tools (nginx, wrk) through the project's installer.
bench_deps() { WITH_BENCH=1 "$ROOT/scripts/install-deps"; }

# bench_build DIR TARGET...: configures a Release benchmark build in DIR when
# it has none, then builds only the named targets.
bench_build() {
  local dir=$1
  shift
  # Lets ccache reuse objects across clones of the tree, as scripts/build does.
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$dir" --target "$@" -j2 >/dev/null
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# bench_workdir NAME: a fresh folder WORK below WORK_BASE (default /tmp),
# readable by nginx's unprivileged workers, removed on exit.
BENCH_PIDS=()
bench_workdir() {
  WORK=$(mktemp -d "${WORK_BASE:-/tmp}/$1.XXXXXX")
  chmod 755 "$WORK"
  mkdir -p "$WORK/nginx"
  trap bench_cleanup EXIT
}

# stop_pid PID: SIGTERM (background jobs of a script ignore SIGINT), wait
# up to 10 s, then kill.
stop_pid() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}

nginx_stop() {
  [ -f "$WORK/nginx/nginx.pid" ] || return 0
  kill "$(cat "$WORK/nginx/nginx.pid")" 2>/dev/null || true
  for _ in $(seq 50); do [ -f "$WORK/nginx/nginx.pid" ] || break; sleep 0.1; done
}

bench_cleanup() {
  local p
  for p in "${BENCH_PIDS[@]}"; do stop_pid "$p"; done
  nginx_stop
  rm -rf "$WORK"
}

# nginx_start WORKERS SERVERS: runs nginx with WORKERS worker processes and
# the given server blocks, tuned as a file server (sendfile, long keep-alive,
# no access log unless a server asks for one).
nginx_start() {
  local nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $1;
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
$2
}
EOF
  "$nginx" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
}

# wait_http URL [TRIES]: polls every 0.1 s until URL answers 2xx.
wait_http() {
  for _ in $(seq "${2:-100}"); do
    if curl -sf -o /dev/null "$1"; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  return 1
}

# wrk_measure URL CONNECTIONS [WRK ARGS...] -> "MB/s requests/s", from wrk's
# "Transfer/sec" and "Requests/sec" over DURATION seconds.
wrk_measure() {
  local url=$1 conns=$2
  shift 2
  local threads=$((conns < 2 ? 1 : 2))
  wrk -t"$threads" -c"$conns" -d"${DURATION}s" "$@" "$url" 2>/dev/null | awk '
    /^Requests\/sec:/ { rps = $2 }
    /^Transfer\/sec:/ {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", v)
      f = (unit == "GB") ? 1024 : (unit == "MB") ? 1 : (unit == "KB") ? 1/1024 : 1/1048576
      mbps = v * f
    }
    END { printf "%.1f %.1f\n", mbps, rps }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
max() { awk -v a="$1" -v b="${2:-0}" 'BEGIN { print (a > b) ? a : b }'; }

# file_server_pair NAME MIB HEALTH: the package server (gw_server_bench,
# SERVER) and nginx side by side on GW_PORT and NGINX_PORT with IO_THREADS
# threads or workers each, both serving one random MIB MiB package file FILE
# below DL under "/file/"; HEALTH is nginx's "/health" location. GW_PID is
# the package server's process.
file_server_pair() {
  bench_workdir "$1"
  DL=$WORK/dl
  local pkg_dir=$DL/MD5/0123456789abcdef
  mkdir -p "$pkg_dir"
  FILE=$pkg_dir/package.bin
  echo "creating the $2 MiB package file" >&2
  dd if=/dev/urandom of="$FILE" bs=1M count="$2" status=none
  chmod -R a+rX "$DL"
  cat "$FILE" >/dev/null  # into the page cache for both servers

  nginx_start "$IO_THREADS" "  server {
    listen 127.0.0.1:$NGINX_PORT;
    $3
    location /file$DL/ { alias $DL/; }
  }"
  "$SERVER" "$GW_PORT" "$DL" "$IO_THREADS" 2>"$WORK/server.log" &
  GW_PID=$!
  BENCH_PIDS+=("$GW_PID")
  wait_http "http://127.0.0.1:$GW_PORT/health"
  wait_http "http://127.0.0.1:$NGINX_PORT/health"
}

# fit_size_mb COPIES: lowers SIZE_MB so that COPIES copies of the file and
# 512 MiB to spare fit in WORK.
fit_size_mb() {
  local avail_mb
  avail_mb=$(df -Pm "$WORK" | awk 'NR==2 {print $4}')
  if ((avail_mb < SIZE_MB * $1 + 512)); then
    SIZE_MB=$(((avail_mb - 512) / $1))
    echo "note: only ${avail_mb} MiB free; using a ${SIZE_MB} MiB file" >&2
  fi
}
