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
    os.makedirs(os.path.join(here, "corpus", target), exist_ok=True)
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
def mesh_object(m):
    rows, cols, vs = m
    return {"format": "lattifold-mesh", "version": 1, "vertexRows": rows, "vertexColumns": cols,
            "vertices": [{"point": v[0], "up": v[1], "right": v[2], "down": v[3], "left": v[4]} for v in vs]}

# Version 2 keeps meshes as mesh JSON inside the project, base64 where a mesh
# holds what JSON numbers cannot.
projects["meshjson"] = {"format": "lattifold-project", "version": 2, "layer": "shot.png", "frameRate": 30, "best": True,
                        "parameters": {"rows": {"value": 2}, "columns": {"value": 2}, "quality": {"value": 9}},
                        "mesh": {"value": mesh_object(identity(3, 3)),
                                 "keyframes": [{"time": 0, "value": mesh_object(bent(3, 3, 7, 0.05))},
                                               {"time": 0.5, "value": b64(nan)},
                                               {"time": 1, "value": mesh_object(bent(2, 4, 8, 0.2))}]}}
# The shot's range, and smooth keys at uneven times.
projects["timeline"] = {"format": "lattifold-project", "version": 2, "layer": "shot.png", "frameRate": 24,
                        "range": {"first": 1001, "last": 1240},
                        "parameters": {"rows": {"value": 1}, "columns": {"value": 2}, "quality": {"value": 8}},
                        "mesh": {"value": mesh_object(identity(2, 3)),
                                 "keyframes": [{"time": 0, "easing": "smooth", "value": mesh_object(bent(2, 3, 3, 0.05))},
                                               {"time": 0.25, "easing": "smooth", "value": mesh_object(bent(3, 3, 4, 0.1))},
                                               {"time": 2, "easing": "smooth", "value": mesh_object(bent(2, 3, 5, 0.1))}]}}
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

# ---- picture: small files of each format made by oiiotool, and hostile headers.
# oiiotool stamps the time into its files: a rerun rewrites these seeds with other bytes.
# The first byte picks the extension (low 3 bits, the order of fuzz_picture.cpp)
# and the working depth (bits 3-5: input's, 8, 16, half, float).
import shutil, subprocess, tempfile, zlib

EXTENSIONS = [".png", ".jpg", ".tif", ".exr", ".dpx", ".bmp", ".ppm", ".img"]

def picture_seed(name, ext, data, depth=0):
    write("picture", name, bytes([EXTENSIONS.index(ext) | depth << 3]) + data)

def oiio(ext, size, channels, *args):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "seed" + ext)
        subprocess.run(["oiiotool", "--pattern", "fill:topleft=1,0,0,1:topright=0,1,0,1:bottomleft=0,0,1,0:"
                        "bottomright=1,1,1,0.5", size, str(channels), *args, "-o", out], check=True)
        return open(out, "rb").read()

def png_size(data, w, h):
    b = bytearray(data)
    b[16:24] = struct.pack(">II", w, h)
    b[29:33] = struct.pack(">I", zlib.crc32(bytes(b[12:29])))
    return bytes(b)

def jpeg_size(data, w, h):
    b = bytearray(data)
    at = b.index(b"\xff\xc0")
    b[at + 5:at + 9] = struct.pack(">HH", h, w)
    return bytes(b)

def exr_window(data, x1, y1):
    b = bytearray(data)
    at = b.index(b"dataWindow\0box2i\0") + len("dataWindow\0box2i\0") + 4
    b[at + 8:at + 16] = struct.pack("<ii", x1, y1)
    return bytes(b)

def tiff_tag(data, tag, value):
    b = bytearray(data)
    assert b[:2] == b"II"
    ifd = struct.unpack_from("<I", b, 4)[0]
    for i in range(struct.unpack_from("<H", b, ifd)[0]):
        entry = ifd + 2 + 12 * i
        if struct.unpack_from("<H", b, entry)[0] == tag:
            struct.pack_into("<HI", b, entry + 2, 3, 1)
            struct.pack_into("<HH", b, entry + 8, value, 0)
    return bytes(b)

