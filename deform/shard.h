// Shards: triangles of a subdivided patch, each vertex pairing an output
// position with the source position that maps there, and the list that owns
// them, orders them for rendering and grows anti-aliasing fringes.
#pragma once

#include <cmath>
#include <cstdint>

#include "deform/geometry.h"

namespace Deform {

struct TShardVertex {
    float x;  // output-buffer pixels
    float y;  // grows downwards
    float sx; // source-raster pixels that map to (x, y)
    float sy;
};

// Shard edges on the patch's source boundary. Shard A (top-left, top-right,
// bottom-right) carries top (vertex 0 to 1) and right (1 to 2); shard B
// (top-left, bottom-right, bottom-left) bottom (1 to 2) and left (2 to 0).
enum : int32_t { kEdgeLeft = 1, kEdgeRight = 2, kEdgeTop = 4, kEdgeBottom = 8 };

constexpr int32_t kListGrowth = 200; // minimum capacity and growth step of a list
constexpr float kFringeWidth = 2.0f; // output pixels a fringe reaches past a boundary edge
// Coordinates beyond this (or not finite) are not rendered: the renderers skip
// such shards, and subdivision does not split such pieces any further.
constexpr float kMaxCoordinate = 1e7f;
// A coordinate within kMaxCoordinate; false for NaN.
inline bool IsSane(float value) { return std::fabs(value) <= kMaxCoordinate; }

struct TShard {
    TShard(const TShardVertex& a, const TShardVertex& b, const TShardVertex& c, int flags);

    TShardVertex vertices[3]; // indices wrap around
    int32_t topIndex;         // smallest y, the lowest index on ties
    // Edges a scan enters, 3. A scan counts down its own copy, so the shard
    // itself is never changed by rendering.
    int32_t edgesLeft;
    bool frontFacing; // not turned over by the deformation
    // Every coordinate finite and within kMaxCoordinate: only such shards are rendered.
    bool renderable;
    int32_t boundaryFlags;
    float sortKey; // distance of the source centroid from the source origin
    // When renderable, the first and last output rows whose centre lines the
    // shard covers, before any clip; found once here, since every band a
    // shard reaches asks for them again.
    int32_t firstRow;
    int32_t lastRow;
};

// Front-facing before turned-over shards, then nearer the source origin
// first; -1, 0 or 1. A NaN key sorts after every number, so the order stays
// consistent whatever the coordinates.
int CompareForRendering(const TShard& a, const TShard& b);

class TShardList {
public:
    explicit TShardList(int initialCapacity);
    TShardList(const TShardList&) = delete;
    TShardList& operator=(const TShardList&) = delete;
    virtual ~TShardList();

    // The list takes ownership, also when growing fails (s is then deleted
    // and the failure propagates).
    void Add(TShard* s);
    // Deletes every shard; keeps the array.
    void Clear();
    void SortForRendering();
    void AddEdgeFringes();

    int32_t count;
    int32_t capacity;
    TShard** items;
};

} // namespace Deform
