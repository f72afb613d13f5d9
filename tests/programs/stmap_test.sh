#!/usr/bin/env bash
# `lattifold stmap` against the real programs that apply maps: oiiotool's
# --st_warp with our OpenEXR ST map reproduces our --best render, and
# ffmpeg's remap filter with our two maps reproduces our nearest render; the
# inverse maps take a warped plate back to the layer in both.
source "$(dirname "$0")/lib.sh"
mkdir -p "$work/in"
make_clip "$work/in" 320 200 7
make_project "$work/p.lattifold"
layer="$work/in/f0006.png"
common=(--project "$work/p.lattifold" --frame 6)

# ---- OpenEXR ST map through oiiotool --st_warp ------------------------------
"$bin" render "$layer" -o "$work/best.exr" "${common[@]}" --best
for origin in bottom top; do
  "$bin" stmap "$layer" "${common[@]}" --st-origin "$origin" -o "$work/map-$origin.exr"
  flip=0; [ "$origin" = bottom ] && flip=1
  # The map's data window is the output's, so the warp lands where our render does.
  oiiotool "$layer" --ch R,G,B,A "$work/map-$origin.exr" --st_warp:filter=triangle:flip_t=$flip -o "$work/warped-$origin.exr"
  # The covered interior: opaque in our render, two pixels away from the outline.
  interior_of "$work/best.exr" "$work/interior.exr"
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
  awk '/pixels \(/ { gsub(/[()%]/, "", $3); print $3; exit }')
awk -v o="${over:-0}" 'BEGIN { exit !(o <= 0.1) }' || fail "ffmpeg remap differs from the nearest render on $over % of pixels"
# ---- the inverse maps: a warped plate back to the layer ---------------------
smooth_picture "$work/smooth.png" 320 200
for crop in "" --crop; do
  name=undo${crop}
  "$bin" render "$work/smooth.png" -o "$work/$name-plate.exr" "${common[@]}" --best $crop
  "$bin" render "$work/smooth.png" -o "$work/$name-plate.png" "${common[@]}" --best $crop
  "$bin" stmap "$work/smooth.png" "${common[@]}" --inverse $crop -o "$work/$name.exr"
  "$bin" stmap "$work/smooth.png" "${common[@]}" --inverse $crop --format ffmpeg -o "$work/$name.png"
  oiiotool "$work/$name-plate.exr" "$work/$name.exr" --st_warp:filter=triangle:flip_t=1 -o "$work/$name-back.exr"
  ffmpeg -hide_banner -loglevel error -y -i "$work/$name-plate.png" -i "$work/$name.x.png" -i "$work/$name.y.png" \
    -lavfi "[0:v]format=rgba[s];[s][1:v][2:v]remap=fill=black@0,format=rgba" -frames:v 1 "$work/$name-back.png"
  interior_of "$work/$name.exr" "$work/$name-in.exr"
  for back in exr png; do
    psnr=$(psnr_interior "$work/$name-back.$back" "$work/smooth.png" "$work/$name-in.exr")
    limit=45 program=oiiotool
    [ "$back" = png ] && limit=35 program=ffmpeg # ffmpeg reads the nearest pixel of the plate
    awk -v p="$psnr" -v l="$limit" 'BEGIN { exit !(p >= l) }' ||
      fail "the plate taken back by $program (${crop:-whole output}): PSNR $psnr dB < $limit"
    echo "the plate taken back by $program (${crop:-whole output}): $psnr dB"
  done
done
finish
