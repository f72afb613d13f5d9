// A whole frame's shards by band of kRowBand output rows, so that one pass of
// the workers draws the frame.
//
// Every patch is subdivided and arranged on its own (on any thread), and
// notes for each band it reaches which of its shards reach into it, in the
// list's order. A band then clears its rows and draws patch after patch in
// the grid's order, each patch's shards in their sorted order: every pixel
// sees the very sequence of writes of a render patch by patch after a clear,
// so the frame is byte-identical for any number of workers. The clear of a
// band just before its drawing finds the rows in the cache, so the output is
// written to memory once; nearest, on more than one worker, draws each band
// in rows of the worker's own and streams them out, so that no output line
// is read from memory before it is written either.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "deform/progress.h"
#include "deform/raster.h"
#include "deform/shard.h"
#include "deform/shard_renderer.h"

namespace Deform {

// One patch's shards, and for each band they reach the indices of those that
// reach into it. Kept from frame to frame, so that a patch's storage is
// allocated once; on a cache line of its own, so that workers arranging
// neighbouring patches do not write into each other's line.
struct alignas(64) TPatchShards {
    TPatchShards() : shards(0) {}

    // After the list is arranged; the renderer's clip decides the rows.
    void Bin(const TShardRenderer& renderer);
    int32_t BandsReached() const { return endBand - firstBand; }

    TShardList shards;
    int32_t firstBand = 0;
    int32_t endBand = 0;         // past the last band reached
    std::vector<int32_t> starts; // per band reached, then the end: offsets into order
    std::vector<int32_t> order;  // indices into shards.items

private:
    // Each shard's first and last band, and each band's next place, while binning.
    std::vector<int32_t> from, to, fill;
};

class TFrameBands {
public:
    // The output's rows in bands; patches[0 .. count) binned and borrowed.
    TFrameBands(TPatchShards* patches, int32_t count, int32_t rows);

    int32_t BandCount() const { return bandCount; }
    // The band's rows cleared, then drawn; the renderer must be able to render.
    // With a buffer (kRowBand rows of its own, bufferRowBytes apart, each as
    // wide as the output's pixels, cleared; only where the renderer
    // DrawsRowsInto) the band is drawn there, in the cache, then streamed
    // out: each output line is written to memory once and never read from it
    // first. Each row of the buffer is cleared again as soon as it is out, while
    // it is still in the cache, so the buffer is left as it came.
    void DrawBand(TShardRenderer& renderer, TRaster& output, int32_t band, uint8_t* buffer = nullptr,
                  intptr_t bufferRowBytes = 0) const;

    // Resets the shared band counter of the next pass.
    void PreparePass() { nextBand.store(0, std::memory_order_relaxed); }
    // Worker `worker` of `workers` takes bands from the shared counter until
    // none is left and draws them. Its progress share is the frame's shards
    // worker, worker + workers, ...: CheckAbort then Step for each, spread over the bands
    // as they are done (on one thread, one call each per shard, as a render
    // patch by patch made them). After a non-zero
    // result the worker goes on clearing the bands it takes without drawing
    // them, so that no row keeps what the output held before; the first such
    // result is returned. Bands are only cleared when the renderer cannot
    // render.
    int32_t Pass(TShardRenderer& renderer, TRaster& output, TProgress* progress, int32_t worker, int32_t workers);
    // Clears the bands no worker has taken yet: after a failure that left Pass.
    void ClearRest(TRaster& output);

private:
    void ClearBand(TRaster& output, int32_t band) const;

    TPatchShards* patches;
    int32_t patchCount;
    int32_t rows;
    int32_t bandCount;
    int64_t shardCount = 0;
    std::vector<int32_t> starts;  // per band, then the end: offsets into patchOf
    std::vector<int32_t> patchOf; // patch indices, in the grid's order within a band
    // On a cache line of its own: taking a band does not evict what the drawing reads.
    alignas(64) std::atomic<int32_t> nextBand{0};
    [[maybe_unused]] char pad[64 - sizeof(std::atomic<int32_t>)];
};

} // namespace Deform
