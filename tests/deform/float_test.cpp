// Float pixels through the raster and both renderers: values outside 0..1
// pass through, alpha alone is kept within 0..1, and non-finite values stay
// within the pixels that read them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "renderer_fixture.h"
#include "ulp.h"

using Deform::TShardList;
using Deform::TShardRenderer;
using Deform::TSmoothShardRenderer;
using fixture::ImageF;

namespace {

constexpr float kValues[] = {-2.0f, 0.0f, 0.5f, 1.0f, 7.5f, 65504.0f};
constexpr int kValueCount = sizeof kValues / sizeof kValues[0];

// Colour channels cycle through the values, each pixel differently; alpha
// through 1, 0.5 and (bit patterns the nearest renderer must keep) -0 and 1.
void FillValues(ImageF& image) {
    const float alphas[] = {1.0f, 0.5f, 1.0f, 0.25f};
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            float* p = image.At(x, y);
            p[0] = alphas[(x + 2 * y) % 4];
            for (int c = 1; c < 4; ++c)
                p[c] = kValues[(x * 3 + y * 5 + c) % kValueCount];
        }
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Identity: two shards covering the image, source = destination.
void RenderIdentity(TShardRenderer& renderer, int w, int h, int workers = 1) {
    TShardList list(0);
    fixture::AddRect(list, 0, 0, static_cast<float>(w), static_cast<float>(h));
    renderer.Prepare(list);
    fixture::RenderOnThreads(renderer, list, workers);
}

} // namespace

TEST(FloatRaster, ClearFetchAndAllocateAtFloatDepth) {
    ImageF image(5, 3, 12); // padded rows: the padding stays
    image.raster.Clear();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const float* p = image.At(x, y);
            EXPECT_EQ(p[0], 0.0f);
            EXPECT_EQ(p[1], 1.0f);
            EXPECT_EQ(p[3], 1.0f);
        }
    EXPECT_EQ(image.bytes[5 * 16], 0xAB);
    // The integer routines find no pixels at float depth, and the float ones do.
    EXPECT_EQ(image.raster.PixelAddress8(0, 0), nullptr);
    EXPECT_EQ(image.raster.PixelAddress16(0, 0), nullptr);
    EXPECT_EQ(image.raster.PixelAddress<float>(9, 9), image.At(4, 2));
    // Box level 1 averages in float, without truncation.
    FillValues(image);
    float box[4];
    image.raster.FetchBox<float>(0, 0, box, 1);
    float expected = 0.0f;
    for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}})
        expected += image.At(x, y)[2];
    EXPECT_EQ(box[2], expected / 4.0f);
    Deform::TRaster owned(0, 0, 4, 0, nullptr, false, true, true);
    owned.Allocate(Deform::TRect(0, 0, 7, 2));
    EXPECT_EQ(owned.buffer.rowBytes, 7 * 4 * 4);
    EXPECT_TRUE(owned.HasPixels<float>());
}

// The identity on values far outside 0..1: the nearest renderer copies every
// bit, the best renderer keeps colour within one unit in the last place away
// from the outline (and never clamps it), alpha exactly.
TEST(FloatRenderers, IdentityKeepsValuesOutsideTheUnitRange) {
    constexpr int w = 24, h = 18;
    ImageF in(w, h), out(w, h);
    FillValues(in);
    for (const bool best : {false, true}) {
        SCOPED_TRACE(best ? "best" : "nearest");
        out.raster.Clear();
        TShardRenderer plain(&in.raster, &out.raster);
        TSmoothShardRenderer smooth(&in.raster, &out.raster);
        TShardRenderer& renderer = best ? smooth : plain;
        RenderIdentity(renderer, w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool interior = x > 0 && y > 0 && x < w - 1 && y < h - 1;
                if (best && !interior) continue;
                for (int c = 0; c < 4; ++c) {
                    const float expected = in.At(x, y)[c], actual = out.At(x, y)[c];
                    if (best)
                        ASSERT_LE(ulp::Distance(actual, expected), c == 0 ? 0 : 1)
                            << x << ", " << y << " channel " << c << ": " << actual << " for " << expected;
                    else
                        ASSERT_TRUE(SameBits(actual, expected)) << x << ", " << y << " channel " << c;
                }
            }
    }
}

// A bilinear sample between values is their alpha-weighted mean, in float and
// unclamped; alpha is clamped to 0..1 before it weighs anything.
TEST(FloatRenderers, BestInterpolatesUnclampedWithAlphaWeights) {
    ImageF in(4, 4), out(1, 1);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            float* p = in.At(x, y);
            p[0] = 1.0f;
            p[1] = x < 2 ? 8.0f : -4.0f;
            p[2] = 0.25f;
            p[3] = 100.0f;
        }
    in.At(2, 1)[0] = 0.5f;
    in.At(2, 2)[0] = 0.5f;
    out.raster.Clear();
    TSmoothShardRenderer renderer(&in.raster, &out.raster);
    // Half-way between the centres of columns 1 and 2 and of rows 1 and 2.
    renderer.RenderPixel(0, 0, fixture::V(0.5f, 0.5f, 2.0f, 2.0f), 0);
    const float* p = out.At(0, 0);
    EXPECT_FLOAT_EQ(p[0], 0.75f);
    EXPECT_FLOAT_EQ(p[1], (8.0f * 1.0f - 4.0f * 0.5f) / 1.5f);
    EXPECT_FLOAT_EQ(p[2], 0.25f);
    EXPECT_FLOAT_EQ(p[3], 100.0f);
    // Alpha above 1 and below 0 in the source weighs as 1 and 0.
    in.At(2, 1)[0] = 7.5f;
    in.At(2, 2)[0] = 7.5f;
    in.At(1, 1)[0] = -2.0f;
    in.At(1, 2)[0] = -2.0f;
    renderer.RenderPixel(0, 0, fixture::V(0.5f, 0.5f, 2.0f, 2.0f), 0);
    EXPECT_EQ(p[0], 0.5f);
    EXPECT_EQ(p[1], -4.0f);
}

