/*
 * Pins down the arithmetic the deform code relies on: Bernstein weights and their binomial table,
 * projection onto lines, rectangles, curve splitting and degree elevation. Hand-computed cases
 * demand exact or nearly exact floats, while seeded random cases allow a rounding margin.
 * CurvePoint ties the parts together: it evaluates a curve straight from Bernstein weights, which
 * gives the splitting and elevation tests a reference that uses neither routine. The binomial
 * table has to be filled before weights of higher degree are read from it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "deform/geometry.h"
#include "ulp.h"

using Deform::TPoint;
using Deform::TRect;

namespace {

// One weight to check: index i of degree n at parameter t, where a defined i runs from 0 to n.
struct BernsteinCase {
    const char* name;
    float t;
    int i;
    int n;
    float expected;
};

TEST(Bernstein, NamedValues) {
    Deform::InitBinomials();
    // Each expected value is C(n,i) * t^i * (1-t)^(n-i). For the first, 3 * 0.25 * 0.75^2 =
    // 0.421875; for the cubic at -1, (1 - -1)^3 = 8; for the quartic, 6 / 16 = 0.375.
    const BernsteinCase cases[] = {
        {"cubic i=1 at a quarter", 0.25f, 1, 3, 0.421875f},
        {"linear extrapolates past 1", 1.5f, 0, 1, -0.5f},
        {"linear at 0", 0.0f, 1, 1, 0.0f},
        {"quadratic middle at half", 0.5f, 1, 2, 0.5f},
        {"cubic end at 1", 1.0f, 3, 3, 1.0f},
        {"cubic start extrapolates before 0", -1.0f, 0, 3, 8.0f},
        {"quartic from the table", 0.5f, 2, 4, 0.375f},
        {"degree 31 centre from the table", 0.5f, 15, 31, 300540195.0f / 2147483648.0f},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(ulp::Near(c.expected, Deform::Bernstein(c.t, c.i, c.n), 1)) << c.name;
}

// The four weights expand (t + (1 - t))^3, so they sum to 1 for t outside 0..1 too.
TEST(Bernstein, CubicBasisSumsToOne) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> any(-2.0f, 3.0f);
    for (int k = 0; k < 200; ++k) {
        const float t = any(random);
        float sum = 0.0f;
        for (int i = 0; i <= 3; ++i)
            sum += Deform::Bernstein(t, i, 3);
        // Extrapolated values grow with |t|^3, so does their rounding.
        const float scale = std::max(1.0f, std::fabs(t) * std::fabs(t) * std::fabs(t));
        // Near t = 3 the weights approach -8, 36, -54 and 27, which cancel down to 1. The scale is
        // then about 27, and the margin about 2.6e-5.
        EXPECT_NEAR(sum, 1.0f, 8 * scale * 1.2e-7f) << "t = " << t;
    }
}

// In order: i above n, i below 0, n beyond the last table row, and n below 0. The result is a
// plain 0, so a caller summing weights gets no contribution from such an index.
TEST(Bernstein, UndefinedIndicesGiveZero) {
    EXPECT_EQ(Deform::Bernstein(0.5f, 4, 3), 0.0f);
    EXPECT_EQ(Deform::Bernstein(0.5f, -1, 2), 0.0f);
    EXPECT_EQ(Deform::Bernstein(0.5f, 0, 32), 0.0f);
    EXPECT_EQ(Deform::Bernstein(0.5f, 0, -3), 0.0f);
}

TEST(Binomials, TableHoldsRowsOneToThirtyOne) {
    Deform::InitBinomials();
    Deform::InitBinomials(); // a second call changes nothing
    EXPECT_TRUE(Deform::kBinomial.filled);
    EXPECT_EQ(Deform::kBinomial.value[4][2], 6);
    EXPECT_EQ(Deform::kBinomial.value[31][15], 300540195);
    EXPECT_EQ(Deform::kBinomial.value[31][31], 1);
    // Row 0 stays empty although C(0,0) is 1, so the table itself cannot supply degree 0. Cells
    // right of the diagonal are 0 as well.
    EXPECT_EQ(Deform::kBinomial.value[0][0], 0);
    EXPECT_EQ(Deform::kBinomial.value[3][4], 0);
}

TEST(Constants, FarPointIsTheStatedFloat) {
    EXPECT_EQ(Deform::kFarPoint.x, 101111113449472.0f);
    EXPECT_EQ(Deform::kFarPoint.y, 101111113449472.0f);
    // Floats of this size lie 8388608 apart, so the bit pattern states the constant more plainly
    // than a decimal does. The bounds of an empty grid carry the same pattern.
    uint32_t bits;
    std::memcpy(&bits, &Deform::kFarPoint.x, sizeof bits);
    EXPECT_EQ(bits, 0x56B7EB88u);
    EXPECT_EQ(Deform::kZeroPoint.x, 0.0f);
    EXPECT_EQ(Deform::kZeroPoint.y, 0.0f);
}

TEST(Point, Projection) {
    const TPoint p(2, 7);
    // From a, the point is (1, 5) and the line (4, 1): the dot product 9 over the squared length
    // 17.
    EXPECT_TRUE(ulp::Near(9.0f / 17.0f, p.ProjectParameter({1, 2}, {5, 3}), 0));

    // A degenerate line projects everything onto its one point.
    TPoint q(4, -3);
    // The squared length is 0 here, and the parameter must come out as 0 instead of 0 / 0.
    EXPECT_EQ(q.ProjectParameter({1, 1}, {1, 1}), 0.0f);
    q.ProjectOnto({1, 1}, {1, 1});
    EXPECT_TRUE(ulp::Near(TPoint(1, 1), q, 0));

    // Unclamped: a point beyond b projects past it.
    TPoint r(20, 5);
    // The parameter is 200 / 100 = 2, twice the way from a to b.
    r.ProjectOnto({0, 0}, {10, 0});
    EXPECT_TRUE(ulp::Near(TPoint(20, 0), r, 0));

    const TPoint s(3, 4);
    EXPECT_TRUE(ulp::Near(4.0f, s.DistanceToLine({-10, 0}, {10, 0}), 0));
    EXPECT_TRUE(ulp::Near(TPoint(3, 4), s, 0)) << "DistanceToLine leaves the point";
    EXPECT_TRUE(ulp::Near(5.0f, s.Distance({0, 0}), 0));
}

TEST(Point, Normalize) {
    TPoint p(3, 4);
    // Normalize scales the point in place and returns the length it had before.
    EXPECT_EQ(p.Normalize(), 5.0f);
    EXPECT_TRUE(ulp::Near(TPoint(0.6f, 0.8f), p, 0));
    TPoint zero(0, 0);
    // A zero vector has no direction; it stays as it is, and the returned 0 lets the caller
    // notice.
    EXPECT_EQ(zero.Normalize(), 0.0f);
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.y, 0.0f);
}

TEST(Rect, FromPointsAndInclude) {
    TRect r = TRect::FromPoints({3, 1}, {1, 2});
    EXPECT_TRUE(ulp::Near(TRect(1, 1, 3, 2), r, 0));
    r.Include({5, 0});
    EXPECT_TRUE(ulp::Near(TRect(1, 0, 5, 2), r, 0));

    // NaN: the comparisons take b for left/top and a for right/bottom, and
    // Include ignores the coordinate.
    const float nan = std::nanf("");
    // A comparison with NaN is false, so argument order decides. In x, left gets b's 2 and right
    // a's NaN; in y, top gets b's NaN and bottom a's 1.
    const TRect n = TRect::FromPoints({nan, 1}, {2, nan});
    EXPECT_EQ(n.left, 2.0f);
    EXPECT_TRUE(std::isnan(n.top));
    EXPECT_TRUE(std::isnan(n.right));
    EXPECT_EQ(n.bottom, 1.0f);
    r.Include({nan, nan});
    EXPECT_TRUE(ulp::Near(TRect(1, 0, 5, 2), r, 0));
}

TEST(Rect, HalfOpenContainsAndClosedContainsRect) {
    const TRect r(0, 0, 10, 10);
    struct {
        const char* name;
        TPoint p;
        bool inside;
    } const cases[] = {
        {"top-left corner", {0, 0}, true},       {"right edge", {10, 5}, false},      {"bottom edge", {5, 10}, false},
        {"just inside", {9.999f, 9.999f}, true}, {"left of it", {-0.001f, 5}, false},
    };
    // Left and top edges belong to the rectangle, right and bottom do not, so two abutting
    // rectangles do not both claim a point on their common edge.
    for (const auto& c : cases)
        EXPECT_EQ(r.Contains(c.p), c.inside) << c.name;
    // Containing a rectangle counts all edges as inside, so a rectangle contains itself.
    EXPECT_TRUE(r.ContainsRect(TRect(0, 0, 10, 10)));
    EXPECT_FALSE(r.ContainsRect(TRect(0, 0, 10.5f, 10)));
    EXPECT_TRUE(r.SameSize(TRect(5, 5, 15, 15)));
    EXPECT_FALSE(r.SameSize(TRect(5, 5, 15, 15.5f)));
}

TEST(Rect, PointAtInterpolatesWithoutClamping) {
    const TRect r(10, 20, 30, 60);
    // Left plus u times width: 10 + 0.5 * 20 = 20 and 20 + 0.5 * 40 = 40. With 2 for both, the
    // point lands at (50, 100), outside the rectangle.
    EXPECT_TRUE(ulp::Near(TPoint(20, 40), r.PointAt(0.5f, 0.5f), 0));
    EXPECT_TRUE(ulp::Near(TPoint(50, 100), r.PointAt(2, 2), 0));
    const TRect mirrored(5.125f, 0, 4.875f, 10);
    // Width keeps its sign, so a negative value marks a mirrored rectangle.
    EXPECT_EQ(mirrored.Width(), -0.25f);
}

TEST(SplitCurve, NamedCases) {
    const TPoint cubic[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    TPoint left[4], right[4];
    // Repeated midpoints give (0, 0.5), (0.5, 1), (1, 0.5), then (0.25, 0.75), (0.75, 0.75), then
    // (0.5, 0.75). The left piece takes the first point of each round, the right piece the last
    // ones in reverse.
    Deform::SplitCurve(0.5f, 4, cubic, left, right);
    const TPoint expectedLeft[4] = {{0, 0}, {0, 0.5f}, {0.25f, 0.75f}, {0.5f, 0.75f}};
    const TPoint expectedRight[4] = {{0.5f, 0.75f}, {0.75f, 0.75f}, {1, 0.5f}, {1, 0}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(ulp::Near(expectedLeft[k], left[k], 0)) << "left " << k;
        EXPECT_TRUE(ulp::Near(expectedRight[k], right[k], 0)) << "right " << k;
    }

    const TPoint line[2] = {{0, 0}, {4, 2}};
    // The second argument counts points, not the degree. Cutting at 1.5 makes the left piece
    // overshoot to (6, 3), and the right piece runs back from there to (4, 2).
    Deform::SplitCurve(1.5f, 2, line, left, right);
    EXPECT_TRUE(ulp::Near(TPoint(6, 3), left[1], 0)) << "extrapolated cut";
    EXPECT_TRUE(ulp::Near(TPoint(6, 3), right[0], 0));
    EXPECT_TRUE(ulp::Near(TPoint(4, 2), right[1], 0));

    const TPoint quadratic[3] = {{0, 0}, {1, 2}, {2, 0}};
    Deform::SplitCurve(0.5f, 3, quadratic, left, right);
    EXPECT_TRUE(ulp::Near(TPoint(1, 1), left[2], 0));
    EXPECT_TRUE(ulp::Near(TPoint(0.5f, 1), left[1], 0));
    EXPECT_TRUE(ulp::Near(TPoint(1.5f, 1), right[1], 0));
}

// Takes the number of control points, so the degree is count - 1. The weights are not limited to t
// within 0..1.
TPoint CurvePoint(const TPoint* p, int count, float t) {
    TPoint sum = Deform::kZeroPoint;
    for (int k = 0; k < count; ++k)
        sum += p[k] * Deform::Bernstein(t, k, count - 1);
    return sum;
}

// The two pieces, each over its own [0, 1], trace the whole curve over [0, t]
// and [t, 1].
TEST(SplitCurve, HalvesTraceTheWhole) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
    std::uniform_real_distribution<float> cut(0.05f, 0.95f);
    for (int count = 2; count <= 4; ++count) {
        for (int k = 0; k < 100; ++k) {
            TPoint curve[4], left[4], right[4];
            for (int i = 0; i < count; ++i)
                curve[i] = {coordinate(random), coordinate(random)};
            const float t = cut(random);
            Deform::SplitCurve(t, count, curve, left, right);
            for (int s = 0; s <= 16; ++s) {
                const float w = s / 16.0f;
                // With t = 0.25 and w = 0.5, the left piece is compared with the whole curve at
                // 0.125, and the right piece below at 0.625. Both sides round differently, hence a
                // distance limit instead of an exact match.
                EXPECT_TRUE(ulp::Within(CurvePoint(curve, count, t * w), CurvePoint(left, count, w), 1e-3f))
                    << "left piece, count " << count << ", t " << t << ", at " << w;
                EXPECT_TRUE(ulp::Within(CurvePoint(curve, count, t + (1 - t) * w), CurvePoint(right, count, w), 1e-3f))
                    << "right piece, count " << count << ", t " << t << ", at " << w;
            }
        }
    }
}

TEST(SplitCurve, OutputMayAliasInput) {
    TPoint curve[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    TPoint right[4];
    // The left piece overwrites the input, including the end point (1, 0) that the right piece
    // still needs.
    Deform::SplitCurve(0.5f, 4, curve, curve, right);
    EXPECT_TRUE(ulp::Near(TPoint(0.5f, 0.75f), curve[3], 0));
    EXPECT_TRUE(ulp::Near(TPoint(1, 0), right[3], 0));
}

TEST(ElevateQuadratic, SameCurveInCubicForm) {
    // The array must have room for four points. The last one is output, so its 99s must vanish.
    TPoint p[4] = {{0, 0}, {3, 3}, {6, 0}, {99, 99}};
    Deform::ElevateQuadratic(p);
    // The ends are kept, and the inner points are (q0 + 2 * q1) / 3 = (2, 2) and (2 * q1 + q2) / 3
    // = (4, 2).
    const TPoint expected[4] = {{0, 0}, {2, 2}, {4, 2}, {6, 0}};
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(ulp::Near(expected[k], p[k], 2)) << "point " << k;
    const TPoint quadratic[3] = {{0, 0}, {3, 3}, {6, 0}};
    for (int s = 0; s <= 8; ++s)
        EXPECT_TRUE(ulp::Within(CurvePoint(quadratic, 3, s / 8.0f), CurvePoint(p, 4, s / 8.0f), 1e-5f));
}

} // namespace