if shutil.which("oiiotool"):
    png8 = oiio(".png", "8x6", 4, "-d", "uint8")
    picture_seed("png-rgba8", ".png", png8)
    picture_seed("png-grey16", ".png", oiio(".png", "8x8", 1, "-d", "uint16"), depth=3)
    picture_seed("png-30000-squared", ".png", png_size(oiio(".png", "8x8", 4, "-d", "uint16"), 30000, 30000))
    jpg = oiio(".jpg", "16x16", 3, "-d", "uint8")
    picture_seed("jpeg", ".jpg", jpg, depth=2)
    picture_seed("jpeg-30000-squared", ".jpg", jpeg_size(jpg, 30000, 30000))
    tif = oiio(".tif", "8x8", 4, "-d", "uint16", "--compression", "lzw")
    picture_seed("tiff-lzw16", ".tif", tif)
    picture_seed("tiff-tiled-float", ".tif", oiio(".tif", "32x20", 4, "-d", "float", "--tile", "16", "16"), depth=1)
    picture_seed("tiff-compression-99", ".tif", tiff_tag(tif, 259, 99))
    exr = oiio(".exr", "8x8", 4, "-d", "half", "--compression", "zip")
    picture_seed("exr-half", ".exr", exr)
    picture_seed("exr-float-piz", ".exr", oiio(".exr", "12x6", 3, "-d", "float", "--compression", "piz"), depth=2)
    picture_seed("exr-30000-squared", ".exr", exr_window(exr, 29999, 29999))
    dpx = oiio(".dpx", "8x4", 3, "-d", "uint10")
    picture_seed("dpx10", ".dpx", dpx)
    picture_seed("dpx-cut", ".dpx", dpx[:len(dpx) // 10 * 9])
    picture_seed("bmp", ".bmp", oiio(".bmp", "5x3", 3, "-d", "uint8"))
    picture_seed("ppm-as-img", ".img", oiio(".ppm", "4x4", 3, "-d", "uint8"))
    picture_seed("png-as-tif", ".tif", png8)
else:
    print("oiiotool not found: the picture seeds are left as they are")

# ---- editor: requests as a browser and curl send them, with the run's token.
TOKEN = "0123456789abcdef0123456789abcdef"
def request(method, path, body=None, headers=()):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1:8080", *headers]
    if body is not None:
        text = json.dumps(body)
        lines += ["Content-Type: application/json", f"Content-Length: {len(text.encode())}"]
        return ("\r\n".join(lines) + "\r\n\r\n" + text).encode()
    return ("\r\n".join(lines) + "\r\n\r\n").encode()
def api(method, path, body=None):
    return request(method, path, body, (f"X-Lattifold-Token: {TOKEN}",))

write("editor", "page", request("GET", f"/?token={TOKEN}") + request("GET", "/app.js"))
write("editor", "state", api("GET", "/api/state") + request("GET", f"/api/mesh?token={TOKEN}"))
write("editor", "drag", api("POST", "/api/view", {"width": 64, "height": 48, "zoom": 1}) +
      api("POST", "/api/event", {"type": "down", "x": 20, "y": 15}) +
      api("POST", "/api/event", {"type": "drag", "x": 25, "y": 18, "modifiers": ["shift"]}) +
      api("POST", "/api/event", {"type": "up", "x": 25, "y": 18}) + api("POST", "/api/undo") +
      api("POST", "/api/redo") + api("GET", "/api/window.png"))
write("editor", "keyframes", api("POST", "/api/params", {"rows": 3, "columns": 2, "quality": 4, "best": True, "time": 1.5}) +
      api("POST", "/api/keyframe", {"time": 1.5, "action": "set"}) +
      api("POST", "/api/select", {"x0": 0, "y0": 0, "x1": 30, "y1": 30, "mode": "add"}) +
      api("POST", "/api/vertex", {"point": [3, 4], "left": [-1, 4]}) + api("POST", "/api/reset", {"selected": True}) +
      api("POST", "/api/save") + api("GET", "/api/controls.png"))
write("editor", "soft-easing", api("POST", "/api/params", {"soft": True, "softRadius": 12.5}) +
      api("POST", "/api/keyframe", {"time": 0, "action": "set"}) + api("POST", "/api/keyframe", {"time": 2, "action": "set"}) +
      api("POST", "/api/keyframe", {"time": 2, "action": "ease", "easing": "ease-in-out"}) +
      api("POST", "/api/event", {"type": "down", "x": 10, "y": 10}) + api("POST", "/api/event", {"type": "drag", "x": 14, "y": 12}) +
      api("POST", "/api/event", {"type": "up", "x": 14, "y": 12}) + api("GET", "/api/window.rgba") +
      api("GET", "/api/window.rgba?since=1") + api("POST", "/api/keyframe", {"time": 2, "action": "ease", "easing": "hold"}))
write("editor", "timeline", api("POST", "/api/timeline", {"first": 0, "last": 48, "frameRate": 12}) +
      api("POST", "/api/keyframe", {"time": 0, "action": "set"}) + api("POST", "/api/keyframe", {"time": 1, "action": "set"}) +
      api("POST", "/api/keyframe", {"time": 0, "action": "ease", "easing": "smooth"}) +
      api("POST", "/api/keyframe", {"time": 1, "action": "move", "to": 2.5}) +
      api("POST", "/api/keyframe", {"time": 0, "action": "move", "to": 3}) +
      api("POST", "/api/keyframe", {"time": 0, "action": "copy"}) +
      api("POST", "/api/keyframe", {"time": 1.5, "action": "paste"}) +
      api("POST", "/api/view", {"ghosts": True, "playing": True}) + api("POST", "/api/params", {"time": 1}) +
      api("GET", "/api/window.rgba") + api("POST", "/api/undo") + api("POST", "/api/view", {"playing": False}))
write("editor", "export", api("POST", "/api/view", {"width": 32, "height": 24, "before": True, "points": False}) +
      api("POST", "/api/export"))
write("editor", "refused", request("POST", "/api/event", {"type": "down", "x": 1, "y": 1},
                                   ("Origin: http://evil.example",)) +
      request("GET", "/api/state", None, ("Host: evil.example",)) +
      api("GET", "/api/window.png").replace(b"\r\n\r\n", b"\r\nRange: bytes=0-1,4-5\r\n\r\n") +
      request("GET", "/api/state", None, (f"Cookie: a=b; lattifold-token-8080={TOKEN}",)) +
      b"POST /api/params HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}")

# ---- options: the parser's number, then its fields split at NUL bytes.
def options(kind, *fields):
    return bytes([kind]) + b"\0".join(f.encode() if isinstance(f, str) else f for f in fields)
write("options", "size", options(0, "1920x1080"))
write("options", "size-wide", options(0, "29998X1"))
write("options", "map-names", options(1, "maps/warp.v1/out"))
write("options", "frames", options(2, "0-240", "frames/f.%04d.png"))
write("options", "farm", options(3, "out/f.%04d.png", "1-100", "7", "4", "--project", "/shots/it's here.lattifold",
                                 "--quality", "10", "$(touch x)", "a\nb"))
write("options", "farm-up", options(3, "../../f.%d.exr", "5", "100000000", "1024"))
write("options", "time", bytes([4]) + struct.pack("<dqB", 1.25, -1, 128))
write("options", "frame", bytes([4]) + struct.pack("<dqB", 0.0, 100000000, 0))

# ---- frei0r: the frame's size, then calls: what to call and a double.
def call(op, value=0.0):
    return bytes([op]) + struct.pack("<d", value)
def project_call(choice, null=False):
    return bytes([2, choice, 0xff if null else 0]) + bytes(6)
write("frei0r", "keyframed", bytes([23, 15]) + project_call(0) + call(4, 0.0) + call(0x10, 7) + call(5, 1.25) +
      call(0x20, 1) + call(6, 0.5) + call(3) + call(0x13) + call(0x33))
write("frei0r", "switch-projects", bytes([7, 3]) + project_call(2) + call(4, 0.75) + project_call(3) + call(4, 1) +
      project_call(1, null=True) + call(4, 2) + project_call(4) + call(5, 0) + project_call(6) + call(7, 0))
write("frei0r", "values", bytes([40, 30]) + project_call(1) + call(0x10, float("nan")) + call(4, float("inf")) +
      call(0x30, -1e300) + call(5, 1e300) + call(0x10, 0.4) + call(0x20, float("nan")) + call(4, -0.0))
