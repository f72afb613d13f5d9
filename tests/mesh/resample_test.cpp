// Resampling a mesh onto another grid over its Coons surface, and the surface
// points themselves, checked against an evaluation of their own.
#include <array>
#include <cmath>

#include "mesh_fixture.h"

using namespace fakehost;
using namespace meshtest;

namespace {

// Recomputes the mesh surface in double and holds the resampler's float results against it. CellOf
// gathers the four boundary curves of a cell from the mesh's vertices, Bezier evaluates one curve,
// and Coons blends the four into a surface point. The tests compare these points, or known layouts
// such as the identity grid, with what ResampleMesh and EvaluateMeshPoint return. The fixture
// collects the meshes and disposes them after each test.
struct P {
    double x, y;
};
P Of(const MeshPoint& p) { return {p.x, p.y}; }

P Bezier(const std::array<P, 4>& c, double t) {
    const double u = 1 - t;
    // The Bernstein weights, which add up to 1; at t = 0.5 they are 1/8, 3/8, 3/8 and 1/8. At t =
    // 0 and t = 1 the curve meets its first and last point.
    const double w[4] = {u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t};
    P p{0, 0};
    for (int i = 0; i < 4; ++i) {
        p.x += w[i] * c[size_t(i)].x;
        p.y += w[i] * c[size_t(i)].y;
    }
    return p;
}

// The four boundary curves of the cell with top-left vertex (r, c).
struct Cell {
    // Each curve is end point, two handles, end point, and opposite curves run the same way: left
    // to right, or top to bottom. Coons relies on this when it takes the corners from index 0 and
    // 3 of `top` and `bottom`.
    std::array<P, 4> top, right, bottom, left;
};
// r and c must stay below the last row and column, since the vertices one further on are read too:
// a and b on top, d and e below.
Cell CellOf(HostHandle mesh, int32_t r, int32_t c) {
    const int32_t columns = MeshOf(mesh)->columns;
    const MeshVertex* v = Vertices(mesh);
    const MeshVertex &a = v[r * columns + c], &b = v[r * columns + c + 1];
    const MeshVertex &d = v[(r + 1) * columns + c], &e = v[(r + 1) * columns + c + 1];
    return {{Of(a.point), Of(a.handleRight), Of(b.handleLeft), Of(b.point)},
            {Of(b.point), Of(b.handleDown), Of(e.handleUp), Of(e.point)},
            {Of(d.point), Of(d.handleRight), Of(e.handleLeft), Of(e.point)},
            {Of(a.point), Of(a.handleDown), Of(d.handleUp), Of(d.point)}};
}

// The bilinearly blended Coons patch of a cell at local (s, t).
P Coons(const Cell& k, double s, double t) {
    const P T = Bezier(k.top, s), B = Bezier(k.bottom, s), L = Bezier(k.left, t), R = Bezier(k.right, t);
    const P p00 = k.top[0], p01 = k.top[3], p10 = k.bottom[0], p11 = k.bottom[3];
    // Adds the blend of top and bottom to that of left and right, then takes off the bilinear
    // blend of the corners, which the sum counts twice. At s = t = 0 this leaves p00 + p00 - p00.
    // The member pointer lets one formula serve both x and y.
    const auto axis = [&](double P::*a) {
        return (1 - t) * T.*a + t * B.*a + (1 - s) * L.*a + s * R.*a -
               ((1 - s) * (1 - t) * p00.*a + s * (1 - t) * p01.*a + (1 - s) * t * p10.*a + s * t * p11.*a);
    };
    return {axis(&P::x), axis(&P::y)};
}

// An identity grid with every point nudged by a smooth, distinct amount.
HostHandle Warped(FakeHost& host, int32_t rows, int32_t columns) {
    return MakeMesh(host.input, host.output, rows, columns, [&](int32_t r, int32_t c) {
        MeshVertex v = IdentityVertex(rows, columns, r, c);
        MeshPoint* p = &v.point;
        // Treats the point and its four handles as an array of five. Handles that point out of the
        // grid are nudged as well, so a resampler that merely carried them over would fail
        // OutwardHandlesAreZero.
        for (int k = 0; k < 5; ++k) {
            p[k].x += 0.03f * std::sin(float(3 * r + c + k));
            p[k].y += 0.02f * std::cos(float(r + 2 * c + k));
        }
        return v;
    });
}

void ExpectNear(const MeshPoint& actual, P expected, double tolerance, const char* what) {
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
}

// The sign is tested because -0 == 0 holds, and a negative zero would change the stored bits.
bool IsZero(const MeshPoint& p) { return p.x == 0 && p.y == 0 && !std::signbit(p.x) && !std::signbit(p.y); }

} // namespace

class Resample : public EffectTest {
protected:
    // The result goes into `made`, so tests must not dispose it. The source is not taken over and
    // has to be kept or freed by the caller.
    HostHandle ResampleOrFail(HostHandle old, int32_t rows, int32_t columns) {
        HostHandle result = nullptr;
        EXPECT_EQ(ResampleMesh(&host.input, &host.output, rows, columns, old, &result), 0);
        made.push_back(result);
        return result;
    }
    HostHandle Keep(HostHandle mesh) {
        made.push_back(mesh);
        return mesh;
    }
    void TearDown() override {
        for (HostHandle m : made)
            DisposeMesh(&host.input, &host.output, m);
        EffectTest::TearDown();
    }
    std::vector<HostHandle> made;
};

