#!/usr/bin/env bash
# Downloads one large file from nginx on loopback through the gateway's
# download service (with SHA-256 validation; written whole, and through the
# partial kept for a continuation as with range requests on) and through
# `curl -o` followed by `sha256sum`, interleaved in one run with the
# machine's two limits (curl into /dev/null from the same nginx, OpenSSL's
# SHA-256 of the cached file), and prints the best and median times, the
# ratio to the pipeline and the speed as a fraction of the lower limit.
#
#   bench/download/run.sh [build-dir]      (SIZE_MB=1024 REPS=5 by default)
#
# The build directory must be configured with -DGW_BUILD_BENCH=ON (a Release
# build is what the figures are for); the script builds only download_bench.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="${1:-$ROOT/build-bench}"
SIZE_MB="${SIZE_MB:-1024}"
REPS="${REPS:-5}"

if [[ ! -f "$BUILD/build.ninja" && ! -f "$BUILD/Makefile" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" --target download_bench -j2 >/dev/null

command -v nginx >/dev/null || apt-get install -y nginx-light >/dev/null

WORK="$(mktemp -d "${TMPDIR:-/tmp}/gw-download-bench.XXXXXX")"
NGINX_PID=""
cleanup() {
  [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The source file plus two downloaded copies must fit.
fit_size_mb 3

mkdir -p "$WORK/www" "$WORK/tmp" "$WORK/out"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$WORK/www/pkg.bin"
# nginx workers run as an unprivileged user: let them read the file.
chmod 0755 "$WORK" "$WORK/www"
chmod 0644 "$WORK/www/pkg.bin"

PORT=$(free_port)
cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/www;
  }
}
CONF
nginx -c "$WORK/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
for _ in $(seq 50); do
  curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$PORT/pkg.bin" && break
  sleep 0.1
done

GW_BENCH_FILE="$WORK/www/pkg.bin" GW_BENCH_URL="http://127.0.0.1:$PORT/pkg.bin" GW_BENCH_WORKDIR="$WORK/out" \
  "$BUILD/bin/download_bench" --benchmark_repetitions="$REPS" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$WORK/result.json" --benchmark_out_format=json >/dev/null

python3 - "$WORK/result.json" "$SIZE_MB" <<'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
times = {}
for r in runs:
    if r.get("run_type") == "iteration" and not r.get("error_occurred"):
        times.setdefault(r["run_name"].split("/")[0], []).append(r["real_time"] / 1000.0)
names = {
    "BM_DownloadWithSha256": "Download + SHA-256 (ranges off)",
    "BM_DownloadWithSha256Resumable": "Download + SHA-256 (ranges on)",
    "BM_CurlThenSha256sum": "curl -o + sha256sum",
    "BM_CurlThenOpensslSha256": "curl -o + openssl dgst -sha256",
    "BM_CurlToDevNull": "curl -o /dev/null (loopback limit)",
    "BM_OpensslSha256OfCachedFile": "openssl dgst -sha256 (digest limit)",
}
missing = [n for n in names if not times.get(n)]
if missing:
    sys.exit("benchmark failed: %r" % missing)
mib = int(sys.argv[2])
# Best of the interleaved runs: on a shared machine the fastest run is the
# one least disturbed by others, for every contender alike.
best = {n: min(t) for n, t in times.items()}
print(f"file: {mib} MiB over loopback from nginx, {len(times['BM_DownloadWithSha256'])} runs each (interleaved)")
for n, label in names.items():
    t = times[n]
    print(f"{label:<36}: best {best[n]:7.3f} s ({mib / best[n]:5.0f} MiB/s)  median {statistics.median(t):7.3f} s"
          f"  runs {', '.join(f'{x:.3f}' for x in t)}")
limit = max(best["BM_CurlToDevNull"], best["BM_OpensslSha256OfCachedFile"])  # the slower of the two limits
for n in ("BM_DownloadWithSha256", "BM_DownloadWithSha256Resumable"):
    print(f"{names[n]:<36}: / (curl + sha256sum) {best[n] / best['BM_CurlThenSha256sum']:.3f} (target <= 1.10),"
          f" speed / min(loopback, SHA-256) {limit / best[n]:.3f} (target >= 0.80)")
PY
