#!/usr/bin/env bash
# The user's render through our host against the engine alone, in one run:
#  - `lattifold bench` at 3840 x 2160, 8 and 16 bits, on every thread and on one,
#    against the same frame in bench/render_bench (target: at most 1.10 x);
#  - the peak memory of `lattifold render` and `bench` at 4K (target: at most the
#    process's baseline, measured on a tiny layer, + the layer + the output + 30 MB);
#  - `animate --frames 0-47` of a 4K layer to OpenEXR on every thread against
#    --threads 1 (target: at least 8 x the frames per second).
#
#   bench/host_speed.sh [BUILD_DIR] [ROUNDS]
# BUILD_DIR (default build-bench) is built with the benchmarks when it has none.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
rounds="${2:-5}"
if [ ! -x "$build/bin/render_bench" ]; then
  scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DLATTIFOLD_BENCH=ON
fi
command -v oiiotool >/dev/null || { echo "host_speed.sh: needs oiiotool (scripts/setup.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "host_speed.sh: needs GNU time (scripts/setup.sh)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Not exec: the EXIT trap runs after Python and removes the work folder (gigabytes of frames).
python3 - "$build" "$rounds" "$work" <<'EOF'
import base64, json, os, re, resource, statistics, subprocess, sys, time

build, rounds, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lattifold = os.path.join(build, "bin", "lattifold")
engine = os.path.join(build, "bin", "render_bench")
threads = os.cpu_count() or 1
W, H = 3840, 2160

def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)

def path(name):
    return os.path.join(work, name)

# The frame render_bench measures: its 7 x 7 warp at Quality 8.
run([engine, "--mesh", path("warp.json")])
frame = ["--mesh", path("warp.json"), "--quality", "8"]

# ---- time: the command's bench against the engine, rounds interleaved ----
cases = [(d, t) for d in (8, 16) for t in (threads, 1)]
ours = {c: [] for c in cases}
theirs = {c: [] for c in cases}
line = re.compile(r"^\s*(8|16)-bit render Q8 (all threads|1 thread)\s+([0-9.]+) ms")
for r in range(rounds):
    # Seven timed renders a round on each side, each side's round its median.
    out = run([engine, "7", "render Q8"]).stdout
    for text in out.splitlines():
        m = line.match(text)
        if m:
            theirs[(int(m.group(1)), threads if m.group(2) == "all threads" else 1)].append(float(m.group(3)))
    for d, t in cases:
        result = json.loads(run([lattifold, "bench", "--size", f"{W}x{H}", "--depth", str(d), "--threads", str(t),
                                 "--frames", "7"] + frame).stdout)
        ours[(d, t)].append(result["median_ms"])

print(f"lattifold bench / render_bench, {W} x {H}, Quality 8, 7 x 7 warp, median of {rounds} rounds")
missed = 0
for d, t in cases:
    a, b = statistics.median(ours[(d, t)]), statistics.median(theirs[(d, t)])
    ratio = a / b
    ok = ratio <= 1.10
    missed += not ok
    print(f"  {d:2d}-bit {t:2d} thread{'s' if t > 1 else ' '}  {a:8.2f} ms / {b:8.2f} ms = {ratio:5.2f}  (limit 1.10) {'met' if ok else 'MISSED'}")

# ---- peak memory ----
demo = path("demo.png")
run([lattifold, "demo", "-o", path("demo-out.png"), "--source", demo])
# A plate: the test image at 4K with a little grain, as film has.
run(["oiiotool", demo, "--resize", f"{W}x{H}", "--noise:type=gaussian:mean=0:stddev=0.01", "-d", "uint8", "-o", path("layer8.png")])
run(["oiiotool", path("layer8.png"), "-d", "uint16", "-o", path("layer16.png")])
run(["oiiotool", demo, "--resize", "16x16", "-o", path("tiny.png")])