TEST_F(Resample, TheSameGridIsACopy) {
    HostHandle old = Keep(Warped(host, 3, 4));
    // Values that a plain copy of the record would carry along; the result must have cleared
    // bounds and the standard marker instead.
    MeshOf(old)->bounds = {1, 2, 3, 4};
    MeshOf(old)->marker = 77;
    HostHandle copy = ResampleOrFail(old, 3, 4);
    // Even an unchanged grid gives a mesh with its own record and its own vertices, so either one
    // can be disposed alone.
    ASSERT_NE(copy, old);
    EXPECT_NE(MeshOf(copy)->vertices, MeshOf(old)->vertices);
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(SameBits(Vertices(copy)[i], Vertices(old)[i])) << i;
    const DistortionMesh& m = *MeshOf(copy);
    EXPECT_EQ(m.bounds.top | m.bounds.left | m.bounds.bottom | m.bounds.right, 0);
    EXPECT_EQ(m.marker, uint32_t{StoredMeshMarker});
}

TEST_F(Resample, TheDefaultMeshOn8x8IsTheIdentityLayout) {
    HostHandle standard = nullptr;
    ASSERT_EQ(NewDefaultMesh(&host.input, &host.output, &standard), 0);
    Keep(standard);
    HostHandle mesh = ResampleOrFail(standard, 8, 8);
    ASSERT_EQ(MeshOf(mesh)->rows, 8);
    ASSERT_EQ(MeshOf(mesh)->columns, 8);
    // The default handles sit at 0.333333, not 1/3: the layout is the identity to that rounding.
    constexpr double kTolerance = 2e-6;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            SCOPED_TRACE(std::to_string(r) + ", " + std::to_string(c));
            const MeshVertex& v = Vertices(mesh)[r * 8 + c];
            // Eight vertices span seven cells, hence the division by 7.
            const P p{c / 7.0, r / 7.0};
            ExpectNear(v.point, p, kTolerance, "point");
            // A handle lies a third of a cell from its point: 1/7 / 3 = 1/21.
            const double third = 1 / 21.0;
            // The conditions skip the handles that point out of the grid, which have no neighbour
            // to lead to.
            if (c > 0) ExpectNear(v.handleLeft, {p.x - third, p.y}, kTolerance, "left");
            if (c < 7) ExpectNear(v.handleRight, {p.x + third, p.y}, kTolerance, "right");
            if (r > 0) ExpectNear(v.handleUp, {p.x, p.y - third}, kTolerance, "up");
            if (r < 7) ExpectNear(v.handleDown, {p.x, p.y + third}, kTolerance, "down");
        }
}

TEST_F(Resample, OutwardHandlesAreZero) {
    HostHandle old = Keep(Warped(host, 3, 3));
    // A finer grid, one of corners only, and one that changes the rows but keeps the 3 columns.
    for (const auto& [rows, columns] : {std::pair{4, 5}, std::pair{2, 2}, std::pair{8, 3}}) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(columns));
        HostHandle mesh = ResampleOrFail(old, rows, columns);
        const MeshVertex* v = Vertices(mesh);
        for (int r = 0; r < rows; ++r) {
            EXPECT_TRUE(IsZero(v[r * columns].handleLeft));
            EXPECT_TRUE(IsZero(v[r * columns + columns - 1].handleRight));
        }
        for (int c = 0; c < columns; ++c) {
            EXPECT_TRUE(IsZero(v[c].handleUp));
            EXPECT_TRUE(IsZero(v[(rows - 1) * columns + c].handleDown));
        }
    }
}

