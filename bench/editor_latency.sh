#!/usr/bin/env bash
# Editor benchmark: starts `lattifold edit` on a 1920 x 1080 and on a 4096 x
# 4096 layer and runs editor_latency.mjs against each (median drag-to-image
# time; targets 30 ms and 60 ms, the larger with its reduced frames while the
# mouse drags), then measures the view zoomed out to 20 % on a zone plate
# against a Lanczos-3 downscale of the same picture (target 30 dB), and the
# warped view of it while a vertex drags (the reduced frame) and at rest.
# Not a test: it prints figures and always exits 0 on a run.
# Usage: bench/editor_latency.sh [path/to/lattifold]   (STEPS=N to change the count)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-${LATTIFOLD:-build/bin/lattifold}}"
[ -x "$bin" ] || { echo "editor_latency: $bin is missing; build first" >&2; exit 1; }
# Installs the pinned playwright-core when it is missing or another version is there.
(cd tests/web && npm ls --silent >/dev/null 2>&1) || (cd tests/web && npm ci --no-audit --no-fund --silent)

source scripts/editor-session.sh
stop_editor() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

for size in 1920x1080 4096x4096; do
  make_layer "$size" "$work/layer-$size.png"
  start_editor "$work/layer-$size.png"
  TARGET_MS=$([ "$size" = 1920x1080 ] && echo 30 || echo 60) LATTIFOLD_URL="$url" LATTIFOLD_TOKEN="$token" node bench/editor_latency.mjs
  stop_editor
done

# A zone plate of 2000 x 2000: rings up to the layer's Nyquist frequency at the
# corners' distance, so picking pixels when shrinking would show moiré.
node -e '
const n = 2000, k = Math.PI / (2 * n) ;
const out = Buffer.alloc(n * n * 3);
for (let y = 0; y < n; ++y) for (let x = 0; x < n; ++x) {
  const r2 = (x - n / 2) ** 2 + (y - n / 2) ** 2;
  out.fill(Math.round(127.5 + 127.5 * Math.cos(k * r2)), (y * n + x) * 3, (y * n + x) * 3 + 3);
}
require("fs").writeFileSync(process.argv[1], Buffer.concat([Buffer.from(`P6 ${n} ${n} 255\n`), out]));
' "$work/zone.ppm"
oiiotool "$work/zone.ppm" -d uint8 -o "$work/zone.png"
start_editor "$work/zone.png"
curl -sf -H 'Content-Type: application/json' -d '{"width":400,"height":400,"zoom":0.2,"panX":0,"panY":0,"before":true}' \
  "${url}api/view?token=$token" >/dev/null
curl -sf -o "$work/view.png" "${url}api/window.png?token=$token"
# The reference is oiiotool's own downscale with its default filter for
# shrinking, Lanczos-3 (named here so that it stays the one compared against;
# the view's own filter is Lanczos-2); the figure against a triangle filter (a
# tent two output pixels wide) is printed beside it.
psnr_against() {
  oiiotool "$work/zone.png" --resize:filter="$1" 400x400 -o "$work/reference-$1.png"
  (oiiotool "$work/view.png" "$work/reference-$1.png" --diff 2>&1 || true) | sed -n 's/.*Peak SNR = *\([0-9.inf]*\).*/\1/p'
}
psnr=$(psnr_against lanczos3)
tent=$(psnr_against triangle)
echo "{\"zone_plate_view_psnr_db\": ${psnr:-null}, \"reference_filter\": \"lanczos3\", \"psnr_against_triangle_db\": ${tent:-null}, \"zoom\": 0.2, \"target_db\": 30}"

# The same zone plate while a vertex drags (the reduced frame, rendered at
# half resolution here) and at rest after it, without the overlay, against
# the same kind of reference, at 20 % and 30 %.
api() { curl -sf -H 'Content-Type: application/json' -d "$2" "${url}api/$1?token=$token"; }
for zoom in 0.2 0.3; do
  side=$(node -e "console.log(Math.round(2000 * $zoom))")
  api view "{\"width\":$side,\"height\":$side,\"zoom\":$zoom,\"panX\":0,\"panY\":0,\"before\":false,\"points\":false,\"overlayOpacity\":0}" >/dev/null
  oiiotool "$work/zone.png" --resize:filter=lanczos3 "${side}x${side}" -o "$work/reference-$side.png"
  at=$(node -e "const p = Math.round(3 / 7 * $side); console.log(JSON.stringify({x: p, y: p, modifiers: []}).slice(1, -1))")
  api event "{\"type\":\"down\",$at}" >/dev/null
  scale=$(api event "{\"type\":\"drag\",$at}" | sed -n 's/.*"frameScale":\([0-9]*\).*/\1/p')
  curl -sf -o "$work/dragging.png" "${url}api/window.png?token=$token"
  api event "{\"type\":\"up\",$at}" >/dev/null
  curl -sf -o "$work/resting.png" "${url}api/window.png?token=$token"
  db() { (oiiotool "$work/$1.png" "$work/reference-$side.png" --diff 2>&1 || true) | sed -n 's/.*Peak SNR = *\([0-9.inf]*\).*/\1/p'; }
  echo "{\"zone_plate_drag_psnr_db\": $(db dragging), \"zone_plate_rest_psnr_db\": $(db resting), \"frame_scale\": ${scale:-null}, \"zoom\": $zoom, \"reference_filter\": \"lanczos3\"}"
done
