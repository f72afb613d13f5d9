// Shared helpers for the tests that drive the real module through our host:
// loading it, building meshes in the stored form, test layers and an
// independent evaluation of the mesh's bicubic surface.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "minihost/core.h"
#include "minihost/image.h"
#include "minihost/instance.h"
#include "minihost/session.h"
#include "tests/pixel_difference.h"
#include "tests/stored_mesh.h"

namespace testmesh {

struct Pt {
    double x = 0, y = 0;
};
// The five points of a vertex, in the stored order.
struct Vertex {
    Pt point, up, right, down, left;
};

// A mesh as the test writes it: vertex rows x columns, row by row.
struct Mesh {
    int32_t rows = 0, columns = 0;
    std::vector<Vertex> v;
    Vertex& at(int r, int c) { return v[size_t(r * columns + c)]; }
    const Vertex& at(int r, int c) const { return v[size_t(r * columns + c)]; }
};

// Evenly spaced vertices with handles a third of the way along each edge;
// handles that point out of the mesh sit on the vertex.
inline Mesh Identity(int32_t rows, int32_t columns) {
    Mesh m{rows, columns, std::vector<Vertex>(size_t(rows * columns))};
    const double dx = 1.0 / (columns - 1), dy = 1.0 / (rows - 1);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            Vertex& v = m.at(r, c);
            v.point = {c * dx, r * dy};
            v.up = r > 0 ? Pt{v.point.x, v.point.y - dy / 3} : v.point;
            v.down = r < rows - 1 ? Pt{v.point.x, v.point.y + dy / 3} : v.point;
            v.left = c > 0 ? Pt{v.point.x - dx / 3, v.point.y} : v.point;
            v.right = c < columns - 1 ? Pt{v.point.x + dx / 3, v.point.y} : v.point;
        }
    return m;
}

// Moves a vertex and its handles together.
inline void MoveVertex(Mesh& m, int r, int c, double dx, double dy) {
    for (Pt* p : {&m.at(r, c).point, &m.at(r, c).up, &m.at(r, c).right, &m.at(r, c).down, &m.at(r, c).left}) {
        p->x += dx;
        p->y += dy;
    }
}

inline void Translate(Mesh& m, double dx, double dy) {
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.columns; ++c)
            MoveVertex(m, r, c, dx, dy);
}

inline std::vector<uint8_t> Stored(const Mesh& m) {
    std::vector<float> values;
    for (const Vertex& v : m.v)
        for (const Pt& p : {v.point, v.up, v.right, v.down, v.left})
            for (double d : {p.x, p.y})
                values.push_back(float(d));
    return storedmesh::Encode({m.rows, m.columns}, values);
}

// The in-between mesh the effect blends from two meshes of one grid: every
// float of the stored form first * (1 - t) + second * t, rounded once.
inline Mesh Blend(const Mesh& first, const Mesh& second, double t) {
    const auto blend = [t](double a, double b) {
        // Through memory: GCC 12's SLP vectoriser drops a float round trip it can see.
        volatile float fa = static_cast<float>(a), fb = static_cast<float>(b);
        return static_cast<double>(fa) * (1 - t) + static_cast<double>(fb) * t;
    };
    Mesh m = first;
    for (size_t i = 0; i < m.v.size(); ++i) {
        Vertex& out = m.v[i];
        const Vertex &a = first.v[i], &b = second.v[i];
        for (auto field : {&Vertex::point, &Vertex::up, &Vertex::right, &Vertex::down, &Vertex::left}) {
            (out.*field).x = blend((a.*field).x, (b.*field).x);
            (out.*field).y = blend((a.*field).y, (b.*field).y);
        }
    }
    return m;
}

inline double Bernstein(int i, double t) {
    static constexpr int kBinomial[4] = {1, 3, 3, 1};
    return kBinomial[i] * std::pow(t, i) * std::pow(1 - t, 3 - i);
}

// The mesh's surface at normalised layer position (u, v): the bicubic Bezier
// patch of the cell that holds it, built from the vertices as the stored form
// defines (corner points, edge handles, and interior points from the
// handle parallelograms).
inline Pt Surface(const Mesh& m, double u, double v) {
    const int cells = m.columns - 1, rowsOfCells = m.rows - 1;
    const int c = std::clamp(int(u * cells), 0, cells - 1), r = std::clamp(int(v * rowsOfCells), 0, rowsOfCells - 1);
    const double s = u * cells - c, t = v * rowsOfCells - r;
    const Vertex &a = m.at(r, c), &b = m.at(r, c + 1), &d = m.at(r + 1, c), &e = m.at(r + 1, c + 1);
    const auto sum = [](Pt p, Pt q, Pt o) { return Pt{p.x + q.x - o.x, p.y + q.y - o.y}; };
    const std::array<std::array<Pt, 4>, 4> net{{
        {a.point, a.right, b.left, b.point},
        {a.down, sum(a.right, a.down, a.point), sum(b.down, b.left, b.point), b.down},
        {d.up, sum(d.right, d.up, d.point), sum(e.left, e.up, e.point), e.up},
        {d.point, d.right, e.left, e.point},
    }};
    Pt p;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const double w = Bernstein(i, t) * Bernstein(j, s);
            p.x += w * net[size_t(i)][size_t(j)].x;
            p.y += w * net[size_t(i)][size_t(j)].y;
        }
    return p;
}

