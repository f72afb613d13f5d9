# Sourced by the real-program tests: a work folder removed at exit, the
# command, failure reporting, and a small keyframed project over a short clip.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin="${LATTIFOLD:-$root/build/bin/lattifold}"
[ -x "$bin" ] || { echo "$0: $bin is missing; build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
finish() { [ "$failures" -eq 0 ] && echo "$(basename "$0"): passed" || { echo "$(basename "$0"): $failures failed" >&2; exit 1; }; }

# same_pixels A B: the two images hold the same pixels (file bytes may differ).
same_pixels() { idiff -q -fail 0 -failpercent 0 "$1" "$2" >/dev/null 2>&1; }

# psnr_interior A B MASK: PSNR of A against B (RGB, 0..1) over the pixels where MASK is 1
# (the squared error is scaled up before --printstats, which prints six decimals).
psnr_interior() {
  local err cover
  err=$(oiiotool "$1" --ch R,G,B "$2" --ch R,G,B --sub --dup --mul "$3" --ch 0,0,0 --mul --mulc 1000000 --printstats 2>&1 |
    awk '/Stats Avg:/ { print ($3 + $4 + $5) / 3; exit }')
  cover=$(oiiotool "$3" --printstats 2>&1 | awk '/Stats Avg:/ { print $3; exit }')
  awk -v e="$err" -v c="$cover" 'BEGIN { m = e / 1000000 / c; if (m <= 0) print 999; else printf "%.2f\n", -10 * log(m) / log(10) }'
}

# smooth_picture FILE W H: blurred squares without alpha, a plate whose
# resampling loses little while a pixel out of place shows.
smooth_picture() {
  oiiotool --pattern checker:width=24:height=24:color1=.9,.2,.1:color2=.1,.3,.9 "$2x$3" 3 --blur 13x13 -d uint8 -o "$1"
}

# interior_of MAP MASK: where MAP's alpha is 1, two pixels away from its edge.
interior_of() {
  oiiotool "$1" --ch A --subc 0.999 --mulc 100000 --clamp:min=0:max=1 --erode 5x5 -o "$2"
}

# mesh_json DX: a 3 x 3 vertex mesh whose centre vertex is moved DX of the
# layer's width to the right (0: the identity lattice).
mesh_json() {
  local dx=$1 r c x y sep=""
  printf '{"format": "lattifold-mesh", "version": 1, "vertexRows": 3, "vertexColumns": 3, "vertices": ['
  for r in 0 1 2; do
    for c in 0 1 2; do
      x=$(awk -v c="$c" -v r="$r" -v d="$dx" 'BEGIN { x = c / 2; if (r == 1 && c == 1) x += d; print x }')
      y=$(awk -v r="$r" 'BEGIN { print r / 2 }')
      awk -v x="$x" -v y="$y" -v r="$r" -v c="$c" -v sep="$sep" 'BEGIN {
        h = 1 / 6
        printf "%s{\"point\": [%.9g, %.9g], \"up\": [%.9g, %.9g], \"right\": [%.9g, %.9g], \"down\": [%.9g, %.9g], \"left\": [%.9g, %.9g]}",
          sep, x, y, x, (r > 0 ? y - h : y), (c < 2 ? x + h : x), y, x, (r < 2 ? y + h : y), (c > 0 ? x - h : x), y }'
      sep=", "
    done
  done
  printf ']}\n'
}

# make_clip DIR W H FRAMES: RGBA PNG frames DIR/f0000.png ... of a moving test
# pattern with a soft transparent border, so alpha goes through the tests too.
make_clip() {
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$2x$3:rate=24" -frames:v "$4" \
    -vf "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='clip(255*min(min(X,W-1-X),min(Y,H-1-Y))/6,0,255)'" \
    -start_number 0 "$1/f%04d.png"
}

# keyframed_project FILE CELLS A B: 24 frames a second, CELLS x CELLS cells,
# Quality 10, the .lmesh A at 0 s and B at 0.5 s.
keyframed_project() {
  local a b
  a=$(base64 -w0 "$3")
  b=$(base64 -w0 "$4")
  cat >"$1" <<JSON
{"format": "lattifold-project", "version": 1, "layer": "f0000.png", "frameRate": 24,
 "parameters": {"rows": {"value": $2}, "columns": {"value": $2}, "quality": {"value": 10}},
 "mesh": {"value": "$a", "keyframes": [{"time": 0, "value": "$a"}, {"time": 0.5, "value": "$b"}]}}
JSON
}

# make_project FILE: 2 x 2 cells, the centre vertex moving right from frame 0
# to frame 12 (keyframes at 0 and 0.5 s).
make_project() {
  mesh_json 0 >"$work/still.json"
  mesh_json 0.15 >"$work/moved.json"
  "$bin" mesh convert "$work/still.json" "$work/still.lmesh"
  "$bin" mesh convert "$work/moved.json" "$work/moved.lmesh"
  keyframed_project "$1" 2 "$work/still.lmesh" "$work/moved.lmesh"
}