// NaN and infinities: the nearest renderer copies them as they are into the
// pixels that show them; the best renderer gives a non-finite colour only to
// pixels whose four taps include the pixel, a NaN or infinite alpha weighs as
// 0 (NaN, -inf) or 1 (+inf), and a transparent pixel's colour is never read.
// Either way the frame is the same on any number of threads.
TEST(FloatRenderers, NonFiniteValuesStayWithThePixelsThatReadThem) {
    constexpr int w = 20, h = 20;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    ImageF in(w, h), out(w, h);
    in.Fill(1, 0, 0, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            in.At(x, y)[1] = 0.5f + 0.01f * static_cast<float>(x + y);
    struct Spot {
        int x, y, channel;
        float value;
        bool spreads; // a colour read by its bilinear neighbours
    };
    const Spot spots[] = {
        {4, 4, 1, nan, true},   {10, 4, 2, inf, true},   {15, 4, 3, -inf, true},
        {4, 10, 0, nan, false}, {10, 10, 0, inf, false}, {15, 10, 0, -inf, false},
    };
    for (const Spot& s : spots)
        in.At(s.x, s.y)[s.channel] = s.value;
    // A transparent pixel holding NaN colour.
    in.At(8, 15)[0] = 0.0f;
    in.At(8, 15)[1] = nan;

    for (const bool best : {false, true}) {
        SCOPED_TRACE(best ? "best" : "nearest");
        std::vector<uint8_t> first;
        for (const int workers : {1, 3, 15}) {
            out.raster.Clear();
            TShardRenderer plain(&in.raster, &out.raster);
            TSmoothShardRenderer smooth(&in.raster, &out.raster);
            RenderIdentity(best ? smooth : plain, w, h, workers);
            if (first.empty())
                first = out.bytes;
            else
                EXPECT_TRUE(out.SameAs(first)) << workers << " workers";
        }
        for (int y = 1; y < h - 1; ++y)
            for (int x = 1; x < w - 1; ++x) {
                const float* p = out.At(x, y);
                const float* q = in.At(x, y);
                if (!best) {
                    for (int c = 0; c < 4; ++c)
                        ASSERT_TRUE(SameBits(p[c], q[c])) << x << ", " << y;
                    continue;
                }
                // At the identity the taps of pixel (x, y) are (x..x+1, y..y+1).
                for (int c = 0; c < 4; ++c) {
                    bool reads = false;
                    for (const Spot& s : spots)
                        reads |=
                            s.spreads && s.channel == c && (s.x == x || s.x == x + 1) && (s.y == y || s.y == y + 1);
                    if (reads)
                        EXPECT_FALSE(std::isfinite(p[c])) << x << ", " << y << " channel " << c;
                    else
                        ASSERT_TRUE(std::isfinite(p[c])) << x << ", " << y << " channel " << c << ": " << p[c];
                }
                ASSERT_GE(p[0], 0.0f);
                ASSERT_LE(p[0], 1.0f);
            }
        if (best) {
            EXPECT_EQ(out.At(4, 10)[0], 0.0f);  // NaN alpha weighs as 0...
            EXPECT_EQ(out.At(10, 10)[0], 1.0f); // ...+inf as 1...
            EXPECT_EQ(out.At(15, 10)[0], 0.0f); // ...-inf as 0
            EXPECT_EQ(out.At(8, 15)[0], 0.0f);
            EXPECT_TRUE(std::isfinite(out.At(7, 14)[1])); // the transparent NaN is not read
        }
    }
}

// Float renders of a folding warp come out byte for byte the same on 1, 3 and
// 15 workers.
TEST(FloatRenderers, OutputDoesNotDependOnThreadCount) {
    fixture::WarpScene scene;
    scene.amplitude = 14.0f;
    for (const bool smooth : {false, true}) {
        SCOPED_TRACE(smooth ? "smooth" : "nearest");
        std::vector<uint8_t> one;
        for (const int workers : {1, 3, 15}) {
            ImageF in(60, 60), out(70, 70);
            FillValues(in);
            out.raster.Clear();
            TShardRenderer plain(&in.raster, &out.raster);
            TSmoothShardRenderer best(&in.raster, &out.raster);
            scene.Render(smooth ? best : plain, workers);
            if (one.empty())
                one = out.bytes;
            else
                EXPECT_TRUE(out.SameAs(one)) << workers << " workers";
        }
    }
}
