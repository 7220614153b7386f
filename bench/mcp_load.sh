#!/usr/bin/env bash
# Load figures of the agent tool server, run by hand (never in CI):
#   bash bench/mcp_load.sh [build-folder]
# Each server runs pinned to one core (CPU 0: "one core's worth of
# workers", --workers 1), wrk on two others, keep-alive connections, valid
# token. Reports requests/s and p50/p99 latency of "ping" and "tools/list"
# for:
#   floor  a bare cpp-httplib server answering a fixed reply (no checks,
#          no JSON), measured in the same run;
#   ours   the tool server with the test tools;
#   sdk    the official TypeScript SDK's server (stateless, JSON replies);
# then ping on the tool server while 4 slow tool calls (2 s each, re-issued
# as soon as they end) hold 4 threads; then the attacks of
# bench/mcp_attack.py (trickling clients, a header stream, 2,000 idle
# connections, clients pipelining without the token that never read,
# agents with the token pipelining 200 pings at a time that never read,
# stalled 2 MiB bodies without the token, tricklers and stalled clients
# with the token reconnecting at the connection cap) on the tool server
# with the application's tools, run with the usual limit of 1,024 open
# files; then the 2,000 idle connections again, "project_open" tried every
# second meanwhile, with a limit of 300 open files, and with the limit
# lowered from 1,024 to 200 while the server runs (below what the
# connection cap it took from 1,024 needs, so its reserve is what keeps
# the project's files opening).
# Needs wrk, curl, taskset, prlimit, python3, node with tests/mcp_sdk installed
# (npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
DURATION="${DURATION:-10s}"
CONNS="${CONNS:-4}"
SERVER_CPU="${SERVER_CPU:-0}"
CLIENT_CPUS="${CLIENT_CPUS:-1,2}"
ATTACK_SECONDS="${ATTACK_SECONDS:-10}"
TEST_SERVER="$BUILD/app/qv_mcp_test_server"
PING='{"jsonrpc":"2.0","id":1,"method":"ping"}'
LIST='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
SLOW='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"ms":2000}}}'

URL="" TOKEN=""
start_server() {  # command...: starts it pinned, reads its status line
  coproc SRV { exec taskset -c "$SERVER_CPU" "$@"; }
  local line
  read -r line <&"${SRV[0]}"
  URL=$(sed -E 's/.*"boundAddr":"([^"]+)".*/\1/' <<<"$line")
  TOKEN=$(sed -E 's/.*"token":"([^"]+)".*/\1/' <<<"$line")
}
stop_server() {
  local pid=$SRV_PID
  eval "exec ${SRV[1]}>&-"
  wait "$pid" 2>/dev/null || true
}
load() {  # label body -> one line of figures
  local out
  out=$(QV_TOKEN="$TOKEN" QV_BODY="$2" taskset -c "$CLIENT_CPUS" \
    wrk -t2 -c"$CONNS" -d"$DURATION" --latency -s bench/mcp_load.lua "$URL" | grep '^RESULT')
  read -r _ n rps p50 p99 <<<"$out"
  printf '%-28s %10s req/s  p50 %8s us  p99 %8s us\n' "$1" "$rps" "$p50" "$p99"
  eval "RPS_${3:-x}=$rps"
}

echo "== $(date -u +%FT%TZ), $(nproc) cores, server on CPU $SERVER_CPU, wrk on $CLIENT_CPUS, $CONNS connections, $DURATION"
start_server "$TEST_SERVER" --floor
load "floor (bare cpp-httplib)" "$PING" floor
stop_server

start_server "$TEST_SERVER" --workers 1
load "ours ping" "$PING" ping
load "ours tools/list" "$LIST" list
stop_server

start_server node tests/mcp_sdk/sdk_server.mjs
load "sdk ping" "$PING" sdk_ping
load "sdk tools/list" "$LIST" sdk_list
stop_server

start_server "$TEST_SERVER" --workers 1
slow_pids=()
for _ in 1 2 3 4; do
  (
    end=$((SECONDS + 30))
    while ((SECONDS < end)); do
      curl -s -o /dev/null -X POST "$URL" -H "Authorization: Bearer $TOKEN" \
        -H 'Content-Type: application/json' -d "$SLOW" || true
    done
  ) &
  slow_pids+=($!)
done
sleep 0.5
load "ours ping, 4 slow calls" "$PING" slow
for pid in "${slow_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait "${slow_pids[@]}" 2>/dev/null || true
stop_server

echo "== attacks: pings every 20 ms during each, $ATTACK_SECONDS s"
start_server prlimit --nofile=1024 "$TEST_SERVER" --survey
taskset -c "$CLIENT_CPUS" python3 bench/mcp_attack.py "$URL" "$TOKEN" "$SRV_PID" "$ATTACK_SECONDS"
stop_server

echo "== a limit of 300 open files, $ATTACK_SECONDS s"
start_server prlimit --nofile=300 "$TEST_SERVER" --survey
taskset -c "$CLIENT_CPUS" python3 bench/mcp_attack.py "$URL" "$TOKEN" "$SRV_PID" "$ATTACK_SECONDS" fd
stop_server

echo "== the limit lowered from 1,024 to 200 open files while serving, $ATTACK_SECONDS s"
start_server prlimit --nofile=1024 "$TEST_SERVER" --survey
prlimit --pid "$SRV_PID" --nofile=200:1024
taskset -c "$CLIENT_CPUS" python3 bench/mcp_attack.py "$URL" "$TOKEN" "$SRV_PID" "$ATTACK_SECONDS" fd
stop_server

awk -v f="$RPS_floor" -v p="$RPS_ping" -v l="$RPS_list" -v sp="$RPS_sdk_ping" -v sl="$RPS_sdk_list" 'BEGIN {
  printf "ratios: ping/floor %.2f, tools/list/floor %.2f, ping/sdk %.1fx, tools/list/sdk %.1fx\n",
    p / f, l / f, p / sp, l / sl }'
