// The best-quality renderer: bilinear, alpha-weighted samples, a 2 x 2
// box-filtered source level where the image is minified, and fringes that
// fade the layer's outline into transparency.
#pragma once

#include "deform/shard_renderer.h"

namespace Deform {

class TSmoothShardRenderer : public TShardRenderer {
public:
    TSmoothShardRenderer(TRaster* input, TRaster* output);

    // Fringes on the flagged boundary edges, then the sort.
    void Prepare(TShardList& list) override;
    void RenderPixel(int x, int y, const TShardVertex& p, int level) override;
    // Chooses the level once per span.
    void RenderSpan(int y, TShardEdge& left, TShardEdge& right) override;
    // floor(log2) of how many source pixels one output pixel spans, from the
    // span's step per column and the edges' steps per row.
    virtual int32_t ChooseLevel(const TShardVertex& spanStep, const TShardVertex& leftStep,
                                const TShardVertex& rightStep);
};

} // namespace Deform
