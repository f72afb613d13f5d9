#!/usr/bin/env bash
# One frame, whole process, as the user waits for it: `lattifold render` of a
# 4K 8-bit TIFF plate to TIFF, OpenEXR and PNG against oiiotool reading the
# same plate and writing the same format with the same compression (TIFF
# deflate level 6, OpenEXR zip in 32-bit float as the render writes it, PNG
# level 6), on every thread (target: at most 1.0 x oiiotool's time). Also the
# peak memory of each render against the frames it holds.
#
#   bench/file_speed.sh [BUILD_DIR] [ROUNDS] [WxH]
# BUILD_DIR defaults to build (a release tree); rounds (default 5) run every
# case once each, alternating which side goes first, after one untimed run of
# each; WxH (default 3840x2160) is the plate's size.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
rounds="${2:-5}"
size="${3:-3840x2160}"
[ -x "$build/bin/lattifold" ] || { echo "file_speed.sh: $build/bin/lattifold is missing; build first" >&2; exit 1; }
command -v oiiotool >/dev/null || { echo "file_speed.sh: needs oiiotool (scripts/setup.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "file_speed.sh: needs GNU time (scripts/setup.sh)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$build" "$rounds" "$size" "$work" <<'PY'
import json, os, re, statistics, subprocess, sys, time

build, rounds, size, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
lattifold = os.path.join(build, "bin", "lattifold")
threads = os.cpu_count() or 1
W, H = (int(v) for v in size.split("x"))

def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True)

def path(*names):
    return os.path.join(work, *names)

# A plate: the test image at the size with grain, as film has, opaque, in a
# deflated TIFF as oiiotool writes one.
run([lattifold, "demo", "-o", path("demo-out.png"), "--source", path("demo.png")])
run(["oiiotool", path("demo.png"), "--resize", f"{W}x{H}", "--noise:type=gaussian:mean=0:stddev=0.01",
     "--ch", "R,G,B,A=1.0", "-d", "uint8", "--compression", "zip:6", "-o", path("plate.tif")])
run(["oiiotool", path("plate.tif"), "--resize", "16x16", "-o", path("tiny.tif")])

# Each format: our render's words, and oiiotool's for the same file.
formats = {
    "TIFF": (["--compression", "deflate:6"], ["--compression", "zip:6"]),
    "OpenEXR": (["--compression", "zip"], ["-d", "float", "--compression", "zip"]),
    "PNG": (["--compression", "deflate:6"], []),
}
extension = {"TIFF": "tif", "OpenEXR": "exr", "PNG": "png"}

def ours(name, plate="plate.tif"):
    return [lattifold, "render", path(plate), "-o", path(f"ours.{extension[name]}")] + formats[name][0]

def theirs(name):
    return ["oiiotool", path("plate.tif")] + formats[name][1] + ["-o", path(f"theirs.{extension[name]}")]

def timed(args):
    start = time.monotonic()
    run(args)
    return time.monotonic() - start

times = {(name, side): [] for name in formats for side in ("ours", "theirs")}
for name in formats:  # warm: the plate in the page cache, the libraries loaded
    timed(ours(name))
    timed(theirs(name))
for r in range(rounds):
    for name in formats:
        pair = [("ours", ours(name)), ("theirs", theirs(name))]
        for side, args in (pair if r % 2 == 0 else pair[::-1]):
            times[(name, side)].append(timed(args))

print(f"render of a {W} x {H} 8-bit TIFF plate, whole process, on {threads} threads / oiiotool, "
      f"median of {rounds} rounds")
missed = 0
for name in formats:
    a, b = statistics.median(times[(name, "ours")]), statistics.median(times[(name, "theirs")])
    ok = a <= b
    missed += not ok
    print(f"  {name:8s} {a:6.3f} s / {b:6.3f} s = {a / b:5.2f}  (limit 1.00) {'met' if ok else 'MISSED'}")

def peak_mb(args):
    err = subprocess.run(["/usr/bin/time", "-v"] + args, check=True, capture_output=True, text=True).stderr
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1)) / 1024

# The frames a render holds: the plate and the grown output, 4 bytes a pixel.
run([lattifold, "render", path("plate.tif"), "-o", path("sized.tif"), "--report", path("r.json")])
with open(path("r.json")) as f:
    report = json.load(f)
frames = (W * H + report["width"] * report["height"]) * 4 / 2**20
print(f"peak memory (/usr/bin/time -v), MB, and what it takes above a 16 x 16 plate's over the frames' {frames:.1f} MB")
for name in formats:
    baseline = peak_mb(ours(name, "tiny.tif"))
    measured = peak_mb(ours(name))
    print(f"  {name:8s} {measured:7.1f}  ({(measured - baseline) / frames:4.2f} x the frames above {baseline:.1f})")
sys.exit(1 if missed else 0)
PY
