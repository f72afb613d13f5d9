// Shards: triangles of a subdivided patch, each vertex pairing an output
// position with the source position that maps there, and the list that owns
// them, orders them for rendering and grows anti-aliasing fringes.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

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

// The shards live in blocks the list keeps: a list cleared and filled again
// (a patch's list, frame after frame) allocates nothing once it has held as
// many, and a whole list is given up in a few frees, not one per shard.
class TShardList {
public:
    explicit TShardList(int initialCapacity);
    TShardList(const TShardList&) = delete;
    TShardList& operator=(const TShardList&) = delete;
    virtual ~TShardList();

    // The list keeps a copy of *s and deletes s, also when growing fails
    // (the failure then propagates).
    void Add(TShard* s);
    // A new shard at the end, made in the list's own storage.
    void Emplace(const TShardVertex& a, const TShardVertex& b, const TShardVertex& c, int flags);
    // Forgets every shard; keeps the array and the storage.
    void Clear();
    // Shards the storage holds room for.
    int64_t Room() const { return room; }
    void SortForRendering();
    void AddEdgeFringes();
    // Keeps only the boundary flags in `edges` (kEdgeLeft...): a patch's
    // edges on the grid's outline, the only ones that grow fringes. A fringe
    // over an edge a neighbour shares would draw over the neighbour's pixels
    // with this patch's plane carried past its edge, off the curved surface.
    void KeepBoundaryFlags(int32_t edges);

    int32_t count;
    int32_t capacity;
    TShard** items;

private:
    // The first block's room; each further block has twice the room of the
    // one before, up to the largest, so that a list of a few shards keeps
    // them close together and a long one makes few blocks.
    static constexpr int32_t kFirstBlockShards = 8;
    static constexpr int32_t kLargestBlockShards = 1024;
    struct TBlock {
        std::unique_ptr<unsigned char[]> bytes;
        int32_t room;
    };
    // Room for one more item, and its place in the storage.
    TShard* Reserve();

    std::vector<TBlock> blocks;
    int64_t room = 0;      // the blocks' room, all together
    size_t block = 0;      // the block the next shard goes into
    int32_t blockUsed = 0; // shards in it since the last Clear
};

} // namespace Deform