def peak_kb(args):
    err = subprocess.run(["/usr/bin/time", "-v"] + args, check=True, capture_output=True, text=True).stderr
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))

def frames_mb(depth, report):
    with open(report) as f:
        r = json.load(f)
    channel = depth // 8
    return (W * H + r["width"] * r["height"]) * 4 * channel / 2**20

print("peak memory (/usr/bin/time -v), MB: measured / baseline + the two frames + 30")
for d in (8, 16):
    layer = path(f"layer{d}.png")
    base_render = peak_kb([lattifold, "render", path("tiny.png"), "-o", path("tiny-out.png")]) / 1024
    render = peak_kb([lattifold, "render", layer, "-o", path(f"out{d}.png"), "--report", path(f"r{d}.json")] + frame) / 1024
    base_bench = peak_kb([lattifold, "bench", "--size", "16x16", "--frames", "3", "--depth", str(d)]) / 1024
    bench = peak_kb([lattifold, "bench", "--size", f"{W}x{H}", "--frames", "5", "--depth", str(d),
                     "--report", path(f"b{d}.json")] + frame) / 1024
    for name, measured, base, report in (("render", render, base_render, path(f"r{d}.json")),
                                         ("bench", bench, base_bench, path(f"b{d}.json"))):
        limit = base + frames_mb(d, report) + 30
        ok = measured <= limit
        missed += not ok
        print(f"  {name:6s} {d:2d}-bit  {measured:7.1f} / {limit:7.1f}  (baseline {base:.1f}) {'met' if ok else 'MISSED'}")

# ---- animate: every thread against one ----
stored = path("warp.lmesh")
run([lattifold, "mesh", "convert", path("warp.json"), stored])
n = 7
identity = {"format": "lattifold-mesh", "version": 1, "vertexRows": n, "vertexColumns": n, "vertices": []}
for r in range(n):
    for c in range(n):
        u, v, s = c / (n - 1), r / (n - 1), 1 / (3 * (n - 1))
        identity["vertices"].append({"point": [u, v], "up": [u, v - s if r else v], "right": [u + s if c < n - 1 else u, v],
                                     "down": [u, v + s if r < n - 1 else v], "left": [u - s if c else u, v]})
with open(path("identity.json"), "w") as f:
    json.dump(identity, f)
run([lattifold, "mesh", "convert", path("identity.json"), path("identity.lmesh")])
def b64(p):
    with open(p, "rb") as f:
        return base64.b64encode(f.read()).decode()
project = {"format": "lattifold-project", "version": 1, "layer": "layer8.png", "frameRate": 24,
           "parameters": {"rows": {"value": 7}, "columns": {"value": 7}, "quality": {"value": 8}},
           "mesh": {"value": b64(stored), "keyframes": [{"time": 0, "value": b64(stored)},
                                                          {"time": 2, "value": b64(path("identity.lmesh"))}]}}
with open(path("shot.lattifold"), "w") as f:
    json.dump(project, f)

# The processor time each run was given, in cores: on a shared machine the run
# on every thread may get far fewer than it asks for.
def animate_fps(t):
    os.makedirs(path(f"frames{t}"), exist_ok=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    run([lattifold, "animate", path("layer8.png"), "--project", path("shot.lattifold"), "--frames", "0-47",
         "-o", os.path.join(path(f"frames{t}"), "f.%04d.exr"), "--threads", str(t)])
    elapsed = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return 48 / elapsed, cpu / elapsed

every, every_cores = animate_fps(threads)
one, one_cores = animate_fps(1)
ok = every >= 8 * one
missed += not ok
print(f"animate 48 frames 4K to OpenEXR: {every:.2f} fps on {threads} threads / {one:.2f} fps on 1 = {every / one:.2f}"
      f"  (limit at least 8) {'met' if ok else 'MISSED'}")
print(f"  processor time given: {every_cores:.1f} cores on {threads} threads, {one_cores:.1f} on 1")
sys.exit(1 if missed else 0)
EOF
