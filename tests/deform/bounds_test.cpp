/*
 * Checks the rectangles that enclose curves and patches, and the area a patch covers when its
 * folds are counted separately. The curve functions are compared with results worked out by hand
 * and with dense samples of random cubics; the patch tests move points of a fresh net and check
 * which of them the bounds follow. The area is compared with a plain version built on Evaluate,
 * and its upper bound must never be below it. Rectangles are written as left, top, right, bottom.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "deform/deform.h"
#include "deform/shard.h"
#include "ulp.h"

using Deform::TDeform;
using Deform::TPoint;
using Deform::TRect;

namespace {

// The count selects the function under test and says how many entries of p are used; the rest stay
// unused. The tolerance in ulps is set per case, 0 where the result must be exact.
struct CurveCase {
    const char* name;
    int count;
    TPoint p[4];
    TRect expected;
    int ulps;
};

TEST(CurveBounds, NamedCases) {
    // In the case overshooting both ends, x has its extremes where 20t(1 - t) = 3, at t of about
    // 0.184 and 0.816, giving -0.765 and 1.765. In the quadratic overshoot x = 8t - 6t^2, which
    // peaks at t = 2/3 with 8/3.
    const CurveCase cases[] = {
        // x roots at t = 0 and 1 are excluded; y has a = 0 and its root at 0.5.
        {"cubic arch", 4, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, {0, 0, 1, 0.75f}, 0},
        {"cubic bulge", 4, {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, {0, 0, 10, 7.5f}, 0},
        {"cubic on its chord at thirds",
         4,
         {{0, 0}, {1.0f / 3, 2.0f / 3}, {2.0f / 3, 4.0f / 3}, {1, 2}},
         {0, 0, 1, 2},
         0},
        {"cubic overshooting both ends", 4, {{0, 0}, {-3, 0}, {4, 0}, {1, 0}}, {-0.76491106f, 0, 1.76491106f, 0}, 4},
        {"cubic S in y", 4, {{0, 0}, {1, 3}, {2, -3}, {3, 0}}, {0, -0.866025f, 3, 0.866025f}, 8},
        {"quadratic arch", 3, {{0, 0}, {1, 2}, {2, 0}}, {0, 0, 2, 1}, 0},
        {"quadratic overshoot", 3, {{0, 0}, {4, 1}, {2, 2}}, {0, 0, 2.6666667f, 2}, 2},
        {"line backwards", 2, {{5, 7}, {1, 2}}, {1, 2, 5, 7}, 0},
    };
    for (const auto& c : cases) {
        TRect r;
        if (c.count == 4)
            r = Deform::CubicBounds(c.p[0], c.p[1], c.p[2], c.p[3]);
        else if (c.count == 3)
            r = Deform::QuadraticBounds(c.p[0], c.p[1], c.p[2]);
        else
            r = Deform::LineBounds(c.p[0], c.p[1]);
        EXPECT_TRUE(ulp::Near(c.expected, r, c.ulps)) << c.name;
    }
}

// Arithmetic with NaN gives NaN, so no extremum can be found and the end points (0, 0) and (1, 2)
// alone decide. The valid control point (5, 5) must not widen the rectangle either.
TEST(CurveBounds, NaNControlPointLeavesTheEndPoints) {
    const float nan = std::nanf("");
    const TRect r = Deform::CubicBounds({0, 0}, {nan, nan}, {5, 5}, {1, 2});
    EXPECT_TRUE(ulp::Near(TRect(0, 0, 1, 2), r, 0));
}

// The curve as a weighted sum of its control points, independent of how CubicBounds finds
// extremes. p must point to four points.
TPoint CubicAt(const TPoint* p, float t) {
    TPoint sum = Deform::kZeroPoint;
    for (int k = 0; k < 4; ++k)
        sum += p[k] * Deform::Bernstein(t, k, 3);
    return sum;
}

// The rectangle encloses dense samples of the curve and each of its sides
// touches one of them.
TEST(CurveBounds, CubicBoundsEnclosesAndTouchesRandomCubics) {
    std::mt19937 random(31);
    std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
    constexpr int kSamples = 4000;
    // Used for both checks below. At 4000 samples the curvature term adds just 2400 / 16,000,000 =
    // 0.00015, so this allowance makes up most of reach.
    const float slack = 1e-3f; // float evaluation of the samples
    // Sampling misses an extremum by at most |curvature| * (dt)^2; 6 * 400 bounds
    // the second derivative of these curves.
    const float reach = 6.0f * 400.0f / (kSamples * kSamples) + slack;
    for (int k = 0; k < 300; ++k) {
        TPoint p[4];
        for (auto& q : p)
            q = {coordinate(random), coordinate(random)};
        const TRect r = Deform::CubicBounds(p[0], p[1], p[2], p[3]);
        // Collects the extent of the samples, starting from the end points. The containment check
        // alone would accept a rectangle that is far too large; comparing the sides with this
        // extent rules that out.
        TRect seen = TRect::FromPoints(p[0], p[3]);
        for (int s = 0; s <= kSamples; ++s) {
            const TPoint q = CubicAt(p, static_cast<float>(s) / kSamples);
            seen.Include(q);
            ASSERT_TRUE(r.left - slack <= q.x && q.x <= r.right + slack && r.top - slack <= q.y &&
                        q.y <= r.bottom + slack)
                << "sample " << ulp::Show(q) << " outside " << ulp::Show(r) << " (curve " << k << ")";
        }
        EXPECT_NEAR(seen.left, r.left, reach) << "curve " << k;
        EXPECT_NEAR(seen.top, r.top, reach) << "curve " << k;
        EXPECT_NEAR(seen.right, r.right, reach) << "curve " << k;
        EXPECT_NEAR(seen.bottom, r.bottom, reach) << "curve " << k;
    }
}

// The edges of an untouched net are straight with their control points on them, so the curve
// bounds and the control point bounds coincide.
TEST(DeformBounds, FreshFourByFourIsTheSource) {
    const TDeform d(TRect(10, 20, 110, 70), 4, 4);
    EXPECT_TRUE(ulp::Near(TRect(10, 20, 110, 70), d.GetDeformedBounds(), 0));
    EXPECT_TRUE(ulp::Near(d.GetControlBounds(), d.GetDeformedBounds(), 0));
}

// With two points each way, every edge is a line and there are no inner points. The four sides
// come from different corners: left -4, top -1, right 9, bottom 12.
TEST(DeformBounds, TwoByTwoIsItsCorners) {
    TDeform d(TRect(0, 0, 1, 1), 2, 2);
    d.points[0][0] = {3, -1};
    d.points[0][1] = {9, 2};
    d.points[1][0] = {-4, 5};
    d.points[1][1] = {6, 12};
    EXPECT_TRUE(ulp::Near(TRect(-4, -1, 9, 12), d.GetDeformedBounds(), 0));
    EXPECT_TRUE(ulp::Near(TRect(-4, -1, 9, 12), d.GetControlBounds(), 0));
}

TEST(DeformBounds, BulgingEdgeReachesItsCurveNotItsControlPoints) {
    TDeform d(TRect(0, 0, 10, 10), 4, 4);
    // Bottom row bulges downwards.
    d.points[3][1] = {10.0f / 3, 20};
    // The bottom edge now has y = 10, 20, 20, 10. Its middle is at 10 / 4 + 20 * 3 / 4 = 17.5,
    // while the control points reach 20.
    d.points[3][2] = {20.0f / 3, 20};
    const TRect r = d.GetDeformedBounds();
    EXPECT_TRUE(ulp::Near(17.5f, r.bottom, 2)) << "10 + (20 - 10) * 0.75";
    EXPECT_TRUE(ulp::Near(20.0f, d.GetControlBounds().bottom, 0));
}

TEST(DeformBounds, InteriorControlPointsCount) {
    TDeform d(TRect(0, 0, 10, 10), 3, 3);
    // An interior point is counted in full, although the surface falls short of it: at its centre
    // this one only reaches 5 - 45 / 4 = -6.25. The bounds may thus be larger than the patch.
    d.points[1][1] = {5, -40}; // the only interior point of a 3 x 3 net
    EXPECT_EQ(d.GetDeformedBounds().top, -40.0f);
    TDeform e(TRect(0, 0, 10, 10), 3, 3);
    e.points[0][1] = {5, -40}; // inner point of the top edge: its curve reaches -20
    EXPECT_TRUE(ulp::Near(-20.0f, e.GetDeformedBounds().top, 2));
}

TEST(DeformBounds, MixedCountsUseTheMatchingCurve) {
    // 4 columns: top and bottom are cubic; 2 rows: left and right are lines.
    TDeform d(TRect(0, 0, 30, 10), 4, 2);
    // The top edge has y = 0, -10, -10, 0 and reaches three quarters of the way, to -7.5. Treating
    // it as a line would give 0.
    d.points[0][1] = {10, -10};
    d.points[0][2] = {20, -10};
    EXPECT_TRUE(ulp::Near(TRect(0, -7.5f, 30, 10), d.GetDeformedBounds(), 2));
}

// The folded area as first written: every probe point through Evaluate.
double FoldedAreaByEvaluate(const TDeform& patch, int probe) {
    // The absolute value makes a folded-over triangle add to the area instead of cancelling
    // another. The coordinates become double before the subtraction, which keeps the small
    // differences of a patch far out.
    const auto triangle = [](const TPoint& a, const TPoint& b, const TPoint& c) {
        return std::fabs((b.x - double{a.x}) * (c.y - double{a.y}) - (c.x - double{a.x}) * (b.y - double{a.y})) / 2;
    };
    // NaN fails both comparisons, so it counts as not drawn, just like a coordinate that is too
    // large.
    const auto drawn = [](const TPoint& p) {
        return std::fabs(p.x) <= Deform::kMaxCoordinate && std::fabs(p.y) <= Deform::kMaxCoordinate;
    };
    double area = 0;
    for (int j = 1; j <= probe; ++j)
        for (int i = 1; i <= probe; ++i) {
            const auto at = [&](int pi, int pj) {
                return patch.Evaluate(static_cast<float>(pi) / probe, static_cast<float>(pj) / probe);
            };
            // The corners go round the grid square in order, and the diagonal from a to c splits
            // it into two triangles. If one corner is not drawn, the whole square is left out.
            const TPoint a = at(i - 1, j - 1), b = at(i, j - 1), c = at(i, j), d = at(i - 1, j);
            if (drawn(a) && drawn(b) && drawn(c) && drawn(d)) area += triangle(a, b, c) + triangle(a, c, d);
        }
    return area;
}

// Random nets of every size, folded and not, small patches far out among them:
// the area is Evaluate's to the bit, and the bound from the net is never below it.
TEST(FoldedArea, IsEvaluatesAndTheBoundHoldsIt) {
    std::mt19937 random(17);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // At an offset of 3e6 neighbouring floats are 0.25 apart, so a patch of size 40 shows any
    // difference in rounding. A jitter of 2 moves points by up to the full size either way, enough
    // to carry them past their neighbours.
    const struct {
        const char* name;
        float offset, size, jitter; // the jitter of each point, as a share of the size
    } kinds[] = {
        {"gentle", 0, 200, 0.05f}, {"folded", 0, 200, 2}, {"far out", 3e6f, 40, 0.3f}, {"tiny", 1000, 0.01f, 1}};
    for (const auto& kind : kinds)
        for (int k = 0; k < 60; ++k) {
            // Runs through all nine combinations of 2 to 4 columns and rows: k = 5 gives 4 columns
            // and 3 rows.
            TDeform d(TRect(kind.offset, kind.offset, kind.offset + kind.size, kind.offset + kind.size), 2 + k % 3,
                      2 + k / 3 % 3);
            for (int j = 0; j < d.rows; ++j)
                for (int i = 0; i < d.columns; ++i) {
                    d.points[j][i].x += (unit(random) - 0.5f) * kind.jitter * kind.size;
                    d.points[j][i].y += (unit(random) - 0.5f) * kind.jitter * kind.size;
                }
            for (const int probe : {1, 5, 16}) {
                const double area = Deform::FoldedArea(d, probe);
                // Equality of doubles without a tolerance: FoldedArea may get its points in
                // another way, but must add up the same values in the same order of rounding.
                ASSERT_EQ(area, FoldedAreaByEvaluate(d, probe)) << kind.name << " " << k << " probe " << probe;
                ASSERT_GE(Deform::FoldedAreaBound(d, probe), area) << kind.name << " " << k << " probe " << probe;
            }
        }
}

// 300 x 200 is 60000. Being above the area would also hold for a useless bound, so here it may
// exceed it by 0.2 percent at most, up to 60120.
TEST(FoldedArea, TheBoundOfAnAffinePatchIsNearlyItsArea) {
    TDeform d(TRect(0, 0, 300, 200), 4, 3);
    EXPECT_NEAR(Deform::FoldedArea(d, 16), 60000, 0.1);
    EXPECT_GE(Deform::FoldedAreaBound(d, 16), 60000);
    EXPECT_LE(Deform::FoldedAreaBound(d, 16), 60000 * 1.002);
}

TEST(FoldedArea, TheBoundOfANetWithAnAbsurdPointIsInfinite) {
    // Not a number, infinite, and finite but beyond the limit. One such coordinate of one interior
    // point is enough.
    for (const float absurd : {std::nanf(""), std::numeric_limits<float>::infinity(), 2 * Deform::kMaxCoordinate}) {
        TDeform d(TRect(0, 0, 10, 10), 4, 4);
        d.points[2][1].y = absurd;
        // Infinity compares greater than any finite limit, whereas a NaN bound would fail every
        // comparison.
        EXPECT_EQ(Deform::FoldedAreaBound(d, 16), std::numeric_limits<double>::infinity()) << absurd;
    }
}

} // namespace
