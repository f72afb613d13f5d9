#!/usr/bin/env bash
# The editor's browser and API tests: starts `lattifold edit` on a free port
# over a generated test image, runs tests/web/ in headless Chromium, and always
# stops the server. Assumes build/bin/lattifold exists (scripts/test.sh builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="${LATTIFOLD:-$root/build/bin/lattifold}"
[ -x "$bin" ] || { echo "test-web: $bin is missing; build first" >&2; exit 1; }

chromium="${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}"
[ -n "$chromium" ] || { echo "test-web: no chromium on PATH (set CHROMIUM)" >&2; exit 1; }

(cd tests/web && npm ci --no-audit --no-fund --silent)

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

# A checkerboard with a colour ramp, so any warp shows in the pixels.
oiiotool --pattern checker:width=40:height=40:color1=0.1,0.1,0.1:color2=0.9,0.9,0.9 640x360 3 \
  --pattern fill:topleft=1,0,0:topright=0,1,0:bottomleft=0,0,1:bottomright=1,1,0 640x360 3 \
  --mul -d uint8 -o "$work/layer.png"

port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
"$bin" edit "$work/layer.png" --project "$work/shot.lattifold" --port "$port" >"$work/server.log" 2>&1 &
server_pid=$!

url="http://127.0.0.1:$port/"
for _ in $(seq 1 100); do
  grep -q "Lattifold editor: $url" "$work/server.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; echo "test-web: the server did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q "Lattifold editor: $url" "$work/server.log" || { cat "$work/server.log" >&2; exit 1; }

status=0
(cd tests/web && LATTIFOLD_URL="$url" LATTIFOLD_PROJECT="$work/shot.lattifold" LATTIFOLD_WORK="$work" LATTIFOLD_BIN="$bin" \
  CHROMIUM="$chromium" node --test --test-concurrency=1 --test-reporter=spec api.test.mjs editor.test.mjs) || status=$?

if ! curl -sf -o /dev/null "${url}api/state"; then
  echo "test-web: the server died during the tests" >&2
  cat "$work/server.log" >&2
  status=1
fi
exit $status
