#!/usr/bin/env bash
# Overlay proxy throughput against nginx doing the same, side by side: a 200 KB
# HTML page from a local site, fetched through the overlay server (which injects
# its script before the last "</body>") and through nginx's proxy with
# sub_filter injecting an element of the same size. Both proxies forward to the
# same static site (nginx on loopback) and both have two workers. Rounds
# alternate; the medians and the ratio are printed. Then the broadcast figures.
#
#   bench/overlay/run.sh [build/release/bench/overlay/overlay_bench] [rounds=3] [requests=300]
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=${1:-build/release/bench/overlay/overlay_bench}
rounds=${2:-3}
requests=${3:-300}
work=$(mktemp -d)
cleanup() { kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_line() {  # wait_line FILE PATTERN
  for _ in $(seq 1 500); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  echo "timed out waiting for $2 in $1" >&2; return 1
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

mkdir -p "$work/site" "$work/temp"
chmod 755 "$work" "$work/site"  # nginx workers run as an unprivileged user when started as root
python3 - "$work/site/page.html" <<'PY'
import sys
rows = ''.join(f'<div class="leaflet-marker-icon row-{i}" style="left:{i}px">Marker {i} of the map</div>\n' for i in range(3000))
page = f'<!doctype html><html><head><title>Map</title></head><body>\n{rows}'
page += 'x' * (200 * 1024 - len(page) - len('</body></html>')) + '</body></html>'
open(sys.argv[1], 'w').write(page)
PY

site=$(free_port)
mkfifo "$work/overlay.in"
"$bench" proxy-serve "http://127.0.0.1:$site" <"$work/overlay.in" >"$work/overlay.out" &
exec {hold}>"$work/overlay.in"
wait_line "$work/overlay.out" '^TAG_BYTES'
overlay_port=$(awk '/^PORT/ {print $2}' "$work/overlay.out")
tag_bytes=$(awk '/^TAG_BYTES/ {print $2}' "$work/overlay.out")
# nginx limits one parameter to a few KiB: the element is put together from a
# 1,000-byte variable and a remainder.
filler_bytes=$((tag_bytes - 17))
chunk=$(head -c 1000 /dev/zero | tr '\0' 'x')
rest=$(head -c $((filler_bytes % 1000)) /dev/zero | tr '\0' 'x')
filler=$(printf '${chunk}%.0s' $(seq 1 $((filler_bytes / 1000))))$rest

proxy=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  default_type text/html;
  server { listen 127.0.0.1:$site; root $work/site; }
  server {
    listen 127.0.0.1:$proxy;
    set \$chunk '$chunk';
    location / {
      proxy_pass http://127.0.0.1:$site;
      proxy_set_header Accept-Encoding "";
      proxy_hide_header X-Frame-Options;
      sub_filter '</body>' '<script>$filler</script></body>';
      sub_filter_once on;
    }
  }
}
CONF
nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
for _ in $(seq 1 250); do "$bench" proxy-load "http://127.0.0.1:$proxy/page.html" 1 1 >/dev/null 2>&1 && break; sleep 0.02; done

: >"$work/overlay.rates"; : >"$work/nginx.rates"
for _ in $(seq 1 "$rounds"); do
  "$bench" proxy-load "http://127.0.0.1:$overlay_port/page.html" "$requests" 4 |
    sed -E 's/.*pages_per_s=([0-9.]+).*/\1/' >>"$work/overlay.rates"
  "$bench" proxy-load "http://127.0.0.1:$proxy/page.html" "$requests" 4 |
    sed -E 's/.*pages_per_s=([0-9.]+).*/\1/' >>"$work/nginx.rates"
done
overlay_rate=$(median <"$work/overlay.rates")
nginx_rate=$(median <"$work/nginx.rates")
echo "proxy, 200 KB HTML with injection, $requests requests x $rounds rounds, 4 clients"
echo "  overlay server  $overlay_rate pages/s"
echo "  nginx sub_filter $nginx_rate pages/s"
awk -v a="$overlay_rate" -v b="$nginx_rate" 'BEGIN {printf "  ratio overlay/nginx %.2f (throughput; higher is better)\n", a / b}'
echo
"$bench" broadcast
