#!/usr/bin/env bash
# Editor latency benchmark: starts `lattifold edit` on a 1920 x 1080 layer and
# runs editor_latency.mjs against it (median drag-to-image time, target 100 ms
# at Quality 8). Not a test: it prints figures and always exits 0 on a run.
# Usage: bench/editor_latency.sh [path/to/lattifold]   (STEPS=N to change the count)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-${LATTIFOLD:-build/bin/lattifold}}"
[ -x "$bin" ] || { echo "editor_latency: $bin is missing; build first" >&2; exit 1; }
# Installs the pinned playwright-core when it is missing or another version is there.
(cd tests/web && npm ls --silent >/dev/null 2>&1) || (cd tests/web && npm ci --no-audit --no-fund --silent)

source scripts/editor-session.sh
make_layer 1920x1080 "$work/layer.png"
start_editor "$work/layer.png"

LATTIFOLD_URL="$url" LATTIFOLD_TOKEN="$token" node bench/editor_latency.mjs
