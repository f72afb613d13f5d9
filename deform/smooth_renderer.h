// The best-quality renderer: bilinear, alpha-weighted samples, box-filtered
// source levels where the image is minified (past a squeeze of 2 averaged
// over the pixel's footprint), and fringes that fade the layer's outline into
// transparency.
#pragma once

#include <mutex>

#include "deform/levels.h"
#include "deform/shard_renderer.h"
#include "deform/smooth_kernels.h"

namespace Deform {

class TSmoothShardRenderer : public TShardRenderer {
public:
    TSmoothShardRenderer(TRaster* input, TRaster* output);

    // Fringes on the flagged boundary edges, then the sort.
    void Arrange(TShardList& list) const override;
    void RenderPixel(int x, int y, const TShardVertex& p, int level) override;
    // Chooses the level once per span.
    void RenderSpan(int y, TShardEdge& left, TShardEdge& right) override;
    // floor(log2) of how many source pixels one output pixel spans, from the
    // span's step per column and the edges' steps per row.
    virtual int32_t ChooseLevel(const TShardVertex& spanStep, const TShardVertex& leftStep,
                                const TShardVertex& rightStep);
    // How many source pixels one output pixel spans (1 where it spans at most
    // one each way): the root the level is the floor of log2 of.
    static float Minification(const TShardVertex& spanStep, const TShardVertex& leftStep,
                              const TShardVertex& rightStep);

    // The level a span samples and, past a squeeze of 2, how far the squeeze
    // has gone on towards the next power of two (0 to 1, log2 of it): where
    // that is not 0 the sample is the mean over the footprint (Spread). The
    // level is at most the last the input has, where nothing is spread.
    void ChooseLevels(const TShardVertex& spanStep, const TShardVertex& leftStep, const TShardVertex& rightStep,
                      int& level, float& beyond);
    // The footprint of a pixel in the source, from the span's step and its left edge's.
    static TSpread Spread(const TShardVertex& spanStep, const TShardVertex& leftStep, int level);
    // RenderPixel averaged over the footprint, as a span renders it; none: RenderPixel.
    void RenderPixelSpread(int x, int y, const TShardVertex& p, int level, const TSpread* spread);

    // The box levels beyond 1 of the input, built on first use.
    const TLevelPyramid& Levels();

private:
    // The spans of a shard's rows drawn straight from the walk.
    template <class T> void BestRows(TRowWalk& walk, int firstRow, int lastRow, const TRowTarget* into);
    // ChooseLevels past level 0, from Minification's root: the level kept
    // within the input's and how far the squeeze has gone on beyond it.
    void Beyond(float root, int& level, float& blend);

    TLevelPyramid levels;
    std::once_flag levelsBuilt;
};

} // namespace Deform
