#!/usr/bin/env bash
# The frei0r filter inside the real ffmpeg and melt: every frame of a short
# clip equals `lattifold render --crop --frame N` of the same project, and a
# missing or damaged project gives the error frame, said in one message.
source "$(dirname "$0")/lib.sh"
plugins="$root/build/lib/frei0r-1"
[ -f "$plugins/lattifold.so" ] || { echo "$0: $plugins/lattifold.so is missing; build first" >&2; exit 1; }
export FREI0R_PATH="$plugins"
frames=14

mkdir -p "$work/in" "$work/ref" "$work/ffmpeg" "$work/melt" "$work/best"
make_clip "$work/in" 160 96 "$frames"
make_project "$work/p.lattifold"

# ffmpeg: the project, Quality from the project, nearest and best rendering;
# melt without the switch renders as the project says (best, its default).
run_ffmpeg() { # OUTDIR PARAMS
  ffmpeg -hide_banner -loglevel error -y -framerate 24 -start_number 0 -i "$work/in/f%04d.png" \
    -vf "frei0r=filter_name=lattifold:filter_params=$2" -pix_fmt rgba -start_number 0 "$1/f%04d.png"
}
run_ffmpeg "$work/ffmpeg" "$work/p.lattifold|0|n|0"
run_ffmpeg "$work/best" "$work/p.lattifold|10|y|0"

# melt, at the clip's own size and rate.
cat >"$work/profile" <<PROFILE
description=lattifold test
frame_rate_num=24
frame_rate_den=1
width=160
height=96
progressive=1
sample_aspect_num=1
sample_aspect_den=1
display_aspect_num=5
display_aspect_den=3
colorspace=709
PROFILE
melt -silent -profile "$work/profile" "$work/in/f%04d.png" begin=0 in=0 out=$((frames - 1)) \
  -filter frei0r.lattifold project="$work/p.lattifold" \
  -consumer "avformat:$work/melt/f%04d.png" vcodec=png pix_fmt=rgba start_number=0 >"$work/melt.log" 2>&1 ||
  { cat "$work/melt.log" >&2; fail "melt failed"; }

for ((n = 0; n < frames; n++)); do
  f=$(printf %04d "$n")
  "$bin" render "$work/in/f$f.png" -o "$work/ref/f$f.png" --project "$work/p.lattifold" --frame "$n" --crop --nearest
  "$bin" render "$work/in/f$f.png" -o "$work/ref/b$f.png" --project "$work/p.lattifold" --frame "$n" --crop
  same_pixels "$work/ffmpeg/f$f.png" "$work/ref/f$f.png" || fail "ffmpeg frame $n differs from lattifold render --nearest"
  same_pixels "$work/melt/f$f.png" "$work/ref/b$f.png" || fail "melt frame $n differs from lattifold render"
  same_pixels "$work/best/f$f.png" "$work/ref/b$f.png" || fail "ffmpeg best frame $n differs from lattifold render"
done
# The mesh moves between the keyframes, so the frames are warped, and by
# different amounts: the filter reads the time the program passes.
same_pixels "$work/in/f0006.png" "$work/ffmpeg/f0006.png" && fail "frame 6 is not warped"
same_pixels "$work/ffmpeg/f0003.png" "$work/ffmpeg/f0009.png" && fail "frames 3 and 9 are warped alike"
# A time offset of half a second reads the last keyframe at frame 0.
run_ffmpeg "$work/best" "$work/p.lattifold|0|n|0.5"
"$bin" render "$work/in/f0000.png" -o "$work/ref/late.png" --project "$work/p.lattifold" --time 0.5 --crop --nearest
same_pixels "$work/best/f0000.png" "$work/ref/late.png" || fail "the time offset is not applied"
# Frames without a timestamp (raw video can come so; ffmpeg then passes the
# filter -3.8e17 s; setpts makes a NaN into no timestamp): the filter counts them at the project's rate and warps
# every one as the command does.
mkdir -p "$work/nopts"
ffmpeg -hide_banner -loglevel error -y -framerate 24 -start_number 0 -i "$work/in/f%04d.png" \
  -vf "setpts=0/0,frei0r=filter_name=lattifold:filter_params=$work/p.lattifold|0|n|0,setpts=N" -pix_fmt rgba \
  -start_number 0 "$work/nopts/f%04d.png" 2>"$work/nopts.log" || { cat "$work/nopts.log" >&2; fail "ffmpeg failed on frames without timestamps"; }
for n in 0 6 13; do
  f=$(printf %04d "$n")
  same_pixels "$work/nopts/f$f.png" "$work/ref/f$f.png" || fail "frame $n without a timestamp differs from lattifold render"
done
grep -q 'lattifold (frei0r):' "$work/nopts.log" && { cat "$work/nopts.log" >&2; fail "frames without timestamps were passed through"; }

