/*
 * Exercises a grid of Bezier patches through its life: creation, filling, growing by strips on the
 * four sides, measuring and disposal. TGridFixture makes a jittered mesh and turns each cell into
 * a patch, and building twice from one fixture yields a grid to grow and an untouched one to
 * compare it with. SameDeform does the comparing, field by field. The central rule is that
 * neighbouring patches meet without the slightest gap, both in the deformed plane and in the
 * source. Each test disposes of its grids explicitly when it is done with them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "deform/bezier_deform.h"
#include "deform/deform_list.h"
#include "mesh/mesh.h"
#include "ulp.h"

using Deform::TBezierDeform;
using Deform::TDeform;
using Deform::TDeformList;
using Deform::TPoint;
using Deform::TRect;

namespace {

// Every field; all sixteen storage points when wholeStorage (a moved patch),
// else the rows x columns in use (a strip, whose other storage means nothing).
testing::AssertionResult SameDeform(const TDeform& expected, const TDeform& actual, bool wholeStorage = true) {
    // The counts come first because they decide which points are compared below. The first
    // difference found ends the comparison and is named in the message.
    if (expected.columns != actual.columns || expected.rows != actual.rows)
        return testing::AssertionFailure() << "expected " << expected.columns << "x" << expected.rows << ", actual "
                                           << actual.columns << "x" << actual.rows;
    if (auto r = ulp::Near(expected.tolerance, actual.tolerance, 0); !r) return r << " (tolerance)";
    if (auto r = ulp::Near(expected.source, actual.source, 0); !r) return r << " (source)";
    const int rows = wholeStorage ? 4 : expected.rows, columns = wholeStorage ? 4 : expected.columns;
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            if (auto r = ulp::Near(expected.points[j][i], actual.points[j][i], 0); !r)
                return r << " (point " << j << "," << i << ")";
    return testing::AssertionSuccess();
}

// A grid built the way a frame builds it: one Bezier patch per cell of a
// gently distorted mesh over a width x height layer.
class TGridFixture {
public:
    // The arguments count cells, but rows and columns hold mesh vertices, one more each way: 2 x 3
    // cells need 3 x 4 vertices.
    TGridFixture(std::mt19937& random, int cellRows, int cellColumns, float width, float height)
        : rows(cellRows + 1), columns(cellColumns + 1), vertices(rows * columns) {
        std::uniform_real_distribution<float> jitter(-0.04f, 0.04f);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                // Mesh coordinates are fractions of the layer, 0 to 1; the layer's size enters
                // through the mesh bounds and the patches' source rectangles.
                const float x = static_cast<float>(c) / cellColumns, y = static_cast<float>(r) / cellRows;
                // A third of a cell puts each handle where the inner control point of a straight,
                // evenly spaced cubic edge would be, so before the jitter the mesh is undistorted.
                // With two columns of cells, the middle vertex at 0.5 gets handles at about 0.333
                // and 0.667.
                const float dx = 0.333333f / cellColumns, dy = 0.333333f / cellRows;
                const auto near = [&](float px, float py) {
                    // Braces fix the order of evaluation, so px takes its random number before py
                    // and a seed reproduces the same mesh.
                    return MeshPoint{px + jitter(random), py + jitter(random)};
                };
                MeshVertex& v = vertices[r * columns + c];
                v.point = near(x, y);
                v.handleUp = near(x, y - dy);
                v.handleDown = near(x, y + dy);
                v.handleLeft = near(x - dx, y);
                v.handleRight = near(x + dx, y);
            }
        // The mesh reaches its vertices through two pointers: to block, and from there into the
        // vector. Both must stay put while the mesh is in use. A copied fixture would still point
        // into the one it came from, and resizing the vector would leave block dangling.
        block = vertices.data();
        mesh.rows = rows;
        mesh.columns = columns;
        mesh.vertices = &block;
        // Height goes before width here, and both are cut to whole 16-bit values.
        mesh.bounds = {0, 0, static_cast<int16_t>(height), static_cast<int16_t>(width)};
        mesh.marker = StoredMeshMarker;
        cellWidth = width / cellColumns;
        cellHeight = height / cellRows;
    }

    // Each call makes a new grid from the unchanged mesh, so two results hold identical patches
    // and can be altered independently.
    std::unique_ptr<TDeformList> Build() const {
        auto grid = std::make_unique<TDeformList>(rows - 1, columns - 1);
        for (int c = 0; c < columns - 1; ++c)
            for (int r = 0; r < rows - 1; ++r) {
                // The right edge of column c and the left edge of column c + 1 are the same
                // product, (c + 1) * cellWidth, so adjoining sources are equal to the last bit.
                // Computing an edge as left plus width could round differently and break the seam
                // test.
                TBezierDeform patch(TRect(c * cellWidth, r * cellHeight, (c + 1) * cellWidth, (r + 1) * cellHeight));
                patch.SetFromMeshCell(mesh, r, c);
                grid->SetPatch(patch, r, c);
            }
        return grid;
    }

    // Members are initialised in the order declared, and the constructor sizes vertices from rows
    // and columns, so these two must stay ahead of it.
    int rows, columns;
    std::vector<MeshVertex> vertices;
    void* block;
    DistortionMesh mesh{};
    float cellWidth, cellHeight;
};

TEST(DeformList, EmptyGridHasTheInvertedFarRectangle) {
    TDeformList grid(0, 0);
    // Starts with ordinary numbers to show that the call overwrites the rectangle instead of
    // extending it.
    TRect bounds(1, 2, 3, 4);
    grid.GetGridBounds(bounds);
    uint32_t bits[4];
    std::memcpy(bits, &bounds, sizeof bits);
    // Left and top are far positive, right and bottom the same value with the sign bit set. Being
    // inside out, the rectangle is recognisably empty, and taking minimum and maximum with any
    // nearer point would replace all four sides.
    EXPECT_EQ(bits[0], 0x56B7EB88u);
    EXPECT_EQ(bits[1], 0x56B7EB88u);
    EXPECT_EQ(bits[2], 0xD6B7EB88u);
    EXPECT_EQ(bits[3], 0xD6B7EB88u);
    // The short literal is 3449472 below the exact value, less than half the 8388608 between
    // floats of this size, so it rounds to the same float.
    EXPECT_EQ(bounds.left, 1.0111111e14f);
    grid.DisposePatches();
}

TEST(DeformList, NewGridHoldsDefaultPatchesAndDisposes) {
    TDeformList grid(3, 4);
    EXPECT_EQ(grid.rowCount, 3);
    EXPECT_EQ(grid.columnCount, 4);
    const TDeform fresh;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_TRUE(SameDeform(fresh, grid.patches[i][j])) << i << "," << j;
    // Counts and pointer are reset together, which leaves the grid in a state where the calls
    // below find nothing to free or extend.
    grid.DisposePatches();
    EXPECT_EQ(grid.rowCount, 0);
    EXPECT_EQ(grid.columnCount, 0);
    EXPECT_EQ(grid.patches, nullptr);
    grid.DisposePatches(); // a second time is harmless

    // A disposed grid is an empty one.
    grid.AddColumnLeft(3);
    grid.AddColumnRight(3);
    grid.AddRowTop(3);
    grid.AddRowBottom(3);
    EXPECT_EQ(grid.rowCount, 0);
    EXPECT_EQ(grid.columnCount, 0);
    TRect bounds;
    grid.GetGridBounds(bounds);
    EXPECT_EQ(bounds.left, 1.0111111e14f);
}

TEST(DeformList, DegenerateCounts) {
    struct {
        const char* name;
        short rows, columns;
        int16_t storedRows, storedColumns;
    } const cases[] = {{"negative rows", -2, 3, 0, 3}, {"negative columns", 2, -1, 2, 0}, {"no columns", 2, 0, 2, 0}};
    // Each count is raised to 0 on its own, so a grid of -2 x 3 is stored as 0 x 3. One positive
    // count therefore does not mean there are patches; code that looks up an outer patch has to
    // consider both.
    for (const auto& c : cases) {
        TDeformList grid(c.rows, c.columns);
        EXPECT_EQ(grid.rowCount, c.storedRows) << c.name;
        EXPECT_EQ(grid.columnCount, c.storedColumns) << c.name;
        // Nothing to extend: growing changes nothing.
        grid.AddColumnRight(2);
        grid.AddRowBottom(2);
        EXPECT_EQ(grid.rowCount, c.storedRows) << c.name;
        EXPECT_EQ(grid.columnCount, c.storedColumns) << c.name;
        TRect bounds;
        grid.GetGridBounds(bounds);
        EXPECT_EQ(bounds.right, -1.0111111e14f) << c.name;
        grid.DisposePatches();
    }
}

TEST(DeformList, SetPatchCopiesTheTDeformPart) {
    TDeformList grid(2, 2);
    TBezierDeform patch(TRect(0, 0, 40, 30));
    patch.points[2][1] = {7, 8};
    patch.tolerance = 3.0f;
    // The source is a TBezierDeform but the element is a TDeform. Copying the fields into it does
    // not change its dynamic type, so virtual calls on the element still reach TDeform.
    grid.SetPatch(patch, 1, 0);
    EXPECT_TRUE(SameDeform(patch, grid.patches[1][0]));
    EXPECT_EQ(grid.patches[1][0].GetHandleCount(), 16) << "the element keeps TDeform's operations";
    grid.DisposePatches();
}

TEST(DeformList, GrowingKeepsOrShiftsThePatches) {
    std::mt19937 random(51);
    const TGridFixture fixture(random, 2, 3, 120, 80);
    // The shifts say where an old patch is found after growing. Adding on the left or top moves
    // the old ones by one, so with "top" patch [1][2] turns up at [2][2]; adding on the right or
    // bottom leaves the indices alone.
    struct {
        const char* name;
        void (TDeformList::*grow)(float);
        int rowShift, columnShift, addedRows, addedColumns;
    } const cases[] = {
        {"left", &TDeformList::AddColumnLeft, 0, 1, 0, 1},
        {"right", &TDeformList::AddColumnRight, 0, 0, 0, 1},
        {"top", &TDeformList::AddRowTop, 1, 0, 1, 0},
        {"bottom", &TDeformList::AddRowBottom, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        // This one is not grown and serves as the reference.
        const auto original = fixture.Build();
        const auto grid = fixture.Build();
        (grid.get()->*c.grow)(6.5f);
        ASSERT_EQ(grid->rowCount, 2 + c.addedRows) << c.name;
        ASSERT_EQ(grid->columnCount, 3 + c.addedColumns) << c.name;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_TRUE(SameDeform(original->patches[i][j], grid->patches[i + c.rowShift][j + c.columnShift]))
                    << c.name << " patch " << i << "," << j;
        original->DisposePatches();
        grid->DisposePatches();
    }
}

TEST(DeformList, NewStripsContinueTheOuterPatches) {
    std::mt19937 random(52);
    const TGridFixture fixture(random, 2, 2, 100, 100);
    const auto grid = fixture.Build();
    const auto original = fixture.Build();
    // The order matters for the checks below: the right column is added first, so the new top row
    // spans three columns and includes the corner. It also pushes the right strips down by one
    // row.
    grid->AddColumnRight(4);
    grid->AddRowTop(3);
    for (int i = 0; i < 2; ++i) {
        // As used here, 0 extends sideways and 1 vertically, and the sign picks the side: 4 goes
        // right, -3 goes up. The caller owns the returned strip.
        const std::unique_ptr<TDeform> strip(original->patches[i][1].NewEdgeExtension(0, 4));
        EXPECT_TRUE(SameDeform(*strip, grid->patches[i + 1][2], false)) << "right strip " << i;
    }
    // The last round, j = 2, extends the right strip itself, so the corner is a strip of a strip.
    for (int j = 0; j < 3; ++j) {
        const std::unique_ptr<TDeform> strip(grid->patches[1][j].NewEdgeExtension(1, -3));
        EXPECT_TRUE(SameDeform(*strip, grid->patches[0][j], false)) << "top strip " << j;
    }
    // Cells are 50 wide on this 100 x 100 layer. The first top strip covers x 0 to 50 and y -3 to
    // 0, and the corner takes its width of 4 from the right column.
    EXPECT_TRUE(ulp::Near(TRect(0, -3, 50, 0), grid->patches[0][0].source, 0));
    EXPECT_TRUE(ulp::Near(TRect(100, -3, 104, 0), grid->patches[0][2].source, 0));
    grid->DisposePatches();
    original->DisposePatches();
}

// Growing on all four sides gives (m + 2) x (n + 2) patches whose shared
// edges coincide, bit for bit, and whose sources abut.
TEST(DeformList, GrowingOnAllSidesKeepsTheSeamsClosed) {
    std::mt19937 random(53);
    std::uniform_real_distribution<float> margin(0.5f, 40.0f);
    for (int m = 1; m <= 3; ++m)
        for (int n = 1; n <= 4; ++n) {
            const TGridFixture fixture(random, m, n, 160, 90);
            const auto grid = fixture.Build();
            // Columns go in before rows, so the two rows run across the new columns as well and
            // supply the four corners.
            grid->AddColumnLeft(margin(random));
            grid->AddColumnRight(margin(random));
            grid->AddRowTop(margin(random));
            grid->AddRowBottom(margin(random));
            ASSERT_EQ(grid->rowCount, m + 2);
            ASSERT_EQ(grid->columnCount, n + 2);
            const int lastRow = m + 1, lastColumn = n + 1;
            for (const auto& [i, j] : {std::pair{0, 0}, {0, lastColumn}, {lastRow, 0}, {lastRow, lastColumn}}) {
                // A corner has been extended in both directions, leaving two points each way: a
                // bilinear patch.
                EXPECT_EQ(grid->patches[i][j].columns, 2) << "corner " << i << "," << j;
                EXPECT_EQ(grid->patches[i][j].rows, 2) << "corner " << i << "," << j;
            }
            for (int i = 0; i <= lastRow; ++i)
                for (int j = 0; j <= lastColumn; ++j) {
                    const TDeform& here = grid->patches[i][j];
                    // Thirteen samples per edge, ends included. The right edge is u = 1 here and u
                    // = 0 in the neighbour; the lower edge is v = 1 here and v = 0 below. No
                    // rounding difference is allowed, since even a tiny one would be a crack
                    // between the patches.
                    for (int s = 0; s <= 12; ++s) {
                        const float w = s / 12.0f;
                        if (j < lastColumn) {
                            const TDeform& right = grid->patches[i][j + 1];
                            EXPECT_TRUE(ulp::Near(here.Evaluate(1, w), right.Evaluate(0, w), 0))
                                << m << "x" << n << " seam right of " << i << "," << j << " at " << w;
                        }
                        if (i < lastRow) {
                            const TDeform& below = grid->patches[i + 1][j];
                            EXPECT_TRUE(ulp::Near(here.Evaluate(w, 1), below.Evaluate(w, 0), 0))
                                << m << "x" << n << " seam below " << i << "," << j << " at " << w;
                        }
                    }
                    if (j < lastColumn) {
                        EXPECT_EQ(here.source.right, grid->patches[i][j + 1].source.left);
                    }
                    if (i < lastRow) {
                        EXPECT_EQ(here.source.bottom, grid->patches[i + 1][j].source.top);
                    }
                }

            // The grid's bounds are the union of its patches' deformed bounds.
            TRect expected = grid->patches[0][0].GetDeformedBounds();
            // Two opposite corners are enough to take in an upright rectangle. The union merely
            // picks existing coordinates and does no arithmetic, so the result must match exactly
            // in whatever order the patches are visited.
            for (int i = 0; i <= lastRow; ++i)
                for (int j = 0; j <= lastColumn; ++j) {
                    const TRect r = grid->patches[i][j].GetDeformedBounds();
                    expected.Include(r.TopLeft());
                    expected.Include(r.BottomRight());
                }
            TRect bounds;
            grid->GetGridBounds(bounds);
            EXPECT_TRUE(ulp::Near(expected, bounds, 0)) << m << "x" << n;
            grid->DisposePatches();
            EXPECT_EQ(grid->rowCount, 0);
            EXPECT_EQ(grid->columnCount, 0);
        }
}

TEST(DeformList, NonFiniteStripsDoNotSpoilTheBounds) {
    TDeformList grid(1, 1);
    TDeform patch(TRect(0, 0, 10, 10), 2, 2);
    // Both rows collapse to a point, which turns the patch into a vertical line from (5, 5) to (5,
    // 10). The extension to the right then has no direction to follow.
    patch.points[0][0] = patch.points[0][1] = {5, 5}; // the top edge has coincident points
    patch.points[1][0] = patch.points[1][1] = {5, 10};
    grid.SetPatch(patch, 0, 0);
    grid.AddColumnRight(3);
    // Confirms that the strip really is non-finite; otherwise the checks on the bounds would prove
    // nothing.
    EXPECT_FALSE(std::isfinite(grid.patches[0][1].points[0][1].x));
    TRect bounds;
    grid.GetGridBounds(bounds);
    EXPECT_TRUE(std::isfinite(bounds.left) && std::isfinite(bounds.top));
    EXPECT_TRUE(std::isfinite(bounds.right) && std::isfinite(bounds.bottom));
    // The finite patch must still be covered. These are inequalities because the strip may
    // contribute finite coordinates of its own.
    EXPECT_LE(bounds.left, 5.0f);
    EXPECT_GE(bounds.bottom, 10.0f);
    grid.DisposePatches();
}

} // namespace
