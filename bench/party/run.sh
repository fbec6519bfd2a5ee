#!/usr/bin/env bash
# Local party server against a 30-line Node `ws` relay doing the same fan-out,
# side by side: relay latency p50/p99 and relayed messages per second for
# 5 members sending 20 positions a second each, then the resident memory of
# each server holding 100 idle parties (one member each).
#
#   bench/party/run.sh [build/release/bench/party/party_bench] [seconds=10]
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=${1:-build/release/bench/party/party_bench}
seconds=${2:-10}
export NODE_PATH="$PWD/tests/e2e/node_modules"
[ -d "$NODE_PATH/ws" ] || (cd tests/e2e && npm ci --silent)
work=$(mktemp -d)
cleanup() { kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
wait_line() {  # wait_line FILE PATTERN
  for _ in $(seq 1 500); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  echo "timed out waiting for $2 in $1" >&2; return 1
}

# Starts one server; sets pid, port and codes (the Node relay accepts any code).
start_party() {  # start_party KIND PARTIES
  local out="$work/$1.out"
  mkfifo "$work/$1.in"
  if [ "$1" = skelda ]; then
    "$bench" serve "$2" <"$work/$1.in" >"$out" &
  else
    node bench/party/node_relay.cjs <"$work/$1.in" >"$out" &
  fi
  pid=$!
  exec {hold}>"$work/$1.in"
  wait_line "$out" '^PORT '
  port=$(awk '/^PORT/ {print $2}' "$out")
  if [ "$1" = skelda ]; then
    wait_line "$out" '^CODES'
    codes=$(awk '/^CODES/ {$1=""; print}' "$out")
  else
    codes=$(seq -f '%06g' 1 "$2" | tr '\n' ' ')
  fi
}

declare -A relay rss
for kind in node skelda; do
  start_party "$kind" 101
  url="ws://127.0.0.1:$port/party"
  set -- $codes
  base_rss=$(rss_kib "$pid")
  relay[$kind]=$("$bench" relay "$url" "$1" "$seconds" 5 20)
  shift
  mkfifo "$work/$kind.idle"
  "$bench" idle "$url" "$@" <"$work/$kind.idle" >"$work/$kind.idle.out" &
  exec {idle_hold}>"$work/$kind.idle"
  wait_line "$work/$kind.idle.out" READY
  sleep 1
  rss[$kind]="$base_rss $(rss_kib "$pid")"
  exec {idle_hold}>&-
  exec {hold}>&-
  kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
done

field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
printf '%-8s %10s %10s %14s %14s %12s %12s\n' server p50_ms p99_ms relayed/s expected/s rss_kib rss_100_kib
for kind in node skelda; do
  set -- ${rss[$kind]}
  printf '%-8s %10s %10s %14s %14s %12s %12s\n' "$kind" "$(field p50_ms "${relay[$kind]}")" \
    "$(field p99_ms "${relay[$kind]}")" "$(field delivered_per_s "${relay[$kind]}")" \
    "$(field expected_per_s "${relay[$kind]}")" "$1" "$2"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "ratio skelda/node: p50 $(ratio "$(field p50_ms "${relay[skelda]}")" "$(field p50_ms "${relay[node]}")")," \
  "p99 $(ratio "$(field p99_ms "${relay[skelda]}")" "$(field p99_ms "${relay[node]}")")," \
  "resident with 100 idle parties $(ratio "${rss[skelda]##* }" "${rss[node]##* }")"