# The time unit named: ffmpeg's milliseconds read as seconds put frame 1 at
# 41.7 s, past the last keyframe; named as milliseconds, as auto finds them.
run_ffmpeg "$work/best" "$work/p.lattifold|0|n|0|seconds"
"$bin" render "$work/in/f0001.png" -o "$work/ref/held.png" --project "$work/p.lattifold" --time 0.5 --crop --nearest
same_pixels "$work/best/f0001.png" "$work/ref/held.png" || fail "time_unit=seconds is not applied"
run_ffmpeg "$work/best" "$work/p.lattifold|0|n|0|milliseconds"
same_pixels "$work/best/f0005.png" "$work/ffmpeg/f0005.png" || fail "time_unit=milliseconds differs from auto in ffmpeg"

# error_frame FILE: opaque red, with white writing on it (8-bit statistics).
error_frame() {
  oiiotool "$1" --printstats 2>&1 | awk '
    /Stats Min:/ { minR = $3; minA = $6 } /Stats Max:/ { maxG = $4 } /Stats Avg:/ { avgG = $4 }
    END { exit !(minR == 255 && minA == 255 && maxG == 255 && avgG > 1 && avgG < 80) }'
}
# A missing and a damaged project: every frame is the error frame, one line says why.
head -c 60 "$work/p.lattifold" >"$work/cut.lattifold"
for bad in "$work/none.lattifold" "$work/cut.lattifold"; do
  name=$(basename "$bad")
  rm -rf "$work/pass" "$work/meltpass" && mkdir "$work/pass" "$work/meltpass"
  run_ffmpeg "$work/pass" "$bad|0|n|0" 2>"$work/pass.log" || fail "ffmpeg failed on $name"
  melt -silent -profile "$work/profile" "$work/in/f%04d.png" begin=0 in=0 out=5 \
    -filter frei0r.lattifold project="$bad" \
    -consumer "avformat:$work/meltpass/f%04d.png" vcodec=png pix_fmt=rgba start_number=0 >"$work/meltpass.log" 2>&1 ||
    fail "melt failed on $name"
  for out in pass meltpass; do
    error_frame "$work/$out/f0000.png" || fail "$name, $out: frame 0 is not the error frame"
    for f in "$work/$out"/f*.png; do
      same_pixels "$f" "$work/$out/f0000.png" || { fail "$name, $out: $(basename "$f") is not the error frame"; break; }
    done
    [ "$(grep -c 'lattifold (frei0r):' "$work/$out.log")" -eq 1 ] ||
      { cat "$work/$out.log" >&2; fail "$name, $out: expected one message"; }
    grep -q "lattifold (frei0r): .*$name.*; the frames show this error" "$work/$out.log" ||
      fail "$name, $out: the message does not name the file"
  done
done
# A frame over the effect's work bound is the error frame, explained as the
# command explains it: the project, the mesh's time and the cause.
# thrown_mesh: 31 x 31 vertices, every handle anywhere within 10 layer widths.
thrown_mesh() {
  awk 'BEGIN {
    srand(7); n = 31; printf "{\"format\": \"lattifold-mesh\", \"version\": 1, \"vertexRows\": %d, \"vertexColumns\": %d, \"vertices\": [", n + 1, n + 1
    for (r = 0; r <= n; r++) for (c = 0; c <= n; c++) {
      x = c / n; y = r / n
      printf "%s{\"point\": [%.9g, %.9g]", (r || c ? ", " : ""), x, y
      split("up right down left", names, " ")
      for (h = 1; h <= 4; h++) printf ", \"%s\": [%.9g, %.9g]", names[h], x + 20 * rand() - 10, y + 20 * rand() - 10
      printf "}"
    }
    printf "]}\n" }'
}
thrown_mesh >"$work/thrown.json"
"$bin" mesh convert "$work/thrown.json" "$work/thrown.lmesh"
keyframed_project "$work/thrown.lattifold" 31 "$work/thrown.lmesh" "$work/thrown.lmesh"
if "$bin" render "$work/in/f0000.png" -o "$work/thrown.png" --project "$work/thrown.lattifold" --crop 2>"$work/thrown.log"; then
  fail "the command rendered the thrown mesh"
fi
grep -q "the mesh at 0 s: the mesh's patches sweep more than" "$work/thrown.log" || { cat "$work/thrown.log" >&2; fail "the command's cause"; }
rm -rf "$work/pass" && mkdir "$work/pass"
run_ffmpeg "$work/pass" "$work/thrown.lattifold|0|n|0" 2>"$work/pass.log" || fail "ffmpeg failed on the thrown mesh"
error_frame "$work/pass/f0000.png" || fail "thrown mesh: frame 0 is not the error frame"
[ "$(cat "$work/pass.log")" = "lattifold (frei0r): $(sed 's/^lattifold: //' "$work/thrown.log"); the frames show this error" ] ||
  { cat "$work/pass.log" "$work/thrown.log" >&2; fail "thrown mesh: the filter's line is not the command's"; }
finish