// A 2 x 2-cell mesh with straight outer edges and a curved interior: the
// middle vertex is pulled and its handles turned, so the inner seams bend.
inline Mesh CurvedInterior() {
    Mesh m = Identity(3, 3);
    MoveVertex(m, 1, 1, 0.08, -0.06);
    Vertex& mid = m.at(1, 1);
    mid.right.y += 0.05;
    mid.left.y -= 0.05;
    mid.down.x -= 0.04;
    mid.up.x += 0.04;
    m.at(0, 1).down.x += 0.06; // the top middle vertex's inner handle
    m.at(1, 0).right.y += 0.07;
    return m;
}

// A one-cell mesh whose every edge bends and whose corners move.
inline Mesh Bent() {
    Mesh m = Identity(2, 2);
    MoveVertex(m, 0, 0, 0.04, 0.03);
    MoveVertex(m, 1, 1, -0.05, -0.02);
    m.at(0, 0).right = {0.40, 0.12};
    m.at(0, 1).left = {0.62, -0.05};
    m.at(0, 0).down = {0.10, 0.30};
    m.at(1, 0).up = {-0.04, 0.70};
    m.at(1, 0).right = {0.30, 0.90};
    m.at(1, 1).left = {0.70, 1.04};
    m.at(0, 1).down = {0.92, 0.35};
    m.at(1, 1).up = {1.03, 0.62};
    return m;
}

} // namespace testmesh

// Loads the module once per test through our host.
class EffectTest : public ::testing::Test {
protected:
    void SetUp() override {
        minihost::ClearStop();
        session_ = std::make_unique<minihost::HostSession>(LATTIFOLD_MODULE_PATH, minihost::Language::English);
        effect = minihost::Effect::Open(*session_);
        instance = std::make_unique<minihost::Instance>(effect);
    }
    void TearDown() override {
        instance.reset();
        effect.reset();
    }

    void UseMesh(const testmesh::Mesh& m, minihost::Instance& target) { target.SetMeshFromStored(testmesh::Stored(m)); }
    void UseMesh(const testmesh::Mesh& m) { UseMesh(m, *instance); }
    // A keyframe from a mesh the test wrote.
    void KeyMesh(double time, const testmesh::Mesh& m, minihost::Instance& target) {
        const minihost::MeshValue value(effect, effect->UnflattenValue(testmesh::Stored(m)));
        target.SetMeshKeyframe(time, value.get());
    }
    void KeyMesh(double time, const testmesh::Mesh& m) { KeyMesh(time, m, *instance); }
    // The stored form of the instance's mesh at a time.
    std::vector<uint8_t> MeshBytes(double time, const minihost::Instance& from) const {
        return from.MeshAt(time).Stored();
    }
    std::vector<uint8_t> MeshBytes(double time) const { return MeshBytes(time, *instance); }

    std::unique_ptr<minihost::HostSession> session_;
    std::shared_ptr<minihost::Effect> effect;
    std::unique_ptr<minihost::Instance> instance;
};

// Two renders agree: the same offset, then every pixel.
inline ::testing::AssertionResult SameRender(const minihost::RenderResult& a, const minihost::RenderResult& b) {
    if (a.offsetX != b.offsetX || a.offsetY != b.offsetY)
        return ::testing::AssertionFailure()
               << "offsets (" << a.offsetX << ", " << a.offsetY << ") and (" << b.offsetX << ", " << b.offsetY << ")";
    return pixeltest::SameImage(a.image, b.image);
}

// Render options at a time, with that many motion-blur samples.
inline minihost::RenderOptions AtTime(double time, int32_t samples = 1) {
    minihost::RenderOptions options;
    options.time = time;
    options.motionBlurSamples = samples;
    return options;
}

// A layer of random pixels with straight colour (alpha 0 pixels have colour 0).
inline minihost::Image RandomLayer(int32_t w, int32_t h, minihost::Depth depth, bool opaque, uint32_t seed = 7) {
    minihost::Image image(w, h, depth);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> value(0, image.maxValue());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t a = opaque ? image.maxValue() : value(rng);
            image.setPixel(x, y, a, a ? value(rng) : 0, a ? value(rng) : 0, a ? value(rng) : 0);
        }
    return image;
}

// A float layer with colour from -2 to 6 (alpha 0..1): a random layer's
// values stretched past the unit range.
inline minihost::Image HdrLayer(int32_t w, int32_t h, bool opaque, uint32_t seed = 7) {
    minihost::Image image =
        minihost::ConvertDepth(RandomLayer(w, h, minihost::Depth::Bits16, opaque, seed), minihost::Depth::Float);
    for (int32_t y = 0; y < h; ++y) {
        float* p = image.row<float>(y);
        for (int32_t i = 0; i < 4 * w; ++i)
            if (i % 4 != minihost::kAlpha) p[i] = p[i] * 8.0f - 2.0f;
    }
    return image;
}

// A 16-bit opaque layer whose red and green name each pixel's column and row.
constexpr int32_t kCoordStep = 150;
inline minihost::Image CoordinateLayer(int32_t w, int32_t h) {
    minihost::Image image(w, h, minihost::Depth::Bits16);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            image.setPixel(x, y, minihost::kMaxValue16, x * kCoordStep, y * kCoordStep, 1000);
    return image;
}
