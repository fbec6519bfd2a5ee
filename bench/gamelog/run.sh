#!/usr/bin/env bash
# Initial read of a large application log by the game log watcher, side by side with
# `grep -cE` of the log's line-header pattern over the same file (the baseline), and the
# watcher's peak resident memory against the file size.
# Usage: bench/gamelog/run.sh [path/to/gamelog_bench] [mebibytes] [runs]
set -euo pipefail
bin=${1:-build/release/bench/gamelog/gamelog_bench}
mib=${2:-100}
runs=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

session="$work/Logs/log_2025.01.05_20-15-33_0.16.0.2.34510"
mkdir -p "$session"
file="$session/2025.01.05_20-15-33_0.16.0.2.34510 application_000.log"
"$bin" generate "$file" "$mib"
cat "$file" >/dev/null  # both sides read from the page cache

pattern='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}( [+-][0-9]{2}:[0-9]{2})?\|'
now_ns() { date +%s%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

: >"$work/grep.txt"; : >"$work/watcher.txt"; : >"$work/peak.txt"
for _ in $(seq "$runs"); do
  t0=$(now_ns); lines=$(LC_ALL=C grep -cE "$pattern" "$file"); t1=$(now_ns)
  echo "$(((t1 - t0) / 1000))" >>"$work/grep.txt"

  out=$("$bin" read "$work/Logs")
  seconds=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$out")
  awk -v s="$seconds" 'BEGIN {printf "%d\n", s * 1000000}' >>"$work/watcher.txt"
  sed -E 's/.*start_rss_kib=([0-9]+) peak_rss_kib=([0-9]+).*/\1 \2/' <<<"$out" >>"$work/peak.txt"
done

bytes=$(stat -c %s "$file")
grep_us=$(median <"$work/grep.txt")
watcher_us=$(median <"$work/watcher.txt")
read -r start_kib peak_kib < <(sort -k2 -n "$work/peak.txt" | tail -1)
awk -v b="$bytes" -v g="$grep_us" -v w="$watcher_us" -v s="$start_kib" -v p="$peak_kib" -v l="$lines" 'BEGIN {
  mib = b / 1048576
  printf "file: %.1f MiB, %d header lines\n", mib, l
  printf "grep -cE (baseline): %8.1f ms  %7.1f MiB/s\n", g / 1000, mib / (g / 1e6)
  printf "watcher initial read: %7.1f ms  %7.1f MiB/s\n", w / 1000, mib / (w / 1e6)
  printf "time ratio watcher/grep: %.2f\n", w / g
  printf "peak resident: %.1f MiB (%.1f MiB at start, +%.1f MiB), %.2f x file size\n", p / 1024, s / 1024, (p - s) / 1024, (p - s) * 1024 / b
}'
