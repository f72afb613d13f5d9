// Motion blur: the sub-frame samples summed on the union of their rectangles
// and averaged premultiplied, on the host's worker threads.
#pragma once

#include <cstdint>

#include "minihost/image.h"

namespace minihost {

// Per pixel, the sum of alpha and one sum per colour channel: colour times
// alpha once any sample was opaque there, straight colour while every sample
// so far was transparent (a sample's outside counts as the module's clear
// colour: transparent, full-scale colour). So a pixel transparent in every
// sample keeps the mean of their colours, and a still mesh blurs to exactly
// its plain render. Integer sums are exact: 16 bytes a pixel, or 32 for 16-bit
// channels beyond kPackedDeepSamples samples. Float channels sum in doubles
// (32 bytes a pixel) and average in float.
class BlurSum {
public:
    static constexpr int32_t kPackedDeepSamples = 31;

    BlurSum(int32_t x0, int32_t y0, int32_t width, int32_t height, int32_t samples, Depth depth);

    int32_t x0() const { return x0_; }
    int32_t y0() const { return y0_; }
    size_t bytesPerPixel() const;

    // Adds the next sample, whose top-left lies at (offsetX, offsetY) in the
    // union's coordinates' frame (the layer's); it must lie inside the union.
    void Add(const Image& sample, int32_t offsetX, int32_t offsetY);
    // The average of the samples added, which must be all of them.
    Image Resolve() const;

private:
    // Calls f with a pass over the sums, typed for this depth and sample
    // count, for f to fill in what adding or resolving needs.
    template <class F> void WithPass(F&& f) const;

    int32_t x0_, y0_, width_, height_, samples_;
    Depth depth_;
    int32_t added_ = 0;
    PixelBlock sums_;
};

} // namespace minihost
