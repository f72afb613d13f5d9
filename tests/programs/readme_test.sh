#!/usr/bin/env bash
# The README's examples for other programs, run as written: every indented
# command line of its "ST maps" and "Inside ffmpeg and MLT" sections, in one
# folder holding the files they name, each frame they write then compared
# with what `lattifold render` writes for it.
source "$(dirname "$0")/lib.sh"
readme="$root/README.md"

# readme_lines FIRST LAST: the indented lines from the heading FIRST to LAST.
readme_lines() {
  awk -v first="$1" -v last="$2" '
    $0 == first { on = 1; next }
    $0 == last { on = 0 }
    on && /^    [^ ]/ { print substr($0, 5) }' "$readme"
}
mapfile -t lines < <(readme_lines "## ST maps for other compositors" "## Rendering on a cluster")
# A line added without a check below fails here, until the test knows it.
[ "${#lines[@]}" -eq 12 ] || fail "the sections hold ${#lines[@]} command lines; this test checks 12"

# The files the lines name: a plate without alpha, its project, a 720p clip
# at the project's rate for the profile melt is given, and the build.
mkdir -p "$work/run" "$work/ref" "$work/path"
cd "$work/run"
ln -s "$root/build" build
ln -s "$bin" "$work/path/lattifold"
smooth_picture shot.png 320 200
make_project shot.lattifold
frames=6
make_clip "$work/run" 1280 720 "$frames"
for ((n = 0; n < frames; n++)); do mv "f$(printf %04d "$n").png" "in$(printf %04d "$n").png"; done

for line in "${lines[@]}"; do
  PATH="$work/path:$PATH" bash -c "$line" >"$work/line.log" 2>&1 ||
    { cat "$work/line.log" >&2; fail "the README line failed: $line"; }
done

# The nearest renderer, named where the command has a name for it.
nearest=()
"$bin" render --help | grep -q -- '--nearest' && nearest=(--nearest)
at12=(--project shot.lattifold --frame 12)
"$bin" render shot.png -o "$work/ref/best.exr" "${at12[@]}" --best
"$bin" render shot.png -o "$work/ref/nearest.png" "${at12[@]}" "${nearest[@]}"

# The forward maps: oiiotool close to --best over the covered interior, ffmpeg the nearest render.
interior_of "$work/ref/best.exr" "$work/ref/interior.exr"
psnr=$(psnr_interior warped.exr "$work/ref/best.exr" "$work/ref/interior.exr")
awk -v p="$psnr" 'BEGIN { exit !(p >= 40) }' || fail "oiiotool --st_warp: PSNR $psnr dB against render --best < 40"
over=$(idiff -fail 0 -failpercent 100 warped.png "$work/ref/nearest.png" 2>&1 |
  awk '/pixels \(/ { gsub(/[()%]/, "", $2); print $2; exit }')
awk -v o="${over:-0}" 'BEGIN { exit !(o <= 0.1) }' || fail "ffmpeg remap differs from render on $over % of pixels"
# The inverse maps take the plates back to shot.png.
interior_of unwarp.exr "$work/ref/unwarp-in.exr"
for back in back.exr back.png; do
  psnr=$(psnr_interior "$back" shot.png "$work/ref/unwarp-in.exr")
  limit=45; [ "$back" = back.png ] && limit=35 # ffmpeg reads the nearest pixel of the plate
  awk -v p="$psnr" -v l="$limit" 'BEGIN { exit !(p >= l) }' || fail "$back against shot.png: PSNR $psnr dB < $limit"
done

# The filter in ffmpeg (best) and melt (the filter's default quality): frame N is render --crop --frame N.
for ((n = 0; n < frames; n++)); do
  f=$(printf %04d "$n")
  "$bin" render "in$f.png" -o "$work/ref/b$f.png" --project shot.lattifold --frame "$n" --crop --best
  "$bin" render "in$f.png" -o "$work/ref/m$f.png" --project shot.lattifold --frame "$n" --crop
  same_pixels "out$f.png" "$work/ref/b$f.png" || fail "ffmpeg's frame $n differs from render --frame $n --best"
  same_pixels "melt$f.png" "$work/ref/m$f.png" || fail "melt's frame $n differs from render --frame $n"
done
[ ! -e "out$(printf %04d "$frames").png" ] && [ ! -e "melt$(printf %04d "$frames").png" ] ||
  fail "more frames were written than the clip holds"
finish
