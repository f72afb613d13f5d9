#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "renderer_fixture.h"

using Deform::TShard;
using Deform::TShardList;
using fixture::V;

namespace {

TEST(Shard, TopIndexFacingAndSortKey) {
    struct Case {
        const char* name;
        Deform::TShardVertex a, b, c;
        int topIndex;
        bool frontFacing;
    } const cases[] = {
        {"tie between 0 and 1", V(0, 0), V(1, 0), V(1, 1), 0, true},
        {"turned over", V(0, 0), V(1, 1), V(1, 0), 0, false},
        {"top is vertex 2", V(0, 5), V(3, 4), V(1, 2), 2, false},
        {"top is vertex 1", V(0, 5), V(3, 1), V(4, 6), 1, true},
        {"NaN", V(0, 0), V(NAN, 1), V(1, 0), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TShard s(c.a, c.b, c.c, 0);
        EXPECT_EQ(s.topIndex, c.topIndex);
        EXPECT_EQ(s.frontFacing, c.frontFacing);
        EXPECT_EQ(s.edgesLeft, 3);
    }
    const TShard keyed(V(0, 0, 0, 0), V(1, 0, 3, 0), V(1, 1, 0, 3), 5);
    EXPECT_FLOAT_EQ(keyed.sortKey, std::sqrt(2.0f));
    EXPECT_EQ(keyed.boundaryFlags, 5);
}

TEST(ShardList, CapacityGrowsBy200AndKeepsOrder) {
    EXPECT_EQ(TShardList(0).capacity, 200);
    EXPECT_EQ(TShardList(150).capacity, 200);
    EXPECT_EQ(TShardList(500).capacity, 500);
    TShardList list(0);
    for (int i = 0; i < 201; ++i)
        list.Add(new TShard(V(0, 0, static_cast<float>(i)), V(1, 0), V(0, 1), 0));
    EXPECT_EQ(list.capacity, 400);
    ASSERT_EQ(list.count, 201);
    for (int i = 0; i < 201; ++i)
        ASSERT_EQ(list.items[i]->vertices[0].sx, static_cast<float>(i));
    list.Clear();
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.capacity, 400);
}

// A list filled past several of its blocks, cleared and filled again: every
// shard keeps its own values, and the second filling needs no more storage.
TEST(ShardList, ARefilledListKeepsEveryShardInTheStorageItHas) {
    TShardList list(0);
    int64_t room = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 700; ++i)
            list.Emplace(V(0, 0, static_cast<float>(i + round)), V(1, 0), V(0, 1), 0);
        ASSERT_EQ(list.count, 700);
        for (int i = 0; i < 700; ++i)
            ASSERT_EQ(list.items[i]->vertices[0].sx, static_cast<float>(i + round)) << i;
        if (round == 0)
            room = list.Room();
        else
            EXPECT_EQ(list.Room(), room);
        list.Clear();
    }
}

// Front-facing shards first, then nearer the source origin; NaN keys last
// within their group, so the order is a strict weak one whatever the input.
TEST(ShardList, SortPutsFrontFacingFirstThenNearerOrigin) {
    TShardList list(0);
    const auto add = [&](float s, bool front) {
        const float sx = s * 3.0f; // centroid (s, 0) from (0, 0), (3s, 0), (0, 0)
        if (front)
            list.Add(new TShard(V(0, 0, 0, 0), V(1, 0, sx, 0), V(1, 1, 0, 0), 0));
        else
            list.Add(new TShard(V(0, 0, 0, 0), V(1, 1, sx, 0), V(1, 0, 0, 0), 0));
    };
    add(5, false);
    add(NAN, true);
    add(2, true);
    add(9, true);
    add(1, false);
    add(4, true);
    list.SortForRendering();
    const struct {
        float key;
        bool front;
    } expected[] = {{2, true}, {4, true}, {9, true}, {NAN, true}, {1, false}, {5, false}};
    ASSERT_EQ(list.count, 6);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list.items[i]->frontFacing, expected[i].front);
        if (std::isnan(expected[i].key))
            EXPECT_TRUE(std::isnan(list.items[i]->sortKey));
        else
            EXPECT_FLOAT_EQ(list.items[i]->sortKey, expected[i].key);
    }
}

TEST(ShardList, LeftFringeContinuesTheSourceBeyondTheEdge) {
    TShardList list(0);
    // Vertex 1 to vertex 2 runs from (10, 20) to (6, 20), source x 40 to 20.
    list.Add(new TShard(V(6, 10, 20, 5), V(10, 20, 40, 5), V(6, 20, 20, 5), Deform::kEdgeLeft));
    list.AddEdgeFringes();
    ASSERT_EQ(list.count, 3);
    // Quad: Q0 = V0 and Q3 = V2 moved 2 pixels along V1 -> V2, source x by 2 / 4 x 20 = 10 less.
    const TShard& first = *list.items[1];  // (Q0, Q2, Q3)
    const TShard& second = *list.items[2]; // (Q0, Q1, Q2)
    EXPECT_FLOAT_EQ(first.vertices[0].x, 4.0f);
    EXPECT_FLOAT_EQ(first.vertices[0].y, 10.0f);
    EXPECT_FLOAT_EQ(first.vertices[0].sx, 10.0f);
    EXPECT_FLOAT_EQ(first.vertices[1].x, 6.0f); // Q2 = V2, not moved
    EXPECT_FLOAT_EQ(first.vertices[1].sx, 20.0f);
    EXPECT_FLOAT_EQ(first.vertices[2].x, 4.0f);
    EXPECT_FLOAT_EQ(first.vertices[2].y, 20.0f);
    EXPECT_FLOAT_EQ(first.vertices[2].sx, 10.0f);
    EXPECT_FLOAT_EQ(second.vertices[1].x, 6.0f); // Q1 = V0, not moved
    EXPECT_EQ(first.boundaryFlags, 0);
    EXPECT_EQ(second.boundaryFlags, 0);
}

TEST(ShardList, FringesFollowFlagOrderSkipDegenerateSidesAndAreNotRevisited) {
    TShardList list(0);
    const int all = Deform::kEdgeLeft | Deform::kEdgeRight | Deform::kEdgeTop | Deform::kEdgeBottom;
    list.Add(new TShard(V(0, 0, 0, 0), V(8, 0, 8, 0), V(8, 8, 8, 8), all));
    // Vertex 2 on vertex 1: its left side (from V1 to V2) has no direction.
    list.Add(new TShard(V(0, 0, 0, 0), V(4, 4, 4, 4), V(4, 4, 4, 4), Deform::kEdgeLeft));
    list.AddEdgeFringes();
    ASSERT_EQ(list.count, 2 + 8);
    // Left fringe first: its moved corner Q0 goes 2 pixels along V1 -> V2, down.
    EXPECT_FLOAT_EQ(list.items[2]->vertices[0].y, 2.0f);
    // Then right (along V0 -> V1: right), top (V2 -> V1: up), bottom (V0 -> V2: diagonal).
    EXPECT_FLOAT_EQ(list.items[4]->vertices[1].x, 10.0f); // (Q0, Q2, Q3): Q2 moved
    EXPECT_FLOAT_EQ(list.items[6]->vertices[0].y, -2.0f);
    EXPECT_GT(list.items[8]->vertices[2].x, 8.0f); // Q3 moved along the diagonal
    for (int i = 2; i < list.count; ++i)
        EXPECT_EQ(list.items[i]->boundaryFlags, 0);
}

} // namespace
