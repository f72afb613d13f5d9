/*
 * Builds triangles with the facts a scan needs worked out once, and keeps them in a list that can
 * be refilled without new memory. Emplace constructs each shard in a block that never moves, while
 * items holds pointers in list order, so sorting and growing shift pointers only. Boundary flags
 * decide where AddEdgeFringes appends extra triangles; KeepBoundaryFlags has to run before it to
 * have a say, and sorting after it to put the fringes in order.
 */
#include "deform/shard.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <type_traits>

namespace Deform {

TShard::TShard(const TShardVertex& a, const TShardVertex& b, const TShardVertex& c, int flags)
    : vertices{a, b, c}, topIndex(0), edgesLeft(3), frontFacing(false), renderable(true), boundaryFlags(flags),
      sortKey(0.0f), firstRow(0), lastRow(-1) {
    // Strict comparisons keep the lowest index on ties. The other two vertices are then taken in
    // cyclic order, which preserves the winding.
    if (vertices[1].y < vertices[0].y) topIndex = 1;
    if (vertices[2].y < vertices[topIndex].y) topIndex = 2;
    const TShardVertex& top = vertices[topIndex];
    const TShardVertex& next = vertices[(topIndex + 1) % 3];
    const TShardVertex& prev = vertices[(topIndex + 2) % 3];
    const float d1x = next.x - top.x;
    const float d1y = next.y - top.y;
    const float d2x = prev.x - top.x;
    const float d2y = prev.y - top.y;
    // With y growing downwards, (0,0), (10,0), (10,10) gives 10 * 10 - 0 * 10 = 100, front-facing;
    // swapping the last two gives -100. A shard without area counts as front-facing.
    const float cross = d1x * d2y - d1y * d2x;
    frontFacing = cross >= 0.0f; // false for NaN
    const float cx = (0.0f + a.sx + b.sx + c.sx) / 3.0f;
    const float cy = (0.0f + a.sy + b.sy + c.sy) / 3.0f;
    sortKey = TPoint(cx, cy).Distance(TPoint(0.0f, 0.0f));
    for (const TShardVertex& v : vertices)
        renderable = renderable && IsSane(v.x) && IsSane(v.y) && IsSane(v.sx) && IsSane(v.sy);
    // The coordinate limit also keeps the casts within int32_t. Other shards keep the empty range
    // 0 to -1.
    if (renderable) {
        const float bottomY = std::max(std::max(vertices[0].y, vertices[1].y), vertices[2].y);
        // Row r has its centre line at r + 0.5. A shard from y = 2 to 5 covers rows ceil(1.5) = 2
        // to floor(5.5) - 1 = 4; one from 2.6 to 3.4 crosses no centre line and gets 3 to 2, an
        // empty range.
        firstRow = static_cast<int32_t>(std::ceil(top.y - 0.5f));
        lastRow = static_cast<int32_t>(std::floor(bottomY + 0.5f)) - 1;
    }
}

int CompareForRendering(const TShard& a, const TShard& b) {
    if (a.frontFacing != b.frontFacing) return a.frontFacing ? -1 : 1;
    const bool aNaN = std::isnan(a.sortKey);
    const bool bNaN = std::isnan(b.sortKey);
    // Two NaN keys compare equal, which std::sort needs for a consistent order.
    if (aNaN || bNaN) return aNaN == bNaN ? 0 : (aNaN ? 1 : -1);
    if (a.sortKey < b.sortKey) return -1;
    if (b.sortKey < a.sortKey) return 1;
    return 0;
}

TShardList::TShardList(int initialCapacity)
    : count(0), capacity(std::max(initialCapacity, kListGrowth)), items(new TShard*[capacity]) {}

static_assert(std::is_trivially_destructible_v<TShard>, "a list forgets its shards without destroying them");

TShardList::~TShardList() { delete[] items; }

// Makes room but counts nothing; Emplace advances count and blockUsed once the shard is built, so
// a failed allocation leaves the listed shards intact.
TShard* TShardList::Reserve() {
    if (count == capacity) {
        const int32_t grown = capacity + kListGrowth;
        TShard** larger = new TShard*[grown];
        std::copy(items, items + count, larger);
        delete[] items;
        items = larger;
        capacity = grown;
    }
    // After Clear this walks through the blocks already held; only when they run out is another
    // made, with room for 8, 16, 32 and so on up to 1024 shards.
    if (block < blocks.size() && blockUsed == blocks[block].room) {
        ++block;
        blockUsed = 0;
    }
    if (block == blocks.size()) {
        const int32_t more = blocks.empty() ? kFirstBlockShards : std::min(2 * blocks.back().room, kLargestBlockShards);
        blocks.reserve(blocks.size() + 1);
        blocks.push_back(
            {std::make_unique_for_overwrite<unsigned char[]>(static_cast<size_t>(more) * sizeof(TShard)), more});
        room += more;
    }
    static_assert(alignof(TShard) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return reinterpret_cast<TShard*>(blocks[block].bytes.get()) + blockUsed;
}

// The copy is rebuilt from the vertices and boundary flags, so the derived fields are computed
// afresh. s must come from new and not be null.
void TShardList::Add(TShard* s) {
    const std::unique_ptr<TShard> owned(s);
    Emplace(owned->vertices[0], owned->vertices[1], owned->vertices[2], owned->boundaryFlags);
}

void TShardList::Emplace(const TShardVertex& a, const TShardVertex& b, const TShardVertex& c, int flags) {
    TShard* place = Reserve();
    items[count++] = new (place) TShard(a, b, c, flags);
    ++blockUsed;
}

// The next Emplace overwrites the old shards in place, so pointers to them must not be kept across
// this call.
void TShardList::Clear() {
    count = 0;
    block = 0;
    blockUsed = 0;
}

void TShardList::SortForRendering() {
    std::sort(items, items + count, [](const TShard* a, const TShard* b) { return CompareForRendering(*a, *b) < 0; });
}

namespace {

struct TFringeRule {
    int32_t flag;
    int quad[4];  // vertex copied into Q0..Q3
    int moved[2]; // the two quad corners pushed outwards
    int p;        // vertex on the edge
    int q;        // the shard's opposite vertex
    bool axisX;   // the source axis that continues: sx, else sy
};

// Each quad runs top-left, top-right, bottom-right, bottom-left, two corners staying on the edge
// and two moving out, so fringes wind the same way as the shard. For the right edge, corners 1 and
// 2 move along the direction from vertex 0 to vertex 1.
constexpr TFringeRule kFringeRules[] = {
    {kEdgeLeft, {0, 0, 2, 2}, {0, 3}, 2, 1, true},
    {kEdgeRight, {1, 1, 2, 2}, {1, 2}, 1, 0, true},
    {kEdgeTop, {0, 1, 1, 0}, {0, 1}, 1, 2, false},
    {kEdgeBottom, {2, 1, 1, 2}, {3, 2}, 2, 0, false},
};

} // namespace

void TShardList::KeepBoundaryFlags(int32_t edges) {
    for (int32_t i = 0; i < count; ++i)
        if (items[i]) items[i]->boundaryFlags &= edges;
}

void TShardList::AddEdgeFringes() {
    const int32_t n = count; // fringes appended meanwhile are not visited
    for (int32_t i = 0; i < n; ++i) {
        for (const TFringeRule& rule : kFringeRules) {
            const TShard& s = *items[i]; // re-read: Add may move the array
            if (!(s.boundaryFlags & rule.flag)) continue;
            const TShardVertex* v = s.vertices;
            TShardVertex quad[4] = {v[rule.quad[0]], v[rule.quad[1]], v[rule.quad[2]], v[rule.quad[3]]};
            const TShardVertex& p = v[rule.p];
            const TShardVertex& q = v[rule.q];
            TPoint d(p.x - q.x, p.y - q.y);
            const float len = d.Normalize();
            // Coincident vertices give no direction to push in, and len divides below.
            if (len == 0.0f) continue;
            // The source coordinate moves at the shard's own rate: if p and q are 10 output pixels
            // and 20 source pixels apart, k is 0.2 and a 2-pixel push shifts the source by 4.
            const float k = kFringeWidth / len;
            const float shift = rule.axisX ? k * (p.sx - q.sx) : k * (p.sy - q.sy);
            for (int m : rule.moved) {
                quad[m].x += kFringeWidth * d.x;
                quad[m].y += kFringeWidth * d.y;
                (rule.axisX ? quad[m].sx : quad[m].sy) += shift;
            }
            // Flag 0 keeps a fringe from growing fringes of its own. The shard's flags stay set,
            // so a second call would append the same fringes again.
            Emplace(quad[0], quad[2], quad[3], 0);
            Emplace(quad[0], quad[1], quad[2], 0);
        }
    }
}

} // namespace Deform
