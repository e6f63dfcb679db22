#!/usr/bin/env bash
# User-space instructions per "/download/" of a cached package (the 302 to
# "/file/..."), counted by callgrind in the Release gateway at LOG_LEVEL with
# its log lines going to a discarding logger socket (agent_sink), as in run.sh.
# Instruction counts do not move with the machine's load, so two trees can be
# compared on a busy machine where request rates cannot.
#
#   bench/dlmgr/callgrind.sh
#   TOP=40 DURATION=10 bench/dlmgr/callgrind.sh
#
# Prints the requests, the instructions per request, heap allocations per
# request and the TOP functions by their own instructions per request.
# Environment: BUILD_DIR (Release build; configured and built when missing),
# DURATION (seconds of counted load, default 5), CONNECTIONS (wrk, default
# 16), LOG_LEVEL (default INFO), TOP (default 25).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-dlmgr-bench}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-16}
LOG_LEVEL=${LOG_LEVEL:-INFO}
TOP=${TOP:-25}

. "$ROOT/bench/lib.sh"
. "$ROOT/bench/dlmgr/gateway.sh"
bench_deps
bench_build "$BUILD_DIR" fenwary-gateway-plugin agent_sink

UP_PORT=$(free_port)
GW_PORT=$(free_port)
bench_workdir gw-dlmgr-callgrind
mkdir -p "$WORK/www" "$WORK/tree/bin" "$WORK/tree/db" "$WORK/tree/sockets"
head -c 100000 /dev/urandom >"$WORK/www/pkg.bin"
chmod 0755 "$WORK/www"
chmod 0644 "$WORK/www/pkg.bin"
SUM=$(sha256sum "$WORK/www/pkg.bin" | cut -d' ' -f1)
nginx_start 1 "  server { listen 127.0.0.1:$UP_PORT; root $WORK/www; }"

OUT=$WORK/callgrind.out
gateway_start 600 valgrind --tool=callgrind --callgrind-out-file="$OUT" --compress-strings=no \
  --compress-pos=no

hdr=(-H "url: http://127.0.0.1:$UP_PORT/pkg.bin" -H "checksumType: SHA256" -H "checksumValue: $SUM"
  -H "endpointID: bench" -H "hostName: bench")
code=
for _ in $(seq 300); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "${hdr[@]}" "http://127.0.0.1:$GW_PORT/download/")
  [ "$code" = 302 ] && break
  sleep 0.2
done
[ "$code" = 302 ] || { echo "the package is not cached: $code" >&2; exit 1; }

# A warm-up, then only the counted run's instructions.
wrk -t1 -c"$CONNECTIONS" -d2s "${hdr[@]}" "http://127.0.0.1:$GW_PORT/download/" >/dev/null
callgrind_control -z "$GW_PID" >/dev/null
wrk -t1 -c"$CONNECTIONS" -d"${DURATION}s" "${hdr[@]}" "http://127.0.0.1:$GW_PORT/download/" >"$WORK/wrk.out"
callgrind_control -d "$GW_PID" >/dev/null
requests=$(awk '/requests in/ { print $1 }' "$WORK/wrk.out")
dump=$(ls "$OUT".* | sort | tail -1)

# Self cost per function (names uncompressed), and calls to the allocator.
python3 - "$dump" "$requests" "$TOP" <<'PY'
import collections, sys
path, reqs, top = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
own = collections.Counter()
calls = collections.Counter()
fn = cfn = None
after_call = False
for line in open(path, errors="replace"):
    if line.startswith("fn="):
        fn = line[3:].strip()
    elif line.startswith("cfn="):
        cfn = line[4:].strip()
    elif line.startswith("calls="):
        after_call = True
        calls[cfn] += int(line[6:].split()[0])
    elif line[:1].isdigit() or line[:1] in "+-*":
        fields = line.split()
        if len(fields) >= 2:
            if after_call:
                after_call = False  # the callee's inclusive cost
            else:
                own[fn] += int(fields[1])
total = sum(own.values())
print(f"cached 302 requests           {reqs}")
print(f"instructions per request      {total / reqs:.0f}")
print(f"heap allocations per request  {calls['malloc'] / reqs:.1f}")
if top > 0:
    print(f"\nown instructions per request, top {top}:")
    for name, cost in own.most_common(top):
        print(f"  {cost / reqs:9.1f}  {name[:140]}")
PY