TEST_F(Resample, SurfacePointsOnTheMeshAndBeyondIt) {
    HostHandle mesh = Keep(Warped(host, 3, 3)); // cells of 0.5
    const Cell first = CellOf(mesh, 0, 0), last = CellOf(mesh, 1, 1);
    // Vertex 8 is (2, 2), the last one of the 3 x 3 mesh.
    const P corner = Of(Vertices(mesh)[8].point);
    struct Case {
        const char* name;
        double u, v;
        P expected;
    };
    // Positions run from 0 to 1 over the whole mesh. u = 0.3 falls in column 0 at 0.3 / 0.5 = 0.6,
    // and v = 0.7 in row 1 at (0.7 - 0.5) / 0.5 = 0.4. Exactly 1 belongs to the last cell, as
    // there is none after it.
    const Case cases[] = {
        {"inside a cell", 0.3, 0.7, Coons(CellOf(mesh, 1, 0), 0.6, 0.4)},
        {"u and v exactly 1: the far corner", 1, 1, corner},
        {"u exactly 1: the right edge", 1, 0.75, Bezier(last.right, 0.5)},
        {"v exactly 1: the bottom edge", 0.75, 1, Bezier(last.bottom, 0.5)},
        {"right of the mesh", 1.25, 0.75,
         [&] {
             // Beyond an edge the surface goes on by the plain distance: the point at u = 1, with
             // the overshoot 1.25 - 1 = 0.25 added to x. Past a corner this holds for both axes.
             P p = Bezier(last.right, 0.5);
             p.x += 0.25;
             return p;
         }()},
        {"above the mesh", 0.25, -0.1,
         [&] {
             // u = 0.25 is the middle of the first cell's top curve, and v = -0.1 moves that point
             // up by 0.1.
             P p = Bezier(first.top, 0.5);
             p.y -= 0.1;
             return p;
         }()},
        {"beyond the top-left corner", -0.1, -0.2, P{first.top[0].x - 0.1, first.top[0].y - 0.2}},
        {"beyond the bottom-right corner", 1.5, 1.25, P{corner.x + 0.5, corner.y + 0.25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshPoint p{};
        ASSERT_EQ(EvaluateMeshPoint(*MeshOf(mesh), c.u, c.v, p), 0);
        ExpectNear(p, c.expected, 1e-6, c.name);
    }
    MeshPoint p{};
    ASSERT_EQ(EvaluateMeshPoint(*MeshOf(mesh), 1, 1, p), 0);
    // Exact equality this time, where the loop above allows 1e-6.
    EXPECT_EQ(p.x, Vertices(mesh)[8].point.x) << "the corner itself, not an extrapolation";
    EXPECT_EQ(p.y, Vertices(mesh)[8].point.y);
}

TEST_F(Resample, ThreeByThreeOntoTwoByTwo) {
    HostHandle old = Keep(Warped(host, 3, 3));
    HostHandle mesh = ResampleOrFail(old, 2, 2);
    const MeshVertex* o = Vertices(old);
    const MeshVertex* v = Vertices(mesh);
    // Pairs a vertex of the new grid with the old one at the same corner; in the 3 x 3 mesh these
    // are 0, 2, 6 and 8.
    for (const auto& [to, from] : {std::pair{0, 0}, std::pair{1, 2}, std::pair{2, 6}, std::pair{3, 8}}) {
        EXPECT_FLOAT_EQ(v[to].point.x, o[from].point.x) << to;
        EXPECT_FLOAT_EQ(v[to].point.y, o[from].point.y) << to;
    }
    // Inward handles a third of the way along the new edges, on the old surface:
    // at 1/3 of the whole mesh, which is 2/3 of the old first cell.
    const Cell topLeft = CellOf(old, 0, 0), bottomRight = CellOf(old, 1, 1);
    ExpectNear(v[0].handleRight, Bezier(topLeft.top, 2 / 3.0), 1e-6, "top-left, right");
    ExpectNear(v[0].handleDown, Bezier(topLeft.left, 2 / 3.0), 1e-6, "top-left, down");
    // Seen from the far corner, a third inwards is 2/3 of the whole mesh, which is (2/3 - 1/2) /
    // (1/2) = 1/3 of the old last cell.
    ExpectNear(v[3].handleLeft, Bezier(bottomRight.bottom, 1 / 3.0), 1e-6, "bottom-right, left");
    ExpectNear(v[3].handleUp, Bezier(bottomRight.right, 1 / 3.0), 1e-6, "bottom-right, up");
}

TEST_F(Resample, GridsWithoutCellsReadAsTheDefaultMesh) {
    HostHandle standard = nullptr;
    ASSERT_EQ(NewDefaultMesh(&host.input, &host.output, &standard), 0);
    Keep(standard);
    HostHandle expected = ResampleOrFail(standard, 5, 4);
    HostHandle empty = nullptr;
    ASSERT_EQ(ArbNewMesh(host, &empty), 0);
    Keep(empty);
    // One row or one column encloses no cell. Their numbered vertices differ from the default
    // mesh, so using them by mistake would show.
    HostHandle oneRow = Keep(DistinctMesh(host, 1, 4));
    HostHandle oneColumn = Keep(DistinctMesh(host, 6, 1));
    // The last entry is a null handle, which reads as the default mesh like the others.
    for (const HostHandle old : {empty, oneRow, oneColumn, HostHandle{}}) {
        HostHandle mesh = ResampleOrFail(old, 5, 4);
        ASSERT_NE(mesh, nullptr);
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(SameBits(Vertices(mesh)[i], Vertices(expected)[i])) << i;
    }
    // A target without cells becomes the default grid.
    HostHandle small = ResampleOrFail(oneRow, 1, 0);
    ASSERT_EQ(MeshOf(small)->rows, 2);
    ASSERT_EQ(MeshOf(small)->columns, 2);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(SameBits(Vertices(small)[i], kDefaultMeshVertices[i])) << i;
}

TEST_F(Resample, GridsBeyondTheLimitAreRefused) {
    HostHandle old = Keep(Warped(host, 3, 3));
    HostHandle result = nullptr;
    // One dimension over the limit is enough; the 3 columns are fine.
    EXPECT_EQ(ResampleMesh(&host.input, &host.output, 5000, 3, old, &result), ErrBadParameter);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(host.Message(), "Bad parameter");
}
