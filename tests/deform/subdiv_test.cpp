#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "renderer_fixture.h"
#include "ulp.h"

using Deform::TDeform;
using Deform::TPoint;
using Deform::TRect;
using Deform::TShardList;
using Deform::TSubdivDeform;

namespace {

TDeform Bilinear(const TPoint& tl, const TPoint& tr, const TPoint& bl, const TPoint& br, float tolerance) {
    TDeform d(TRect(0, 0, 10, 10), 2, 2);
    d.points[0][0] = tl;
    d.points[0][1] = tr;
    d.points[1][0] = bl;
    d.points[1][1] = br;
    d.tolerance = tolerance;
    return d;
}

void Build(const TDeform& d, TShardList& list) {
    TSubdivDeform piece(d);
    piece.UpdateFlatness(0);
    piece.UpdateFlatness(1);
    piece.BuildShards(list, 0, 0);
}

TEST(Subdiv, ParallelogramGivesTwoShardsWithTheirBoundaryFlags) {
    TShardList list(0);
    Build(Bilinear({0, 0}, {10, 2}, {3, 8}, {13, 10}, 0.5f), list);
    ASSERT_EQ(list.count, 2);
    const Deform::TShard& a = *list.items[0];
    const Deform::TShard& b = *list.items[1];
    EXPECT_EQ(a.boundaryFlags, Deform::kEdgeRight | Deform::kEdgeTop);
    EXPECT_EQ(b.boundaryFlags, Deform::kEdgeLeft | Deform::kEdgeBottom);
    // A = (top-left, top-right, bottom-right), B = (top-left, bottom-right, bottom-left).
    EXPECT_EQ(a.vertices[1].x, 10.0f);
    EXPECT_EQ(a.vertices[1].sx, 10.0f);
    EXPECT_EQ(a.vertices[1].sy, 0.0f);
    EXPECT_EQ(b.vertices[2].x, 3.0f);
    EXPECT_EQ(b.vertices[2].sy, 10.0f);
}

// Every piece of a trapezoid ends with its parallel sides within 2 x tolerance,
// and only shards on the source boundary carry flags.
TEST(Subdiv, TrapezoidSplitsUntilEvenAndFlagsOnlyTheBoundary) {
    const float tolerance = 0.5f;
    TShardList list(0);
    Build(Bilinear({0, 0}, {10, 0}, {-4, 10}, {14, 10}, tolerance), list);
    ASSERT_GT(list.count, 2);
    for (int i = 0; i < list.count; ++i) {
        const Deform::TShard& s = *list.items[i];
        const int flags = s.boundaryFlags;
        // Shard A's top edge runs from vertex 0 to 1; B's bottom edge from 1 to 2.
        if (flags & Deform::kEdgeTop) {
            EXPECT_EQ(s.vertices[1].sy, 0.0f);
        }
        if (flags & Deform::kEdgeRight) {
            EXPECT_EQ(s.vertices[1].sx, 10.0f);
        }
        if (flags & Deform::kEdgeBottom) {
            EXPECT_EQ(s.vertices[2].sy, 10.0f);
        }
        if (flags & Deform::kEdgeLeft) {
            EXPECT_EQ(s.vertices[2].sx, 0.0f);
        }
        if (i % 2 == 0) {
            // A piece's top edge (A: 0 to 1) against its bottom edge (B's 2 to 1).
            const Deform::TShard& b = *list.items[i + 1];
            const float top = std::hypot(s.vertices[1].x - s.vertices[0].x, s.vertices[1].y - s.vertices[0].y);
            const float bottom = std::hypot(b.vertices[1].x - b.vertices[2].x, b.vertices[1].y - b.vertices[2].y);
            EXPECT_LE(std::fabs(top - bottom), 2 * tolerance) << "piece " << i / 2;
        }
    }
}

TEST(Subdiv, StraightLineNeedsEvenSpacing) {
    TDeform d(TRect(0, 0, 3, 1), 4, 2);
    const float xs[4] = {0, 1, 2.9f, 3};
    for (int c = 0; c < 4; ++c) {
        d.points[0][c] = TPoint(xs[c], 0);
        d.points[1][c] = TPoint(static_cast<float>(c), 1);
    }
    d.tolerance = 0.5f;
    const TSubdivDeform piece(d);
    EXPECT_FALSE(piece.IsLineStraight(0, 0));
    EXPECT_TRUE(piece.IsLineStraight(0, 1));
}

TEST(Subdiv, SplitInterpolatesSourceAndSnapsOntoStraightEdges) {
    TDeform d(TRect(2, 4, 12, 8), 4, 4);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            d.points[r][c] = TPoint(10.0f * c / 3.0f + (r == 3 ? 0.7f * c * (3 - c) : 0.0f), 1.3f * r + 0.1f * c);
    d.tolerance = 0.5f;
    TSubdivDeform piece(d);
    piece.firstRowStraight = true;
    TSubdivDeform* first = nullptr;
    TSubdivDeform* second = nullptr;
    piece.Split(0, first, second, 0.5f);
    const std::unique_ptr<TSubdivDeform> left(first), right(second);
    EXPECT_EQ(left->corners[2].sx, 7.0f);
    EXPECT_EQ(left->corners[3].sx, 7.0f);
    EXPECT_EQ(right->corners[0].sx, 7.0f);
    // The top corner lies on the line through the parent's top corners.
    const TPoint a(piece.corners[0].x, piece.corners[0].y), b(piece.corners[2].x, piece.corners[2].y);
    const TPoint top(left->corners[2].x, left->corners[2].y);
    EXPECT_LT(top.DistanceToLine(a, b), 1e-5f);
    EXPECT_FALSE(left->lastColumnStraight);
    EXPECT_FALSE(right->firstColumnStraight);
}

// A patch whose rows are straight and even but whose columns bend is split
// across the columns only: every shard spans the whole width.
TEST(Subdiv, SplitsOnlyTheDirectionThatIsNotFlat) {
    TDeform d(TRect(0, 0, 30, 30), 4, 4);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            d.points[r][c] = TPoint(10.0f * c + (r == 1 || r == 2 ? 6.0f : 0.0f), 10.0f * r);
    d.tolerance = 0.5f;
    TShardList list(0);
    Build(d, list);
    ASSERT_GT(list.count, 2);
    for (int i = 0; i < list.count; i += 2) {
        EXPECT_EQ(list.items[i]->vertices[0].sx, 0.0f);
        EXPECT_EQ(list.items[i]->vertices[1].sx, 30.0f);
    }
}

// Far from the origin float rounding keeps the spacing tests from ever
// passing at a small tolerance; points that are not numbers, or beyond any
// frame, make no sense to split. Each ends in a modest number of shards.
TEST(Subdiv, HugeAndNonFiniteCoordinatesEndInShards) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        float offset; // of the whole patch
        TPoint point; // replaces control point [1][2] unless NaN
    } cases[] = {
        {"offset 5e6", 5e6f, {NAN, NAN}}, {"offset 9.9e6", 9.9e6f, {NAN, NAN}}, {"point 1e30", 0, {1e30f, -1e30f}},
        {"point infinite", 0, {inf, 3}},  {"point -infinite", 0, {-inf, -inf}}, {"point NaN", 0, {NAN, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TDeform d(TRect(0, 0, 30, 30), 4, 4);
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) {
                const float bulge = (r == 1 || r == 2) ? 1.3f : 0.0f;
                const float lean = (k == 1 || k == 2) ? 0.7f * r : 0.0f;
                d.points[r][k] = TPoint(c.offset + 10.0f * k + bulge, c.offset + 10.0f * r + lean);
            }
        if (!std::isnan(c.point.x) || !std::isnan(c.point.y)) d.points[1][2] = c.point;
        d.tolerance = 0.25f;
        TShardList list(0);
        Build(d, list);
        EXPECT_GE(list.count, 2);
        EXPECT_LE(list.count, 1 << 16);
    }
}

