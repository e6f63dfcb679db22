#!/usr/bin/env bash
# fenwary-fetch against curl on the same cached package of a real gateway:
# `fenwary-fetch` (ask /download/, follow the redirect, write and hash while
# writing) versus `curl -o` of the same /file/ URL followed by `sha256sum`,
# interleaved in one run, with `curl -o` alone for the cost of the digest.
# Prints median times, peak memory and the ratios.
#
#   bench/fetch/run.sh [build-dir]      (SIZE_MB=1024 REPS=5 by default)
#
# The upstream is nginx on loopback; the gateway runs under agent-core in a
# temporary tree.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="${1:-$ROOT/build}"
SIZE_MB="${SIZE_MB:-1024}"
REPS="${REPS:-5}"

cmake --build "$BUILD" --target fenwary-fetch fenwary-gateway-plugin agent-core -j2 >/dev/null
command -v nginx >/dev/null || apt-get install -y nginx-light >/dev/null

WORK="$(mktemp -d "${TMPDIR:-/tmp}/gw-fetch-bench.XXXXXX")"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The source, the gateway's copy and one client copy must fit.
fit_size_mb 3


mkdir -p "$WORK/www" "$WORK/tmp" "$WORK/out"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$WORK/www/pkg.bin"
SUM=$(sha256sum "$WORK/www/pkg.bin" | cut -d' ' -f1)
chmod 0755 "$WORK" "$WORK/www"
chmod 0644 "$WORK/www/pkg.bin"

UP_PORT=$(free_port)
cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  server { listen 127.0.0.1:$UP_PORT; root $WORK/www; }
}
CONF
nginx -c "$WORK/nginx.conf" -g 'daemon off;' &
PIDS+=($!)

GW_PORT=$(free_port)
"$BUILD/bin/agent-core" run --dir "$WORK/gw" --gateway "$BUILD/bin/fenwary-gateway-plugin" --port "$GW_PORT" \
  >"$WORK/agent-core.log" 2>&1 &
PIDS+=($!)
GW="http://127.0.0.1:$GW_PORT"
URL="http://127.0.0.1:$UP_PORT/pkg.bin"

# The first fetch has the gateway download the package; every timed one
# after it is served from its cache.
for _ in $(seq 100); do
  rc=0
  "$BUILD/bin/fenwary-fetch" -q --gateway "$GW" --sha256 "$SUM" "$URL" -o "$WORK/out/seed.bin" --timeout 10m 2>/dev/null || rc=$?
  [[ $rc -ne 7 ]] && break
  sleep 0.2
done
[[ $rc -eq 0 ]] || { echo "seeding the gateway failed ($rc)"; cat "$WORK/agent-core.log"; exit 1; }
rm -f "$WORK/out/seed.bin"
FILE_URL="$GW$(curl -s -o /dev/null -w '%{redirect_url}' -H "url: $URL" -H 'checksumType: SHA256' \
  -H "checksumValue: $SUM" -H 'endpointID: bench' -H 'hostName: bench' "$GW/download/" | sed 's|^https\?://[^/]*||')"

# Wall time in seconds and peak resident set of the fetching program in KiB.
measure() {
  local name=$1 start end
  rm -f "$WORK/out/"*.bin
  start=$(date +%s%N)
  if [[ $name == ours ]]; then
    /usr/bin/time -f '%M' -o "$WORK/rss" "$BUILD/bin/fenwary-fetch" -q --gateway "$GW" --endpoint-id bench \
      --sha256 "$SUM" "$URL" -o "$WORK/out/ours.bin"
  elif [[ $name == peer ]]; then
    /usr/bin/time -f '%M' -o "$WORK/rss" curl -sf -H 'endpointID: bench' -o "$WORK/out/peer.bin" "$FILE_URL"
    [[ "$(sha256sum "$WORK/out/peer.bin" | cut -d' ' -f1)" == "$SUM" ]]
  else
    /usr/bin/time -f '%M' -o "$WORK/rss" curl -sf -H 'endpointID: bench' -o "$WORK/out/curl.bin" "$FILE_URL"
  fi
  end=$(date +%s%N)
  echo "$name $(( (end - start) / 1000000 )) $(tail -1 "$WORK/rss")" >> "$WORK/times"
}
for _ in $(seq "$REPS"); do
  measure ours
  measure peer
  measure curl
done

python3 - "$WORK/times" "$SIZE_MB" <<'PY'
import statistics, sys
t, rss = {}, {}
for line in open(sys.argv[1]):
    name, ms, kib = line.split()
    t.setdefault(name, []).append(int(ms) / 1000.0)
    rss.setdefault(name, []).append(int(kib))
mib = int(sys.argv[2])
mo, mp = statistics.median(t["ours"]), statistics.median(t["peer"])
print(f"cached package of {mib} MiB from the gateway on loopback, {len(t['ours'])} runs each (alternating)")
for name, label in (("ours", "fenwary-fetch (hash while writing)"), ("peer", "curl -o + sha256sum"),
                    ("curl", "curl -o (no digest)")):
    m = statistics.median(t[name])
    print(f"{label:<36}: median {m:7.3f} s ({mib / m:5.0f} MiB/s), peak RSS {max(rss[name]) / 1024:6.1f} MiB,"
          f" runs {', '.join(f'{x:.3f}' for x in t[name])}")
print(f"time ratio fenwary-fetch / (curl + sha256sum): {mo / mp:.3f}")
print(f"time ratio fenwary-fetch / curl alone       : {mo / statistics.median(t['curl']):.3f}")
print(f"peak memory ratio fenwary-fetch / curl     : {max(rss['ours']) / max(rss['peer']):.2f}")
PY
