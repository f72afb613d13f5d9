/*
 * Checks the 4 x 4 Bezier patch that is built from one cell of a distortion mesh. A small test
 * mesh owns the vertices and exposes them through a handle; the tests fill it with uniform, random
 * or hand-set vertices, SetFromMeshCell turns the four corners of a cell and their handles into
 * the patch's net, and the net is compared point by point. Vertices are fractions of the mesh
 * bounds, while net points are in pixels and indexed row first. The later tests cover the patch's
 * single handle, its transposition and its use through the base class.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "deform/bezier_deform.h"
#include "mesh/mesh.h"
#include "ulp.h"

using Deform::TBezierDeform;
using Deform::TDeform;
using Deform::TPoint;
using Deform::TRect;

namespace {

// A mesh record with its vertex block reached through a handle, as the host
// keeps it.
class TTestMesh {
public:
    // The bounds are stored as top, left, bottom, right, hence height before width. The vertices
    // start zeroed, so a test has to fill them before it builds a patch.
    TTestMesh(int rows, int columns, int16_t width, int16_t height) : vertices(rows * columns) {
        block = vertices.data();
        mesh.rows = rows;
        mesh.columns = columns;
        // The record gets the address of the block pointer, not of the vertices. A test can thus
        // take the block away by setting that pointer to null.
        mesh.vertices = &block;
        mesh.bounds = {0, 0, height, width};
        mesh.marker = StoredMeshMarker;
    }
    // A copy's record would still point at the block member of the object it was copied from, so
    // copying is ruled out.
    TTestMesh(const TTestMesh&) = delete;
    TTestMesh& operator=(const TTestMesh&) = delete;

    // Row by row: in a mesh of 3 rows and 4 columns, At(1, 2) is vertex 6. The indices are not
    // checked.
    MeshVertex& At(int r, int c) { return vertices[r * mesh.columns + c]; }

    // Vertices on a uniform grid with handles a third of the way along each
    // edge (the stored thirds 0.333333 and 0.666666), pointing outwards
    // handles on the vertex itself.
    void MakeUniform() {
        // Six digits rather than the float nearest to 1/3, to agree with the stored meshes.
        const float third = 0.333333f;
        const int rows = mesh.rows, columns = mesh.columns;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                // Needs at least two rows and two columns; with one, the division would be 0 / 0
                // and give NaN.
                const float x = static_cast<float>(c) / (columns - 1), y = static_cast<float>(r) / (rows - 1);
                const float dx = third / (columns - 1), dy = third / (rows - 1);
                MeshVertex& v = At(r, c);
                v.point = {x, y};
                // With 3 rows the spacing is 0.5 and dy about 0.1667, so the middle vertex at y =
                // 0.5 has its handles near 0.333 and 0.667. Rows 0 and 2 each have one vertical
                // handle on the vertex itself.
                v.handleUp = r > 0 ? MeshPoint{x, y - dy} : v.point;
                v.handleDown = r + 1 < rows ? MeshPoint{x, y + dy} : v.point;
                v.handleLeft = c > 0 ? MeshPoint{x - dx, y} : v.point;
                v.handleRight = c + 1 < columns ? MeshPoint{x + dx, y} : v.point;
            }
    }

    // The range goes half a mesh beyond the unit square on every side, so nets fold and leave
    // their bounds. Braced lists are evaluated from left to right, which keeps the order of the
    // draws fixed for a given seed.
    void MakeRandom(std::mt19937& random) {
        std::uniform_real_distribution<float> any(-0.5f, 1.5f);
        for (auto& v : vertices)
            v = {{any(random), any(random)},
                 {any(random), any(random)},
                 {any(random), any(random)},
                 {any(random), any(random)},
                 {any(random), any(random)}};
    }

    // Must not be resized after construction: block holds the address of its buffer.
    std::vector<MeshVertex> vertices;
    void* block;
    DistortionMesh mesh{};
};

TEST(BezierDeform, ConstructionIsTheIdentityWithTheHandleAtAThird) {
    const TBezierDeform b(TRect(0, 0, 60, 30));
    EXPECT_EQ(b.columns, 4);
    EXPECT_EQ(b.rows, 4);
    EXPECT_EQ(b.tolerance, 0.125f);
    EXPECT_FALSE(b.transposed);
    // Compares the bit pattern, so that no other float close to a third passes. The pattern is
    // that of the float nearest to 1/3, and memcpy reads it without breaking the aliasing rules.
    uint32_t bits;
    std::memcpy(&bits, &b.handleParameter.y, sizeof bits);
    EXPECT_EQ(bits, 0x3EAAAAABu);
    EXPECT_EQ(b.handleParameter.x, 0.5f);
    // Row 1, column 2 of an even grid over 60 x 30: x = 60 * 2/3 = 40 and y = 30 * 1/3 = 10.
    // Swapped indices would give (20, 20).
    EXPECT_TRUE(ulp::Near(TPoint(40, 10), b.points[1][2], 0));
}

// Fractions times a width and height of 0 are 0. The patch starts as a 10 x 10 identity, so the
// collapse also shows that the mesh was read and the identity not kept.
TEST(BezierDeform, ZeroBoundsPutEveryPointAtTheOrigin) {
    TTestMesh m(2, 2, 0, 0);
    m.MakeUniform();
    TBezierDeform b(TRect(0, 0, 10, 10));
    b.SetFromMeshCell(m.mesh, 0, 0);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(ulp::Near(TPoint(0, 0), b.points[j][i], 0)) << j << "," << i;
}

TEST(BezierDeform, HandlesOnTheirPointsRepeatEachCorner) {
    TTestMesh m(2, 2, 100, 50);
    const MeshPoint corners[4] = {{0.1f, 0.2f}, {0.9f, 0.1f}, {0.2f, 0.8f}, {0.7f, 0.9f}};
    // With a vertex and its handles in one place, the inner point, handle + handle - vertex, is
    // that place again. Corner 1 at (0.9, 0.1) thus fills rows 0 and 1 of columns 2 and 3 with
    // (90, 5).
    for (int k = 0; k < 4; ++k)
        m.vertices[k] = {corners[k], corners[k], corners[k], corners[k], corners[k]};
    TBezierDeform b(TRect(0, 0, 100, 50));
    b.SetFromMeshCell(m.mesh, 0, 0);
    const int block[4][2] = {{0, 0}, {0, 2}, {2, 0}, {2, 2}}; // top-left of each 2 x 2 block
    for (int k = 0; k < 4; ++k) {
        const TPoint expected(corners[k].x * 100.0f, corners[k].y * 50.0f);
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
                EXPECT_TRUE(ulp::Near(expected, b.points[block[k][0] + j][block[k][1] + i], 0)) << "corner " << k;
    }
}

TEST(BezierDeform, DefaultMeshGivesTheGridOfStoredThirds) {
    TTestMesh m(2, 2, 90, 60); // bounds (0, 0, 60, 90): 90 wide, 60 high
    for (int k = 0; k < 4; ++k)
        m.vertices[k] = kDefaultMeshVertices[k];
    TBezierDeform b(TRect(0, 0, 90, 60));
    b.SetFromMeshCell(m.mesh, 0, 0);
    // The last third is short of 2/3 by less than 7e-7, about 6e-5 pixels over a width of 90. That
    // is why the identity check below allows 2e-4 and not a few ulps.
    const float at[4] = {0.0f, 0.333333f, 0.666666f, 1.0f};
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            const TPoint stored(at[i] * 90.0f, at[j] * 60.0f);
            EXPECT_TRUE(ulp::Near(stored, b.points[j][i], 0)) << j << "," << i;
        }
    // Up to the stored thirds, the identity mapping of its cell.
    for (const float u : {0.1f, 0.5f, 0.8f})
        EXPECT_TRUE(ulp::Within(TPoint(u * 90, u * 60), b.Evaluate(u, u), 2e-4f)) << "at " << u;
}

TEST(BezierDeform, NetRowsAndColumnsComeFromTheCornersAndHandles) {
    std::mt19937 random(41);
    TTestMesh m(2, 2, 200, 100);
    m.MakeRandom(random);
    // Still 200 wide and 100 high, now with its top left corner at (10, 5). An implementation that
    // added the offset would shift every point.
    m.mesh.bounds = {5, 10, 105, 210}; // offsets are not added
    TBezierDeform b(TRect(0, 0, 200, 100));
    b.SetFromMeshCell(m.mesh, 0, 0);
    const auto s = [](const MeshPoint& p) { return TPoint(p.x * 200.0f, p.y * 100.0f); };
    const MeshVertex &a = m.At(0, 0), &bv = m.At(0, 1), &c = m.At(1, 0), &d = m.At(1, 1);
    // Edge points are the vertices and handles themselves. Each inner point completes the
    // parallelogram of its nearest corner: with the corner at (0, 0) and handles at (60, 10) and
    // (5, 30), it lies at (65, 40).
    const TPoint expected[4][4] = {
        {s(a.point), s(a.handleRight), s(bv.handleLeft), s(bv.point)},
        {s(a.handleDown), s(a.handleRight) + s(a.handleDown) - s(a.point),
         s(bv.handleLeft) + s(bv.handleDown) - s(bv.point), s(bv.handleDown)},
        {s(c.handleUp), s(c.handleRight) + s(c.handleUp) - s(c.point), s(d.handleLeft) + s(d.handleUp) - s(d.point),
         s(d.handleUp)},
        {s(c.point), s(c.handleRight), s(d.handleLeft), s(d.point)},
    };
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            // The inner points are rounded once, the float expression above twice.
            EXPECT_TRUE(ulp::Near(expected[j][i], b.points[j][i], (j % 3 == 0 || i % 3 == 0) ? 0 : 2)) << j << "," << i;
    // SetFromMeshCell replaces the net alone; the source rectangle remains the one given to the
    // constructor.
    EXPECT_TRUE(ulp::Near(TRect(0, 0, 200, 100), b.source, 0)) << "source stays";
}

// Neighbouring cells take the same control points for their common edge.
TEST(BezierDeform, NeighbouringCellsShareTheirEdges) {
    std::mt19937 random(42);
    // 3 x 4 vertices make 2 x 3 cells, with seven inner edges between them.
    TTestMesh m(3, 4, 300, 200);
    m.MakeRandom(random);
    const int cellRows = 2, cellColumns = 3;
    std::vector<TBezierDeform> cells;
    for (int r = 0; r < cellRows; ++r)
        for (int c = 0; c < cellColumns; ++c) {
            cells.emplace_back(TRect(c * 100.0f, r * 100.0f, (c + 1) * 100.0f, (r + 1) * 100.0f));
            cells.back().SetFromMeshCell(m.mesh, r, c);
        }
    for (int r = 0; r < cellRows; ++r)
        for (int c = 0; c < cellColumns; ++c)
            for (int k = 0; k < 4; ++k) {
                // The last column of a cell must equal the first column of the cell to its right,
                // and the last row the first row of the cell below. No rounding difference is
                // allowed, since neighbours that differ would leave a gap or an overlap along the
                // edge.
                const TBezierDeform& cell = cells[r * cellColumns + c];
                if (c + 1 < cellColumns) {
                    EXPECT_TRUE(ulp::Near(cell.points[k][3], cells[r * cellColumns + c + 1].points[k][0], 0))
                        << "cell " << r << "," << c << " right edge point " << k;
                }
                if (r + 1 < cellRows) {
                    EXPECT_TRUE(ulp::Near(cell.points[3][k], cells[(r + 1) * cellColumns + c].points[0][k], 0))
                        << "cell " << r << "," << c << " bottom edge point " << k;
                }
            }
}

TEST(BezierDeform, CellOutsideTheVertexBlockKeepsTheIdentity) {
    TTestMesh m(2, 2, 100, 100);
    m.MakeUniform();
    // Moves a vertex of cell (0, 0), so that falling back to that cell would not look like the
    // identity.
    m.vertices[0].point = {0.5f, 0.5f};
    const TDeform identity(TRect(0, 0, 10, 10), 4, 4);
    // Two rows of vertices hold one row of cells, so cell row 1 would need a third vertex row.
    struct {
        const char* name;
        int row, column;
        bool noBlock;
    } const cases[] = {
        {"row past the last cell", 1, 0, false}, {"negative column", 0, -1, false}, {"no vertex block", 0, 0, true}};
    for (const auto& c : cases) {
        // Set again in every pass, so that a case without a block does not affect one added after
        // it.
        m.block = c.noBlock ? nullptr : m.vertices.data();
        TBezierDeform b(TRect(0, 0, 10, 10));
        // Spoils the fresh net first: the identity has to be written by the call, not just left
        // over from the constructor.
        b.points[2][2] = {99, 99};
        b.SetFromMeshCell(m.mesh, c.row, c.column);
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
                EXPECT_TRUE(ulp::Near(identity.points[j][i], b.points[j][i], 0)) << c.name;
    }
}

TEST(BezierDeform, OneHandleAtItsParameter) {
    std::mt19937 random(43);
    TTestMesh m(2, 2, 100, 80);
    m.MakeRandom(random);
    TBezierDeform b(TRect(0, 0, 100, 80));
    EXPECT_EQ(b.GetHandleCount(), 1);
    // The target is far outside the patch, yet with a single handle the answer can only be 0.
    EXPECT_EQ(b.FindNearestHandle({1e6f, -3}), 0);
    // Index 7 is beyond the count of 1 and still gives the one handle, the surface at (0.5, 1/3).
    EXPECT_TRUE(ulp::Near(b.Evaluate(0.5f, 0.33333334f), b.GetHandle(7), 0));

    b.SetFromMeshCell(m.mesh, 0, 0);
    // Only the flag changes, not the net, so the handle is now read with its parameters swapped,
    // at (1/3, 0.5).
    b.transposed = true;
    EXPECT_TRUE(ulp::Near(b.Evaluate(0.33333334f, 0.5f), b.GetHandle(0), 0));

    // Setting the handle resets the net to the identity grid, transposed or not.
    const TDeform identity(TRect(0, 0, 100, 80), 4, 4);
    for (const bool transposed : {false, true}) {
        // Loads the random net again in each pass; after the first reset the net would already be
        // the identity and the second check would prove nothing.
        b.SetFromMeshCell(m.mesh, 0, 0);
        b.transposed = transposed;
        b.SetHandle({3, 4}, 0);
        EXPECT_TRUE(ulp::Near(identity.source, b.source, 0)) << "transposed " << transposed;
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
                EXPECT_TRUE(ulp::Near(identity.points[j][i], b.points[j][i], 0)) << "transposed " << transposed;
    }
}

TEST(BezierDeform, TransposeMirrorsAboutTheDiagonal) {
    std::mt19937 random(44);
    TTestMesh m(2, 2, 100, 80);
    m.MakeRandom(random);
    TBezierDeform b(TRect(1, 2, 101, 82));
    b.SetFromMeshCell(m.mesh, 0, 0);
    // A full copy to compare with, since Transpose works in place.
    const TBezierDeform before = b;
    b.Transpose();
    EXPECT_TRUE(ulp::Near(TRect(2, 1, 82, 101), b.source, 0));
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(ulp::Near(TPoint(before.points[i][j].y, before.points[i][j].x), b.points[j][i], 0));
    // Swapping u and v must swap x and y of the result. The tolerance is in pixels and leaves room
    // for rounding in the two evaluations.
    const TPoint s = before.Evaluate(0.2f, 0.7f), t = b.Evaluate(0.7f, 0.2f);
    EXPECT_TRUE(ulp::Within(TPoint(s.y, s.x), t, 1e-3f));
    b.Transpose();
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(ulp::Near(before.points[j][i], b.points[j][i], 0));
}

TEST(BezierDeform, AssignedIntoATDeformKeepsTheNet) {
    std::mt19937 random(45);
    TTestMesh m(2, 2, 100, 80);
    m.MakeRandom(random);
    TBezierDeform b(TRect(0, 0, 100, 80));
    b.SetFromMeshCell(m.mesh, 0, 0);
    TDeform plain;
    // Assignment to a base object copies the base part and leaves the object's own type alone. Its
    // virtual calls therefore stay TDeform's, where each of the 4 x 4 points is a handle, instead
    // of the single handle of b.
    plain = b;
    EXPECT_EQ(plain.GetHandleCount(), 16) << "the copy has TDeform's operations";
    EXPECT_TRUE(ulp::Near(b.Evaluate(0.3f, 0.4f), plain.Evaluate(0.3f, 0.4f), 0));
}

// SetHandle hands its point to ApplyHandle through the virtual table, the
// coordinates swapped while the net is transposed; ApplyHandle itself puts
// the identity net back, whatever the target.
TEST(BezierDeform, SetHandleGoesThroughApplyHandle) {
    // Records the targets instead of applying them, so the test sees exactly what SetHandle passes
    // on.
    struct TRecording : TBezierDeform {
        using TBezierDeform::TBezierDeform;
        void ApplyHandle(const TPoint& target) override { targets.push_back(target); }
        std::vector<TPoint> targets;
    };
    TRecording recording(TRect(0, 0, 100, 80));
    recording.SetHandle({3, 4}, 0);
    recording.transposed = true;
    recording.SetHandle({3, 4}, 0);
    ASSERT_EQ(recording.targets.size(), 2u);
    EXPECT_TRUE(ulp::Near(TPoint(3, 4), recording.targets[0], 0));
    EXPECT_TRUE(ulp::Near(TPoint(4, 3), recording.targets[1], 0));
    // The source must end as 100 x 80 again; left swapped it would be 80 x 100.
    EXPECT_TRUE(ulp::Near(TRect(0, 0, 100, 80), recording.source, 0)) << "transposed back";

    std::mt19937 random(44);
    TTestMesh m(2, 2, 100, 80);
    m.MakeRandom(random);
    TBezierDeform b(TRect(0, 0, 100, 80));
    b.SetFromMeshCell(m.mesh, 0, 0);
    // Calls ApplyHandle directly with an extreme target, to show that the target has no influence
    // on the net.
    b.ApplyHandle({1e6f, -1e6f});
    const TDeform identity(TRect(0, 0, 100, 80), 4, 4);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(ulp::Near(identity.points[j][i], b.points[j][i], 0)) << j << "," << i;
}

} // namespace
