#include "deform/frame_bands.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

namespace Deform {

void TPatchShards::Bin(const TShardRenderer& renderer) {
    // Counted first, then placed, in arrays kept from the patch's last frame.
    from.resize(static_cast<size_t>(shards.count));
    to.resize(static_cast<size_t>(shards.count));
    int32_t lowest = INT32_MAX, highest = -1;
    for (int32_t k = 0; k < shards.count; ++k) {
        int first, last;
        if (shards.items[k] && renderer.RowsOf(*shards.items[k], first, last) && first >= 0) {
            from[k] = first / kRowBand;
            to[k] = last / kRowBand;
            lowest = std::min(lowest, from[k]);
            highest = std::max(highest, to[k]);
        } else {
            // The arrays may still hold an earlier frame's values. A range that ends before it
            // starts makes both loops below skip the shard without another test.
            from[k] = 0;
            to[k] = -1;
        }
    }
    starts.clear();
    order.clear();
    // If no shard reached a row, lowest is still INT32_MAX and highest -1. Equal bounds then keep
    // every band from looking into the empty starts.
    if (highest < lowest) {
        firstBand = endBand = 0;
        return;
    }
    firstBand = lowest;
    endBand = highest + 1;
    // Counts are entered one slot late, so that the running sum leaves each band's start in its
    // own slot: two bands with 2 and 3 entries give 0, 2, 3 and then 0, 2, 5.
    starts.assign(static_cast<size_t>(endBand - firstBand + 1), 0);
    for (int32_t k = 0; k < shards.count; ++k)
        for (int32_t b = from[k]; b <= to[k]; ++b)
            ++starts[static_cast<size_t>(b - firstBand + 1)];
    for (size_t b = 1; b < starts.size(); ++b)
        starts[b] += starts[b - 1];
    order.resize(static_cast<size_t>(starts.back()));
    // A moving copy of the starts, advanced by each placement, so that starts itself stays valid
    // for drawing.
    fill.assign(starts.begin(), starts.end() - 1);
    // Going through k in rising order keeps the list's order within each band. A shard that spans
    // bands 3 to 5 is entered three times.
    for (int32_t k = 0; k < shards.count; ++k)
        for (int32_t b = from[k]; b <= to[k]; ++b)
            order[static_cast<size_t>(fill[static_cast<size_t>(b - firstBand)]++)] = k;
}

// The band count is rounded up, so the last band may hold fewer rows: if kRowBand were 16, 100
// rows would make 7 bands, the last of 4 rows.
TFrameBands::TFrameBands(TPatchShards* patches_, int32_t count, int32_t rows_)
    : patches(patches_), patchCount(count), rows(std::max(rows_, 0)),
      bandCount((std::max(rows_, 0) + kRowBand - 1) / kRowBand), pad{} {
    starts.assign(static_cast<size_t>(bandCount) + 1, 0);
    // Clips a patch's bands to those of the output. Counting and placing both go through it, so
    // they visit the same bands and the offsets fit exactly.
    const auto reached = [&](int32_t p, auto&& visit) {
        const int32_t end = std::min(patches[p].endBand, bandCount);
        for (int32_t b = std::max(patches[p].firstBand, 0); b < end; ++b)
            visit(b);
    };
    for (int32_t p = 0; p < patchCount; ++p)
        reached(p, [&](int32_t b) { ++starts[static_cast<size_t>(b) + 1]; });
    for (size_t b = 1; b < starts.size(); ++b)
        starts[b] += starts[b - 1];
    patchOf.resize(static_cast<size_t>(starts.back()));
    for (int32_t p = 0; p < patchCount; ++p)
        shardCount += patches[p].shards.count;
    std::vector<int32_t> fill(starts.begin(), starts.end() - 1);
    for (int32_t p = 0; p < patchCount; ++p)
        reached(p, [&](int32_t b) { patchOf[static_cast<size_t>(fill[static_cast<size_t>(b)]++)] = p; });
}

namespace {

// f(rows): a worker's kRowBand rows of its own, rowBytes apart, as a raster of the output's pixels.
template <class F> void WithBufferRows(const TRaster& output, uint8_t* buffer, intptr_t rowBytes, F&& f) {
    TRaster rows(output.width, kRowBand, 4, static_cast<int32_t>(rowBytes), buffer, output.deep, true, output.floating);
    rows.buffer.premultiplied = output.buffer.premultiplied;
    f(rows);
}

} // namespace

void TFrameBands::ClearBand(TRaster& output, int32_t band) const {
    output.ClearRows(band * kRowBand, std::min(band * kRowBand + kRowBand, rows));
}

void TFrameBands::DrawBand(TShardRenderer& renderer, TRaster& output, int32_t band, uint8_t* buffer,
                           intptr_t bufferRowBytes) const {
    const int32_t top = band * kRowBand;
    const int32_t bottom = std::min(top + kRowBand, rows);
    if (!buffer) output.ClearRows(top, bottom);
    // This renderer's own spans are set up once for the band's shards, patch
    // after patch, a few patches to a call.
    const bool together = renderer.CanRenderInto();
    const TRowTarget into =
        buffer ? TRowTarget{buffer, top, bufferRowBytes} : TRowTarget{output.buffer.data, 0, output.buffer.rowBytes};
    constexpr int32_t kRunsPerCall = 32;
    TShardRenderer::TShardRun runs[kRunsPerCall];
    int32_t runCount = 0;
    for (int32_t k = starts[static_cast<size_t>(band)]; k < starts[static_cast<size_t>(band) + 1]; ++k) {
        const TPatchShards& patch = patches[patchOf[static_cast<size_t>(k)]];
        const size_t at = static_cast<size_t>(band - patch.firstBand);
        if (together) {
            runs[runCount++] = {patch.shards.items, patch.order.data() + patch.starts[at],
                                patch.starts[at + 1] - patch.starts[at]};
            if (runCount == kRunsPerCall || k + 1 == starts[static_cast<size_t>(band) + 1])
                renderer.RenderShardRows(runs, std::exchange(runCount, 0), top, bottom - 1, into);
            continue;
        }
        for (int32_t i = patch.starts[at]; i < patch.starts[at + 1]; ++i)
            renderer.RenderShardRows(*patch.shards.items[patch.order[static_cast<size_t>(i)]], top, bottom - 1,
                                     buffer ? &into : nullptr);
    }
    if (buffer)
        WithBufferRows(output, buffer, bufferRowBytes, [&](TRaster& own) {
            StreamAndClearRows(own, output.PixelAt<uint8_t>(0, top), output.buffer.rowBytes, bottom - top);
        });
}

int32_t TFrameBands::Pass(TShardRenderer& renderer, TRaster& output, TProgress* progress, int32_t worker,
                          int32_t workers) {
    if (workers < 1) workers = 1;
    const int64_t share = shardCount > worker ? (shardCount - worker + workers - 1) / workers : 0;
    if (progress) progress->SetTotal(static_cast<int32_t>(std::min<int64_t>(share, INT32_MAX)));
    TShareReport report(progress);
    const bool draw = renderer.CanRender();
    // With more than one worker the memory's bandwidth bounds nearest, and
    // best at 8 bits, and reading each output line before it is written takes
    // a third of it: the worker draws its bands into rows of its own, in the
    // cache, and streams them out. Alone, it is bound by its own loads, and
    // the copy would cost more.
    constexpr intptr_t kLine = 64;
    const intptr_t rowBytes =
        (static_cast<intptr_t>(output.width) * 4 * output.ChannelBytes() + kLine - 1) / kLine * kLine;
    std::unique_ptr<uint8_t[]> memory;
    uint8_t* buffer = nullptr;
    if (workers > 1 && draw && renderer.DrawsRowsInto() && bandCount > 0 && rowBytes <= INT32_MAX) {
        memory = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(rowBytes * kRowBand + kLine));
        buffer = memory.get() + (kLine - reinterpret_cast<uintptr_t>(memory.get()) % kLine);
        // Cleared once: each band leaves its rows cleared again as it streams them out.
        WithBufferRows(output, buffer, rowBytes, [](TRaster& own) { own.Clear(); });
    }
    int32_t result = 0;
    for (;;) {
        const int32_t band = nextBand.fetch_add(1, std::memory_order_relaxed);
        if (band >= bandCount) break;
        if (result != 0 || !draw) {
            ClearBand(output, band);
            continue;
        }
        DrawBand(renderer, output, band, buffer, rowBytes);
        // As much of the share as the pass has done, by the band's number.
        if (progress) result = report.UpTo(share * (band + 1) / bandCount);
    }
    if (result == 0 && progress) result = report.UpTo(share);
    return result;
}

void TFrameBands::ClearRest(TRaster& output) {
    for (;;) {
        const int32_t band = nextBand.fetch_add(1, std::memory_order_relaxed);
        if (band >= bandCount) return;
        ClearBand(output, band);
    }
}

} // namespace Deform
