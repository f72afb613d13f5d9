#!/usr/bin/env bash
# A moving plate against a still, in one run: `animate` of 48 frames of a 4K
# PNG sequence to OpenEXR on every thread against the same animate of one 4K
# PNG still (target: at most 1.25 x the still's time). The plate frames are
# read ahead on threads of their own while frames render and others are written.
#
#   bench/plate_speed.sh [BUILD_DIR] [ROUNDS]
# BUILD_DIR defaults to build (a release tree); rounds (default 3) alternate
# the two cases after one untimed run of each.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
rounds="${2:-3}"
[ -x "$build/bin/lattifold" ] || { echo "plate_speed.sh: $build/bin/lattifold is missing; build first" >&2; exit 1; }
command -v oiiotool >/dev/null || { echo "plate_speed.sh: needs oiiotool (scripts/setup.sh)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$build" "$rounds" "$work" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time

build, rounds, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lattifold = os.path.join(build, "bin", "lattifold")
threads = os.cpu_count() or 1
W, H, FRAMES = 3840, 2160, 48

def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True)

def path(*names):
    return os.path.join(work, *names)

# A plate: the test image at 4K with grain, as film has; the sequence's frames
# are copies of it, each decoded on its own as any sequence's are.
run([lattifold, "demo", "-o", path("demo-out.png"), "--source", path("demo.png")])
run(["oiiotool", path("demo.png"), "--resize", f"{W}x{H}", "--noise:type=gaussian:mean=0:stddev=0.01",
     "-d", "uint8", "-o", path("still.png")])
for n in range(FRAMES):
    shutil.copyfile(path("still.png"), path(f"plate.{1001 + n:04d}.png"))

# The demo's 7 x 7 swirl, held still, so every frame renders the same work.
run([lattifold, "bench", "--size", "64x36", "--frames", "1"])  # the command runs at all
mesh = {"format": "lattifold-mesh", "version": 1, "vertexRows": 8, "vertexColumns": 8, "vertices": []}
for r in range(8):
    for c in range(8):
        u, v, s = c / 7, r / 7, 1 / 21
        du = 0.03 if 0 < r < 7 and 0 < c < 7 else 0
        mesh["vertices"].append({"point": [u + du, v], "up": [u + du, v - s if r else v],
                                 "right": [u + du + s if c < 7 else u, v], "down": [u + du, v + s if r < 7 else v],
                                 "left": [u + du - s if c else u, v]})
project = {"format": "lattifold-project", "version": 2, "layer": "still.png", "frameRate": 24,
           "parameters": {"rows": {"value": 7}, "columns": {"value": 7}, "quality": {"value": 8}},
           "mesh": {"value": mesh}}
with open(path("shot.lattifold"), "w") as f:
    json.dump(project, f)

def animate(plate, extra):
    out = path("frames")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    start = time.monotonic()
    run([lattifold, "animate", path(plate), "--project", path("shot.lattifold"), "-o", os.path.join(out, "f.%04d.exr"),
         "--frames", "1001-1048"] + extra)
    return time.monotonic() - start

cases = {"still": ("still.png", []), "sequence": ("plate.%04d.png", [])}
times = {name: [] for name in cases}
for name, (plate, extra) in cases.items():
    animate(plate, extra)  # warm: the files in the page cache, the pools started
for _ in range(rounds):
    for name, (plate, extra) in cases.items():
        times[name].append(animate(plate, extra))
still, sequence = statistics.median(times["still"]), statistics.median(times["sequence"])
ratio = sequence / still
ok = ratio <= 1.25
print(f"animate {FRAMES} frames {W} x {H} PNG to OpenEXR on {threads} threads, median of {rounds} rounds")
print(f"  sequence {sequence:6.2f} s ({FRAMES / sequence:5.2f} fps) / still {still:6.2f} s ({FRAMES / still:5.2f} fps)"
      f" = {ratio:4.2f}  (limit 1.25) {'met' if ok else 'MISSED'}")
sys.exit(0 if ok else 1)
PY
