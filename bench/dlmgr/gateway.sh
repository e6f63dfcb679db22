# The plug-in as the download manager's benches run it, sourced after
# bench/lib.sh once bench_workdir made WORK:
#
#   gateway_start TRIES [WRAPPER...]
#
# Writes its configuration into WORK/tree/bin (GW_PORT, LOG_LEVEL, packages
# below WORK/tree/download, no rate limit that a bench could reach), starts
# agent_sink as the agent core's logger socket, which drops what it reads
# (SINK_PID; its counts in WORK/sink.out at its end), and runs the Release
# binary of BUILD_DIR, through WRAPPER when given (valgrind and its options),
# until "/health" answers within TRIES tenths of a second (GW_PID). SOCK is
# the socket folder.
gateway_start() {
  local tries=$1
  shift
  mkdir -p "$WORK/tree/bin" "$WORK/tree/db" "$WORK/tree/sockets"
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
  BENCH_PIDS+=("$SINK_PID")
  for _ in $(seq 100); do [ -S "$SOCK/logger.sock" ] && break; sleep 0.05; done
  ln -s "$BUILD_DIR/bin/fenwary-gateway-plugin" "$WORK/tree/bin/fenwary-gateway-plugin"
  (cd "$WORK/tree/bin" && exec "$@" ./fenwary-gateway-plugin "$WORK/tree/bin/gateway_agent_plugin_cfg.json" \
    "$WORK/tree/bin/fenwary-gateway-plugin.log" "$SOCK/a2p.sock" "$SOCK/p2a.sock" "$SOCK/logger.sock") \
    >"$WORK/agent.log" 2>&1 &
  GW_PID=$!
  BENCH_PIDS+=("$GW_PID")
  wait_http "http://127.0.0.1:$GW_PORT/health" "$tries" || { tail -20 "$WORK/agent.log" >&2; exit 1; }
}
