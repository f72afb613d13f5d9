#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (corpus/<target>/seed-*). Findings are
kept beside them as regression-* files; this script never touches those."""
import base64, json, math, os, random, re, struct

here = os.path.dirname(os.path.abspath(__file__))

# The stored form's marker, read from the one place that defines it.
with open(os.path.join(here, "..", "..", "shell", "host", "protocol.h")) as protocol:
    MARKER = int(re.search(r"StoredMeshMarker = (0x[0-9A-Fa-f]+)", protocol.read()).group(1), 16)

def identity(rows, cols):
    dx, dy = 1 / (cols - 1), 1 / (rows - 1)
    vs = []
    for r in range(rows):
        for c in range(cols):
            x, y = c * dx, r * dy
            up = (x, y - dy / 3) if r > 0 else (x, y)
            down = (x, y + dy / 3) if r < rows - 1 else (x, y)
            left = (x - dx / 3, y) if c > 0 else (x, y)
            right = (x + dx / 3, y) if c < cols - 1 else (x, y)
            vs.append([(x, y), up, right, down, left])
    return rows, cols, vs

def stored(mesh, bounds=(0, 0, 0, 0), marker=MARKER):
    rows, cols, vs = mesh
    out = struct.pack(">ii4hI", rows, cols, *bounds, marker)
    for v in vs:
        for p in v:
            out += struct.pack(">ff", *p)
    return out

def bent(rows, cols, seed, amount):
    rnd = random.Random(seed)
    r, c, vs = identity(rows, cols)
    vs = [[(x + rnd.uniform(-amount, amount), y + rnd.uniform(-amount, amount)) for (x, y) in v] for v in vs]
    return r, c, vs

def write(target, name, data):
    with open(os.path.join(here, "corpus", target, "seed-" + name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())

meshes = {
    "default": identity(2, 2),
    "curved3x3": bent(3, 3, 1, 0.08),
    "folded4x4": bent(4, 4, 2, 0.6),
    "wide8x2": bent(2, 8, 3, 0.05),
}
nan = identity(3, 3)
nan[2][4][1] = (float("nan"), 0.5)
meshes["nan"] = nan
big = identity(2, 2)
big[2][3][0] = (1e30, -1e30)
meshes["huge"] = big
inf = identity(2, 2)
inf[2][0][2] = (float("inf"), 0.1)
meshes["infinite"] = inf

for i, (name, m) in enumerate(meshes.items()):
    write("stored_mesh", name, bytes([i * 37 % 256]) + stored(m, bounds=(0, 0, 16, 24)))
write("stored_mesh", "truncated", bytes([3]) + stored(identity(2, 2))[:90])
write("stored_mesh", "negative", bytes([1]) + struct.pack(">ii4hI", -2, 2, 0, 0, 0, 0, MARKER))
write("stored_mesh", "empty", bytes([2]) + struct.pack(">ii4hI", 0, 0, 0, 0, 0, 0, MARKER))

def b64(m):
    return base64.b64encode(stored(m)).decode()

projects = {
    "still": {"format": "lattifold-project", "version": 1, "layer": "shot.png", "frameRate": 24,
              "parameters": {"rows": {"value": 1}, "columns": {"value": 1}, "quality": {"value": 8}},
              "mesh": {"value": b64(identity(2, 2))}},
    "keyframed": {"format": "lattifold-project", "version": 1, "layer": "a/b.png", "frameRate": 25,
                  "parameters": {"rows": {"value": 3},
                                 "columns": {"keyframes": [{"time": 0, "value": 2}, {"time": 1.5, "value": 3}]},
                                 "quality": {"value": 10}},
                  "mesh": {"value": b64(identity(2, 2)),
                           "keyframes": [{"time": 0, "value": b64(bent(3, 4, 4, 0.05))},
                                         {"time": 2, "value": b64(bent(4, 3, 5, 0.1))}]}},
}
for name, p in projects.items():
    write("project", name, json.dumps(p, indent=1))
write("project", "truncated", json.dumps(projects["keyframed"])[:200])

def mesh_json(m):
    rows, cols, vs = m
    return json.dumps({"format": "lattifold-mesh", "version": 1, "vertexRows": rows, "vertexColumns": cols,
                       "bounds": [0, 0, 100, 200],
                       "vertices": [{"point": v[0], "up": v[1], "right": v[2], "down": v[3], "left": v[4]} for v in vs]})
write("mesh_json", "default", mesh_json(identity(2, 2)))
write("mesh_json", "curved", mesh_json(bent(3, 3, 6, 0.1)))
write("mesh_json", "negzero", mesh_json(identity(2, 2)).replace("[0.0, 0.0]", "[-0.0, 1e-45]", 1))

rnd = random.Random(11)
def event(op, h, v):
    return struct.pack("<Bhh", op, h, v)
# select, drag a vertex, drag a handle, shift-select, option, grid change, draw.
gesture = bytes([120, 80, 2, 2]) + event(0, 60, 50) + event(2, 70, 55) + event(2, 80, 60) + event(4, 85, 62)
gesture += event(1 | 8, 120, 50) + event(0 | 16, 30, 30) + event(2, 40, 40) + event(4, 45, 45)
gesture += event(7, 1, 3) + event(0 | 24, 60, 50) + event(2, 90, 90) + event(6, 0, 0) + event(5, 61, 51)
write("events", "gesture", gesture)
for i in range(3):
    write("events", "random%d" % i, bytes(rnd.randrange(256) for _ in range(4 + 5 * 30)))
