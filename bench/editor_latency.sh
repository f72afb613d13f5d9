#!/usr/bin/env bash
# Editor latency benchmark: starts `lattifold edit` on a 1920 x 1080 layer and
# runs editor_latency.mjs against it (median drag-to-image time, target 100 ms
# at Quality 8). Not a test: it prints figures and always exits 0 on a run.
# Usage: bench/editor_latency.sh [path/to/lattifold]   (STEPS=N to change the count)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-${LATTIFOLD:-build/bin/lattifold}}"
[ -x "$bin" ] || { echo "editor_latency: $bin is missing; build first" >&2; exit 1; }
[ -d tests/web/node_modules/playwright-core ] || (cd tests/web && npm ci --no-audit --no-fund --silent)

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

oiiotool --pattern checker:width=60:height=60:color1=0.1,0.1,0.1:color2=0.9,0.9,0.9 1920x1080 3 \
  --pattern fill:topleft=1,0,0:topright=0,1,0:bottomleft=0,0,1:bottomright=1,1,0 1920x1080 3 \
  --mul -d uint8 -o "$work/layer.png"

port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
"$bin" edit "$work/layer.png" --port "$port" >"$work/server.log" 2>&1 &
server_pid=$!
url="http://127.0.0.1:$port/"
for _ in $(seq 1 100); do
  grep -q "Lattifold editor: $url" "$work/server.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done

LATTIFOLD_URL="$url" node bench/editor_latency.mjs
