/*
 * Checks the edits that drag or taper a net of control points, and the search that turns a surface
 * position back into parameters. The move tests build a net, take a parameter pair and a target,
 * call the edit, and evaluate the surface again at the same pair to see where that point went.
 * Random nets come from one helper and generators with constant seeds, so a failure repeats with
 * the same standard library. Net sizes run from 2 to 4 points per direction, since the degree, and
 * with it the behaviour of an edit, changes with the count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "deform/deform.h"
#include "ulp.h"

using Deform::TDeform;
using Deform::TPoint;
using Deform::TRect;

namespace {

// The identity net over (0, 0, 100, 100) with every point moved a little, so
// the surface stays unfolded.
TDeform GentleNet(std::mt19937& random, int columns, int rows, float amount) {
    // The bound is per coordinate, not a distance. Both draws below are arguments of one
    // constructor call, whose evaluation order the language leaves open, so x and y may swap
    // between compilers; no test may depend on a particular net.
    std::uniform_real_distribution<float> offset(-amount, amount);
    TDeform d(TRect(0, 0, 100, 100), columns, rows);
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            d.points[j][i] += TPoint(offset(random), offset(random));
    return d;
}

// Tapering by 0.5 a net over (0, 0, 10, 10): the first row (or column) is
// pinched toward its midpoint by half its half-length, the last spread by as
// much, and the ones between change linearly.
TEST(TDeformTaper, PullsTowardTheMidpoints) {
    // For rows, the half-length is 5, so a taper of 0.5 shifts the ends by 2.5: x runs from 2.5 to
    // 7.5 in the first row, from 0 to 10 in the middle one and from -2.5 to 12.5 in the last.
    struct Point {
        int row, column;
        TPoint expected;
    };
    struct Case {
        const char* name;
        int columns, rows;
        // A pointer to member lets one loop run both directions; it takes a double although the
        // coordinates are floats.
        void (TDeform::*taper)(double);
        std::vector<Point> points;
    };
    const Case cases[] = {
        {"rows",
         2,
         3,
         &TDeform::TaperRows,
         {{0, 0, {2.5f, 0}},
          {0, 1, {7.5f, 0}},
          {1, 0, {0, 5}},
          {1, 1, {10, 5}},
          {2, 0, {-2.5f, 10}},
          {2, 1, {12.5f, 10}}}},
        {"columns",
         3,
         2,
         &TDeform::TaperColumns,
         {{0, 0, {0, 2.5f}}, {1, 0, {0, 7.5f}}, {0, 1, {5, 0}}, {0, 2, {10, -2.5f}}, {1, 2, {10, 12.5f}}}},
    };
    for (const Case& c : cases) {
        TDeform d(TRect(0, 0, 10, 10), c.columns, c.rows);
        (d.*c.taper)(0.5);
        for (const Point& p : c.points)
            EXPECT_TRUE(ulp::Near(p.expected, d.points[p.row][p.column], 0))
                << c.name << ": point " << p.row << "," << p.column;
    }
}

// The four bilinear weights sum to 1, so adding the same D to each corner shifts the surface point
// by exactly D, and the target is met without dividing by any weight.
TEST(TDeformMovePoint, TwoByTwoMovesEveryCornerByTheFullDisplacement) {
    TDeform d(TRect(0, 0, 10, 10), 2, 2);
    d.MovePoint(0.5f, 0.5f, {8, 3});
    // S(0.5, 0.5) was (5, 5): D = (3, -2).
    EXPECT_TRUE(ulp::Near(TPoint(3, -2), d.points[0][0], 0));
    EXPECT_TRUE(ulp::Near(TPoint(13, 8), d.points[1][1], 0));
    EXPECT_TRUE(ulp::Near(TPoint(8, 3), d.Evaluate(0.5f, 0.5f), 0));
}

// MovePoint lands on its target wherever the point and target are.
TEST(TDeformMovePoint, LandsOnItsTarget) {
    std::mt19937 random(21);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), coordinate(-50.0f, 150.0f);
    for (int columns = 2; columns <= 4; ++columns)
        for (int rows = 2; rows <= 4; ++rows)
            for (int k = 0; k < 30; ++k) {
                // An amount of 20 can make neighbours cross in a 4-wide net, where the spacing is
                // 33.3. That is acceptable here, because landing on the target needs no unfolded
                // surface.
                TDeform d = GentleNet(random, columns, rows, 20.0f);
                const float u = unit(random), v = unit(random);
                const TPoint target(coordinate(random), coordinate(random));
                d.MovePoint(u, v, target);
                // The correction of a far corner point is divided by small
                // Bernstein sums; allow for the rounding that grows with it.
                EXPECT_TRUE(ulp::Within(target, d.Evaluate(u, v), 2e-3f))
                    << columns << "x" << rows << " at " << u << "," << v;
            }
}

// Only the 2 x 2 net is held to landing at arbitrary parameters; larger nets are tested below for
// landing at a corner and for getting closer elsewhere.
TEST(TDeformMovePointByCurves, TwoByTwoLandsAnywhere) {
    std::mt19937 random(22);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), coordinate(-50.0f, 150.0f);
    for (int k = 0; k < 50; ++k) {
        TDeform d = GentleNet(random, 2, 2, 20.0f);
        const float u = unit(random), v = unit(random);
        const TPoint target(coordinate(random), coordinate(random));
        d.MovePointByCurves(u, v, target);
        EXPECT_TRUE(ulp::Within(target, d.Evaluate(u, v), 1e-3f)) << "at " << u << "," << v;
    }
}

// At a corner the bend weights are 1 for the corner's sample and 0 for the
// far end, so the corner lands and the opposite corner stays.
TEST(TDeformMovePointByCurves, CornerLandsAndOppositeCornerStays) {
    std::mt19937 random(23);
    for (int n = 3; n <= 4; ++n) {
        TDeform d = GentleNet(random, n, n, 10.0f);
        // Saved by value before the move, since the edit rewrites the net in place.
        const TPoint far = d.points[n - 1][n - 1];
        d.MovePointByCurves(0.0f, 0.0f, {-20, -30});
        EXPECT_TRUE(ulp::Within(TPoint(-20, -30), d.Evaluate(0, 0), 1e-3f)) << n << "x" << n;
        EXPECT_TRUE(ulp::Within(far, d.points[n - 1][n - 1], 1e-3f)) << n << "x" << n;
    }
}

TEST(TDeformMovePointByCurves, NoDisplacementKeepsTheNet) {
    std::mt19937 random(24);
    for (int columns = 2; columns <= 4; ++columns)
        for (int rows = 2; rows <= 4; ++rows) {
            TDeform d = GentleNet(random, columns, rows, 20.0f);
            const TDeform before = d;
            // The target is the point's present position, so the displacement is zero. The
            // comparison still allows 1e-3, leaving room for rounding if points are recomputed.
            d.MovePointByCurves(0.3f, 0.6f, d.Evaluate(0.3f, 0.6f));
            for (int j = 0; j < rows; ++j)
                for (int i = 0; i < columns; ++i)
                    EXPECT_TRUE(ulp::Within(before.points[j][i], d.points[j][i], 1e-3f))
                        << columns << "x" << rows << " point " << j << "," << i;
        }
}

// Moving an interior point pulls the surface toward the target.
TEST(TDeformMovePointByCurves, MovesTowardTheTarget) {
    std::mt19937 random(25);
    std::uniform_real_distribution<float> unit(0.1f, 0.9f), offset(-30.0f, 30.0f);
    for (int n = 3; n <= 4; ++n)
        for (int k = 0; k < 30; ++k) {
            TDeform d = GentleNet(random, n, n, 10.0f);
            const float u = unit(random), v = unit(random);
            const TPoint start = d.Evaluate(u, v);
            const TPoint target = start + TPoint(offset(random), offset(random));
            d.MovePointByCurves(u, v, target);
            // Nets of 3 and 4 points need not reach the target, only end nearer to it. The
            // comparison is strict, so a target equal to the start would fail.
            EXPECT_LT(d.Evaluate(u, v).Distance(target), start.Distance(target))
                << n << "x" << n << " at " << u << "," << v;
        }
}

TEST(TDeformFindParameters, NamedCases) {
    const TDeform d(TRect(0, 0, 100, 50), 4, 4);
    // Values outside 0 to 1 make a search that returns true without writing its results fail the
    // checks below.
    float u = -1, v = -1;
    ASSERT_TRUE(d.FindParameters(d.Evaluate(0.37f, 0.61f), u, v));
    EXPECT_NEAR(u, 0.37f, 0.001f);
    EXPECT_NEAR(v, 0.61f, 0.001f);

    // A fresh net maps its source to itself, so the surface covers exactly (0, 0, 100, 50). The
    // first two points miss it by one unit, and y grows downward, which puts 51 below the bottom
    // edge.
    struct {
        const char* name;
        TPoint p;
    } const outside[] = {{"left of the source", {-1, 25}},
                         {"below the source", {50, 51}},
                         {"far away", {1e6f, 1e6f}},
                         {"NaN", {std::nanf(""), 10}}};
    for (const auto& c : outside)
        EXPECT_FALSE(d.FindParameters(c.p, u, v)) << c.name;
}

// FindParameters inverts Evaluate at interior points of unfolded surfaces.
TEST(TDeformFindParameters, InvertsEvaluate) {
    std::mt19937 random(26);
    std::uniform_real_distribution<float> unit(0.02f, 0.98f);
    for (int columns = 2; columns <= 4; ++columns)
        for (int rows = 2; rows <= 4; ++rows)
            for (int k = 0; k < 20; ++k) {
                // An amount of 8 against a spacing of 33.3 leaves neighbours at least 17.3 apart
                // along the grid direction. The inverse needs this: on a folded surface two
                // parameter pairs can share one position, and the search could rightly return the
                // other.
                const TDeform d = GentleNet(random, columns, rows, 8.0f);
                const float u0 = unit(random), v0 = unit(random);
                float u = -1, v = -1;
                ASSERT_TRUE(d.FindParameters(d.Evaluate(u0, v0), u, v))
                    << columns << "x" << rows << " at " << u0 << "," << v0;
                EXPECT_NEAR(u, u0, 0.001f) << columns << "x" << rows << " at " << u0 << "," << v0;
                EXPECT_NEAR(v, v0, 0.001f) << columns << "x" << rows << " at " << u0 << "," << v0;
            }
}

} // namespace
