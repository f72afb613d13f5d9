/*
 * Checks how a deformation net is built, copied, edited, extended, evaluated and traced. A net
 * keeps a fixed 4 x 4 block of control points of which only the first rows and columns are in use,
 * next to a source rectangle that maps positions to parameters and a tolerance for subdivision;
 * many tests check that an edit keeps these in step. Expected values come from small nets worked
 * by hand, or from comparing two routes to the same surface point on random nets. Traced curves
 * are captured by a recording path and evaluated again from the logged points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "deform/deform.h"
#include "deform/shard.h"
#include "deform/subdiv_deform.h"
#include "ulp.h"

using Deform::TDeform;
using Deform::TPoint;
using Deform::TRect;

namespace {

// Records what a deformation feeds its path.
class TRecordingPath : public Deform::TPath {
public:
    void Clear() override { log.clear(); }
    void MoveTo(const TPoint& p) override { log.push_back({'M', {p}}); }
    void LineTo(const TPoint& p) override { log.push_back({'L', {p}}); }
    void CurveTo(const TPoint& c1, const TPoint& c2, const TPoint& end) override {
        log.push_back({'C', {c1, c2, end}});
    }
    // One path command: 'M' and 'L' carry a single point, 'C' carries two control points and then
    // the end, so the last element is the end point for each kind.
    struct Step {
        char kind;
        std::vector<TPoint> points;
    };
    std::vector<Step> log;
};

// Points are drawn independently of their grid position, so the surface usually folds. Use it for
// identities that hold for any net, not for inverting the surface. The source stays (0, 0, 100,
// 100), which the reset test relies on.
TDeform RandomNet(std::mt19937& random, int columns, int rows) {
    std::uniform_real_distribution<float> coordinate(-200.0f, 200.0f);
    TDeform d(TRect(0, 0, 100, 100), columns, rows);
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            d.points[j][i] = {coordinate(random), coordinate(random)};
    return d;
}

// Storage is points[row][column]. Four columns over a width of 100 are 33.33 apart and four rows
// over 50 are 16.67 apart, so row 1, column 2 is at (66.67, 16.67). Control points must match
// exactly, while evaluated points may differ by a little rounding.
TEST(TDeformConstruction, UniformGridOverTheSource) {
    const TDeform d(TRect(0, 0, 100, 50), 4, 4);
    EXPECT_EQ(d.columns, 4);
    EXPECT_EQ(d.rows, 4);
    EXPECT_EQ(d.tolerance, 0.125f);
    EXPECT_TRUE(ulp::Near(TPoint(66.66667f, 16.666668f), d.points[1][2], 0));
    EXPECT_TRUE(ulp::Near(TPoint(25, 25), d.Evaluate(0.25f, 0.5f), 4));
    EXPECT_TRUE(ulp::Near(TPoint(30, 10), d.MapPoint({30, 10}), 4));
    EXPECT_TRUE(ulp::Near(TPoint(100, 50), d.points[3][3], 0));
}

// When an extent is below 0.125, the low edge gains 0.125 and the high edge loses 0.125, each axis
// on its own. A width of 0 at 5 becomes 5.125 to 4.875, and 0 to 0.1 becomes 0.125 to -0.025. The
// resulting extent is negative but at least 0.125 in size, so dividing by it stays finite. An
// extent of exactly 0.125 is left alone.
TEST(TDeformConstruction, DegenerateSourceIsMirrored) {
    struct {
        const char* name;
        TRect given;
        TRect stored;
    } const cases[] = {
        {"zero width", {5, 0, 5, 10}, {5.125f, 0, 4.875f, 10}},
        {"zero height", {0, 3, 10, 3}, {0, 3.125f, 10, 2.875f}},
        {"thin both ways", {0, 0, 0.1f, 0.1f}, {0.125f, 0.125f, 0.1f - 0.125f, 0.1f - 0.125f}},
        {"wide enough", {0, 0, 0.125f, 0.125f}, {0, 0, 0.125f, 0.125f}},
    };
    for (const auto& c : cases) {
        const TDeform d(c.given, 2, 2);
        EXPECT_TRUE(ulp::Near(c.stored, d.source, 0)) << c.name;
        // The net is laid over the adjusted rectangle, not the given one, so source and points
        // still agree and the first column lies to the right of the last.
        EXPECT_TRUE(ulp::Near(c.stored.TopLeft(), d.points[0][0], 0)) << c.name;
        EXPECT_TRUE(ulp::Near(c.stored.TopRight(), d.points[0][1], 0)) << c.name;
    }
    // Both extents are NaN here, and a NaN compares false with the threshold, so neither axis is
    // adjusted.
    const TDeform nan(TRect(std::nanf(""), 0, 5, std::nanf("")), 2, 2);
    EXPECT_TRUE(std::isnan(nan.source.left));
    EXPECT_EQ(nan.source.right, 5.0f) << "a NaN extent leaves the rectangle as it is";
}

TEST(TDeformConstruction, DefaultIsFourByFourOverTheMirroredEmptySource) {
    const TDeform d;
    EXPECT_EQ(d.columns, 4);
    EXPECT_EQ(d.rows, 4);
    EXPECT_EQ(d.tolerance, 0.125f);
    EXPECT_TRUE(ulp::Near(TRect(0.125f, 0.125f, -0.125f, -0.125f), d.source, 0));
    EXPECT_TRUE(ulp::Near(TPoint(-0.125f, -0.125f), d.points[3][3], 0));
    EXPECT_TRUE(ulp::Near(TPoint(0.125f, 0.125f), d.points[0][0], 0));
}

// The copy is checked only inside the used 2 x 2 block. A caller that needs the unused points too,
// such as a test comparing the whole storage, has to assign instead of copy-construct.
TEST(TDeformCopy, CopyTakesUsedPointsAndAssignmentTakesAll) {
    TDeform small(TRect(0, 0, 1, 1), 2, 2);
    small.points[3][3] = {7, 7}; // outside the used 2 x 2 block
    small.tolerance = 2.5f;

    const TDeform copy(small);
    EXPECT_EQ(copy.columns, 2);
    EXPECT_EQ(copy.tolerance, 2.5f);
    EXPECT_TRUE(ulp::Near(small.points[1][1], copy.points[1][1], 0));
    EXPECT_TRUE(ulp::Near(small.source, copy.source, 0));

    TDeform assigned;
    assigned = small;
    EXPECT_EQ(assigned.columns, 2);
    EXPECT_EQ(assigned.rows, 2);
    EXPECT_TRUE(ulp::Near(TPoint(7, 7), assigned.points[3][3], 0)) << "assignment copies the whole storage";
}

// Assignment copies all sixteen points, so a small net built over dirty
// memory (as a heap strip is) must not hand on whatever was there before.
TEST(TDeformCopy, UnusedStorageIsDefined) {
    // Placement new needs storage aligned for the type, which a plain byte array does not promise.
    alignas(TDeform) unsigned char memory[sizeof(TDeform)];
    std::memset(memory, 0xFF, sizeof memory); // NaN in every float
    const TDeform* built = new (memory) TDeform(TRect(0, 0, 10, 10), 2, 3);
    TDeform assigned;
    assigned = *built;
    const TDeform copy(*built);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(std::isfinite(assigned.points[j][i].x) && std::isfinite(assigned.points[j][i].y))
                << "assigned " << j << "," << i;
            EXPECT_TRUE(std::isfinite(copy.points[j][i].x) && std::isfinite(copy.points[j][i].y))
                << "copy " << j << "," << i;
        }
    // Placement new has no matching delete, so the destructor is called by hand; the array itself
    // goes with the scope.
    built->~TDeform();
}

// The two displacements act in opposite senses: the first pair is subtracted from the control
// points, the last argument is added to the source. The corner (1, 1) becomes (1 - 10, 1 - 20) =
// (-9, -19), while the source moves by (+3, +4).
TEST(TDeformOperations, TranslateMovesPointsAndSource) {
    TDeform d(TRect(0, 0, 1, 1), 2, 2);
    d.points[0][0] = {10, 20};
    d.Translate(10, 20, {3, 4});
    EXPECT_TRUE(ulp::Near(TPoint(0, 0), d.points[0][0], 0));
    EXPECT_TRUE(ulp::Near(TPoint(-9, -19), d.points[1][1], 0));
    EXPECT_TRUE(ulp::Near(TRect(3, 4, 4, 5), d.source, 0));
}

// The tolerance is divided by the smaller of the two factors: 0.125 / 2 = 0.0625 for (2, 4), and
// 0.125 / 0.5 = 0.25 for (4, 0.5), where it grows.
TEST(TDeformOperations, ScaleScalesSourceAndNetAndDividesTolerance) {
    struct {
        const char* name;
        TPoint factors;
        float tolerance;
    } const cases[] = {{"x smaller", {2, 4}, 0.0625f}, {"y smaller", {4, 0.5f}, 0.25f}, {"equal", {8, 8}, 0.015625f}};
    for (const auto& c : cases) {
        TDeform d(TRect(1, 2, 3, 4), 2, 2);
        d.Scale(c.factors);
        EXPECT_EQ(d.tolerance, c.tolerance) << c.name;
        EXPECT_TRUE(ulp::Near(TRect(1 * c.factors.x, 2 * c.factors.y, 3 * c.factors.x, 4 * c.factors.y), d.source, 0))
            << c.name;
        EXPECT_TRUE(ulp::Near(TPoint(3 * c.factors.x, 4 * c.factors.y), d.points[1][1], 0)) << c.name;
    }
}

// Handles number the net row by row, index = row * columns + column, so in a 4-wide net 5 is
// points[1][1] and 6 is points[1][2].
TEST(TDeformOperations, HandlesAreTheControlPoints) {
    TDeform d(TRect(0, 0, 30, 30), 4, 4);
    EXPECT_EQ(d.GetHandleCount(), 16);
    EXPECT_TRUE(ulp::Near(d.points[1][1], d.GetHandle(5), 0));
    d.SetHandle({-1, -2}, 6);
    EXPECT_TRUE(ulp::Near(TPoint(-1, -2), d.points[1][2], 0));
    d.SetPoint(3, 2, {5, 5});
    EXPECT_TRUE(ulp::Near(TPoint(5, 5), d.GetPoint(3, 2), 0));

    // (5, 5) is as far from points[0][1] = (10, 0) as from points[1][0] = (0, 10).
    TDeform e(TRect(0, 0, 30, 30), 4, 4);
    // In the fresh net (0, 0) and (10, 10) are just as far from (5, 5), so these two corners are
    // moved away to leave a tie between indices 1 and 4 only.
    e.points[0][0] = {-100, -100};
    e.points[1][1] = {100, 100};
    EXPECT_EQ(e.FindNearestHandle({5, 5}), 1) << "a tie goes to the lower index";
    EXPECT_EQ(e.FindNearestHandle({29, 31}), 15);
    // Distances to a NaN position are NaN and compare as not smaller, so the search falls back to
    // index 0.
    EXPECT_EQ(e.FindNearestHandle({std::nanf(""), 0}), 0);
}

// The accessors read the fields as the edits leave them: GetPoint takes the
// column first, the source and domain follow Translate and Extend.
TEST(TDeformOperations, AccessorsFollowTheEdits) {
    TDeform d(TRect(1, 2, 3, 4), 3, 2);
    EXPECT_EQ(d.GetColumns(), 3);
    EXPECT_EQ(d.GetRows(), 2);
    EXPECT_TRUE(ulp::Near(TRect(1, 2, 3, 4), d.GetSourceRect(), 0));
    EXPECT_TRUE(ulp::Near(TRect(1, 2, 3, 4), d.GetDomainRect(), 0));
    d.Translate(1, 1, {5, 6});
    EXPECT_TRUE(ulp::Near(TRect(6, 8, 8, 10), d.GetSourceRect(), 0));
    EXPECT_TRUE(ulp::Near(TRect(6, 8, 8, 10), d.GetDomainRect(), 0));
    // Doubling along axis 0 keeps the left edge at 6 and stretches the width from 2 to 4, hence a
    // right edge of 10.
    d.Extend(0, 2.0f);
    EXPECT_TRUE(ulp::Near(TRect(6, 8, 10, 10), d.GetSourceRect(), 0));
    EXPECT_TRUE(ulp::Near(TRect(6, 8, 10, 10), d.GetDomainRect(), 0));
    for (int row = 0; row < d.GetRows(); ++row)
        for (int column = 0; column < d.GetColumns(); ++column)
            EXPECT_TRUE(ulp::Near(d.points[row][column], d.GetPoint(column, row), 0)) << row << "," << column;
}

// The tolerance set is the one the patch is cut to: finer, more pieces.
TEST(TDeformOperations, SubdivisionFollowsTheToleranceSet) {
    std::mt19937 random(11);
    TDeform d = RandomNet(random, 4, 4);
    // Sets the tolerance before building the subdivider, then updates flatness in both directions
    // before asking for shards. The net is captured by reference and its points stay the same
    // between calls, so the two counts differ through the tolerance alone.
    const auto pieces = [&](float tolerance) {
        d.SetTolerance(tolerance);
        EXPECT_EQ(d.GetTolerance(), tolerance);
        Deform::TSubdivDeform cut(d);
        cut.UpdateFlatness(0);
        cut.UpdateFlatness(1);
        Deform::TShardList shards(0);
        cut.BuildShards(shards, 0, 0);
        return shards.count;
    };
    const int coarse = pieces(3.5f);
    const int fine = pieces(0.05f);
    EXPECT_GT(fine, coarse) << "tolerance 0.05 against 3.5";
}

// EmptyHook holds a slot of the virtual table and nothing else: every field
// stays as it was, unused storage included.
TEST(TDeformOperations, EmptyHookChangesNothing) {
    std::mt19937 random(12);
    TDeform d = RandomNet(random, 3, 2);
    d.SetTolerance(3.5f);
    TDeform before;
    before = d; // assignment copies all sixteen points
    d.EmptyHook(1, 2, 3);
    EXPECT_EQ(d.GetTolerance(), 3.5f);
    EXPECT_EQ(d.columns, before.columns);
    EXPECT_EQ(d.rows, before.rows);
    EXPECT_TRUE(ulp::Near(before.source, d.source, 0));
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(ulp::Near(before.points[j][i], d.points[j][i], 0)) << j << "," << i;
}

// A parameter inside 0 to 1, ends included, adds nothing to the surface and is ignored, as are
// axis 2 and NaN. Beyond that range, t becomes the new end: 2 doubles the width, and -1 on axis 1
// moves the top from 0 to -1. The last call works on the already widened net, so its source is (0,
// -1, 2, 1).
TEST(TDeformExtend, NamedCases) {
    TDeform d(TRect(0, 0, 1, 1), 2, 2);
    const TDeform before = d;
    d.Extend(0, 0.5f);
    d.Extend(0, 0.0f);
    d.Extend(0, 1.0f);
    d.Extend(2, 5.0f);
    d.Extend(0, std::nanf(""));
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(ulp::Near(before.points[j][i], d.points[j][i], 0)) << "unchanged " << j << "," << i;
    EXPECT_TRUE(ulp::Near(before.source, d.source, 0));

    d.Extend(0, 2.0f);
    EXPECT_TRUE(ulp::Near(TPoint(0, 0), d.points[0][0], 0));
    EXPECT_TRUE(ulp::Near(TPoint(2, 0), d.points[0][1], 0));
    EXPECT_TRUE(ulp::Near(TRect(0, 0, 2, 1), d.source, 0));

    d.Extend(1, -1.0f);
    EXPECT_TRUE(ulp::Near(TPoint(0, -1), d.points[0][0], 0));
    EXPECT_TRUE(ulp::Near(TPoint(0, 1), d.points[1][0], 0));
    EXPECT_TRUE(ulp::Near(TRect(0, -1, 2, 1), d.source, 0));
}

// The extended surface is the same polynomial: its new parameter range
// covers the old one and continues it.
TEST(TDeformExtend, ContinuesTheSamePolynomial) {
    std::mt19937 random(3);
    for (int columns = 2; columns <= 4; ++columns)
        for (int rows = 2; rows <= 4; ++rows)
            for (const float t : {-0.5f, 1.75f}) {
                for (int axis = 0; axis < 2; ++axis) {
                    const TDeform original = RandomNet(random, columns, rows);
                    TDeform extended = original;
                    extended.Extend(axis, t);
                    for (int s = 0; s <= 8; ++s) {
                        const float w = s / 8.0f, other = 0.3f;
                        // Position on the old parameter line of the new parameter w.
                        const float old = t < 0 ? t + (1 - t) * w : t * w;
                        const TPoint expected =
                            axis == 0 ? original.Evaluate(old, other) : original.Evaluate(other, old);
                        const TPoint actual = axis == 0 ? extended.Evaluate(w, other) : extended.Evaluate(other, w);
                        // The allowance is wide because coordinates reach 200 and evaluating
                        // outside 0 to 1 magnifies rounding.
                        EXPECT_TRUE(ulp::Within(expected, actual, 0.05f))
                            << columns << "x" << rows << " axis " << axis << " t " << t << " at " << w;
                    }
                }
            }
}

struct EdgeCase {
    const char* name;
    int axis;
    // The sign picks the side: positive goes beyond the right or bottom edge, negative beyond the
    // left or top.
    float distance;
    TRect source; // of the strip
    int columns;  // of the strip
    int rows;
};

// A 3 x 2 net over (0, 0, 20, 10) whose outer segments point straight out.
TDeform EdgeFixture() {
    // The middle column sits at x = 8, so the outer segments are 8 long on the left and 2 on the
    // right. Strips of a given distance must come out that wide on either side, which shows that
    // only the segment's direction counts. The net is also 10 wide over a source 20 wide, keeping
    // the two kinds of coordinates apart.
    TDeform d(TRect(0, 0, 20, 10), 3, 2);
    d.points[0][0] = {0, 0};
    d.points[0][1] = {8, 0};
    d.points[0][2] = {10, 0};
    d.points[1][0] = {0, 10};
    d.points[1][1] = {8, 10};
    d.points[1][2] = {10, 10};
    return d;
}

// A strip has two points across and keeps the patch's count along the shared edge. Axis 7 acts
// like axis 1 here: anything but 0 is taken as vertical, unlike Extend, which ignores axis 2.
TEST(TDeformEdgeExtension, StripOnEachSide) {
    const TDeform d = EdgeFixture();
    const EdgeCase cases[] = {
        {"right", 0, 5, {20, 0, 25, 10}, 2, 2},
        {"left", 0, -4, {-4, 0, 0, 10}, 2, 2},
        {"bottom", 1, 6, {0, 10, 20, 16}, 3, 2},
        {"top", 7, -5, {0, -5, 20, 0}, 3, 2},
    };
    for (const auto& c : cases) {
        // The call hands over a heap object that the caller must delete, hence the smart pointer.
        const std::unique_ptr<TDeform> strip(d.NewEdgeExtension(c.axis, c.distance));
        EXPECT_TRUE(ulp::Near(c.source, strip->source, 0)) << c.name;
        EXPECT_EQ(strip->columns, c.columns) << c.name;
        EXPECT_EQ(strip->rows, c.rows) << c.name;
        EXPECT_EQ(strip->tolerance, 0.125f) << c.name;
    }
    // The source grows from 20 to 25 while the points go from x = 10 to 15: the distance is
    // applied in both spaces without scaling.
    const std::unique_ptr<TDeform> right(d.NewEdgeExtension(0, 5));
    EXPECT_TRUE(ulp::Near(TPoint(10, 0), right->points[0][0], 0));
    EXPECT_TRUE(ulp::Near(TPoint(15, 0), right->points[0][1], 0));
    EXPECT_TRUE(ulp::Near(TPoint(15, 10), right->points[1][1], 0));

    // Strips keep the patch's orientation, so on the left and top the new outer points come first
    // and the shared edge comes last.
    const std::unique_ptr<TDeform> left(d.NewEdgeExtension(0, -4));
    EXPECT_TRUE(ulp::Near(TPoint(-4, 0), left->points[0][0], 0));
    EXPECT_TRUE(ulp::Near(TPoint(0, 0), left->points[0][1], 0));

    const std::unique_ptr<TDeform> bottom(d.NewEdgeExtension(1, 6));
    EXPECT_TRUE(ulp::Near(TPoint(8, 10), bottom->points[0][1], 0));
    EXPECT_TRUE(ulp::Near(TPoint(8, 16), bottom->points[1][1], 0));

    const std::unique_ptr<TDeform> top(d.NewEdgeExtension(1, -5));
    EXPECT_TRUE(ulp::Near(TPoint(10, -5), top->points[0][2], 0));
    EXPECT_TRUE(ulp::Near(TPoint(10, 0), top->points[1][2], 0));
}

// The strip's source would run from 40 to 40.1, below the 0.125 minimum, so it is mirrored to
// 40.125 and 39.975. Its points come from the patch's edge and not from that rectangle.
TEST(TDeformEdgeExtension, NarrowStripGetsTheDegenerateSource) {
    const TDeform d(TRect(0, 0, 20, 40), 4, 4);
    const std::unique_ptr<TDeform> strip(d.NewEdgeExtension(1, 0.1f));
    EXPECT_TRUE(ulp::Near(TRect(0, 40.125f, 20, 40.1f - 0.125f), strip->source, 0));
    EXPECT_TRUE(ulp::Near(TPoint(0, 40), strip->points[0][0], 0)) << "control points are still the edge's";
}

// The strip's inner edge is the patch's boundary curve, bit for bit.
TEST(TDeformEdgeExtension, StripMeetsThePatchAlongTheEdge) {
    std::mt19937 random(5);
    for (int columns = 2; columns <= 4; ++columns)
        for (int rows = 2; rows <= 4; ++rows) {
            const TDeform d = RandomNet(random, columns, rows);
            const std::unique_ptr<TDeform> right(d.NewEdgeExtension(0, 7));
            const std::unique_ptr<TDeform> left(d.NewEdgeExtension(0, -7));
            const std::unique_ptr<TDeform> bottom(d.NewEdgeExtension(1, 7));
            const std::unique_ptr<TDeform> top(d.NewEdgeExtension(1, -7));
            for (int s = 0; s <= 10; ++s) {
                const float w = s / 10.0f;
                // A right strip meets the patch at its own parameter 0, a left strip at 1; bottom
                // and top pair up the same way in v. Exact equality means neighbouring pieces
                // leave no crack between them.
                EXPECT_TRUE(ulp::Near(d.Evaluate(1, w), right->Evaluate(0, w), 0)) << "right at " << w;
                EXPECT_TRUE(ulp::Near(d.Evaluate(0, w), left->Evaluate(1, w), 0)) << "left at " << w;
                EXPECT_TRUE(ulp::Near(d.Evaluate(w, 1), bottom->Evaluate(w, 0), 0)) << "bottom at " << w;
                EXPECT_TRUE(ulp::Near(d.Evaluate(w, 0), top->Evaluate(w, 1), 0)) << "top at " << w;
            }
        }
}

TEST(TDeformEdgeExtension, CoincidentEdgePointsGiveNonFiniteOuterPoints) {
    TDeform d(TRect(0, 0, 10, 10), 2, 2);
    // The first row's outer segment has zero length and so no direction; normalising it divides by
    // zero.
    d.points[0][0] = d.points[0][1] = {3, 3};
    const std::unique_ptr<TDeform> strip(d.NewEdgeExtension(0, 5));
    EXPECT_FALSE(std::isfinite(strip->points[0][1].x));
    EXPECT_TRUE(ulp::Near(d.points[1][1], strip->points[1][0], 0)) << "the other line is unaffected";
    // Bounds and evaluation carry the values on without trouble.
    // The NaN corner drops out of the bounds; the finite points remain.
    EXPECT_TRUE(ulp::Near(TRect(3, 3, 15, 10), strip->GetDeformedBounds(), 0));
    // At the centre each of the four points has weight 0.25, so one NaN corner reaches the result.
    EXPECT_TRUE(std::isnan(strip->Evaluate(0.5f, 0.5f).x));
}

TEST(TDeformMapping, ZeroSourceExtentGivesNonFiniteParameters) {
    TDeform d(TRect(0, 0, 10, 10), 4, 4);
    // Writing the field directly bypasses the constructor's adjustment of thin rectangles, the
    // only way here to get a zero extent. The parameter is then (5 - 3) / 0, which is infinite.
    d.source = TRect(3, 3, 3, 3);
    const TPoint uv = d.ToParameters({5, 5});
    EXPECT_FALSE(std::isfinite(uv.x));
    EXPECT_FALSE(std::isfinite(d.MapPoint({5, 5}).x));
    float u = 0, v = 0;
    EXPECT_FALSE(d.FindParameters({std::nanf(""), 1}, u, v));
}

// A freshly built net maps every point of its source to itself.
TEST(TDeformMapping, FreshNetIsTheIdentity) {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> corner(-500.0f, 500.0f), extent(1.0f, 800.0f), unit(0.0f, 1.0f);
    for (int k = 0; k < 60; ++k) {
        const float left = corner(random), top = corner(random);
        const TRect source(left, top, left + extent(random), top + extent(random));
        // Steps through the nine size pairs from 2 x 2 to 4 x 4; k = 4, for instance, gives 3 x 3.
        const int columns = 2 + k % 3, rows = 2 + (k / 3) % 3;
        const TDeform d(source, columns, rows);
        // Corners reach 500 and extents 800, so 1300 bounds the coordinates. Float rounding grows
        // with magnitude, and the limit becomes 1300 * 4e-7, about 5.2e-4.
        const float scale = 1300.0f; // largest coordinate magnitude
        for (int s = 0; s < 20; ++s) {
            const float u = unit(random), v = unit(random);
            EXPECT_TRUE(ulp::Within(source.PointAt(u, v), d.Evaluate(u, v), scale * 4e-7f))
                << columns << "x" << rows << " at " << u << "," << v;
            const TPoint p = source.PointAt(u, v);
            EXPECT_TRUE(ulp::Within(p, d.MapPoint(p), scale * 4e-7f)) << columns << "x" << rows;
        }
        for (int j = 0; j < rows; ++j)
            for (int i = 0; i < columns; ++i) {
                const float u = static_cast<float>(i) / (columns - 1), v = static_cast<float>(j) / (rows - 1);
                EXPECT_TRUE(ulp::Near(source.PointAt(u, v), d.points[j][i], 0));
            }
    }
}

// At parameters 0 and 1 one Bernstein weight is 1 and the others are 0, so a corner is returned
// without rounding. The net has 4 columns and 3 rows, which exposes swapped indices.
TEST(TDeformMapping, EvaluateAtCornersIsExact) {
    std::mt19937 random(2);
    const TDeform d = RandomNet(random, 4, 3);
    EXPECT_TRUE(ulp::Near(d.points[0][0], d.Evaluate(0, 0), 0));
    EXPECT_TRUE(ulp::Near(d.points[0][3], d.Evaluate(1, 0), 0));
    EXPECT_TRUE(ulp::Near(d.points[2][0], d.Evaluate(0, 1), 0));
    EXPECT_TRUE(ulp::Near(d.points[2][3], d.Evaluate(1, 1), 0));
}

// Only the points are random; the source is unchanged, so rebuilding from it must equal a new net
// of the same size.
TEST(TDeformMapping, ResetPointsRestoresTheIdentity) {
    std::mt19937 random(4);
    TDeform d = RandomNet(random, 3, 4);
    d.ResetPoints();
    const TDeform fresh(TRect(0, 0, 100, 100), 3, 4);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(ulp::Near(fresh.points[j][i], d.points[j][i], 0));
}

// Two columns give a straight line and four a cubic. Three give a quadratic, which is raised to a
// cubic because the path has no quadratic command. At v = 0 only the first row has weight, so the
// ends are that row's end points.
TEST(TDeformTrace, CurvesOfEachDegree) {
    std::mt19937 random(9);
    struct {
        const char* name;
        int columns;
        char kind;
    } const cases[] = {{"line", 2, 'L'}, {"quadratic elevated", 3, 'C'}, {"cubic", 4, 'C'}};
    for (const auto& c : cases) {
        const TDeform d = RandomNet(random, c.columns, 3);
        TRecordingPath path;
        path.MoveTo({1e9f, 1e9f}); // cleared first
        d.TraceRowCurve(path, 0.0f);
        // Two entries prove that the earlier move was cleared, and the assertion guards the
        // indexing below.
        ASSERT_EQ(path.log.size(), 2u) << c.name;
        EXPECT_EQ(path.log[0].kind, 'M');
        EXPECT_TRUE(ulp::Near(d.points[0][0], path.log[0].points[0], 0)) << c.name;
        EXPECT_EQ(path.log[1].kind, c.kind) << c.name;
        EXPECT_TRUE(ulp::Near(d.points[0][c.columns - 1], path.log[1].points.back(), 0)) << c.name;
        // The traced segment passes through the surface's iso-curve.
        if (c.kind == 'C') {
            const auto& k = path.log[1].points;
            const TPoint cubic[4] = {path.log[0].points[0], k[0], k[1], k[2]};
            TPoint mid = Deform::kZeroPoint;
            // Evaluates the logged cubic at its middle, with weights 1/8, 3/8, 3/8 and 1/8. This
            // checks the inner control points, which the end point comparisons cannot.
            for (int i = 0; i < 4; ++i)
                mid += cubic[i] * Deform::Bernstein(0.5f, i, 3);
            EXPECT_TRUE(ulp::Within(d.Evaluate(0.5f, 0.0f), mid, 1e-3f)) << c.name;
        }
    }
}

TEST(TDeformTrace, ColumnCurveAtInteriorAndEdgeParameters) {
    std::mt19937 random(10);
    const TDeform d = RandomNet(random, 4, 4);
    TRecordingPath path;
    // At u = 1 only the last column has weight, so the traced cubic has exactly that column's four
    // points.
    d.TraceColumnCurve(path, 1.0f);
    ASSERT_EQ(path.log.size(), 2u);
    EXPECT_TRUE(ulp::Near(d.points[0][3], path.log[0].points[0], 0));
    EXPECT_TRUE(ulp::Near(d.points[1][3], path.log[1].points[0], 0));
    EXPECT_TRUE(ulp::Near(d.points[3][3], path.log[1].points[2], 0));

    // The same path is used again without clearing; two entries afterwards show that tracing
    // starts afresh. Between the edges each control point is a blend of one row, so the result is
    // compared with the surface and not with stored points.
    d.TraceColumnCurve(path, 0.4f);
    ASSERT_EQ(path.log.size(), 2u);
    const auto& k = path.log[1].points;
    const TPoint cubic[4] = {path.log[0].points[0], k[0], k[1], k[2]};
    for (const float v : {0.0f, 0.3f, 1.0f}) {
        TPoint p = Deform::kZeroPoint;
        for (int i = 0; i < 4; ++i)
            p += cubic[i] * Deform::Bernstein(v, i, 3);
        EXPECT_TRUE(ulp::Within(d.Evaluate(0.4f, v), p, 1e-3f)) << "at v " << v;
    }
}

TEST(TDeformTrace, EmitCurveWithAnUnsupportedCountOnlyMoves) {
    TPoint pts[4] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
    TRecordingPath path;
    // The array holds four points, so a count of 5 must not lead to a read of a fifth. The start
    // point is still emitted, but no segment follows.
    TDeform::EmitCurve(path, pts, 5);
    ASSERT_EQ(path.log.size(), 1u);
    EXPECT_EQ(path.log[0].kind, 'M');
}

} // namespace
