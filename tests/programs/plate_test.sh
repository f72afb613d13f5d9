#!/usr/bin/env bash
# Plates through the real ffmpeg: a lossless FFV1 movie, and raw frames piped
# from ffmpeg into `lattifold animate -` and out of `-o -` into ffmpeg again,
# at 8 and 16 bits. Every output frame equals the render of its own plate
# frame (the PNG ffmpeg made the movie and the pipe from), pixel for pixel.
source "$(dirname "$0")/lib.sh"
cd "$work"
frames=3
make_project p.lattifold
# Plate frames 1001-1003: RGB at 8 bits (a movie carries no alpha here), and RGBA at 16.
# Each frame its own: the pattern moves with the frame number N.
ffmpeg -hide_banner -loglevel error -f lavfi -i "color=black:size=40x24:rate=24" -frames:v $frames \
  -vf "format=rgb24,geq=r='mod(X*13+N*40,256)':g='mod(Y*17+N*90,256)':b='mod((X+Y)*7,256)'" \
  -start_number 1001 p8.%04d.png
ffmpeg -hide_banner -loglevel error -f lavfi -i "color=black:size=40x24:rate=24" -frames:v $frames \
  -vf "format=rgba64le,geq=r='mod(X*3313+N*9000,65536)':g='mod(Y*2711+N*20000,65536)':b='mod((X+Y)*1777,65536)':a='65535-Y*900'" \
  -pix_fmt rgba64be -start_number 1001 p16.%04d.png
ffmpeg -hide_banner -loglevel error -start_number 1001 -i p8.%04d.png -c:v ffv1 -pix_fmt bgr0 shot.mov

# check NAME OUTPUT_PATTERN PLATE_PATTERN: output frame n (0..2) against
# `render` of plate frame 1001 + n at frame n, the layer's rectangle (as -o - and the movie give).
check() {
  local n out ref
  for ((n = 0; n < frames; n++)); do
    out=$(printf "$2" "$n")
    ref=$(printf "$3" $((1001 + n)))
    "$bin" render "$ref" --project p.lattifold --frame "$n" --crop -o "ref.png"
    [ -f "$out" ] || { fail "$1: frame $n is missing"; continue; }
    same_pixels "$out" ref.png || fail "$1: frame $n differs from the render of $ref"
  done
}

# The movie: its first frame is frame 0; --plate-offset numbers it as the files are.
"$bin" animate shot.mov --project p.lattifold -o movie.%04d.png --crop >/dev/null || fail "animate of the movie failed"
check "the movie" movie.%04d.png p8.%04d.png
"$bin" animate shot.mov --project p.lattifold -o late.%04d.png --crop --frames 1001-1003 --plate-offset -1001 \
  >/dev/null || fail "animate of the movie with an offset failed"
for n in 1001 1002 1003; do
  "$bin" render "p8.$n.png" --project p.lattifold --frame "$n" --crop -o ref.png
  same_pixels "late.$n.png" ref.png || fail "the movie at frame $n with --plate-offset -1001"
done
same_pixels p8.1001.png p8.1002.png && fail "the plate frames 1001 and 1002 are alike: they show nothing"

# Raw frames from ffmpeg and back, at 8 and 16 bits.
ffmpeg -hide_banner -loglevel error -start_number 1001 -i p8.%04d.png -f rawvideo -pix_fmt rgba - |
  "$bin" animate - --size 40x24 --pixel rgba8 --project p.lattifold -o - |
  ffmpeg -hide_banner -loglevel error -f rawvideo -pix_fmt rgba -s 40x24 -i - -start_number 0 raw8.%04d.png ||
  fail "the 8-bit pipe failed"
check "8-bit raw frames" raw8.%04d.png p8.%04d.png
ffmpeg -hide_banner -loglevel error -start_number 1001 -i p16.%04d.png -f rawvideo -pix_fmt rgba64le - |
  "$bin" animate - --size 40x24 --pixel rgba16 --project p.lattifold -o - |
  ffmpeg -hide_banner -loglevel error -f rawvideo -pix_fmt rgba64le -s 40x24 -i - -pix_fmt rgba64be \
    -start_number 0 raw16.%04d.png || fail "the 16-bit pipe failed"
check "16-bit raw frames" raw16.%04d.png p16.%04d.png
[ "$(oiiotool --info raw16.0000.png | grep -c uint16)" -eq 1 ] || fail "the 16-bit pipe did not stay 16-bit"
# A warp that moves nothing gives a 16-bit raw frame back level for level.
ffmpeg -hide_banner -loglevel error -i p16.1001.png -f rawvideo -pix_fmt rgba64le - >still16.raw
"$bin" render - --size 40x24 --pixel rgba16 -o - <still16.raw >back16.raw || fail "the 16-bit still pipe failed"
cmp -s still16.raw back16.raw || fail "a 16-bit raw frame through a no-op render lost levels"

# The README's lines, as written there: a sequence with --plate-offset, and
# the pipe, on a movie of its size.
cp p.lattifold shot.lattifold
mkdir frames
for n in 1001 1002 1003; do cp "p8.$n.png" "plate.$n.png"; done
lattifold() { "$bin" "$@"; }
lattifold animate plate.%04d.png -o frames/f.%04d.exr --project shot.lattifold --frames 1-3 --plate-offset 1000 >/dev/null ||
  fail "the README's sequence line failed"
"$bin" render plate.1002.png --project shot.lattifold --frame 2 -o ref.exr
same_pixels frames/f.0002.exr ref.exr || fail "the README's sequence line: frame 2 is not the render of plate.1002.png"
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=24" -frames:v 2 -c:v ffv1 in.mov
{ ffmpeg -i in.mov -f rawvideo -pix_fmt rgba64le - | lattifold animate - --size 1920x1080 --pixel rgba16 --project shot.lattifold -o - | ffmpeg -f rawvideo -pix_fmt rgba64le -s 1920x1080 -r 24 -i - -c:v ffv1 -pix_fmt rgba64le out.mov; } 2>ffmpeg.log ||
  fail "the README's pipe failed: $(tail -n 3 ffmpeg.log)"
[ "$(oiiotool --info out.mov | grep -c '2 subimages')" -eq 1 ] || fail "the README's pipe did not make a 2-frame movie"
# A movie frame the size checks of image files weigh against the movie's bytes (33 MB in float).
"$bin" render in.mov --frame 1 --depth float -o big.exr 2>big.log || fail "a float 1080p movie frame: $(cat big.log)"
finish
