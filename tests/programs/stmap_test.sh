#!/usr/bin/env bash
# `lattifold stmap` against the real programs that apply maps: oiiotool's
# --st_warp with our OpenEXR ST map reproduces our --best render, and
# ffmpeg's remap filter with our two maps reproduces our nearest render.
source "$(dirname "$0")/lib.sh"
mkdir -p "$work/in"
make_clip "$work/in" 320 200 7
make_project "$work/p.lattifold"
layer="$work/in/f0006.png"
common=(--project "$work/p.lattifold" --frame 6)

# psnr_interior A B MASK: PSNR of A against B (RGB, 0..1) over the pixels where MASK is 1
# (the squared error is scaled up before --printstats, which prints six decimals).
psnr_interior() {
  local err cover
  err=$(oiiotool "$1" --ch R,G,B "$2" --ch R,G,B --sub --dup --mul "$3" --ch 0,0,0 --mul --mulc 1000000 --printstats 2>&1 |
    awk '/Stats Avg:/ { print ($3 + $4 + $5) / 3; exit }')
  cover=$(oiiotool "$3" --printstats 2>&1 | awk '/Stats Avg:/ { print $3; exit }')
  awk -v e="$err" -v c="$cover" 'BEGIN { m = e / 1000000 / c; if (m <= 0) print 999; else printf "%.2f\n", -10 * log(m) / log(10) }'
}

# ---- OpenEXR ST map through oiiotool --st_warp ------------------------------
"$bin" render "$layer" -o "$work/best.exr" "${common[@]}" --best
for origin in bottom top; do
  "$bin" stmap "$layer" "${common[@]}" --st-origin "$origin" -o "$work/map-$origin.exr"
  flip=0; [ "$origin" = bottom ] && flip=1
  # The map's data window is the output's, so the warp lands where our render does.
  oiiotool "$layer" --ch R,G,B,A "$work/map-$origin.exr" --st_warp:filter=triangle:flip_t=$flip -o "$work/warped-$origin.exr"
  # The covered interior: opaque in our render, two pixels away from the outline.
  oiiotool "$work/best.exr" --ch A --subc 0.999 --mulc 100000 --clamp:min=0:max=1 --erode 5x5 -o "$work/interior.exr"
  psnr=$(psnr_interior "$work/warped-$origin.exr" "$work/best.exr" "$work/interior.exr")
  awk -v p="$psnr" 'BEGIN { exit !(p >= 40) }' || fail "st_warp with the $origin-origin map: PSNR $psnr dB < 40"
  echo "st_warp ($origin origin) against --best: $psnr dB"
done
[ "$(oiiotool --info -v "$work/map-top.exr" | grep -c 'float')" -gt 0 ] || fail "the ST map is not float"

# ---- ffmpeg remap with the two 16-bit maps -------------------------------
"$bin" stmap "$layer" "${common[@]}" --format ffmpeg -o "$work/maps.png"
"$bin" render "$layer" -o "$work/nearest.png" "${common[@]}" --nearest
ffmpeg -hide_banner -loglevel error -y -i "$layer" -i "$work/maps.x.png" -i "$work/maps.y.png" \
  -lavfi "[0:v]format=rgba[s];[s][1:v][2:v]remap=fill=black@0,format=rgba" -frames:v 1 "$work/remapped.png"
# idiff: the share of pixels that differ at all.
over=$(idiff -fail 0 -failpercent 100 "$work/remapped.png" "$work/nearest.png" 2>&1 |
  awk '/pixels \(/ { gsub(/[()%]/, "", $2); print $2; exit }')
awk -v o="${over:-0}" 'BEGIN { exit !(o <= 0.1) }' || fail "ffmpeg remap differs from the nearest render on $over % of pixels"
finish
