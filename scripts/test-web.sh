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

# playwright-core (pinned to a release that supports it) and `node --test --test-reporter`
# need Node.js 18 or later: Debian 12's own.
node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)' ||
  { echo "test-web: Node.js $(node --version) is too old; the tests need 18 or later" >&2; exit 1; }
(cd tests/web && npm ci --no-audit --no-fund --silent)

source scripts/editor-session.sh
make_layer 640x360 "$work/layer.png"
start_editor "$work/layer.png" --project "$work/shot.lattifold"

# One file after the other: both talk to the one server.
status=0
for file in api.test.mjs editor.test.mjs; do
  (cd tests/web && LATTIFOLD_URL="$url" LATTIFOLD_TOKEN="$token" LATTIFOLD_PROJECT="$work/shot.lattifold" LATTIFOLD_WORK="$work" \
    LATTIFOLD_BIN="$bin" CHROMIUM="$chromium" node --test --test-reporter=spec "$file") || status=1
done

# A float layer, the timeline, a plate sequence, touch and the selection as a
# group, the overlay over any picture and the drag's reduced frames, pages in
# step and a restart, each on an editor the test starts and stops itself.
for file in float.test.mjs timeline.test.mjs plate.test.mjs devices.test.mjs overlay.test.mjs tabs.test.mjs; do
  (cd tests/web && LATTIFOLD_WORK="$work" LATTIFOLD_BIN="$bin" CHROMIUM="$chromium" \
    node --test --test-reporter=spec "$file") || status=1
done

if ! curl -sf -o /dev/null "${url}api/state?token=$token"; then
  echo "test-web: the server died during the tests" >&2
  cat "$work/server.log" >&2
  exit 1
fi
# A second editor on the same port is refused, not given half the requests.
port="${url##*:}"; port="${port%/}"
second=0
timeout 5 "$bin" edit "$work/layer.png" --port "$port" >/dev/null 2>"$work/second.log" || second=$?
if [ "$second" -ne 1 ] || ! grep -q "cannot listen on .* port $port: the port is in use" "$work/second.log"; then
  echo "test-web: a second editor on port $port was not refused (status $second)" >&2
  status=1
fi

# Every spelling of a loopback address keeps the Host check (and the token).
for listen in 0:0:0:0:0:0:0:1 ::ffff:127.0.0.1 127.0.0.2; do
  other_port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
  "$bin" edit "$work/layer.png" --project "$work/other.lattifold" --listen "$listen" --port "$other_port" \
    >"$work/other.log" 2>&1 &
  other_pid=$!
  other_url=""
  for _ in $(seq 1 100); do
    other_url=$(sed -n 's|^Lattifold editor: \(.*\)$|\1|p' "$work/other.log")
    [ -n "$other_url" ] && break
    sleep 0.1
  done
  code=$(curl -s -g -o /dev/null -w '%{http_code}' -H 'Host: evil.example' "${other_url/\/\?token=/\/api\/state?token=}" || true)
  if [ -z "$other_url" ] || [ "$code" != 400 ]; then
    echo "test-web: --listen $listen answered a foreign Host with $code" >&2
    cat "$work/other.log" >&2
    status=1
  fi
  kill -TERM "$other_pid"
  wait "$other_pid" || true
done

# A clean stop, so that a sanitizer's report at exit fails the run too.
kill -TERM "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
if [ "$server_status" -ne 0 ]; then
  echo "test-web: the server exited with status $server_status" >&2
  cat "$work/server.log" >&2
  status=1
fi
exit $status
