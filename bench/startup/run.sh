#!/usr/bin/env bash
# Headless start-up time (process start to the "bridge:" line) and idle resident memory,
# side by side with baselines on the same machine:
#   start-up: the same binary printing its usage and exiting (process start and linking alone);
#   memory:   python3's http.server idling on loopback (a minimal local web server).
# Usage: bench/startup/run.sh [path/to/skelda] [runs]
set -euo pipefail
bin=${1:-build/release/skelda}
runs=${2:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

: >"$work/base.txt"; : >"$work/ready.txt"
for _ in $(seq "$runs"); do
  t0=$(now_ns); "$bin" -h 2>/dev/null || true; t1=$(now_ns)
  echo $(((t1 - t0) / 1000)) >>"$work/base.txt"

  rm -rf "$work/data"; mkdir -p "$work/data"
  t0=$(now_ns)
  HOME="$work/data" "$bin" -headless -ui-listen 127.0.0.1:0 -config "$work/data/config.json" \
    >"$work/out.txt" 2>/dev/null &
  pid=$!
  until grep -q '^bridge: ' "$work/out.txt" 2>/dev/null; do sleep 0.0005; done
  t1=$(now_ns)
  echo $(((t1 - t0) / 1000)) >>"$work/ready.txt"
  kill -TERM "$pid"; wait "$pid" || true
done
base=$(median <"$work/base.txt"); ready=$(median <"$work/ready.txt")

# Idle resident memory after two seconds.
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
rm -rf "$work/data"; mkdir -p "$work/data"
HOME="$work/data" "$bin" -headless -ui-listen 127.0.0.1:0 -config "$work/data/config.json" >/dev/null 2>&1 &
pid=$!; sleep 2; skelda_rss=$(rss_kb "$pid"); kill -TERM "$pid"; wait "$pid" || true
python3 -m http.server 0 --bind 127.0.0.1 >/dev/null 2>&1 &
pid=$!; sleep 2; python_rss=$(rss_kb "$pid"); kill "$pid"; wait "$pid" 2>/dev/null || true

echo "start-up to bridge ready: median ${ready} µs over ${runs} runs"
echo "baseline (process start, usage and exit): median ${base} µs"
awk -v a="$ready" -v b="$base" 'BEGIN {printf "ratio start-up / baseline: %.2f\n", a / b}'
echo "idle resident memory: ${skelda_rss} KiB (python3 http.server baseline: ${python_rss} KiB)"
awk -v a="$skelda_rss" -v b="$python_rss" 'BEGIN {printf "ratio memory / baseline: %.2f\n", a / b}'