TEST(Subdiv, FindParametersOutsideTheControlBounds) {
    TSubdivDeform piece(Bilinear({0, 0}, {10, 0}, {0, 10}, {10, 10}, 0.5f));
    float u = 0, v = 0;
    EXPECT_FALSE(piece.FindParameters(TPoint(20, 5), u, v));
    EXPECT_EQ(u, -1.0f);
    EXPECT_EQ(v, -1.0f);
    EXPECT_TRUE(piece.FindParameters(TPoint(2.6f, 7.3f), u, v));
    EXPECT_NEAR(u, 0.26f, 0.05f);
    EXPECT_NEAR(v, 0.73f, 0.05f);
}

// A point the piece covers gives its own source position at distance 0; one
// beyond it, the source of the nearest point on the boundary, at its distance.
TEST(Subdiv, FindSourcePointInsideAndBeyondThePiece) {
    const TSubdivDeform piece(Bilinear({0, 0}, {10, 0}, {0, 10}, {10, 10}, 0.5f));
    float distance = -1;
    const TPoint inside = piece.FindSourcePoint(TPoint(2.6f, 7.3f), distance);
    EXPECT_EQ(distance, 0.0f);
    EXPECT_NEAR(inside.x, 2.6f, 0.5f);
    EXPECT_NEAR(inside.y, 7.3f, 0.5f);
    struct Case {
        const char* name;
        TPoint p, source;
        float distance;
    } const cases[] = {
        {"right", {20, 5}, {10, 5}, 10},
        {"above", {2.5f, -4}, {2.5f, 0}, 4},
        {"below left", {-3, 14}, {0, 10}, 5},
    };
    for (const Case& c : cases) {
        const TPoint s = piece.FindSourcePoint(c.p, distance);
        EXPECT_NEAR(distance, c.distance, 1e-4f) << c.name;
        EXPECT_NEAR(s.x, c.source.x, 1e-4f) << c.name;
        EXPECT_NEAR(s.y, c.source.y, 1e-4f) << c.name;
    }
}

} // namespace
